// SPDX-License-Identifier: Apache-2.0
// The router: what the daemon does with each frame. The event loop gives each readable
// connection its turn (readTurn, read_turn.cc), in which the connection reads what its socket
// holds into its decoder (Connection::receive) and the router acts on the whole frames; frames
// go out by being appended to a connection's output buffer, which the event loop writes. When a
// queue is over its limit, the router asks the function it was given (setMakeRoom) to write out
// what the peer takes now, before it refuses anything.
//
// It owns the connection table (connection_table.h), the manager (handle 0, manager.h: the
// registry, the waits and the death watches) and, through the connections, every node. It
// hands requests to handle 0 to the manager and sends the answer the manager returns, turns
// TRANSACT into DELIVER for the node's owner and the
// owner's REPLY back into a REPLY for the caller (calls.cc), rewriting the object records in
// between for the receiver's handle table. Calls are matched by id, not by order, so nested
// calls (A calls B, B calls back into A before answering) need nothing special.
// Each waiting call is held twice, by the callee (DELIVER id -> caller) and by the caller
// (TRANSACT id -> callee): a REPLY, a CANCEL from the caller or either side closing removes both.
//
// Closing a connection (closeConnection()) settles everything at once: its nodes die, their
// names go, the calls waiting on it are answered DEAD_OBJECT, and its handles, pending calls
// and queue leave the accounting; the event loop removes it from the table after its last
// write. The monitors (monitor.h) observe what the router does; the statistics
// (stats_report.cc) read its tables.
//
// The router never prints: it reports through the log function it was given.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/connection.h"
#include "daemon/connection_table.h"
#include "daemon/daemon_log.h"
#include "daemon/limits.h"
#include "daemon/manager.h"
#include "daemon/manager_answer.h"
#include "daemon/monitor.h"
#include "daemon/policy.h"
#include "daemon/stats.h"
#include "platform/wire/frame.h"

namespace plovex::daemon {

/// Writes out what the peer of a connection takes now of what is queued toward it, without
/// blocking: false when that failed (the router then closes the connection).
using MakeRoomFunction = std::function<bool(Connection& connection)>;

class Router {
 public:
  /// `policy` may be null (any uid may register a free name). `log` takes important lines;
  /// with `verbose`, it also gets the routine ones.
  Router(const Limits& limits, const Policy* policy, uid_t daemonUid, LogFunction log,
         bool verbose);
  ~Router();

  /// How a full queue is written out before the router gives up on it; by default nothing is
  /// written and the queue stays as full as it is.
  void setMakeRoom(MakeRoomFunction makeRoom) { makeRoom_ = std::move(makeRoom); }

  ConnectionTable& connections() { return connections_; }
  const ConnectionTable& connections() const { return connections_; }
  /// Takes an accepted socket (the connection limits were checked, ConnectionTable::admit).
  Connection& addConnection(int fd, const ucred& peer);

  /// Gives `connection` its turn: a few reads of what it sent (frames left over from its last
  /// turn first) and a bounded number of whole frames acted on. One that still has whole frames
  /// when its share ran out waits in the backlog for its next turn (read_turn.cc).
  void readTurn(Connection& connection);
  /// Gives every connection of the backlog its turn, in the order they came; one that was read
  /// in this turn already waits for the next.
  void readBacklog();
  /// Closes a connection that never said HELLO in time.
  void expireHandshake(uint64_t id);
  /// Starts closing `connection`: settles the node deaths and the accounting now, logs `why`
  /// (always when `important`, else only when verbose); the event loop removes it after its
  /// last write.
  void closeConnection(Connection& connection, std::string_view why, bool important);
  /// Removes a closing connection from the table (after the event loop's last write).
  void removeConnection(uint64_t id);

  /// The statistics of GET_STATS (stats_report.cc), and their text form.
  StatsSnapshot statsSnapshot() const;
  std::string statsReport() const { return formatStatsText(statsSnapshot()); }

  Monitors& monitors() { return monitors_; }
  Manager& manager() { return manager_; }

 private:
  /// Acts on the whole frames `connection` has buffered, `budget` at most (counted down): true
  /// when all were taken, false when the connection closes or the budget ran out (it is then
  /// in the backlog).
  bool routeFrames(Connection& connection, int& budget);
  /// A read of `connection` ended with CLOSED or FDS_REFUSED: it closes.
  void readFailed(Connection& connection, Connection::ReadResult result);
  /// Whether the frames being read from `connection`'s uid stay within their limit; if not,
  /// it closes.
  bool admitPartialFrames(Connection& connection);

  void dispatchFrame(Connection& from, const wire::Frame& frame);
  void receiveHello(Connection& from, const wire::Frame& frame);
  void receiveRelease(Connection& from, const wire::Frame& frame);
  /// Keeps the descriptor of one of the sender's nodes, to answer its descriptor query.
  void receiveDescribe(Connection& from, const wire::Frame& frame);
  /// Forgets the caller's waiting calls with the frame's id (the caller stopped waiting).
  void receiveCancel(Connection& from, const wire::Frame& frame);
  /// Counts each LOCAL record of a TRANSACT or REPLY body on the sender's node of that object,
  /// made if need be, whatever then becomes of the frame: the owner counts what it sent, and
  /// the node's OBJECT_RELEASED gives it back. The nodes are held until the frame is settled.
  std::vector<std::shared_ptr<Node>> countRecordsSent(Connection& from, const wire::Frame& frame);
  /// Tells the owners of the live nodes freed since the last time (OBJECT_RELEASED).
  void tellReleasedObjects();

