// SPDX-License-Identifier: Apache-2.0
// One client's connection as the daemon holds it: the socket, the peer's credentials (taken at
// accept and never changed), the frame decoder of what it sends, the queue of what is sent to
// it, its handle table, the nodes of its objects, and the calls delivered to it that wait for
// its reply.
//
// Nothing here blocks: queueing only appends to the output buffer; the event loop calls
// flush() when the socket is writable, and receive() when it is readable (read_turn.cc).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/handle_table.h"
#include "daemon/node.h"
#include "platform/status.h"
#include "platform/unique_fd.h"
#include "platform/wire/frame.h"

namespace plovex::daemon {

/// What the connections of one uid hold together, kept up to date by each connection.
struct UidUsage {
  uid_t uid = 0;
  uint32_t connections = 0;  // open (not closing) connections, for the connection limit
  uint32_t members = 0;      // Connection objects that point here, closing ones included
  /// Handles charged to the uid, in any connection's table: those its connections took for
  /// themselves, and those its calls made in their callees' tables (the caller pays for the
  /// objects it sends). The entry lives while any is left, after its last connection.
  uint64_t handles = 0;
  /// Bytes queued that the uid pays for: the frames toward its own connections (replies,
  /// notices), and the calls it sent that wait in the queues of others (the sender pays). The
  /// entry lives while any is left.
  uint64_t queuedBytes = 0;
  /// The part of queuedBytes that waits toward the connections of each other uid.
  std::unordered_map<uid_t, uint64_t> queuedTowardUid;
  uint64_t partialBytes = 0;     // received and not yet a whole frame
  uint64_t pendingCalls = 0;     // two-way calls its connections wait for, waits for names included
  uint64_t waitBytes = 0;        // what its waits for names cost (ServiceWaits::costOf)
  bool refusalLogged = false;    // a connection of it was refused since the last one was taken
  bool totalFullLogged = false;  // WOULD_BLOCK for its queued-bytes total is logged, this time

  /// Nothing points here and nothing is charged to it any more.
  bool unused() const { return members == 0 && handles == 0 && queuedBytes == 0; }
};

/// A call delivered to a connection and waiting for its REPLY.
struct PendingCall {
  uint64_t callerId;  // serial number of the calling connection
  uint32_t callerTransactionId;
};

/// The caller's side of a PendingCall: where its TRANSACT went.
struct OutgoingCall {
  uint64_t calleeId;  // serial number of the connection the call was delivered to
  uint32_t deliveryId;
};

class Connection {
 public:
  /// `usage` is the totals of the peer's uid; it outlives the connection.
  /// `maxDescriptors` bounds internDescriptor().
  Connection(uint64_t id, int fd, const ucred& peer, uint64_t frameLimit, uint32_t maxHandles,
             uint32_t maxDescriptors, UidUsage& usage);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t id() const { return id_; }
  int fd() const { return fd_.get(); }
  const ucred& peer() const { return peer_; }

  enum class ReadResult {
    DATA,         // a full buffer of bytes was fed to the decoder; there may be more
    SHORT,        // fewer bytes than the buffer holds were fed: the socket had no more then
    AGAIN,        // nothing to read now
    CLOSED,       // the peer closed, or the socket failed
    FDS_REFUSED,  // the peer sent descriptors; they are closed
  };
  /// One recvmsg() into the decoder. Any descriptors that arrive are closed at once.
  ReadResult receive();

