// SPDX-License-Identifier: Apache-2.0
// greeter: a service of the plovex platform, registered as "greeter".
//   code 1: takes a string NAME, replies with the string "Hello, NAME!"
//   code 2: replies with the number of greetings given so far, as an int32
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"

using namespace plovex;

namespace {

constexpr uint32_t GREET = 1;
constexpr uint32_t COUNT_GREETINGS = 2;

class Greeter : public LocalObject {
 public:
  Greeter() : LocalObject(String16("example.IGreeter")) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    // Every request opens with the interface token of the interface it was written for.
    if (!request.enforceInterface(interfaceDescriptor())) return BAD_VALUE;
    switch (code) {
      case GREET: {
        String16 name = request.readString16();
        if (request.errorCheck() != OK) return BAD_VALUE;
        greetings_++;
        if (reply != nullptr) reply->writeString16(String16(u"Hello, " + name.units() + u"!"));
        return OK;
      }
      case COUNT_GREETINGS:
        if (reply != nullptr) reply->writeInt32(greetings_);
        return OK;
      default: return LocalObject::onTransact(code, request, reply, flags);
    }
  }

 private:
  int32_t greetings_ = 0;
};

void stopOnSignal(int) { stopServeLoop(); }

}  // namespace

int main() {
  std::signal(SIGTERM, stopOnSignal);
  std::signal(SIGINT, stopOnSignal);

  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "greeter: no service manager; is plovexd running?\n");
    return 1;
  }
  status_t status = manager->addService(String16("greeter"), makeShared<Greeter>());
  if (status != OK) {
    const char* name = statusName(status);
    std::fprintf(stderr, "greeter: cannot register: %s\n", name != nullptr ? name : "error");
    return 1;
  }
  std::printf("greeter: ready\n");
  std::fflush(stdout);

  // Serves transactions on this thread until SIGTERM or SIGINT.
  status = runServeLoop();
  return status == OK ? 0 : 1;
}
