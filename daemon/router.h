// SPDX-License-Identifier: Apache-2.0
// The router: what the daemon does with each frame, independent of how bytes reach it.
//
// It owns the connections (by serial number, never reused), the registry and every node.
// The event loop hands it accepted sockets and readable connections; the router decodes frames,
// answers the manager's requests (handle 0) itself, turns TRANSACT into DELIVER for the node's
// owner and the owner's REPLY back into a REPLY for the caller, rewriting the object records in
// between for the receiver's handle table. Calls are matched by id, not by order, so nested
// calls (A calls B, B calls back into A before answering) need nothing special.
// Each waiting call is held twice, by the callee (DELIVER id -> caller) and by the caller
// (TRANSACT id -> callee): a REPLY, a CANCEL from the caller or either side closing removes both.
//
// Frames toward a connection are appended to its output buffer and the connection is put on
// the touched list; the event loop flushes touched connections after each round of events and
// closes the ones marked `closing`. Closing a connection (disconnect()) settles everything at
// once: its nodes die, their names go, the calls waiting on it are answered DEAD_OBJECT, and
// its handles, pending calls and queue leave the accounting.
//
// The router never prints: it reports through the log function it was given.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/connection.h"
#include "daemon/limits.h"
#include "daemon/monitor.h"
#include "daemon/policy.h"
#include "daemon/registry.h"
#include "daemon/stats.h"
#include "daemon/watch_tables.h"
#include "platform/ipc/frame.h"

namespace plovex::daemon {

using LogFunction = std::function<void(std::string_view line)>;

class Router {
 public:
  /// `policy` may be null (any uid may register a free name). `log` takes important lines;
  /// with `verbose`, it also gets the routine ones.
  Router(const Limits& limits, const Policy* policy, uid_t daemonUid, LogFunction log,
         bool verbose);
  ~Router();

  /// OK when a connection from `peer` fits the connection limits, else LIMIT_EXCEEDED.
  status_t admitConnection(const ucred& peer) const;
  /// Whether a refused connection of `uid` is the first since one of that uid was taken (the
  /// refusals in between are not logged: a uid that keeps trying would flood the log).
  bool firstRefusalOf(uid_t uid);
  /// Takes an accepted socket; returns the connection.
  Connection& addConnection(int fd, const ucred& peer);
  /// Starts a turn of the event loop: each connection is read at most once a turn.
  void beginTurn();
  /// Reads what `connection` sent (a few recvmsg calls) and acts on a bounded number of whole
  /// frames; with frames left over, the connection waits in the backlog for the next turn.
  void readFrom(Connection& connection);
  /// Gives every connection of the backlog its turn, in the order they came (those read in
  /// this turn already stay for the next).
  void serviceBacklog();
  bool hasBacklog() const { return !backlog_.empty(); }
  /// Closes a connection that never said HELLO in time.
  void expireHandshake(uint64_t id);
  /// Closes a connection whose socket failed or hung up.
  void dropConnection(Connection& connection, std::string_view why);

  Connection* findConnection(uint64_t id);
  /// Connections with frames queued or marked closing since the last call; clears the list.
  std::vector<uint64_t> takeTouched();
  /// Forgets a closing connection (after the event loop's last flush); closes its socket.
  void destroyConnection(uint64_t id);
  size_t connectionCount() const { return connections_.size(); }

  /// Gives freed memory back to the system when much has been freed since the last time.
  void releaseFreedMemory();

  /// The statistics of GET_STATS (stats_report.cc), and their text form.
  StatsSnapshot statsSnapshot() const;
  std::string statsReport() const { return formatStatsText(statsSnapshot()); }

  /// Milliseconds until events queued toward monitors are due to be written out; -1: none wait.
  int monitorFlushDelayMs() const;
  /// Once they are due, puts the monitors with events queued on the touched list.
  void flushMonitorsIfDue();
  /// Writes out what the socket of each monitor takes now (the daemon is about to exit).
  void flushMonitorsNow();

 private:
  void log(std::string_view line) const;
  void logVerbose(std::string_view line) const;
  std::string describe(const Connection& connection) const;

