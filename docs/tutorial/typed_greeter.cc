// SPDX-License-Identifier: Apache-2.0
// typed-greeter: the greeter of part one on the code that plovex-idl generates from
// greeter.idl, registered as "typed-greeter". The generated Service checks the token, reads
// the name, calls greet() and writes the greeting; this file is only what the service does.
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "greeter.h"
#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"

using namespace plovex;

namespace {

class TypedGreeter : public example::IGreeter::Service {
 public:
  status_t greet(const String16& name, String16& greeting) override {
    greetings_++;
    greeting = String16(u"Hello, " + name.units() + u"!");
    return OK;
  }
  status_t count(int32_t& greetings) override {
    greetings = greetings_;
    return OK;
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
    std::fprintf(stderr, "typed-greeter: no service manager; is plovexd running?\n");
    return 1;
  }
  if (manager->addService(String16("typed-greeter"), makeShared<TypedGreeter>()) != OK) {
    std::fprintf(stderr, "typed-greeter: cannot register\n");
    return 1;
  }
  std::printf("typed-greeter: ready\n");
  std::fflush(stdout);
  return runServeLoop() == OK ? 0 : 1;
}
