// SPDX-License-Identifier: Apache-2.0
// The event loop's reading step, apart from epoll so that a test drives it over socket pairs:
// a connection's turn is a few recvmsg calls (Connection::receive) and a bounded number of
// whole frames handed to the router, frames left over from its last turn first. A connection
// with whole frames left when its share ran out waits in the connection table's backlog and
// has its next turn after every other connection had one, so one busy peer cannot starve the
// others; one that was read in this turn already waits for the next.
#pragma once

#include "daemon/connection.h"
#include "daemon/router.h"

namespace plovex::daemon {

/// Gives `connection` its turn: reads what it sent and has the router act on its frames.
void readTurn(Router& router, Connection& connection);
/// Gives every connection of the backlog its turn, in the order they came.
void readBacklog(Router& router);

}  // namespace plovex::daemon
