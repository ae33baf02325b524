// SPDX-License-Identifier: Apache-2.0
// The three commands of plovex and the usage text they share.
//
// Every command takes the whole command line, with `optind` on its command word, the manager
// that `main` holds (never null; a command takes no reference of its own to it) and the exit
// status, 0 on entry. A command writes its own results and diagnostics, sets the status only to
// USAGE_ERROR_EXIT, and releases everything it holds before it returns.
#pragma once

#include "platform/service_manager_interface.h"
#include "platform/strong_pointer.h"

namespace plovex {

// The exit statuses of plovex besides 0 (runMain in app/entry.h says when each is given).
/// A usage or argument error, an unknown command word, a service that does not exist.
constexpr int USAGE_ERROR_EXIT = 10;
/// No service manager: only a diagnostic, the options are not looked at.
constexpr int NO_MANAGER_EXIT = 20;

/// `plovex list`: "Found N services:", then one line per registered name, numbered from 0, with
/// the descriptor each service reports between brackets. Reads no argument and never fails.
void runList(int argc, char** argv, sp<ServiceManager>& manager, int& status);

/// `plovex check SERVICE`: "Service SERVICE: found" or ": not found". Without SERVICE, a
/// diagnostic, the usage text and USAGE_ERROR_EXIT. Words after SERVICE are ignored.
void runCheck(int argc, char** argv, sp<ServiceManager>& manager, int& status);

/// `plovex call SERVICE CODE [ARGUMENT ...]`: sends one transaction with code CODE and a request
/// of the service's interface token and the arguments, and prints "Result: " and the reply.
void runCall(int argc, char** argv, sp<ServiceManager>& manager, int& status);

/// Writes the whole usage text to the result stream in one `write`.
void printUsage();

}  // namespace plovex