  /// Acts on the whole frames buffered, `budget` at most (counted down): true when all were
  /// taken, false when the connection closes or the budget ran out (it is then backlogged).
  bool dispatchBuffered(Connection& connection, int& budget);
  void addToBacklog(Connection& connection);
  void dispatchFrame(Connection& from, const wire::Frame& frame);
  void receiveHello(Connection& from, const wire::Frame& frame);
  void receiveTransact(Connection& from, const wire::Frame& frame);
  void receiveReply(Connection& from, const wire::Frame& frame);
  void receiveRelease(Connection& from, const wire::Frame& frame);
  /// Counts each LOCAL record of a TRANSACT or REPLY body on the sender's node of that object,
  /// made if need be, whatever then becomes of the frame: the owner counts what it sent, and
  /// the node's OBJECT_RELEASED gives it back. The nodes are held until the frame is settled.
  std::vector<std::shared_ptr<Node>> countRecordsSent(Connection& from, const wire::Frame& frame);
  /// Tells the owners of the live nodes freed since the last time (OBJECT_RELEASED).
  void tellReleasedObjects();
  /// Keeps the descriptor of one of the sender's nodes, to answer its descriptor query.
  void receiveDescribe(Connection& from, const wire::Frame& frame);
  /// Answers a descriptor query to `node` from what its owner told (DESCRIBE).
  void answerDescriptorQuery(Connection& from, uint32_t id, const wire::TransactHeader& header,
                             const std::shared_ptr<Node>& node);
  /// Forgets the caller's waiting calls with the frame's id (the caller stopped waiting).
  void receiveCancel(Connection& from, const wire::Frame& frame);
  /// Drops the caller's record of the call delivered to `calleeId` as `deliveryId`.
  void forgetOutgoing(Connection& caller, uint32_t transactionId, uint64_t calleeId,
                      uint32_t deliveryId);

  /// Rewrites the records of `payload`, written by `sender`, for `receiver`. OK, or BAD_PARCEL
  /// (a handle the sender does not hold) / LIMIT_EXCEEDED (the receiver's table is full), with
  /// no reference taken. The translation itself is records::translate (record_translation.h);
  /// these three give it the daemon's limits.
  /// The new handles are charged to `payer`, the receiver's uid when null.
  status_t translateRecords(Connection& sender, Connection& receiver,
                            const wire::Payload& payload, std::vector<ObjectRecord>& out,
                            UidUsage* payer = nullptr);
  /// Forgets the totals of a uid that has no connection and is charged nothing any more.
  void forgetUsageIfUnused(UidUsage* usage);
  /// The record that stands for `node` in `receiver`'s parcels, taking one delivery of the
  /// handle. A null record when the receiver's table is full.
  ObjectRecord recordFor(Connection& receiver, const std::shared_ptr<Node>& node);

  /// Queues a REPLY toward `to` (nothing when it is closing).
  void sendReply(Connection& to, uint32_t id, status_t status,
                 std::span<const uint8_t> data = {}, std::span<const uint32_t> offsets = {},
                 std::span<const ObjectRecord> records = {});
  void touch(Connection& connection);
  /// Starts closing: settles the node deaths and the accounting now; the socket goes later.
  void disconnect(Connection& connection, std::string_view why, bool important);
  /// Whether `frameSize` more bytes toward `connection` stay within `limit`, after trying to
  /// write out what is queued (which may close the connection).
  /// Also within `uidLimit` for the bytes toward all connections of its uid.
  bool hasRoom(Connection& connection, uint64_t frameSize, uint64_t limit, uint64_t uidLimit);
  /// Whether `from` may have one more two-way call waiting (a wait for a name costing
  /// `waitCost` bytes, or a call when 0): within its pending calls, its uid's and, for a
  /// wait, its uid's bytes. Logs one line when not.
  bool admitPendingCall(Connection& from, uint64_t waitCost);
  /// The nodes (owner, object id) whose handles were just freed: each that nobody holds any
  /// more leaves its owner's table of nodes at once. `last` is the caller's own reference to
  /// one of them, dropped first.
  void forgetUnheldNodes(std::span<const std::pair<uint64_t, uint64_t>> nodes,
                         std::shared_ptr<Node> last);
  /// Brings `connection`'s count of waits for names (and its uid's) up to date with the table.
  void syncWaits(Connection& connection);
  /// How many new handles `receiver` may take: its table's room and its uid's.
  size_t handleRoom(Connection& receiver) const;

  // The manager (handle 0): manager.cc.
  void serveManager(Connection& from, uint32_t id, const wire::TransactHeader& header,
                    const wire::Payload& payload);
  status_t addService(Connection& from, const wire::Payload& payload);
  /// The LIST_SERVICES reply data for `start`, cut from the listing (made again first when a
  /// name came or went since).
  std::vector<uint8_t> listingPage(size_t start);

