// SPDX-License-Identifier: Apache-2.0
#include <cstddef>

#include "commands/commands.h"
#include "commands/descriptor.h"
#include "commands/display.h"
#include "commands/output.h"
#include "platform/binder.h"
#include "platform/strings.h"
#include "platform/text_output.h"
#include "platform/vector.h"

namespace plovex {

void runList(int /*argc*/, char** /*argv*/, sp<ServiceManager>& manager, int& /*status*/) {
  TextOutput& out = resultStream();
  Vector<String16> names = manager->listServiceNames();
  out << "Found " << static_cast<unsigned>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each piece goes out as soon as it is known, so a slow descriptor query finds its line
    // already written up to ": [". The look-up comes before anything of the line is written.
    const String16& name = names[i];
    sp<IBinder> binder = manager->findService(name);
    out << static_cast<unsigned>(i) << "\t";
    writeNarrowed(out, name);
    out << ": [";
    writeInterfaceDescriptor(out, binder);
    out << "]" << endl;
    // The line's values go in reverse order of creation here; no binder outlives its line.
  }
}

}  // namespace plovex
