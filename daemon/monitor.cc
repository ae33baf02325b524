// SPDX-License-Identifier: Apache-2.0
// The monitors' side of routing (monitor.h says how events are queued and dropped): each
// note* builds one kind of event, after asking prepareEvent() whether any monitor has room, so
// a monitor that never reads costs a comparison per event, not an encoding.
#include "daemon/monitor.h"

#include <time.h>

#include <algorithm>

#include "daemon/body_codec.h"
#include "platform/deadline.h"
#include "platform/utf.h"

namespace plovex::daemon {
namespace {

// Stands in where a lookup finds nothing: namesOfNode() and namesOfOwner() return references, so
// the empty list must outlive the call. In the note* functions it lets both sides of the ?: be the
// same kind of reference, so that no list is copied.
const std::vector<std::string> NO_NAMES;

// Wall-clock time, for the time stamp of events. Latencies are taken from steady_clock instead, so
// setting the system clock does not distort them. The seconds are widened before the
// multiplication: 2 s and 5 ns give 2000000005.
uint64_t realtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Starts from a zeroed header, so a field that a kind of event has no value for goes out as 0. The
// caller's side is filled in here; the callee's is left to each note* function.
wire::EventHeader eventFor(uint32_t kind, const Connection& caller) {
  wire::EventHeader header{};
  header.kind = kind;
  header.callerConnection = caller.id();
  header.callerPid = caller.peer().pid;
  header.callerUid = caller.peer().uid;
  header.callerGid = caller.peer().gid;
  return header;
}

}  // namespace

// A connection has at most one entry. Asking again changes its snap length and keeps its counts of
// sent and dropped events; the result is then false.
bool Monitors::attach(Connection& connection, uint32_t snapLength) {
  for (Monitor& monitor : monitors_) {
    if (monitor.connectionId == connection.id()) {
      monitor.snapLength = snapLength;
      return false;
    }
  }
  if (monitors_.empty()) namesValid_ = false;  // the names may have changed while nobody looked
  Monitor monitor;
  monitor.connectionId = connection.id();
  monitor.snapLength = snapLength;
  monitors_.push_back(monitor);
  return true;
}

std::vector<uint64_t> Monitors::connectionIds() const {
  std::vector<uint64_t> ids;
  ids.reserve(monitors_.size());
  for (const Monitor& monitor : monitors_) ids.push_back(monitor.connectionId);
  return ids;
}

// Does nothing to the list when the connection is no monitor, which noteClosing() relies on. With
// the last monitor the noted deliveries go too: a reply to such a call, should a new monitor see
// it, is reported without handle, code, flags and latency.
void Monitors::detach(uint64_t connectionId) {
  std::erase_if(monitors_, [&](const Monitor& m) { return m.connectionId == connectionId; });
  if (monitors_.empty()) {
    callees_.clear();
    namesByNode_.clear();
    namesByOwner_.clear();
    namesValid_ = false;
  }
}

void Monitors::Deliveries::add(uint64_t calleeId, uint32_t deliveryId, Delivery delivery) {
  byCallee_[calleeId][deliveryId] = std::move(delivery);
}

// Removes the delivery and moves it into `delivery`, or just forgets it when that is null. False
// means the call was not noted or was taken before. A callee's inner map is erased once empty, so
// a callee with no open calls leaves no entry behind.
bool Monitors::Deliveries::take(uint64_t calleeId, uint32_t deliveryId, Delivery* delivery) {
  auto callee = byCallee_.find(calleeId);
  if (callee == byCallee_.end()) return false;
  auto found = callee->second.find(deliveryId);
  if (found == callee->second.end()) return false;
  if (delivery != nullptr) *delivery = std::move(found->second);
  callee->second.erase(found);
  if (callee->second.empty()) byCallee_.erase(callee);
  return true;
}

void Monitors::indexNames() {
  namesByNode_.clear();
  namesByOwner_.clear();
  registry_.forEachName([&](const std::u16string& name, const Node& node) {
    std::string text = utf16ToUtf8(name);
    // Copied for the owner first and moved for the node after: the other way round the owner's
    // list would get a moved-from string.
    namesByOwner_[node.ownerId].push_back(text);
    namesByNode_[&node].push_back(std::move(text));
  });
  namesValid_ = true;
  // Remembered so that the lookups can tell by one comparison whether the registry has changed
  // since, and rebuild the index when it has.
  indexedGeneration_ = registry_.generation();
}

// `node` serves as a key and is not dereferenced. The reference returned holds until the index is
// next rebuilt or cleared.
const std::vector<std::string>& Monitors::namesOfNode(const Node* node) {
  if (!namesValid_ || indexedGeneration_ != registry_.generation()) indexNames();
  auto found = namesByNode_.find(node);
  return found == namesByNode_.end() ? NO_NAMES : found->second;
}

// Callers pass the results of both lookups to one publishEvent(). That works because the first
// lookup brings the index up to date and the second then finds it current; a rebuild between them
// would leave the first reference dangling.
const std::vector<std::string>& Monitors::namesOfOwner(uint64_t ownerId) {
  if (!namesValid_ || indexedGeneration_ != registry_.generation()) indexNames();
  auto found = namesByOwner_.find(ownerId);
  return found == namesByOwner_.end() ? NO_NAMES : found->second;
}

// Must run right before each publishEvent(), which relies on the `full` marks set here. The loop
// does not stop at the first monitor with room, since every monitor needs its mark, and those
// without room need the event counted as dropped.
bool Monitors::prepareEvent() {
  bool anyRoom = false;
  // The least an event can take, with no names and no data. A monitor without room for this much
  // is ruled out before anything is encoded.
  const uint64_t smallest = wire::HEADER_SIZE + sizeof(wire::EventHeader);
  for (Monitor& monitor : monitors_) {
    const Connection* connection = connections_.find(monitor.connectionId);
    // A monitor whose connection is gone counts as full, which is why publishEvent() can use the
    // connection it finds without a null check.
    monitor.full = connection == nullptr || connection->closing() ||
                   connection->queuedBytes() + smallest > maxQueuedBytes_;
    if (monitor.full) {
      ++monitor.dropped;
      // `dropped` is the total for the statistics; `unreported` is what the monitor has not been
      // told yet.
      ++monitor.unreported;
    } else {
      anyRoom = true;
    }
  }
  return anyRoom;
}

void Monitors::publishEvent(wire::EventHeader header, std::span<const std::string> targetNames,
                            std::span<const std::string> callerNames,
                            std::span<const uint8_t> data) {
  header.timeNs = realtimeNs();
  for (Monitor& monitor : monitors_) {
    if (monitor.full) continue;
    Connection* connection = connections_.find(monitor.connectionId);
    // Cuts the bytes copied, not the size reported: with a snap length of 64, a call with 1000
    // bytes of data carries 64 of them and still says dataSize 1000.
    size_t captured = std::min<size_t>(data.size(), monitor.snapLength);
    size_t size = wire::eventFrameSize(targetNames, callerNames, captured);
    // Checked again with the real size, as prepareEvent() counted neither names nor data. An event
    // too big for one monitor may still fit another's queue.
    if (connection->queuedBytes() + size > maxQueuedBytes_) {
      ++monitor.dropped;
      ++monitor.unreported;
      continue;
    }
    // Set anew for each monitor, as the header is shared by the whole loop. After three drops the
    // next event that fits says 3, and the count starts again from 0.
    header.dropped = monitor.unreported;
    monitor.unreported = 0;
    ++monitor.sent;
    wire::appendEvent(connection->output(), header, targetNames, callerNames, data.first(captured));
    // At once when the batch would take much of the queue limit, or events would be dropped
    // toward a monitor that does read.
    if (connection->queuedBytes() >= std::min<uint64_t>(FLUSH_BYTES, maxQueuedBytes_ / 2)) {
      connections_.touch(*connection);
    } else {
      scheduleFlush(std::chrono::steady_clock::now());
    }
  }
}

// The first event of a batch fixes the time; later ones do not move it, or a steady stream of
// events could put the flush off without end.
void Monitors::scheduleFlush(std::chrono::steady_clock::time_point now) {
  if (flushPending_) return;
  flushPending_ = true;
  flushDue_ = now + FLUSH_DELAY;
}

// The wait for the event loop, in the terms of poll(): -1, no time limit, when no flush is
// pending.
int Monitors::flushDelayMs() const {
  if (!flushPending_) return -1;
  return pollTimeoutMs(flushDue_);
}

void Monitors::touchIfDue() {
  if (!flushPending_ || std::chrono::steady_clock::now() < flushDue_) return;
  // Cleared before the loop, so that the next event queued starts a new delay.
  flushPending_ = false;
  for (const Monitor& monitor : monitors_) {
    Connection* connection = connections_.find(monitor.connectionId);
    if (connection != nullptr && connection->queuedBytes() > 0) connections_.touch(*connection);
  }
}

void Monitors::noteConnect(const Connection& connection) {
  if (!prepareEvent()) return;
  publishEvent(eventFor(wire::EVENT_CONNECT, connection), {}, {}, {});
}

// Must run while the connection still has its pending calls and its names in the registry, since
// the events are made from them. It is detached first, so that it is not sent events about its own
// end.
void Monitors::noteClosing(Connection& connection) {
  detach(connection.id());
  if (!active()) return;
  if (prepareEvent()) {
    wire::EventHeader header = eventFor(wire::EVENT_DISCONNECT, connection);
    const std::vector<std::string>& names = namesOfOwner(connection.id());
    header.count = static_cast<uint32_t>(names.size());
    publishEvent(header, names, {}, {});
  }
  // The calls waiting on it are about to be answered DEAD_OBJECT.
  auto now = std::chrono::steady_clock::now();
  for (const auto& [deliveryId, call] : connection.pendingIn()) {
    Connection* caller = connections_.find(call.callerId);
    if (caller == nullptr || caller->closing()) continue;
    Delivery delivery;
    // Taken before asking for room, so the delivery is gone even when no monitor can be told. Room
    // is asked for anew on each turn, because the events published before it have filled the
    // queues further.
    bool known = callees_.take(connection.id(), deliveryId, &delivery);
    if (!prepareEvent()) continue;
    wire::EventHeader header = eventFor(wire::EVENT_ABORTED, *caller);
    header.calleeConnection = connection.id();
    header.calleePid = connection.peer().pid;
    header.transactionId = call.callerTransactionId;
    header.status = DEAD_OBJECT;
    std::shared_ptr<Node> node;
    if (known) {
      header.handle = delivery.handle;
      header.code = delivery.code;
      header.flags = delivery.flags;
      header.latencyNs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - delivery.at).count());
      // The delivery does not keep the node alive. If the node is gone, the event goes out without
      // target names.
      node = delivery.node.lock();
    }
    publishEvent(header, node ? namesOfNode(node.get()) : NO_NAMES, namesOfOwner(caller->id()), {});
  }
  callees_.forgetCallee(connection.id());
  // The calls it was waiting for are forgotten too: their replies make no event.
  for (const auto& [transactionId, call] : connection.pendingOut()) {
    // These deliveries are filed under other callees, so forgetCallee() above does not reach them.
    callees_.take(call.calleeId, call.deliveryId, nullptr);
  }
  // Its names go next; most connections that close had none, and the index stays as it is.
  if (!namesOfOwner(connection.id()).empty()) namesValid_ = false;
}

