// SPDX-License-Identifier: Apache-2.0
// The daemon's connections, as the router and the event loop share them: each by its serial
// number (never reused, FIRST_ID and up, so the event loop keys its own descriptors below it),
// the totals of each uid they point to, the released objects their nodes report, the touched
// list and the turns of reading.
//
// Touched: a connection toward which frames were queued, or that started closing, goes on the
// list once; the event loop takes the list after each round of events, writes each out and
// removes the closing ones. Turns: each connection is read at most once a turn; one that still
// had whole frames when its share of the turn ran out waits in the backlog, in the order they
// came, for the next (Router::readTurn, read_turn.cc).
//
// Freed memory: each unit that frees something notes about how much (noteFreed, the costs
// below); once about 1 MiB has been freed, releaseFreedMemory() gives free heap back to the
// system, so that the daemon's resident size comes down after a flood.
//
// Nothing here reads or writes a socket, and nothing here knows what a frame means.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/connection.h"
#include "daemon/limits.h"
#include "daemon/node.h"
#include "platform/status.h"

namespace plovex::daemon {

class ConnectionTable {
 public:
  /// The first connection's serial number; those below it are never a connection's.
  static constexpr uint64_t FIRST_ID = 16;

  explicit ConnectionTable(const Limits& limits) : limits_(limits) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  /// OK when a connection from `peer` fits the connection limits, else LIMIT_EXCEEDED.
  status_t admit(const ucred& peer) const;
  /// Whether a refused connection of `uid` is the first since one of that uid was taken (the
  /// refusals in between are not logged: a uid that keeps trying would flood the log).
  bool firstRefusalOf(uid_t uid);
  /// Takes an accepted socket; returns the connection.
  Connection& add(int fd, const ucred& peer);
  Connection* find(uint64_t id);
  const Connection* find(uint64_t id) const;
  /// Forgets a closing connection (after the event loop's last flush), which closes its
  /// socket; what its buffers held counts as freed.
  void remove(uint64_t id);
  size_t size() const { return connections_.size(); }
  /// Calls `visit(connection)` for every connection, closing ones included, by serial number.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const auto& [id, connection] : connections_) visit(std::as_const(*connection));
  }

  /// The totals of each uid that has a connection or is charged for handles.
  const std::unordered_map<uid_t, UidUsage>& usageByUid() const { return usageByUid_; }
  /// Forgets the totals of a uid that has no connection and is charged nothing any more.
  void forgetUsageIfUnused(UidUsage* usage);

  /// Whether `from` may have one more two-way call waiting (a wait for a name costing
  /// `waitCost` bytes, or a call when 0): within its pending calls, its uid's and, for a
  /// wait, its uid's bytes. Empty when it may, else why not, for the log.
  std::string pendingCallRefusal(Connection& from, uint64_t waitCost) const;

  /// What a handle, a waiting call and a node roughly cost in the daemon's heap.
  static constexpr uint64_t HANDLE_COST = 160;
  static constexpr uint64_t CALL_COST = 64;
  static constexpr uint64_t NODE_COST = 128;
  /// About `bytes` of the heap were freed.
  void noteFreed(uint64_t bytes) { freedSinceTrim_ += bytes; }
  /// Gives freed memory back to the system when much has been freed since the last time.
  void releaseFreedMemory();

  /// The nodes (owner, object id) whose handles were just freed: each that nobody holds any
  /// more leaves its owner's table of nodes at once. `last` is the caller's own reference to
  /// one of them, dropped first.
  void forgetUnheldNodes(std::span<const std::pair<uint64_t, uint64_t>> nodes,
                         std::shared_ptr<Node> last);
  /// The live nodes freed since the last call (node.h); the list is left empty.
  std::vector<ReleasedObject> takeReleased();

  /// Queues the frames appended to `connection`'s output (paid for by its uid) and puts it on
  /// the touched list.
  void touch(Connection& connection);
  /// The connections touched since the last call; clears the list.
  std::vector<uint64_t> takeTouched();

  /// Starts a turn of the event loop.
  void beginTurn() { ++turn_; }
  /// `connection` is being read in this turn.
  void markRead(Connection& connection) { connection.markRead(turn_); }
  bool readThisTurn(const Connection& connection) const { return connection.readIn(turn_); }
  /// `connection` has whole frames left for its next turn.
  void addToBacklog(Connection& connection);
  /// The backlog, in the order the connections came; it is left empty.
  std::vector<uint64_t> takeBacklog();
  bool hasBacklog() const { return !backlog_.empty(); }

 private:
  Limits limits_;
  uint64_t nextId_ = FIRST_ID;
  // Live nodes freed and not yet told to their owners (node.h). Declared before everything
  // that holds nodes, so that it is destroyed after them.
  std::vector<ReleasedObject> released_;
  // Declared before the connections, which point into it, so that it is destroyed after them.
  std::unordered_map<uid_t, UidUsage> usageByUid_;  // entries live while a connection points
  // Uids that paid for bytes queued toward others' connections until these were written, and
  // may have nothing else (Connection::setIdleList). Before the connections, which add to it.
  std::vector<uid_t> idle_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> touched_;
  void forgetIdleUids();
  std::vector<uint64_t> backlog_;
  uint64_t turn_ = 1;            // connections start at turn 0: not read yet
  uint64_t freedSinceTrim_ = 0;  // a rough count of the bytes freed since malloc_trim
};

}  // namespace plovex::daemon
