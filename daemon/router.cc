// SPDX-License-Identifier: Apache-2.0
#include "daemon/router.h"

#include <algorithm>

#include "daemon/record_translation.h"

namespace plovex::daemon {
namespace {

constexpr size_t REPLY_PREFIX = wire::HEADER_SIZE + sizeof(wire::ReplyHeader);
// The frame buffer's capacity may stay up to 65536 bytes between calls of routeFrames; a larger
// one is freed at the next call.
constexpr size_t FRAME_BUFFER_KEPT = 64 * 1024;

}  // namespace

Router::Router(const Limits& limits, const Policy* policy, uid_t daemonUid, LogFunction log,
               bool verbose)
    : limits_(limits),
      log_(std::move(log), verbose),
      connections_(limits),
      manager_(limits, policy, daemonUid, connections_, log_, [this] { return statsSnapshot(); }),
      monitors_(connections_, manager_.registry(), limits.maxMonitorQueuedBytes) {}

Router::~Router() = default;

Connection& Router::addConnection(int fd, const ucred& peer) {
  Connection& connection = connections_.add(fd, peer);
  log_.routine("new " + describeConnection(connection));
  monitors_.connected(connection);
  return connection;
}

// The manager is told first, while the id can still be found in the table.
void Router::removeConnection(uint64_t id) {
  manager_.connectionRemoved(id);
  connections_.remove(id);
}

// True means the complete frames are used up and more input is needed; false means the budget ran
// out or the connection is closing. The budget is the caller's own and is counted down here: with
// a budget of 2 and three frames waiting, two are dispatched and the connection joins the backlog
// for the third.
bool Router::routeFrames(Connection& connection, int& budget) {
  // One frame buffer for every connection's frames: a body is copied into what the last one
  // left, without an allocation per frame. One grown for a large frame is not kept.
  wire::Frame& frame = frame_;
  if (frame.body.capacity() > FRAME_BUFFER_KEPT) std::vector<uint8_t>().swap(frame.body);
  while (!connection.closing()) {
    // Tested before popping, so no frame is taken out and then left undispatched. A connection
    // whose last frame used up the budget joins the backlog too, even if nothing is left to read.
    if (budget == 0) {
      connections_.addToBacklog(connection);
      return false;
    }
    wire::FrameDecoder::Result next = connection.popFrame(frame);
    if (next == wire::FrameDecoder::Result::NEED_MORE) return true;
    if (next == wire::FrameDecoder::Result::TOO_LARGE) {
      closeConnection(connection,
                      "sent a frame of " + std::to_string(connection.rejectedFrameSize()) +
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

void Router::readFailed(Connection& connection, Connection::ReadResult result) {
  if (result == Connection::ReadResult::FDS_REFUSED) {
    wire::appendRefused(connection.output(), FDS_NOT_ALLOWED);
    closeConnection(connection, "sent file descriptors, which are refused", true);
  } else {
    closeConnection(connection, "closed by the peer", false);
  }
}

// The sum is the uid's, so the connection closed is the one being checked, even if others of that
// uid hold more of the bytes. A sum equal to the limit still passes.
bool Router::admitPartialFrames(Connection& connection) {
  if (connection.usage().partialBytes <= limits_.maxPartialBytesPerUid) return true;
  closeConnection(connection,
                  "its uid has " + std::to_string(connection.usage().partialBytes) +
                      " bytes of frames being read, over the limit of " +
                      std::to_string(limits_.maxPartialBytesPerUid),
                  true);
  return false;
}

// Takes an id, not a reference, since the connection may be gone by the time this runs; one that
// has greeted or is closing is left alone.
void Router::expireHandshake(uint64_t id) {
  Connection* connection = connections_.find(id);
  if (connection == nullptr || connection->helloDone() || connection->closing()) return;
  closeConnection(*connection,
                  "no HELLO within " + std::to_string(limits_.handshakeTimeoutMs) + " ms", true);
}

void Router::dispatchFrame(Connection& from, const wire::Frame& frame) {
  if (!from.helloDone()) {
    receiveHello(from, frame);
    return;
  }
  switch (frame.header.type) {
    case wire::TRANSACT: receiveTransact(from, frame); return;
    case wire::REPLY: receiveReply(from, frame); return;
    case wire::RELEASE: receiveRelease(from, frame); return;
    case wire::CANCEL: receiveCancel(from, frame); return;
    case wire::DESCRIBE: receiveDescribe(from, frame); return;
    // A second HELLO ends here as well: it has no case above once the handshake is done.
    default:
      closeConnection(from,
                      "sent a frame of type " + std::to_string(frame.header.type) +
                          ", which a client may not send",
                      true);
  }
}

void Router::receiveHello(Connection& from, const wire::Frame& frame) {
  uint32_t magic = 0, version = 0;
  // The type is tested before the body is parsed, and magic is compared after a parse that
  // succeeded.
  if (frame.header.type != wire::HELLO || wire::parseHello(frame.body, magic, version) != OK ||
      magic != wire::HELLO_MAGIC) {
    wire::appendRefused(from.output(), BAD_VALUE);
    closeConnection(from, "did not start with a HELLO", true);
    return;
  }
  if (version != wire::PROTOCOL_VERSION) {
    wire::appendRefused(from.output(), BAD_VALUE);
    closeConnection(from, "speaks protocol version " + std::to_string(version), true);
    return;
  }
  from.greeted();
  wire::appendWelcome(from.output());
  connections_.touch(from);
}

void Router::receiveCancel(Connection& from, const wire::Frame& frame) {
  if (!frame.body.empty()) {
    closeConnection(from, "sent a malformed CANCEL", true);
    return;
  }
  // One transaction id can stand for several deliveries, so the calls come back as a list, and
  // taking them out means a repeated CANCEL finds none.
  const std::vector<OutgoingCall> calls = from.takePendingOut(frame.header.id);
  if (calls.empty()) {
    // A wait for a name, or answered already: the reply crossed the CANCEL on the wire.
    if (manager_.cancelWait(from, frame.header.id)) {
      log_.routine(describeConnection(from) + " stopped waiting for call " +
                   std::to_string(frame.header.id));
    }
    return;
  }
  for (const OutgoingCall& call : calls) {
    if (Connection* callee = connections_.find(call.calleeId)) {
      PendingCall dropped{};
      // Takes the call off the callee's side too, so that neither end goes on counting it as
      // pending.
      callee->takePendingIn(call.deliveryId, dropped);
      monitors_.deliveryDropped(*callee, call.deliveryId);
    }
  }
  log_.routine(describeConnection(from) + " stopped waiting for call " +
               std::to_string(frame.header.id));
}

void Router::receiveRelease(Connection& from, const wire::Frame& frame) {
  uint32_t handle = 0, count = 0;
  if (wire::parseRelease(frame.body, handle, count) != OK) {
    closeConnection(from, "sent a malformed RELEASE", true);
    return;
  }
  // The manager's handle is not counted, so releasing it is accepted and does nothing.
  if (handle == wire::MANAGER_HANDLE) return;
  status_t status = releaseHandle(from, handle, count);
  if (status != OK) {
    log_.routine(describeConnection(from) + ": RELEASE(" + std::to_string(handle) + ", " +
                 std::to_string(count) + ") does not match what it holds");
  }
}

status_t Router::releaseHandle(Connection& from, uint32_t handle, uint32_t count) {
  // Looked up before the release, which may free the handle and with it the way to the node. The
  // pointer held here also keeps the node alive for handleReleased.
  std::shared_ptr<Node> node = from.handles().lookup(handle);
  bool freed = false;
  UidUsage* payer = nullptr;
  status_t status = from.releaseHandle(handle, count, freed, payer);
  if (freed) {
    connections_.noteFreed(ConnectionTable::HANDLE_COST);
    connections_.forgetUsageIfUnused(payer);
  }
  manager_.handleReleased(from, node);
  if (node) {
    // The ids are copied out because the node pointer is moved away in the next call, which must
    // be able to drop this last reference.
    const std::pair<uint64_t, uint64_t> released{node->ownerId, node->objectId};
    connections_.forgetUnheldNodes({&released, 1}, std::move(node));
  }
  return status;
}

// Adds one to a node's record count for each record in the frame that names an object of the
// sender's own, and returns those nodes. An object named by two records is counted twice and
// appears twice in the result.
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
    // Other kinds do not name an object of the sender, so from.nodeFor would be the wrong place to
    // look them up.
    if (record.kind != ObjectRecord::LOCAL) continue;
    std::shared_ptr<Node> node = from.nodeFor(record.value);
    ++node->records;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void Router::tellReleasedObjects() {
  for (const ReleasedObject& object : connections_.takeReleased()) {
    Connection* owner = connections_.find(object.ownerId);
    if (owner == nullptr || owner->closing()) continue;
    // The frame's count has 32 bits, so a larger total is split: 5000000000 records go as
    // 4294967295 and then 705032705. A total of zero sends nothing.
    for (uint64_t left = object.records; left > 0;) {
      auto count = static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
      wire::appendObjectReleased(owner->output(), object.objectId, count);
      left -= count;
    }
    connections_.touch(*owner);
  }
}

void Router::receiveDescribe(Connection& from, const wire::Frame& frame) {
  uint64_t objectId = 0;
  std::span<const uint8_t> descriptor;
  uint32_t units = 0;
  if (wire::parseDescribe(frame.body, objectId, descriptor, units) != OK) {
    closeConnection(from, "sent a malformed DESCRIBE", true);
    return;
  }
  // Only for a node of the sender's own that exists (the frame that made it came first), and
  // once: the queries of any other object go to it as calls, as they always may.
  std::shared_ptr<Node> node = from.existingNode(objectId);
  // These cases are ignored without closing the connection, unlike a body that does not parse.
  if (!node || node->descriptor || units > limits_.maxNameLength) return;
  node->descriptor = from.internDescriptor(descriptor);
}

status_t Router::translateRecords(Connection& sender, Connection& receiver,
                                  const wire::Payload& payload, UidUsage& payer,
                                  std::vector<ObjectRecord>& out) {
  return records::translate(sender, receiver, payload, limits_.maxHandlesPerUid, out, &payer);
}

// records[i] replaces the record at offsets[i]; where records is shorter, the one in data stands.
// Callers must expect that `to` may be closing on return.
void Router::sendReply(Connection& to, uint32_t id, status_t status, std::span<const uint8_t> data,
                       std::span<const uint32_t> offsets, std::span<const ObjectRecord> records) {
  if (to.closing()) return;
  // Replies are not refused (the caller waits for them), but a connection that lets them pile
  // up past the queue limit and one frame has stopped reading, and is closed. Toward one that
  // reads while its uid is at its total, a reply that carries anything is answered
  // WOULD_BLOCK instead: that frame is what a status alone costs.
  uint64_t frameSize = REPLY_PREFIX + data.size() + 4 * offsets.size();
  if (ReplyRoom room = replyRoom(to, frameSize);
      room == ReplyRoom::STOPPED_READING ||
      (room == ReplyRoom::UID_FULL && frameSize > REPLY_PREFIX)) {
    // The handles the records took for it go back: it never learns their numbers.
    for (size_t i = 0; i < offsets.size() && !to.closing(); ++i) {
      ObjectRecord record =
          i < records.size() ? records[i] : wire::readRecord(data.data(), offsets[i]);
      if (record.kind == ObjectRecord::HANDLE && record.value != wire::MANAGER_HANDLE) {
        releaseHandle(to, static_cast<uint32_t>(record.value), 1);
      }
    }
    refuseReply(to, id, room, frameSize);
    return;
  }
  std::vector<uint8_t>& out = to.output();
  // The buffer may already hold earlier frames, so the patch position counts from where this one
  // starts.
  size_t start = out.size();
  wire::appendReply(out, id, status, data, offsets);
  records::patch(out, start + REPLY_PREFIX, offsets, records);
  connections_.touch(to);
}

// Measures a reply against the connection's own queue, then against its uid's total. With the
// uid's total full, a connection with nothing of its own queued gets UID_FULL, and one with bytes
// unread gets STOPPED_READING. Without a payer, just the first limit applies.
Router::ReplyRoom Router::replyRoom(Connection& to, uint64_t frameSize) {
  UidUsage* own = to.ownPayer();
  // A monitor may have this much more queued, so that its events do not make it look like a
  // connection that stopped reading.
  const uint64_t events = to.isMonitor() ? limits_.maxMonitorQueuedBytes : 0;
  auto room = [&] {
    const uint64_t mine = to.queuedFor(own);
    if (mine + frameSize > limits_.hardQueueLimit() + events) return ReplyRoom::STOPPED_READING;
    if (own != nullptr && own->queuedBytes + frameSize > limits_.hardQueueLimitPerUid()) {
      // Only a connection that leaves some of its own frames unread is not reading.
      return mine > 0 ? ReplyRoom::STOPPED_READING : ReplyRoom::UID_FULL;
    }
    return ReplyRoom::FITS;
  };
  ReplyRoom first = room();
  // A queue that looks full may just not have been written yet, so it is written out and measured
  // again. If nothing could be written, the first verdict stands.
  if (first == ReplyRoom::FITS || !writeOut(to)) return first;
  return room();
}

void Router::refuseReply(Connection& to, uint32_t id, ReplyRoom room, uint64_t frameSize) {
  // The write tried in replyRoom may have failed and closed the connection already.
  if (to.closing()) return;
  if (room == ReplyRoom::STOPPED_READING) {
    closeConnection(
        to, "stopped reading: " + std::to_string(to.queuedBytes()) + " bytes queued toward it",
        true);
    return;
  }
  UidUsage& usage = to.usage();
  // Logged once while the flag stays set, so that a run of refused replies does not fill the log.
  if (!usage.totalFullLogged) {
    usage.totalFullLogged = true;
    log_.important(describeConnection(to) + ": its uid has " + std::to_string(usage.queuedBytes) +
                   " bytes queued, the most allowed; a reply of " + std::to_string(frameSize) +
                   " bytes to it is answered WOULD_BLOCK instead");
  }
  // Sent although the uid is at its total, because the caller is waiting for an answer; it costs
  // REPLY_PREFIX bytes.
  wire::appendReply(to.output(), id, WOULD_BLOCK, {}, {});
  connections_.touch(to);
}

// True when a write was tried and did not fail, so measuring again makes sense. False covers a
// missing makeRoom_, a connection already closing, and a failed write, which closes it.
bool Router::writeOut(Connection& connection) {
  if (!makeRoom_ || connection.closing()) return false;
  if (!makeRoom_(connection)) {
    closeConnection(connection, "write failed", false);
    return false;
  }
  return true;
}

// An empty refusal text means the call is admitted; otherwise the text is the reason to log.
bool Router::admitPendingCall(Connection& from, uint64_t waitCost) {
  std::string why = connections_.pendingCallRefusal(from, waitCost);
  if (why.empty()) return true;
  log_.important(why + "; calls fail with LIMIT_EXCEEDED");
  return false;
}

void Router::closeConnection(Connection& connection, std::string_view why, bool important) {
  // Lets a connection through once. The replies sent below can close their callers, which enter
  // this function in turn, and this test keeps that recursion from coming back to a connection
  // already being taken apart.
  if (!connection.startClosing()) return;
  connections_.touch(connection);
  std::string line = "closing " + describeConnection(connection) + ": " + std::string(why);
  if (important) {
    log_.important(line);
  } else {
    log_.routine(line);
  }
  monitors_.closing(connection);

  // The nodes are counted before killNodes changes them.
  connections_.noteFreed(ConnectionTable::NODE_COST * connection.nodeCount());
  connection.killNodes();
  for (const Manager::DeathNotice& notice : manager_.connectionGoes(connection)) {
    Connection* watcher = connections_.find(notice.watcherId);
    wire::appendDeadBinder(watcher->output(), notice.handle);
    connections_.touch(*watcher);
  }
  // Taken out as a whole before the loop: sendReply may close a caller, whose own closing reaches
  // back into this connection's pending calls, and the loop must not walk a container that
  // changes.
  const auto delivered = connection.takeAllPendingIn();
  for (const auto& [deliveryId, call] : delivered) {
    Connection* caller = connections_.find(call.callerId);
    if (caller == nullptr || caller->closing()) continue;
    // Comes before the reply, because sendReply may close the caller, which then goes through the
    // calls it is still waiting for.
    forgetOutgoing(*caller, call.callerTransactionId, connection.id(), deliveryId);
    sendReply(*caller, call.callerTransactionId, DEAD_OBJECT);
  }
  connections_.noteFreed(ConnectionTable::CALL_COST * delivered.size());
  // The calls it was waiting for go too: their callees' later replies are dropped quietly.
  const auto waiting = connection.takeAllPendingOut();
  for (const auto& [transactionId, call] : waiting) {
    if (Connection* callee = connections_.find(call.calleeId)) {
      PendingCall dropped{};
      callee->takePendingIn(call.deliveryId, dropped);
    }
  }
  // Must precede clearHandles, after which the number of handles is no longer there to read.
  connections_.noteFreed(ConnectionTable::HANDLE_COST * connection.handles().size() +
                         ConnectionTable::CALL_COST * waiting.size());
  // Ids are kept instead of pointers, since a pointer held here would itself keep the nodes alive.
  // They are gathered before clearHandles and used after it, when it shows which nodes nobody
  // holds any more.
  std::vector<std::pair<uint64_t, uint64_t>> held;  // (owner, object) of its handles' nodes
  held.reserve(connection.handles().size());
  connection.handles().forEachNode([&](const std::shared_ptr<Node>& node) {
    if (!node->dead) held.emplace_back(node->ownerId, node->objectId);
  });
  for (UidUsage* payer : connection.clearHandles()) connections_.forgetUsageIfUnused(payer);
  connections_.forgetUnheldNodes(held, nullptr);
  // The startClosing test above makes this happen once per connection, however many reasons to
  // close it come up.
  --connection.usage().connections;
  tellReleasedObjects();  // the nodes of others that only its handles held
}

}  // namespace plovex::daemon
