// SPDX-License-Identifier: Apache-2.0
#include "examples/echo_service.h"

#include "platform/local_object.h"

namespace plovex::examples {

// For a one-way call nobody waits for an answer: the generated code still runs the method (the
// work, here none, is done) and drops the results.
status_t EchoService::echo(const String16& text, String16& echoed) {
  echoed = text;
  return OK;
}

status_t EchoService::caller(int32_t& uid, int32_t& pid) {
  // The daemon stamps every transaction with the caller's credentials, taken from its socket:
  // a caller cannot pretend to be someone else. This is what a service bases its own
  // permission checks on.
  CallerIdentity identity = callingIdentity();
  uid = static_cast<int32_t>(identity.uid);
  pid = identity.pid;
  return OK;
}

}  // namespace plovex::examples
