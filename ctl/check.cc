// SPDX-License-Identifier: Apache-2.0
// check and wait: whether a service is registered, now or once it appears, told by the exit
// status (and a line for a person).
#include "ctl/run.h"
#include "platform/binder.h"

namespace plovex::ctl {

int runCheck(Run& run) {
  const std::string& name = run.options().operands[0];
  int exit = EXIT_OK;
  sp<IBinder> binder = run.findService(name, exit);
  if (binder == nullptr) return exit;
  run.print("service " + terminalText(name) + " is registered\n");
  return EXIT_OK;
}

int runWait(Run& run) {
  const std::string& name = run.options().operands[0];
  ServiceManager* manager = run.manager();
  if (manager == nullptr) return EXIT_NO_DAEMON;
  // The manager tells the waiter when the name appears; nothing polls. Without --timeout it
  // waits as long as it takes.
  const int ms = run.options().timeoutMs.value_or(0);
  sp<IBinder> binder = manager->waitForService(String16(name.c_str(), name.size()), ms);
  if (binder == nullptr) {
    if (ms == 0) return run.fail(EXIT_NO_DAEMON, "the daemon went away while waiting");
    return run.fail(EXIT_TIMEOUT, "service \"" + terminalText(name) + "\" did not appear within " +
                                      secondsText(ms));
  }
  run.print("service " + terminalText(name) + " is registered\n");
  return EXIT_OK;
}

}  // namespace plovex::ctl
