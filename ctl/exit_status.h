// SPDX-License-Identifier: Apache-2.0
// The exit statuses of plovexctl: one table, which its --help, plovexctl(1) and
// docs/plovexctl.md print, so that a script can tell what happened from the status alone.
#pragma once

namespace plovex::ctl {

enum ExitStatus : int {
  EXIT_OK = 0,               // done: the call answered OK, the service is there, ...
  EXIT_CALL_FAILED = 1,      // the call answered a status other than OK (or it did not reach)
  EXIT_USAGE = 2,            // a usage error: an unknown verb or option, a missing operand
  EXIT_NO_SERVICE = 3,       // no service of that name is registered
  EXIT_NO_METHOD = 4,        // no such method, or no description of the interface
  EXIT_BAD_ARGUMENT = 5,     // an argument does not read as its type: nothing was sent
  EXIT_TIMEOUT = 6,          // no answer within the timeout
  EXIT_NO_DAEMON = 7,        // nothing answers at the daemon's socket
  EXIT_BAD_DESCRIPTION = 8,  // a description that does not read (malformed, too large, ...)
};

/// The table as --help and the documents show it, one status a line.
constexpr const char EXIT_STATUS_TABLE[] =
    "  0  done (the call answered OK; check, wait: the service is registered)\n"
    "  1  the call answered a status other than OK\n"
    "  2  a usage error (an unknown verb or option, an operand missing)\n"
    "  3  no such service\n"
    "  4  no such method, or no description of the service's interface\n"
    "  5  an argument that does not read as its type (nothing was sent)\n"
    "  6  a timeout (wait: the service did not appear in time)\n"
    "  7  no daemon answers at the socket\n"
    "  8  a description that does not read (malformed, too large, too deep)\n";

}  // namespace plovex::ctl