void Monitors::noteCall(const Connection& caller, const Connection& callee,
                        const std::shared_ptr<Node>& node, const wire::TransactHeader& header,
                        uint32_t id, uint32_t deliveryId, const wire::Payload& payload) {
  // Noted even when no monitor has room now: by the time of the reply one may have, and its event
  // needs the handle, code and start time. A one-way call gets no reply, so an entry for it would
  // stay behind.
  if ((header.flags & FLAG_ONE_WAY) == 0) {
    callees_.add(
        callee.id(), deliveryId,
        {std::chrono::steady_clock::now(), node, header.handle, header.code, header.flags});
  }
  if (!prepareEvent()) return;
  wire::EventHeader event = eventFor(wire::EVENT_CALL, caller);
  event.calleeConnection = callee.id();
  event.calleePid = callee.peer().pid;
  event.handle = header.handle;
  event.code = header.code;
  event.flags = header.flags;
  event.transactionId = id;
  event.dataSize = static_cast<uint32_t>(payload.data.size());
  event.objectCount = static_cast<uint32_t>(payload.offsets.size());
  publishEvent(event, namesOfNode(node.get()), namesOfOwner(caller.id()), payload.data);
}

// The frame's body must hold at least a whole TransactHeader, which is skipped to reach the data.
// The sizes in the event are those the header claims, not what arrived.
void Monitors::noteRefused(const Connection& caller, uint32_t id,
                           const wire::TransactHeader& header, const wire::Frame& frame,
                           status_t status) {
  if (!prepareEvent()) return;
  wire::EventHeader event = eventFor(wire::EVENT_REFUSED, caller);
  event.handle = header.handle;
  event.code = header.code;
  event.flags = header.flags;
  event.status = status;
  event.transactionId = id;
  event.dataSize = header.dataSize;
  event.objectCount = header.offsetCount;
  // The data as far as the frame holds it: a refused frame may be inconsistent.
  std::span<const uint8_t> data =
      std::span<const uint8_t>(frame.body).subspan(sizeof(wire::TransactHeader));
  // If the header claims 100 bytes and 140 follow it, the first 100 are shown; if 40 follow, those
  // 40 are, and dataSize still says 100.
  if (data.size() > header.dataSize) data = data.first(header.dataSize);
  std::shared_ptr<Node> node;
  if (header.handle != wire::MANAGER_HANDLE) node = caller.handles().lookup(header.handle);
  if (node) {
    // Set from the node itself, so it is known even when the owner's connection is not found; the
    // pid then stays 0.
    event.calleeConnection = node->ownerId;
    if (const Connection* callee = connections_.find(node->ownerId)) {
      event.calleePid = callee->peer().pid;
    }
  }
  publishEvent(event, node ? namesOfNode(node.get()) : NO_NAMES, namesOfOwner(caller.id()), data);
}

