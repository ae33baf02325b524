// SPDX-License-Identifier: Apache-2.0
// A connection's turn of reading, apart from epoll so that a test drives it over socket pairs:
// a few recvmsg calls (Connection::receive) and a bounded number of whole frames acted on,
// frames left over from its last turn first. A connection with whole frames left when its
// share ran out waits in the connection table's backlog and has its next turn after every
// other connection had one, so one busy peer cannot starve the others; one that was read in
// this turn already waits for the next. The event loop calls in once per readable connection
// and once for the backlog; everything below goes down the layers from here.
#include <cstdint>
#include <vector>

#include "daemon/router.h"

namespace plovex::daemon {
namespace {

// recvmsg calls and frames acted on per connection in one turn of the loop.
constexpr int READS_PER_TURN = 4;
constexpr int FRAMES_PER_TURN = 16;

}  // namespace

void Router::readTurn(Connection& connection) {
  connections_.markRead(connection);
  int budget = FRAMES_PER_TURN;
  // Frames left over from the last turn go first; nothing more is read until they are done.
  if (!routeFrames(connection, budget)) return;
  for (int round = 0; round < READS_PER_TURN && !connection.closing(); ++round) {
    Connection::ReadResult result = connection.receive();
    if (result == Connection::ReadResult::AGAIN) return;
    if (result == Connection::ReadResult::CLOSED || result == Connection::ReadResult::FDS_REFUSED) {
      readFailed(connection, result);
      return;
    }
    if (!routeFrames(connection, budget)) return;
    if (!admitPartialFrames(connection)) return;
    // A short read emptied the socket: another recvmsg would only fail with EAGAIN. Epoll is
    // level-triggered, so whatever arrives meanwhile wakes the loop again.
    if (result == Connection::ReadResult::SHORT) return;
  }
}

void Router::readBacklog() {
  for (uint64_t id : connections_.takeBacklog()) {
    Connection* connection = connections_.find(id);
    if (connection == nullptr || connection->closing()) continue;
    if (connections_.readThisTurn(*connection)) {
      connections_.addToBacklog(*connection);  // it had its turn from an event already
    } else {
      readTurn(*connection);
    }
  }
}

}  // namespace plovex::daemon
