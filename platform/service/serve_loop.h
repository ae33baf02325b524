// SPDX-License-Identifier: Apache-2.0
// The process-wide state of the serve loop (serve_loop.cc), beside what local_object.h
// declares for services: the way back to how a process starts.
#pragma once

#include "platform/status.h"

namespace plovex {

/// Returns the serve loop and the process's connection to their state at start: no stop
/// request pending, no lost-name hook, the default bounds of waiting one-way calls, and no
/// connection or remembered name (resetProcessConnection). INVALID_OPERATION, with nothing
/// changed, while a loop or the thread pool runs. For tests that each play a daemon of their
/// own, one after another in one process.
status_t resetServeLoop();

}  // namespace plovex
