// SPDX-License-Identifier: Apache-2.0
#include "daemon/read_turn.h"

#include <cstdint>
#include <vector>

namespace plovex::daemon {
namespace {

// recvmsg calls and frames acted on per connection in one turn of the loop.
constexpr int READS_PER_TURN = 4;
constexpr int FRAMES_PER_TURN = 16;

}  // namespace

void readTurn(Router& router, Connection& connection) {
  ConnectionTable& connections = router.connections();
  connections.markRead(connection);
  int budget = FRAMES_PER_TURN;
  // Frames left over from the last turn go first; nothing more is read until they are done.
  if (!router.routeFrames(connection, budget)) return;
  for (int round = 0; round < READS_PER_TURN && !connection.closing(); ++round) {
    Connection::ReadResult result = connection.receive();
    if (result == Connection::ReadResult::AGAIN) return;
    if (result == Connection::ReadResult::CLOSED || result == Connection::ReadResult::FDS_REFUSED) {
      router.readFailed(connection, result);
      return;
    }
    if (!router.routeFrames(connection, budget)) return;
    if (!router.admitPartialFrames(connection)) return;
    // A short read emptied the socket: another recvmsg would only fail with EAGAIN. Epoll is
    // level-triggered, so whatever arrives meanwhile wakes the loop again.
    if (result == Connection::ReadResult::SHORT) return;
  }
}

void readBacklog(Router& router) {
  ConnectionTable& connections = router.connections();
  for (uint64_t id : connections.takeBacklog()) {
    Connection* connection = connections.find(id);
    if (connection == nullptr || connection->closing()) continue;
    if (connections.readThisTurn(*connection)) {
      connections.addToBacklog(*connection);  // it had its turn from an event already
    } else {
      readTurn(router, *connection);
    }
  }
}

}  // namespace plovex::daemon
