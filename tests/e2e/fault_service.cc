// SPDX-License-Identifier: Apache-2.0
// fault-service: a service for the fault tests, built on the platform library the way a real
// service is.
//
//   fault-service NAME...   registers one object as each NAME, prints "ready", serves until
//                           SIGTERM; exit 0, or 3 when a name is refused, 4 when the loop gave up
//
// The object answers FAULT_ECHO with the request's bytes, and never answers FAULT_HOLD: that
// call parks the serve loop for good, so every call after it stays waiting in the daemon until
// the test kills the process. The manager is found at $PLOVEX_SOCKET.
#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/text_output.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/serve_names.h"

namespace {

using namespace plovex;

class FaultObject : public LocalObject {
 public:
  FaultObject() : LocalObject(String16(fault::DESCRIPTOR)) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t /*flags*/) override {
    switch (code) {
      case fault::FAULT_ECHO:
        if (reply != nullptr) reply->writeRaw(request.data(), request.dataSize());
        return OK;
      case fault::FAULT_HOLD:
        aout << "holding" << endl;
        for (;;) ::pause();
      default: return UNKNOWN_TRANSACTION;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    aerr << "usage: fault-service NAME..." << endl;
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return e2e::registerAndServe(makeShared<FaultObject>(), argc - 1, argv + 1);
}