  // Calls between connections: calls.cc.
  /// TRANSACT: checked, then served by the manager, answered by the daemon, or delivered.
  void receiveTransact(Connection& from, const wire::Frame& frame);
  /// Refuses a call with `status`: logged when verbose, observed, answered when two-way.
  void refuseCall(Connection& from, uint32_t id, const wire::TransactHeader& header,
                  const wire::Frame& frame, status_t status, std::string_view why);
  /// A call's sizes and layout against the limits: OK, TOO_LARGE or BAD_PARCEL, with `why`.
  status_t checkCall(const wire::Frame& frame, const wire::TransactHeader& header,
                     wire::Payload& payload, std::string& why) const;
  /// Whether `from`, sending a call, still reads its replies; if not, it closes.
  bool callerReads(Connection& from);
  /// Has the manager serve a request to handle 0, sends what it answered (this request's
  /// answer after those of the waits it answered), and tells the monitors.
  void routeToManager(Connection& from, uint32_t id, const wire::TransactHeader& header,
                      const wire::Payload& payload);
  /// Answers a descriptor query to `node` from what its owner told (DESCRIBE).
  void answerDescriptorQuery(Connection& from, uint32_t id, const wire::TransactHeader& header,
                             const std::shared_ptr<Node>& node);
  /// Queues the call toward `node`'s owner as a DELIVER, or refuses it.
  void deliverCall(Connection& from, uint32_t id, const wire::TransactHeader& header,
                   const wire::Frame& frame, const wire::Payload& payload,
                   const std::shared_ptr<Node>& node);
  void receiveReply(Connection& from, const wire::Frame& frame);
  /// Drops the caller's record of the call delivered to `calleeId` as `deliveryId`.
  void forgetOutgoing(Connection& caller, uint32_t transactionId, uint64_t calleeId,
                      uint32_t deliveryId);

  /// Rewrites the records of `payload`, written by `sender`, for `receiver`, the new handles
  /// charged to `payer`. OK, or BAD_PARCEL (a handle the sender does not hold) /
  /// LIMIT_EXCEEDED (the receiver's table is full), with no reference taken. The translation
  /// itself is records::translate (record_translation.h); this gives it the daemon's limit.
  status_t translateRecords(Connection& sender, Connection& receiver, const wire::Payload& payload,
                            UidUsage& payer, std::vector<ObjectRecord>& out);
  /// Queues a REPLY toward `to` (nothing when it is closing).
  void sendReply(Connection& to, uint32_t id, status_t status, std::span<const uint8_t> data = {},
                 std::span<const uint32_t> offsets = {},
                 std::span<const ObjectRecord> records = {});
  /// Queues the reply of a manager's `answer` toward `to`.
  void sendAnswer(Connection& to, uint32_t id, const ManagerAnswer& answer) {
    sendReply(to, id, answer.status, answer.reply.data(), answer.reply.offsets());
  }
  /// Whether `fits()` holds, after asking for what is queued toward `connection` to be written
  /// out when it does not at first (which may close the connection).
  template <typename Fits>
  bool hasRoom(Connection& connection, Fits fits) {
    if (fits()) return true;
    if (!writeOut(connection)) return false;
    return fits();
  }
  /// Writes out what it can of `connection`'s queue; false (and the connection closing) when
  /// the socket failed, or when nothing may be written now.
  bool writeOut(Connection& connection);
  /// Whether a reply of `frameSize` bytes fits toward `to`: within its own share of its queue
  /// and its uid's total (docs/limits.md).
  enum class ReplyRoom { FITS, STOPPED_READING, UID_FULL };
  ReplyRoom replyRoom(Connection& to, uint64_t frameSize);
  /// For a reply that does not fit toward `to`: closes it when it stopped reading, else answers
  /// its call `id` WOULD_BLOCK instead (its uid is at its total).
  void refuseReply(Connection& to, uint32_t id, ReplyRoom room, uint64_t frameSize);
  /// Takes `count` deliveries of `from`'s `handle` back, with what goes with a freed handle.
  status_t releaseHandle(Connection& from, uint32_t handle, uint32_t count);
  /// Whether `from` may have one more two-way call waiting (a wait for a name costing
  /// `waitCost` bytes, or a call when 0): within its pending calls, its uid's and, for a
  /// wait, its uid's bytes. Logs one line when not.
  bool admitPendingCall(Connection& from, uint64_t waitCost);

  Limits limits_;
  DaemonLog log_;
  MakeRoomFunction makeRoom_;
  ConnectionTable connections_;
  Manager manager_;
  Monitors monitors_;
  wire::Frame frame_;  // the frame being acted on (routeFrames)
};

}  // namespace plovex::daemon
