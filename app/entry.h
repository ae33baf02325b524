// SPDX-License-Identifier: Apache-2.0
// The body of the program's entry, apart from how it gets the service manager, so that tests
// can run it against a fake manager.
#pragma once

#include "platform/service_manager_interface.h"
#include "platform/strong_pointer.h"

namespace plovex {

/// Runs one plovex command line and returns the exit status:
///   0   the command ran, or the usage text was asked for (an option, or no command word);
///   10  (USAGE_ERROR_EXIT) a usage or argument error, an unknown command word, a service that
///       does not exist;
///   20  (NO_MANAGER_EXIT) `manager` is null: only a diagnostic, the options are not looked at.
/// Flushes the C library's stdout first, whether or not there is a manager. Options are only
/// "-h" and "-?", and only before the command word: parsing stops at the first argument that
/// is not an option (no reordering), "--" ends the options, and getopt reports an unknown
/// letter itself (which then counts like "-?"). Parsing starts at argv[optind]; a caller that
/// runs it more than once resets optind to 0 first.
///
/// The program reads no file and no environment variable of its own; where the manager is
/// comes from the platform library's convention, in defaultServiceManager().
///
/// `manager` is the one reference of the run; it is released exactly once, just before
/// returning, on every path.
int runMain(int argc, char** argv, sp<ServiceManager> manager);

}  // namespace plovex
