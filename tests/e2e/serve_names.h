// SPDX-License-Identifier: Apache-2.0
// The main loop of the small service programs that end-to-end tests start: register one object
// under every name given, say "ready", serve until SIGTERM.
#pragma once

#include <csignal>
#include <string>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/text_output.h"

namespace plovex::e2e {

extern "C" inline void stopServingOnSignal(int) { stopServeLoop(); }

// One line on stderr per name the serve loop could not take back (the test names are ASCII).
inline void reportLostName(const String16& name, status_t status) {
  std::string shown;
  for (char16_t unit : name.units()) shown += unit < 0x80 ? static_cast<char>(unit) : '?';
  aerr << ("serve: could not register " + shown + " again: " + std::to_string(status)).c_str()
       << endl;
}

/// Registers `object` as each of `names[0..count)`, prints "ready" and serves until SIGTERM,
/// on the calling thread or, with `threads` > 0, on a pool of that many threads.
/// Returns the program's exit status: 0 after SIGTERM, 20 without a manager, 3 when a name is
/// refused, 4 when serving ends with a failure.
inline int registerAndServe(const sp<LocalObject>& object, int count, char** names,
                            size_t threads = 0) {
  struct sigaction action {};
  action.sa_handler = stopServingOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  setLostNameHook(&reportLostName);

  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return 20;
  for (int i = 0; i < count; ++i) {
    status_t status = manager->addService(String16(names[i]), object);
    if (status != OK) {
      aerr << (std::string("add ") + names[i] + ": " + std::to_string(status)).c_str() << endl;
      return 3;
    }
  }
  manager.clear();
  if (threads > 0 && startThreadPool(threads) != OK) return 4;
  aout << "ready" << endl;
  status_t served = threads > 0 ? joinThreadPool() : runServeLoop();
  if (served != OK) {
    aerr << ("serve: " + std::to_string(served)).c_str() << endl;
    return 4;
  }
  return 0;
}

}  // namespace plovex::e2e
