// SPDX-License-Identifier: Apache-2.0
// greet: a typed client of example.IGreeter. `greet SERVICE NAME` greets NAME through the
// service registered as SERVICE, then asks how many greetings it gave.
#include <cstdint>
#include <cstdio>

#include "greeter.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"

using namespace plovex;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: greet SERVICE NAME\n");
    return 2;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "greet: no service manager; is plovexd running?\n");
    return 1;
  }
  // A Proxy over the reference the manager gives: each method is one call, and returns the
  // service's status (or the platform's, DEAD_OBJECT for a null reference, ...).
  example::IGreeter::Proxy greeter(manager->findService(String16(argv[1])));
  String16 greeting;
  int32_t greetings = 0;
  status_t status = greeter.greet(String16(argv[2]), greeting);
  if (status == OK) status = greeter.count(greetings);
  if (status != OK) {
    const char* name = statusName(status);
    std::fprintf(stderr, "greet: %s\n", name != nullptr ? name : "error");
    return 1;
  }
  std::printf("%s\ngreetings so far: %d\n", greeting.toUtf8().c_str(), greetings);
  return 0;
}
