// SPDX-License-Identifier: Apache-2.0
#include "daemon/router.h"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "daemon/log_text.h"
#include "daemon/record_translation.h"

namespace plovex::daemon {
namespace {

// recvmsg calls and frames acted on per connection in one turn of the loop; the loop comes back
// for the rest in the next turn, after every other connection had its turn, so one busy peer
// cannot starve the others.
constexpr int READS_PER_TURN = 4;
constexpr int FRAMES_PER_TURN = 16;

constexpr size_t DELIVER_PREFIX = wire::HEADER_SIZE + sizeof(wire::DeliverHeader);
constexpr size_t REPLY_PREFIX = wire::HEADER_SIZE + sizeof(wire::ReplyHeader);

// What a handle and a waiting call roughly cost in the daemon's heap, for releaseFreedMemory().
constexpr uint64_t HANDLE_COST = 160;
constexpr uint64_t CALL_COST = 64;
constexpr uint64_t NODE_COST = 128;
constexpr uint64_t TRIM_AFTER = 1u << 20;

// Writes the translated records over the copies of the originals in a frame just queued.
void patchRecords(std::vector<uint8_t>& out, size_t dataStart, std::span<const uint32_t> offsets,
                  std::span<const ObjectRecord> records) {
  assert(offsets.size() == records.size() || records.empty());
  for (size_t i = 0; i < records.size(); ++i) {
    wire::writeRecord(out.data() + dataStart, offsets[i], records[i]);
  }
}

}  // namespace

Router::Router(const Limits& limits, const Policy* policy, uid_t daemonUid, LogFunction log,
               bool verbose)
    : limits_(limits),
      policy_(policy),
      daemonUid_(daemonUid),
      log_(std::move(log)),
      verbose_(verbose),
      registry_(limits.maxNamesPerUid) {}

Router::~Router() = default;

void Router::log(std::string_view line) const {
  if (log_) log_(line);
}

void Router::logVerbose(std::string_view line) const {
  if (verbose_) log(line);
}

std::string Router::describe(const Connection& connection) const {
  return "connection " + std::to_string(connection.id()) + " (uid " +
         std::to_string(connection.peer().uid) + " pid " + std::to_string(connection.peer().pid) +
         ")";
}

status_t Router::admitConnection(const ucred& peer) const {
  if (connections_.size() >= limits_.maxConnections) return LIMIT_EXCEEDED;
  auto found = usageByUid_.find(peer.uid);
  if (found != usageByUid_.end() && found->second.connections >= limits_.maxConnectionsPerUid) {
    return LIMIT_EXCEEDED;
  }
  return OK;
}

bool Router::firstRefusalOf(uid_t uid) {
  auto found = usageByUid_.find(uid);
  if (found == usageByUid_.end()) return true;  // refused by the limit of all connections
  if (found->second.refusalLogged) return false;
  found->second.refusalLogged = true;
  return true;
}

Connection& Router::addConnection(int fd, const ucred& peer) {
  uint64_t id = nextConnectionId_++;
  UidUsage& usage = usageByUid_[peer.uid];
  usage.uid = peer.uid;
  auto connection = std::make_unique<Connection>(id, fd, peer, limits_.frameLimit(),
                                                 limits_.maxHandles, limits_.maxDescriptors, usage);
  Connection& result = *connection;
  result.setReleasedList(&releasedObjects_);
  connections_.emplace(id, std::move(connection));
  ++usage.connections;
  usage.refusalLogged = false;
  logVerbose("new " + describe(result));
  if (monitors_.active()) noteConnect(result);
  return result;
}

Connection* Router::findConnection(uint64_t id) {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.get();
}

std::vector<uint64_t> Router::takeTouched() {
  std::vector<uint64_t> touched;
  touched.swap(touched_);
  for (uint64_t id : touched) {
    if (Connection* connection = findConnection(id)) connection->touched = false;
  }
  return touched;
}

void Router::touch(Connection& connection) {
  connection.syncUsage();
  if (connection.touched) return;
  connection.touched = true;
  touched_.push_back(connection.id());
}

void Router::destroyConnection(uint64_t id) {
  auto found = connections_.find(id);
  assert(found != connections_.end() && found->second->closing);
  uid_t uid = found->second->peer().uid;
  freedSinceTrim_ += found->second->heldOutputBytes() + found->second->partialBytes();
  connections_.erase(found);
  auto usage = usageByUid_.find(uid);
  if (usage != usageByUid_.end()) forgetUsageIfUnused(&usage->second);
}

void Router::releaseFreedMemory() {
  if (freedSinceTrim_ < TRIM_AFTER) return;
  freedSinceTrim_ = 0;
  malloc_trim(0);
}

void Router::beginTurn() { ++turn_; }

void Router::serviceBacklog() {
  std::vector<uint64_t> waiting;
  waiting.swap(backlog_);
  for (uint64_t id : waiting) {
    Connection* connection = findConnection(id);
    if (connection == nullptr || connection->closing) continue;
    connection->backlogged = false;
    if (connection->servicedTurn == turn_) {
      addToBacklog(*connection);  // it had its turn from an event already
    } else {
      readFrom(*connection);
    }
  }
}

void Router::addToBacklog(Connection& connection) {
  if (connection.backlogged) return;
  connection.backlogged = true;
  backlog_.push_back(connection.id());
}

bool Router::dispatchBuffered(Connection& connection, int& budget) {
  wire::Frame frame;
  while (!connection.closing) {
    if (budget == 0) {
      addToBacklog(connection);
      return false;
    }
    wire::FrameDecoder::Result next = connection.decoder().pop(frame);
    if (next == wire::FrameDecoder::Result::NEED_MORE) return true;
    if (next == wire::FrameDecoder::Result::TOO_LARGE) {
      disconnect(connection,
                 "sent a frame of " + std::to_string(connection.decoder().rejectedSize()) +
                     " bytes, over the limit of " + std::to_string(limits_.frameLimit()),
                 true);
      return false;
    }
    dispatchFrame(connection, frame);
    tellReleasedObjects();
    --budget;
  }
  return false;
}

void Router::readFrom(Connection& connection) {
  connection.servicedTurn = turn_;
  int budget = FRAMES_PER_TURN;
  // Frames left over from the last turn go first; nothing more is read until they are done.
  if (!dispatchBuffered(connection, budget)) return;
  for (int round = 0; round < READS_PER_TURN && !connection.closing; ++round) {
    Connection::ReadResult result = connection.receive();
    if (result == Connection::ReadResult::AGAIN) return;
    if (result == Connection::ReadResult::CLOSED) {
      disconnect(connection, "closed by the peer", false);
      return;
    }
    if (result == Connection::ReadResult::FDS_REFUSED) {
      wire::appendRefused(connection.output(), FDS_NOT_ALLOWED);
      disconnect(connection, "sent file descriptors, which are refused", true);
      return;
    }
    if (!dispatchBuffered(connection, budget)) return;
    connection.syncUsage();
    if (connection.usage().partialBytes > limits_.maxPartialBytesPerUid) {
      disconnect(connection,
                 "its uid has " + std::to_string(connection.usage().partialBytes) +
                     " bytes of frames being read, over the limit of " +
                     std::to_string(limits_.maxPartialBytesPerUid),
                 true);
      return;
    }
    // A short read emptied the socket: another recvmsg would only fail with EAGAIN. Epoll is
    // level-triggered, so whatever arrives meanwhile wakes the loop again.
    if (result == Connection::ReadResult::SHORT) return;
  }
}

void Router::expireHandshake(uint64_t id) {
  Connection* connection = findConnection(id);
  if (connection == nullptr || connection->helloDone || connection->closing) return;
  disconnect(*connection,
             "no HELLO within " + std::to_string(limits_.handshakeTimeoutMs) + " ms", true);
}

void Router::dropConnection(Connection& connection, std::string_view why) {
  disconnect(connection, why, false);
}

void Router::dispatchFrame(Connection& from, const wire::Frame& frame) {
  if (!from.helloDone) {
    receiveHello(from, frame);
    return;
  }
  switch (frame.header.type) {
    case wire::TRANSACT:
      receiveTransact(from, frame);
      return;
    case wire::REPLY:
      receiveReply(from, frame);
      return;
    case wire::RELEASE:
      receiveRelease(from, frame);
      return;
    case wire::CANCEL:
      receiveCancel(from, frame);
      return;
    case wire::DESCRIBE:
      receiveDescribe(from, frame);
      return;
    default:
      disconnect(from, "sent a frame of type " + std::to_string(frame.header.type) +
                           ", which a client may not send",
                 true);
  }
}

void Router::receiveHello(Connection& from, const wire::Frame& frame) {
  uint32_t magic = 0, version = 0;
  if (frame.header.type != wire::HELLO || wire::parseHello(frame.body, magic, version) != OK ||
      magic != wire::HELLO_MAGIC) {
    wire::appendRefused(from.output(), BAD_VALUE);
    disconnect(from, "did not start with a HELLO", true);
    return;
  }
  if (version != wire::PROTOCOL_VERSION) {
    wire::appendRefused(from.output(), BAD_VALUE);
    disconnect(from, "speaks protocol version " + std::to_string(version), true);
    return;
  }
  from.helloDone = true;
  wire::appendWelcome(from.output());
  touch(from);
}

void Router::receiveTransact(Connection& from, const wire::Frame& frame) {
  if (frame.body.size() < sizeof(wire::TransactHeader)) {
    disconnect(from, "sent a truncated TRANSACT", true);
    return;
  }
  wire::TransactHeader header = wire::load<wire::TransactHeader>(frame.body.data());
  const uint32_t id = frame.header.id;
  const bool twoWay = (header.flags & FLAG_ONE_WAY) == 0;
  // Nobody will read the answer of a caller that hung up, nor use what the manager would do
  // for it (its names go as it closes): only its one-way calls to services still matter.
  if (from.peerGone && (twoWay || header.handle == 0)) return;
  const std::vector<std::shared_ptr<Node>> sent = countRecordsSent(from, frame);
  auto fail = [&](status_t status, std::string_view why) {
    logVerbose(describe(from) + ": call refused (" + std::to_string(status) + "): " +
               std::string(why));
    if (monitors_.active()) noteRefused(from, id, header, frame, status);
    if (twoWay) sendReply(from, id, status);
  };

  if (header.dataSize > limits_.maxTransactionData) {
    fail(TOO_LARGE, std::to_string(header.dataSize) + " bytes of data");
    return;
  }
  if (header.offsetCount > limits_.maxObjects) {
    fail(TOO_LARGE, std::to_string(header.offsetCount) + " object records");
    return;
  }
  wire::Payload payload;
  if (wire::parseTransact(frame.body, header, payload) != OK) {
    fail(BAD_PARCEL, "inconsistent sizes or object offsets");
    return;
  }
  // A caller with more than the queue limit of its replies unread has stopped reading: more
  // calls would only pile up more replies (and fill its callees' queues meanwhile).
  // Toward a uid past its total, the connections that hold some of it are the ones not reading.
  // A monitor's queue holds its events besides (up to their own limit, past which they are
  // dropped), and does not count in its uid's total.
  const uint64_t events = from.isMonitor ? limits_.maxMonitorQueuedBytes : 0;
  if (!hasRoom(from, 0, limits_.maxQueuedBytes + events,
               from.queuedBytes() > 0 && !from.isMonitor ? limits_.maxQueuedBytesPerUid
                                                         : UINT64_MAX)) {
    if (!from.closing) {
      disconnect(from, "stopped reading: " + std::to_string(from.queuedBytes()) +
                           " bytes of replies queued toward it", true);
    }
    return;
  }
  if (header.handle == 0) {
    if (monitors_.active()) {
      serveManagerWatched(from, id, header, payload);
    } else {
      serveManager(from, id, header, payload);
    }
    return;
  }
  std::shared_ptr<Node> node = from.handles().lookup(header.handle);
  if (!node) {
    fail(BAD_VALUE, "handle " + std::to_string(header.handle) + " is not held");
    return;
  }
  if (node->dead) {
    fail(DEAD_OBJECT, "the object's process is gone");
    return;
  }
  // The query as the descriptor query sends it (two-way, no data): its answer is known.
  if (node->descriptor && header.code == INTERFACE_DESCRIPTOR_CODE && header.flags == 0 &&
      payload.data.empty() && payload.offsets.empty()) {
    answerDescriptorQuery(from, id, header, node);
    return;
  }
  Connection* callee = findConnection(node->ownerId);
  assert(callee != nullptr && !callee->closing);
  if (twoWay && !admitPendingCall(from, 0)) {
    fail(LIMIT_EXCEEDED, "too many calls waiting");
    return;
  }
  uint64_t frameSize = DELIVER_PREFIX + payload.data.size() + 4 * payload.offsets.size();
  if (!hasRoom(*callee, frameSize, limits_.maxQueuedBytes, limits_.maxQueuedBytesPerUid)) {
    if (callee->closing) {  // its socket failed while the queue was written out
      fail(DEAD_OBJECT, "the object's process is gone");
      return;
    }
    if (!callee->queueFullLogged) {
      callee->queueFullLogged = true;
      log(describe(*callee) + " is not reading: " + std::to_string(callee->queuedBytes()) +
          " bytes queued toward it, " + std::to_string(callee->usage().queuedBytes) +
          " toward its uid; calls to it fail with WOULD_BLOCK");
    }
    fail(WOULD_BLOCK, "the callee's queue is full");
    return;
  }
  std::vector<ObjectRecord> records;
  // The caller pays for the handles its call makes in the callee's table: a busy service that
  // callers send objects to does not spend its own uid's share on them.
  status_t status = translateRecords(from, *callee, payload, records, &from.usage());
  if (status != OK) {
    fail(status, "object records cannot be passed");
    return;
  }

  callee->queueFullLogged = false;
  uint32_t deliveryId = callee->nextDeliveryId();
  if (twoWay) {
    callee->pendingIn()[deliveryId] = PendingCall{from.id(), id};
    from.pendingOut().emplace(id, OutgoingCall{callee->id(), deliveryId});
    from.syncUsage();
  }
  wire::DeliverHeader deliver{};
  deliver.objectId = node->objectId;
  deliver.code = header.code;
  deliver.flags = header.flags;
  deliver.uid = from.peer().uid;
  deliver.gid = from.peer().gid;
  deliver.pid = from.peer().pid;
  std::vector<uint8_t>& out = callee->output();
  size_t start = out.size();
  wire::appendDeliver(out, deliveryId, deliver, payload.data, payload.offsets);
  patchRecords(out, start + DELIVER_PREFIX, payload.offsets, records);
  touch(*callee);
  if (monitors_.active()) noteCall(from, *callee, node, header, id, deliveryId, payload);
}

void Router::receiveReply(Connection& from, const wire::Frame& frame) {
  if (frame.body.size() < sizeof(wire::ReplyHeader)) {
    disconnect(from, "sent a truncated REPLY", true);
    return;
  }
  const std::vector<std::shared_ptr<Node>> sent = countRecordsSent(from, frame);
  auto pending = from.pendingIn().find(frame.header.id);
  if (pending == from.pendingIn().end()) {
    // A reply to a call whose caller stopped waiting (or to a one-way call) is routine; one to
    // an id never delivered is a broken peer.
    std::string line = describe(from) + " sent a REPLY for id " +
                       std::to_string(frame.header.id) + ", which is not pending; dropped";
    if (from.deliveryIdIssued(frame.header.id)) {
      logVerbose(line);
    } else {
      log(line);
    }
    return;
  }
  PendingCall call = pending->second;
  from.pendingIn().erase(pending);
  from.compactPending();
  Connection* caller = findConnection(call.callerId);
  if (caller == nullptr || caller->closing) {
    logVerbose(describe(from) + " answered a caller that is gone");
    if (monitors_.active()) forgetDelivery(from, frame.header.id);
    return;
  }
  forgetOutgoing(*caller, call.callerTransactionId, from.id(), frame.header.id);

  wire::ReplyHeader header = wire::load<wire::ReplyHeader>(frame.body.data());
  auto fail = [&](status_t status, std::string_view why) {
    log(describe(from) + " sent a bad REPLY (" + std::string(why) + "); the caller gets " +
        std::to_string(status));
    if (monitors_.active()) noteReply(from, *caller, frame.header.id, call, status, {}, 0);
    sendReply(*caller, call.callerTransactionId, status);
  };
  if (header.dataSize > limits_.maxTransactionData || header.offsetCount > limits_.maxObjects) {
    fail(TOO_LARGE, "over the size limit");
    return;
  }
  wire::Payload payload;
  if (wire::parseReply(frame.body, header, payload) != OK) {
    fail(BAD_PARCEL, "inconsistent sizes or object offsets");
    return;
  }
  std::vector<ObjectRecord> records;
  status_t status = translateRecords(from, *caller, payload, records);
  if (status != OK) {
    fail(status, "object records cannot be passed");
    return;
  }
  if (monitors_.active()) {
    noteReply(from, *caller, frame.header.id, call, header.status, payload.data,
              payload.offsets.size());
  }
  sendReply(*caller, call.callerTransactionId, header.status, payload.data, payload.offsets,
            records);
}

void Router::receiveCancel(Connection& from, const wire::Frame& frame) {
  if (!frame.body.empty()) {
    disconnect(from, "sent a malformed CANCEL", true);
    return;
  }
  auto [begin, end] = from.pendingOut().equal_range(frame.header.id);
  if (begin == end) {
    // A wait for a name, or answered already: the reply crossed the CANCEL on the wire.
    if (cancelServiceWait(from, frame.header.id)) {
      logVerbose(describe(from) + " stopped waiting for call " + std::to_string(frame.header.id));
    }
    return;
  }
  for (auto it = begin; it != end; ++it) {
    if (Connection* callee = findConnection(it->second.calleeId)) {
      callee->pendingIn().erase(it->second.deliveryId);
      callee->compactPending();
      if (monitors_.active()) forgetDelivery(*callee, it->second.deliveryId);
    }
  }
  from.pendingOut().erase(begin, end);
  from.compactPending();
  from.syncUsage();
  logVerbose(describe(from) + " stopped waiting for call " + std::to_string(frame.header.id));
}

void Router::forgetOutgoing(Connection& caller, uint32_t transactionId, uint64_t calleeId,
                            uint32_t deliveryId) {
  auto [begin, end] = caller.pendingOut().equal_range(transactionId);
  for (auto it = begin; it != end; ++it) {
    if (it->second.calleeId == calleeId && it->second.deliveryId == deliveryId) {
      caller.pendingOut().erase(it);
      caller.compactPending();
      caller.syncUsage();
      return;
    }
  }
  assert(false && "a pending call without its caller's entry");
}

void Router::receiveRelease(Connection& from, const wire::Frame& frame) {
  uint32_t handle = 0, count = 0;
  if (wire::parseRelease(frame.body, handle, count) != OK) {
    disconnect(from, "sent a malformed RELEASE", true);
    return;
  }
  if (handle == 0) return;
  size_t before = from.handles().size();
  std::shared_ptr<Node> node = from.handles().lookup(handle);
  status_t status = from.handles().release(handle, count);
  if (from.handles().size() < before) {
    freedSinceTrim_ += HANDLE_COST;
    forgetUsageIfUnused(from.releaseCharge(handle));
  }
  forgetWatchIfReleased(from, node);
  if (node) {
    const std::pair<uint64_t, uint64_t> released{node->ownerId, node->objectId};
    forgetUnheldNodes({&released, 1}, std::move(node));
  }
  if (status != OK) {
    logVerbose(describe(from) + ": RELEASE(" + std::to_string(handle) + ", " +
               std::to_string(count) + ") does not match what it holds");
  }
}

std::vector<std::shared_ptr<Node>> Router::countRecordsSent(Connection& from,
                                                            const wire::Frame& frame) {
  std::vector<std::shared_ptr<Node>> nodes;
  wire::Payload payload;
  status_t parsed = BAD_VALUE;
  if (frame.header.type == wire::TRANSACT) {
    wire::TransactHeader header{};
    if (wire::load<wire::TransactHeader>(frame.body.data()).offsetCount == 0) return nodes;
    parsed = wire::parseTransact(frame.body, header, payload);
  } else {
    wire::ReplyHeader header{};
    if (wire::load<wire::ReplyHeader>(frame.body.data()).offsetCount == 0) return nodes;
    parsed = wire::parseReply(frame.body, header, payload);
  }
  // A body that does not parse has no records anyone can find: the library never sends one.
  if (parsed != OK) return nodes;
  for (uint32_t offset : payload.offsets) {
    ObjectRecord record = wire::readRecord(payload.data.data(), offset);
    if (record.kind != ObjectRecord::LOCAL) continue;
    std::shared_ptr<Node> node = from.nodeFor(record.value);
    ++node->records;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void Router::tellReleasedObjects() {
  std::vector<ReleasedObject> released;
  released.swap(releasedObjects_);
  for (const ReleasedObject& object : released) {
    Connection* owner = findConnection(object.ownerId);
    if (owner == nullptr || owner->closing) continue;
    for (uint64_t left = object.records; left > 0;) {
      auto count = static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
      wire::appendObjectReleased(owner->output(), object.objectId, count);
      left -= count;
    }
    touch(*owner);
  }
}

void Router::receiveDescribe(Connection& from, const wire::Frame& frame) {
  uint64_t objectId = 0;
  std::span<const uint8_t> descriptor;
  uint32_t units = 0;
  if (wire::parseDescribe(frame.body, objectId, descriptor, units) != OK) {
    disconnect(from, "sent a malformed DESCRIBE", true);
    return;
  }
  // Only for a node of the sender's own that exists (the frame that made it came first), and
  // once: the queries of any other object go to it as calls, as they always may.
  std::shared_ptr<Node> node = from.existingNode(objectId);
  if (!node || node->descriptor || units > limits_.maxNameLength) return;
  node->descriptor = from.internDescriptor(descriptor);
}

void Router::answerDescriptorQuery(Connection& from, uint32_t id,
                                   const wire::TransactHeader& header,
                                   const std::shared_ptr<Node>& node) {
  const std::vector<uint8_t>& answer = *node->descriptor;
  if (monitors_.active()) noteAnswered(from, node, header, id, answer);
  sendReply(from, id, OK, answer);
}

status_t Router::translateRecords(Connection& sender, Connection& receiver,
                                  const wire::Payload& payload, std::vector<ObjectRecord>& out,
                                  UidUsage* payer) {
  return records::translate(sender, receiver, payload, limits_.maxHandlesPerUid, out, payer);
}

void Router::forgetUsageIfUnused(UidUsage* usage) {
  if (usage == nullptr || usage->members != 0 || usage->handles != 0) return;
  usageByUid_.erase(usage->uid);
}

ObjectRecord Router::recordFor(Connection& receiver, const std::shared_ptr<Node>& node) {
  return records::recordFor(receiver, node, limits_.maxHandlesPerUid);
}

void Router::sendReply(Connection& to, uint32_t id, status_t status,
                       std::span<const uint8_t> data, std::span<const uint32_t> offsets,
                       std::span<const ObjectRecord> records) {
  if (monitors_.capturingAnswer()) monitors_.captureAnswer(to.id(), id, status, data);
  if (to.closing) return;
  // Replies are not refused (the caller waits for them), but a connection that lets them pile
  // up past the queue limit and one frame has stopped reading, and is dropped.
  uint64_t frameSize = REPLY_PREFIX + data.size() + 4 * offsets.size();
  const uint64_t events = to.isMonitor ? limits_.maxMonitorQueuedBytes : 0;
  if (!hasRoom(to, frameSize, limits_.hardQueueLimit() + events,
               to.isMonitor ? UINT64_MAX : limits_.hardQueueLimitPerUid())) {
    if (!to.closing) {
      disconnect(to, "stopped reading: " + std::to_string(to.queuedBytes()) +
                         " bytes queued toward it", true);
    }
    return;
  }
  std::vector<uint8_t>& out = to.output();
  size_t start = out.size();
  wire::appendReply(out, id, status, data, offsets);
  patchRecords(out, start + REPLY_PREFIX, offsets, records);
  touch(to);
}

bool Router::hasRoom(Connection& connection, uint64_t frameSize, uint64_t limit,
                     uint64_t uidLimit) {
  auto fits = [&] {
    return connection.queuedBytes() + frameSize <= limit &&
           connection.usage().queuedBytes + frameSize <= uidLimit;
  };
  if (fits()) return true;
  // What is queued may only be waiting for the end of this round: give the socket a chance.
  if (!connection.flush()) {
    disconnect(connection, "write failed", false);
    return false;
  }
  return fits();
}

void Router::forgetUnheldNodes(std::span<const std::pair<uint64_t, uint64_t>> nodes,
                               std::shared_ptr<Node> last) {
  last.reset();  // the caller's own reference, which is not a holder
  for (const auto& [ownerId, objectId] : nodes) {
    Connection* owner = findConnection(ownerId);
    if (owner != nullptr && owner->forgetNodeIfUnheld(objectId)) freedSinceTrim_ += NODE_COST;
  }
}

bool Router::admitPendingCall(Connection& from, uint64_t waitCost) {
  from.syncUsage();
  const UidUsage& usage = from.usage();
  std::string why;
  if (from.pendingCallCount() >= limits_.maxPendingCalls) {
    why = describe(from) + " has " + std::to_string(from.pendingCallCount()) +
          " calls waiting, the most allowed";
  } else if (usage.pendingCalls >= limits_.maxPendingCallsPerUid) {
    why = describe(from) + ": its uid has " + std::to_string(usage.pendingCalls) +
          " calls waiting, the most allowed";
  } else if (waitCost > 0 && usage.waitBytes + waitCost > limits_.maxPartialBytesPerUid) {
    why = describe(from) + ": its uid has " + std::to_string(usage.waitBytes) +
          " bytes of waits for names, the most allowed";
  } else {
    return true;
  }
  log(why + "; calls fail with LIMIT_EXCEEDED");
  return false;
}

size_t Router::handleRoom(Connection& receiver) const {
  return records::handleRoom(receiver, limits_.maxHandlesPerUid);
}

void Router::disconnect(Connection& connection, std::string_view why, bool important) {
  if (connection.closing) return;
  connection.closing = true;
  touch(connection);
  std::string line = "closing " + describe(connection) + ": " + std::string(why);
  if (important) {
    log(line);
  } else {
    logVerbose(line);
  }
  if (monitors_.active()) noteDisconnect(connection);

  freedSinceTrim_ += NODE_COST * connection.nodeCount();
  size_t units = 0;
  size_t names = registry_.removeOwner(connection.id(), &units);
  freedSinceTrim_ += 2 * units + NODE_COST * names;
  if (names > 0) logVerbose(describe(connection) + ": " + std::to_string(names) + " names removed");
  connection.killNodes();
  settleWaitsOf(connection);
  for (const auto& [deliveryId, call] : connection.pendingIn()) {
    Connection* caller = findConnection(call.callerId);
    if (caller == nullptr || caller->closing) continue;
    forgetOutgoing(*caller, call.callerTransactionId, connection.id(), deliveryId);
    sendReply(*caller, call.callerTransactionId, DEAD_OBJECT);
  }
  freedSinceTrim_ += CALL_COST * connection.pendingIn().size();
  connection.pendingIn().clear();
  // The calls it was waiting for go too: their callees' later replies are dropped quietly.
  for (const auto& [transactionId, call] : connection.pendingOut()) {
    if (Connection* callee = findConnection(call.calleeId)) {
      callee->pendingIn().erase(call.deliveryId);
      callee->compactPending();
    }
  }
  freedSinceTrim_ += HANDLE_COST * connection.handles().size() +
                     CALL_COST * connection.pendingOut().size();
  connection.pendingOut().clear();
  std::vector<std::pair<uint64_t, uint64_t>> held;  // (owner, object) of its handles' nodes
  held.reserve(connection.handles().size());
  connection.handles().forEachNode([&](const std::shared_ptr<Node>& node) {
    if (!node->dead) held.emplace_back(node->ownerId, node->objectId);
  });
  for (UidUsage* payer : connection.clearHandles()) forgetUsageIfUnused(payer);
  forgetUnheldNodes(held, nullptr);
  connection.syncUsage();
  --connection.usage().connections;
  tellReleasedObjects();  // the nodes of others that only its handles held
}

}  // namespace plovex::daemon