  /// The buffer that frames toward this connection are appended to; queueOutput() (or the
  /// connection table's touch(), for frames its own uid pays for) moves them into the queue.
  std::vector<uint8_t>& output() { return staged_; }
  /// Queues what output() holds, paid for by `payer`: a caller's uid for the calls it sends,
  /// else (null) this connection's own uid. A monitor's own frames are paid for by nobody:
  /// its queue has a bound of its own.
  void queueOutput(UidUsage* payer = nullptr);
  /// Bytes queued toward it, whoever pays for them, those not yet queued included.
  size_t queuedBytes() const { return queue_.size() + staged_.size(); }
  /// The queued bytes `payer` pays for (null: those nobody pays for, a monitor's own).
  uint64_t queuedFor(const UidUsage* payer) const;
  /// Who pays for the frames toward it that nobody else does: its uid, or null for a monitor.
  UidUsage* ownPayer() { return monitor_ ? nullptr : &usage_; }
  /// The memory the queue holds: whole blocks, at most two of them more than what is queued.
  size_t heldOutputBytes() const { return queue_.heldBytes() + staged_.capacity(); }
  /// Writes what it can without blocking: false when the socket failed.
  bool flush();
  /// Drops what is still queued toward it (it is going): its payers stop paying for it.
  void dropQueue();
  /// Where the uids of payers go whose last queued byte was written or dropped here while they
  /// had nothing else (UidUsage::unused()), for the connection table to forget them.
  void setIdleList(std::vector<uid_t>* idle) { idle_ = idle; }

  UidUsage& usage() { return usage_; }
  /// Bytes received and not yet taken out as frames; the buffer's capacity while it is large
  /// (wire::FrameDecoder::heldBytes). This counts in the uid's partial bytes.
  size_t partialBytes() const { return decoder_.heldBytes(); }
  /// Its waits for a name (WAIT_FOR_SERVICE) and what they cost, as the router's table of
  /// waits has them; they count among its pending calls, here and in its uid's totals.
  void setWaits(size_t count, uint64_t bytes);
  /// Takes the next whole frame out of what it sent (wire::FrameDecoder::pop), keeping its
  /// uid's partial bytes in step.
  wire::FrameDecoder::Result popFrame(wire::Frame& frame);
  uint32_t rejectedFrameSize() const { return decoder_.rejectedSize(); }
  /// Two-way calls it waits for: its calls to services and its waits for a name.
  size_t pendingCallCount() const { return pendingOut_.size() + waits_; }

  /// Its handle table, to read: handles come and go through the verbs below, which keep the
  /// charges and the uid's totals in step.
  const HandleTable& handles() const { return handles_; }
  /// Adds one delivery of `node`'s handle as handles().acquire() does; a new handle is charged
  /// to `payer` (the uid of the caller whose call made it; this connection's own uid when it
  /// asked for it). 0 when the table has no room.
  uint32_t acquireHandle(const std::shared_ptr<Node>& node, UidUsage& payer);
  /// The handles of this table charged to `payer`; the per-connection handle limit holds for
  /// each payer apart, so no uid fills another uid's table for it.
  size_t handlesChargedTo(UidUsage& payer) const;
  size_t maxHandles() const { return maxHandles_; }
  /// Takes `count` deliveries of `handle` back (HandleTable::release). When that frees it, its
  /// charge goes, and `freedPayer` is the uid it was charged to when that was another's (its
  /// entry may now be unused), else null.
  status_t releaseHandle(uint32_t handle, uint32_t count, bool& freed, UidUsage*& freedPayer);
  /// Drops every handle and its charge (the connection is going); the other uids that were
  /// charged.
  std::vector<UidUsage*> clearHandles();
  /// The node of this connection's object `objectId`, made on first use.
  std::shared_ptr<Node> nodeFor(uint64_t objectId);
  /// The node of `objectId` if it exists, without making one.
  std::shared_ptr<Node> existingNode(uint64_t objectId) const;
  /// Marks every node of this connection dead (it is going).
  void killNodes();
  /// Forgets the node of `objectId` once nobody holds it any more (its last handle went), so
  /// that an owner whose objects were released does not keep them until its next sweep.
  /// Whether it was forgotten.
  bool forgetNodeIfUnheld(uint64_t objectId);
  size_t nodeCount() const { return nodes_.size(); }
  /// Where this connection's nodes say they are freed (node.h); set before the first node.
  void setReleasedList(std::vector<ReleasedObject>* released) { released_ = released; }
  /// The descriptor answer `bytes` as this connection's one shared copy, so that its objects
  /// of one interface hold it once. Null when it is a new one and the connection already has
  /// the most descriptors it may keep (Limits::maxDescriptors) or MAX_DESCRIPTOR_BYTES in all:
  /// queries to such objects are then delivered to them as any call. This bounds what
  /// descriptors cost per connection.
  std::shared_ptr<const std::vector<uint8_t>> internDescriptor(std::span<const uint8_t> bytes);
  static constexpr size_t MAX_DESCRIPTOR_BYTES = 16 * 1024;

