// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.h"
#include "commands/output.h"
#include "platform/binder.h"
#include "platform/strings.h"
#include "platform/text_output.h"

#include <unistd.h>

namespace plovex {

void runCheck(int argc, char** argv, sp<ServiceManager>& manager, int& status) {
  ++optind;  // past "check"
  if (optind >= argc) {
    status = USAGE_ERROR_EXIT;
    diagnosticStream() << "plovex: No service specified for check" << endl;
    printUsage();
    return;
  }
  // optind stays on the name; nothing after it is read.
  const char* name = argv[optind];
  sp<IBinder> binder = manager->findService(String16(name));
  // The line shows the argument's own bytes, not a rendering of the looked-up String16.
  resultStream() << "Service " << name << (binder != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace plovex