// For a call answered without a delivery to the owner, so there is nothing to take from callees_
// and the latency stays 0. `node` must not be null.
void Monitors::noteAnswered(const Connection& caller, const std::shared_ptr<Node>& node,
                            const wire::TransactHeader& header, uint32_t id,
                            std::span<const uint8_t> reply) {
  if (!prepareEvent()) return;
  wire::EventHeader event = eventFor(wire::EVENT_ANSWERED, caller);
  event.calleeConnection = node->ownerId;
  if (const Connection* owner = connections_.find(node->ownerId)) {
    event.calleePid = owner->peer().pid;
  }
  event.handle = header.handle;
  event.code = header.code;
  event.flags = header.flags;
  event.status = OK;
  event.transactionId = id;
  // What the caller gets: the reply, as a REPLY event carries it.
  event.dataSize = static_cast<uint32_t>(reply.size());
  publishEvent(event, namesOfNode(node.get()), namesOfOwner(caller.id()), reply);
}

void Monitors::noteReply(const Connection& callee, const Connection& caller, uint32_t deliveryId,
                         const PendingCall& call, status_t status, std::span<const uint8_t> data,
                         size_t objectCount) {
  Delivery delivery;
  // Comes before the check for room, or the delivery would stay behind whenever the monitors are
  // full. `deliveryId` serves to find it; the event carries the caller's own transaction id.
  bool known = callees_.take(callee.id(), deliveryId, &delivery);
  if (!prepareEvent()) return;
  wire::EventHeader event = eventFor(wire::EVENT_REPLY, caller);
  event.calleeConnection = callee.id();
  event.calleePid = callee.peer().pid;
  event.status = status;
  event.transactionId = call.callerTransactionId;
  event.dataSize = static_cast<uint32_t>(data.size());
  event.objectCount = static_cast<uint32_t>(objectCount);
  std::shared_ptr<Node> node;
  if (known) {
    event.handle = delivery.handle;
    event.code = delivery.code;
    event.flags = delivery.flags;
    event.latencyNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - delivery.at)
                                                .count());
    node = delivery.node.lock();
  }
  publishEvent(event, node ? namesOfNode(node.get()) : NO_NAMES, namesOfOwner(caller.id()), data);
}