  // Monitors: monitor.cc. The note* functions are called only when monitors_.active().
  void startMonitor(Connection& from, uint32_t id, const wire::Payload& payload);
  /// serveManager, then the MANAGER event with the status the request was answered.
  void serveManagerWatched(Connection& from, uint32_t id, const wire::TransactHeader& header,
                           const wire::Payload& payload);
  void noteConnect(const Connection& connection);
  /// Before `connection`'s names go: its DISCONNECT and the ABORTED calls waiting on it.
  void noteDisconnect(Connection& connection);
  void noteCall(Connection& caller, Connection& callee, const std::shared_ptr<Node>& node,
                const wire::TransactHeader& header, uint32_t id, uint32_t deliveryId,
                const wire::Payload& payload);
  void noteRefused(Connection& caller, uint32_t id, const wire::TransactHeader& header,
                   const wire::Frame& frame, status_t status);
  /// A call to `node` that the daemon answered for its owner (the descriptor query).
  void noteAnswered(Connection& caller, const std::shared_ptr<Node>& node,
                    const wire::TransactHeader& header, uint32_t id,
                    std::span<const uint8_t> reply);
  void noteReply(Connection& callee, Connection& caller, uint32_t deliveryId,
                 const PendingCall& call, status_t status, std::span<const uint8_t> data,
                 size_t objectCount);
  /// A delivery answered toward a caller that is gone, or cancelled: no event, its timing goes.
  void forgetDelivery(Connection& callee, uint32_t deliveryId);
  /// Marks each monitor full or not for the next event; true when any has room.
  bool prepareEvent();
  void publishEvent(wire::EventHeader header, std::span<const std::string> targetNames,
                    std::span<const std::string> callerNames, std::span<const uint8_t> data);
  /// Adds the monitors' counters to `snapshot`.
  void collectMonitorStats(StatsSnapshot& snapshot) const;

  // Waits for names, stepping down, death notices: notices.cc.
  /// Serves WAIT_FOR_SERVICE, REMOVE_SERVICE and the death-notice requests; false for any
  /// other code.
  bool serveWaitingRequest(Connection& from, uint32_t id, const wire::TransactHeader& header,
                           const wire::Payload& payload);
  void waitForService(Connection& from, uint32_t id, const std::u16string& name);
  void answerServiceWaiter(Connection& to, uint32_t id, const std::shared_ptr<Node>& node);
  /// Answers every wait for `name`, which has just been registered.
  void releaseServiceWaiters(const std::u16string& name);
  /// Ends the wait of `from`'s call `id`; whether it was one.
  bool cancelServiceWait(Connection& from, uint32_t id);
  /// Drops `from`'s death watch of `node` once `from` no longer holds a handle for it.
  void forgetWatchIfReleased(Connection& from, const std::shared_ptr<Node>& node);
  /// For a closing connection: drops its waits and watches, and tells the watchers of its
  /// nodes (DEAD_BINDER).
  void settleWaitsOf(Connection& closing);

  Limits limits_;
  const Policy* policy_;
  uid_t daemonUid_;
  LogFunction log_;
  bool verbose_;
  uint64_t nextConnectionId_ = 16;
  // Live nodes freed and not yet told to their owners (node.h). Declared before everything
  // that holds nodes, so that it is destroyed after them.
  std::vector<ReleasedObject> releasedObjects_;
  // Declared before the connections, which point into it, so that it is destroyed after them.
  std::unordered_map<uid_t, UidUsage> usageByUid_;  // entries live while a connection points
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t freedSinceTrim_ = 0;  // a rough count of the bytes freed since malloc_trim
  Registry registry_;
  ServiceWaits serviceWaits_;
  DeathWatches deathWatches_;
  std::vector<uint64_t> touched_;
  std::vector<uint64_t> backlog_;  // connections with whole frames left for the next turn
  uint64_t turn_ = 1;  // connections start at turn 0: not read yet
  // The registered names in order (the registry's own keys, which stay while the names do) and
  // where each would end encoded one after the other in a LIST_SERVICES reply: made again only
  // when a name came or went, so that a page is found by a binary search and encodes only
  // its own names.
  struct Listing {
    uint64_t generation = UINT64_MAX;
    std::vector<const std::u16string*> names;
    std::vector<size_t> ends;
  };
  Listing listing_;
  MonitorSet monitors_;
};

}  // namespace plovex::daemon