  /// Calls delivered to this connection that wait for its reply, by the DELIVER id.
  const std::unordered_map<uint32_t, PendingCall>& pendingIn() const { return pendingIn_; }
  /// A fresh DELIVER id, not in use by a pending call.
  uint32_t nextDeliveryId();
  /// The two-way call `call` was delivered here as `deliveryId`.
  void addPendingIn(uint32_t deliveryId, PendingCall call) { pendingIn_[deliveryId] = call; }
  /// Takes the call waiting for the reply `deliveryId`; false when none does.
  bool takePendingIn(uint32_t deliveryId, PendingCall& call);
  /// Forgets every call delivered here (the connection is going); returns them.
  std::unordered_map<uint32_t, PendingCall> takeAllPendingIn();
  /// Whether `deliveryId` was handed out to a DELIVER toward this connection at some time.
  bool deliveryIdIssued(uint32_t deliveryId) const;

  /// Two-way calls this connection has made that wait for a reply, by its TRANSACT id (a
  /// multimap: nothing stops a peer from reusing an id while the first call waits). They
  /// count in its uid's pending calls.
  const std::unordered_multimap<uint32_t, OutgoingCall>& pendingOut() const { return pendingOut_; }
  void addPendingOut(uint32_t transactionId, OutgoingCall call);
  /// Forgets the call `transactionId` that went to `calleeId` as `deliveryId`; false when it is
  /// not waiting.
  bool takePendingOut(uint32_t transactionId, uint64_t calleeId, uint32_t deliveryId);
  /// Forgets every call made with `transactionId` (it was cancelled); returns them.
  std::vector<OutgoingCall> takePendingOut(uint32_t transactionId);
  /// Forgets every call it waits for (the connection is going); returns them.
  std::unordered_multimap<uint32_t, OutgoingCall> takeAllPendingOut();

  // Its state. A connection greets (HELLO), is open, and closes, each once; while open it may
  // become a monitor. The peer may hang up at any time: what it sent is still read, nothing is
  // answered. Each verb moves it one way only.
  bool helloDone() const { return phase_ != Phase::GREETING; }
  /// Its HELLO was taken.
  void greeted() {
    if (phase_ == Phase::GREETING) phase_ = Phase::OPEN;
  }
  bool closing() const { return phase_ == Phase::CLOSING; }
  /// It starts closing; false when it already was.
  bool startClosing() {
    if (phase_ == Phase::CLOSING) return false;
    phase_ = Phase::CLOSING;
    return true;
  }
  /// A monitor (monitor.h): its queue of events has a bound of its own and does not count in
  /// its uid's queued bytes, so a monitor that does not read never holds back its uid's calls.
  bool isMonitor() const { return monitor_; }
  /// Makes it a monitor: what its uid paid for toward it is paid for by nobody from now on.
  void becomeMonitor();
  bool peerGone() const { return peerGone_; }
  void peerHungUp() { peerGone_ = true; }

  // Where it stands in the event loop's lists (connection_table.h) and registrations.
  /// Puts it on the touched list: true when it was not on it.
  bool markTouched() { return !std::exchange(touched_, true); }
  bool touched() const { return touched_; }
  void clearTouched() { touched_ = false; }
  /// Puts it in the backlog: true when it was not in it.
  bool markBacklogged() { return !std::exchange(backlogged_, true); }
  void clearBacklogged() { backlogged_ = false; }
  /// It is read in the loop's turn `turn`.
  void markRead(uint64_t turn) { lastReadTurn_ = turn; }
  bool readIn(uint64_t turn) const { return lastReadTurn_ == turn; }
  /// Whether it is registered for EPOLLOUT.
  bool writeWanted() const { return writeWanted_; }
  void setWriteWanted(bool wanted) { writeWanted_ = wanted; }
  /// A call toward it found its queue full: true the first time since one passed, when that
  /// is logged.
  bool noteQueueFull() { return !std::exchange(queueFullLogged_, true); }
  void queuePassed() { queueFullLogged_ = false; }