void Monitors::noteManager(const Connection& from, uint32_t id, const wire::TransactHeader& header,
                           const wire::Payload& payload, const ManagerAnswer& answer) {
  if (header.code == wire::ADD_SERVICE || header.code == wire::REMOVE_SERVICE) {
    // Done before the check for room, so that a change made while every monitor is full still
    // reaches the index.
    namesValid_ = false;
  }
  if (!prepareEvent()) return;

  wire::EventHeader event = eventFor(wire::EVENT_MANAGER, from);
  event.code = header.code;
  event.flags = header.flags;
  // A request without a reply now, one-way or a wait still open, is shown as OK whatever the
  // answer's status holds.
  event.status = answer.replies ? answer.status : OK;
  event.transactionId = id;
  event.dataSize = static_cast<uint32_t>(payload.data.size());
  event.objectCount = static_cast<uint32_t>(payload.offsets.size());
  std::vector<std::string> named;
  BodyReader reader(payload.data);
  if (header.code == wire::ADD_SERVICE || header.code == wire::CHECK_SERVICE ||
      header.code == wire::WAIT_FOR_SERVICE || header.code == wire::REMOVE_SERVICE) {
    std::u16string name;
    if (reader.readString16(name)) {
      named.push_back(utf16ToUtf8(name));
      // A name nobody holds is answered OK as well, so the count, 1 or 0, is what tells the two
      // apart.
      if (header.code == wire::CHECK_SERVICE && answer.replies && answer.status == OK) {
        event.count = answer.count;
      }
    }
  } else if (header.code == wire::LIST_SERVICES || header.code == wire::LIST_SERVICE_HOLDERS) {
    int32_t start = 0;
    if (reader.readInt32(start) && start >= 0) event.start = static_cast<uint32_t>(start);
    if (answer.replies && answer.status == OK) {
      event.total = answer.total;
      event.count = answer.count;
    }
  }
  publishEvent(event, named, namesOfOwner(from.id()), payload.data);
}

// A monitor whose connection is not found is in monitorCount but gets no entry, so there can be
// fewer entries than the count says. With no monitors the snapshot is left as it came.
void Monitors::collectStats(StatsSnapshot& snapshot) const {
  if (!active()) return;
  snapshot.monitorCount = monitors_.size();
  for (const Monitor& monitor : monitors_) {
    const Connection* found = connections_.find(monitor.connectionId);
    if (found == nullptr) continue;
    const Connection& connection = *found;
    MonitorStats& entry = snapshot.monitors.emplace_back();
    entry.connection = connection.id();
    entry.uid = connection.peer().uid;
    entry.pid = connection.peer().pid;
    entry.row.add("events sent", monitor.sent);
    entry.row.add("dropped", monitor.dropped);
    entry.row.add("queued bytes", connection.queuedBytes(), maxQueuedBytes_);
  }
}

}  // namespace plovex::daemon
