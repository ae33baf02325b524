// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>
#include <cstdlib>

#include "commands/call_arguments.h"
#include "commands/commands.h"
#include "commands/descriptor.h"
#include "commands/output.h"
#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/strings.h"
#include "platform/text_output.h"

namespace plovex {

void runCall(int argc, char** argv, sp<ServiceManager>& manager, int& status) {
  ++optind;  // past "call"
  const int serviceIndex = optind;
  if (serviceIndex + 1 >= argc) {
    status = USAGE_ERROR_EXIT;
    diagnosticStream() << (serviceIndex < argc ? "plovex: No code specified for call"
                                               : "plovex: No service specified for call")
                       << endl;
    printUsage();
    return;
  }
  ++optind;  // past SERVICE, onto CODE

  bool argumentError = false;
  {
    // The look-up and the descriptor query come before CODE is read, so a CODE that is no
    // number still reaches the service manager and the service.
    sp<IBinder> binder = manager->findService(String16(argv[serviceIndex]));
    String16 descriptor = queryInterfaceDescriptor(binder);

    // atoi: leading white space, a sign, decimal digits; 0 without a number. Out of the 32-bit
    // range the value is glibc's, the low 32 bits of strtol's clamped long. The transaction
    // code is the int's 32-bit pattern, so "-1" sends 0xFFFFFFFF.
    const int code = atoi(argv[optind]);
    ++optind;

    if (binder == nullptr || descriptor.size() == 0) {
      status = USAGE_ERROR_EXIT;
      diagnosticStream() << "plovex: Service " << argv[serviceIndex] << " does not exist" << endl;
      return;
    }

    Parcel request;
    Parcel reply;
    request.writeInterfaceToken(descriptor);
    argumentError = writeCallArguments(request, argc, argv, status);
    // The status of the call itself changes neither the output nor the exit status.
    binder->sendTransaction(static_cast<uint32_t>(code), request, &reply, 0);
    TextOutput& line = resultStream() << "Result: ";
    reply.print(line, 0);
    line << endl;
    // reply, request, descriptor and binder are released here, in that order.
  }
  if (argumentError) printUsage();
}

}  // namespace plovex