 private:
  enum class Phase { GREETING, OPEN, CLOSING };
  Phase phase_ = Phase::GREETING;
  bool monitor_ = false;
  bool peerGone_ = false;
  bool touched_ = false;          // in the event loop's list of connections to flush
  bool backlogged_ = false;       // in the connection table's backlog
  uint64_t lastReadTurn_ = 0;     // the loop's turn in which it was last read
  bool writeWanted_ = false;      // registered for EPOLLOUT
  bool queueFullLogged_ = false;  // WOULD_BLOCK toward it has been logged for this episode

  // Bytes queued toward the peer: blocks of BLOCK bytes, written from the first.
  class OutputQueue {
   public:
    static constexpr size_t BLOCK = 16 * 1024;
    void append(std::span<const uint8_t> bytes);
    size_t size() const { return size_; }
    size_t heldBytes() const { return blocks_.size() * BLOCK; }
    /// Sends what the socket takes; the bytes sent, or -1 when it failed.
    ssize_t writeTo(int fd);
    void clear();

   private:
    std::deque<std::unique_ptr<uint8_t[]>> blocks_;
    size_t head_ = 0;  // bytes of the first block already written
    size_t tail_ = 0;  // bytes in the last block
    size_t size_ = 0;
  };
  // A run of queued bytes one payer pays for (null: nobody), in the order they are queued.
  struct Charge {
    UidUsage* payer;
    uint64_t bytes;
  };
  void charge(UidUsage* payer, uint64_t bytes);
  void chargeWritten(uint64_t bytes);
  void unchargeOther(UidUsage& payer, uint64_t bytes);
  void settle(uint64_t& total, uint64_t& counted, uint64_t now);
  void settleHandles() {
    settle(usage_.handles, countedHandles_, handles_.size() - chargedElsewhere_.size());
  }
  void settlePartial() { settle(usage_.partialBytes, countedPartial_, decoder_.heldBytes()); }
  void settlePending() { settle(usage_.pendingCalls, countedPending_, pendingCallCount()); }
  void compactPending();

  uint64_t id_;
  UniqueFd fd_;
  ucred peer_;
  UidUsage& usage_;
  uint64_t countedHandles_ = 0, countedPartial_ = 0;
  uint64_t countedPending_ = 0, countedWaitBytes_ = 0;
  size_t waits_ = 0;
  uint64_t waitBytes_ = 0;
  wire::FrameDecoder decoder_;
  std::vector<uint8_t> staged_;
  OutputQueue queue_;
  std::deque<Charge> charges_;
  std::unordered_map<const UidUsage*, uint64_t> queuedBy_;
  std::vector<uid_t>* idle_ = nullptr;
  HandleTable handles_;
  uint32_t maxHandles_;
  uint32_t maxDescriptors_;
  // The handles charged to another uid than this connection's, and how many to each.
  std::unordered_map<uint32_t, UidUsage*> chargedElsewhere_;
  std::unordered_map<UidUsage*, size_t> countByPayer_;
  std::unordered_map<uint64_t, std::weak_ptr<Node>> nodes_;
  std::vector<ReleasedObject>* released_ = nullptr;
  size_t nextSweep_ = 128;  // nodes_ is swept of expired entries when it reaches this size
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> descriptors_;
  size_t descriptorBytes_ = 0;
  std::unordered_map<uint32_t, PendingCall> pendingIn_;
  std::unordered_multimap<uint32_t, OutgoingCall> pendingOut_;
  uint32_t nextDeliveryId_ = 1;
  bool deliveryIdsWrapped_ = false;
};

}  // namespace plovex::daemon
