// SPDX-License-Identifier: Apache-2.0
// The router's side of monitors: the MONITOR request, and one note* function per kind of
// event (monitor.h says how events are queued and dropped). Every note* runs only when a
// monitor is attached; each first asks prepareEvent() whether any monitor has room, so a
// monitor that never reads costs a comparison per event, not an encoding.
#include "daemon/monitor.h"

#include <time.h>

#include <algorithm>

#include "daemon/body_codec.h"
#include "daemon/router.h"
#include "daemon/log_text.h"

namespace plovex::daemon {
namespace {

const std::vector<std::string> NO_NAMES;

uint64_t realtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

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

void MonitorSet::attach(uint64_t connectionId, uint32_t snapLength) {
  for (Monitor& monitor : monitors_) {
    if (monitor.connectionId == connectionId) {
      monitor.snapLength = snapLength;
      return;
    }
  }
  if (monitors_.empty()) namesValid_ = false;  // the names may have changed while nobody looked
  Monitor monitor;
  monitor.connectionId = connectionId;
  monitor.snapLength = snapLength;
  monitors_.push_back(monitor);
}

void MonitorSet::detach(uint64_t connectionId) {
  std::erase_if(monitors_, [&](const Monitor& m) { return m.connectionId == connectionId; });
  if (monitors_.empty()) {
    deliveries_.clear();
    namesByNode_.clear();
    namesByOwner_.clear();
    namesValid_ = false;
  }
}

void MonitorSet::rememberDelivery(uint64_t calleeId, uint32_t deliveryId, Delivery delivery) {
  deliveries_[DeliveryKey{calleeId, deliveryId}] = std::move(delivery);
}

bool MonitorSet::takeDelivery(uint64_t calleeId, uint32_t deliveryId, Delivery& delivery) {
  auto found = deliveries_.find(DeliveryKey{calleeId, deliveryId});
  if (found == deliveries_.end()) return false;
  delivery = std::move(found->second);
  deliveries_.erase(found);
  return true;
}

void MonitorSet::forgetCallee(uint64_t calleeId) {
  std::erase_if(deliveries_, [&](const auto& entry) { return entry.first.calleeId == calleeId; });
}

void MonitorSet::indexNames(const Registry& registry) {
  namesByNode_.clear();
  namesByOwner_.clear();
  registry.forEachName([&](const std::u16string& name, const Node& node) {
    std::string text = utf16ToUtf8(name);
    namesByOwner_[node.ownerId].push_back(text);
    namesByNode_[&node].push_back(std::move(text));
  });
  namesValid_ = true;
  indexedGeneration_ = registry.generation();
}

const std::vector<std::string>& MonitorSet::namesOfNode(const Registry& registry,
                                                        const Node* node) {
  if (!namesValid_ || indexedGeneration_ != registry.generation()) indexNames(registry);
  auto found = namesByNode_.find(node);
  return found == namesByNode_.end() ? NO_NAMES : found->second;
}

const std::vector<std::string>& MonitorSet::namesOfOwner(const Registry& registry,
                                                         uint64_t ownerId) {
  if (!namesValid_ || indexedGeneration_ != registry.generation()) indexNames(registry);
  auto found = namesByOwner_.find(ownerId);
  return found == namesByOwner_.end() ? NO_NAMES : found->second;
}

void MonitorSet::captureAnswer(uint64_t connectionId, uint32_t transactionId, int32_t status,
                               std::span<const uint8_t> data) {
  if (connectionId != answer_.connectionId || transactionId != answer_.transactionId) return;
  answer_.answered = true;
  answer_.status = status;
  answer_.headSize = std::min(data.size(), sizeof answer_.head);
  std::copy_n(data.begin(), answer_.headSize, answer_.head);
}

void Router::startMonitor(Connection& from, uint32_t id, const wire::Payload& payload) {
  const uid_t uid = from.peer().uid;
  if (uid != 0 && uid != daemonUid_) {
    log(describe(from) + ": uid " + std::to_string(uid) +
        " may not monitor (only root and the daemon's own uid may)");
    sendReply(from, id, PERMISSION_DENIED);
    return;
  }
  BodyReader reader(payload.data);
  int32_t snapLength = 0;
  if (!reader.readInt32(snapLength) || snapLength < -1) {
    sendReply(from, id, BAD_VALUE);
    return;
  }
  // The answer goes first: every frame after it on this connection is an event.
  sendReply(from, id, OK);
  if (from.closing) return;
  monitors_.attach(from.id(), snapLength < 0 ? UINT32_MAX : static_cast<uint32_t>(snapLength));
  from.isMonitor = true;
  from.syncUsage();
  logVerbose(describe(from) + " is a monitor");
}

bool Router::prepareEvent() {
  bool anyRoom = false;
  const uint64_t smallest = wire::HEADER_SIZE + sizeof(wire::EventHeader);
  for (MonitorSet::Monitor& monitor : monitors_.monitors()) {
    Connection* connection = findConnection(monitor.connectionId);
    monitor.full = connection == nullptr || connection->closing ||
                   connection->queuedBytes() + smallest > limits_.maxMonitorQueuedBytes;
    if (monitor.full) {
      ++monitor.dropped;
      ++monitor.unreported;
    } else {
      anyRoom = true;
    }
  }
  return anyRoom;
}

void Router::publishEvent(wire::EventHeader header, std::span<const std::string> targetNames,
                          std::span<const std::string> callerNames,
                          std::span<const uint8_t> data) {
  header.timeNs = realtimeNs();
  for (MonitorSet::Monitor& monitor : monitors_.monitors()) {
    if (monitor.full) continue;
    Connection* connection = findConnection(monitor.connectionId);
    size_t captured = std::min<size_t>(data.size(), monitor.snapLength);
    size_t size = wire::eventFrameSize(targetNames, callerNames, captured);
    if (connection->queuedBytes() + size > limits_.maxMonitorQueuedBytes) {
      ++monitor.dropped;
      ++monitor.unreported;
      continue;
    }
    header.dropped = monitor.unreported;
    monitor.unreported = 0;
    ++monitor.sent;
    wire::appendEvent(connection->output(), header, targetNames, callerNames,
                      data.first(captured));
    // At once when the batch would take much of the queue limit, or events would be dropped
    // toward a monitor that does read.
    if (connection->queuedBytes() >=
        std::min<uint64_t>(MonitorSet::FLUSH_BYTES, limits_.maxMonitorQueuedBytes / 2)) {
      touch(*connection);
    } else {
      monitors_.scheduleFlush(std::chrono::steady_clock::now());
    }
  }
}

void Router::flushMonitorsNow() {
  monitors_.flushDone();
  for (const MonitorSet::Monitor& monitor : monitors_.monitors()) {
    if (Connection* connection = findConnection(monitor.connectionId)) connection->flush();
  }
}

int Router::monitorFlushDelayMs() const {
  if (!monitors_.flushPending()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      monitors_.flushDue() - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void Router::flushMonitorsIfDue() {
  if (!monitors_.flushPending() || std::chrono::steady_clock::now() < monitors_.flushDue()) {
    return;
  }
  monitors_.flushDone();
  for (const MonitorSet::Monitor& monitor : monitors_.monitors()) {
    Connection* connection = findConnection(monitor.connectionId);
    if (connection != nullptr && connection->queuedBytes() > 0) touch(*connection);
  }
}

void Router::noteConnect(const Connection& connection) {
  if (!prepareEvent()) return;
  publishEvent(eventFor(wire::EVENT_CONNECT, connection), {}, {}, {});
}

void Router::noteDisconnect(Connection& connection) {
  monitors_.detach(connection.id());
  if (!monitors_.active()) return;
  if (prepareEvent()) {
    wire::EventHeader header = eventFor(wire::EVENT_DISCONNECT, connection);
    const std::vector<std::string>& names = monitors_.namesOfOwner(registry_, connection.id());
    header.count = static_cast<uint32_t>(names.size());
    publishEvent(header, names, {}, {});
  }
  // The calls waiting on it are about to be answered DEAD_OBJECT.
  auto now = std::chrono::steady_clock::now();
  for (const auto& [deliveryId, call] : connection.pendingIn()) {
    Connection* caller = findConnection(call.callerId);
    if (caller == nullptr || caller->closing) continue;
    MonitorSet::Delivery delivery;
    bool known = monitors_.takeDelivery(connection.id(), deliveryId, delivery);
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
      node = delivery.node.lock();
    }
    publishEvent(header, node ? monitors_.namesOfNode(registry_, node.get()) : NO_NAMES,
                 monitors_.namesOfOwner(registry_, caller->id()), {});
  }
  monitors_.forgetCallee(connection.id());
  // The calls it was waiting for are forgotten too: their replies make no event.
  for (const auto& [transactionId, call] : connection.pendingOut()) {
    MonitorSet::Delivery delivery;
    monitors_.takeDelivery(call.calleeId, call.deliveryId, delivery);
  }
  // Its names go next; most connections that close had none, and the index stays as it is.
  if (!monitors_.namesOfOwner(registry_, connection.id()).empty()) monitors_.namesChanged();
}

void Router::noteCall(Connection& caller, Connection& callee, const std::shared_ptr<Node>& node,
                      const wire::TransactHeader& header, uint32_t id, uint32_t deliveryId,
                      const wire::Payload& payload) {
  if ((header.flags & FLAG_ONE_WAY) == 0) {
    monitors_.rememberDelivery(callee.id(), deliveryId,
                               {std::chrono::steady_clock::now(), node, header.handle,
                                header.code, header.flags});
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
  publishEvent(event, monitors_.namesOfNode(registry_, node.get()),
               monitors_.namesOfOwner(registry_, caller.id()), payload.data);
}

void Router::noteRefused(Connection& caller, uint32_t id, const wire::TransactHeader& header,
                         const wire::Frame& frame, status_t status) {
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
  std::span<const uint8_t> data = std::span<const uint8_t>(frame.body).subspan(
      sizeof(wire::TransactHeader));
  if (data.size() > header.dataSize) data = data.first(header.dataSize);
  std::shared_ptr<Node> node;
  if (header.handle != 0) node = caller.handles().lookup(header.handle);
  if (node) {
    event.calleeConnection = node->ownerId;
    if (const Connection* callee = findConnection(node->ownerId)) {
      event.calleePid = callee->peer().pid;
    }
  }
  publishEvent(event, node ? monitors_.namesOfNode(registry_, node.get()) : NO_NAMES,
               monitors_.namesOfOwner(registry_, caller.id()), data);
}

void Router::noteAnswered(Connection& caller, const std::shared_ptr<Node>& node,
                          const wire::TransactHeader& header, uint32_t id,
                          std::span<const uint8_t> reply) {
  if (!prepareEvent()) return;
  wire::EventHeader event = eventFor(wire::EVENT_ANSWERED, caller);
  event.calleeConnection = node->ownerId;
  if (const Connection* owner = findConnection(node->ownerId)) {
    event.calleePid = owner->peer().pid;
  }
  event.handle = header.handle;
  event.code = header.code;
  event.flags = header.flags;
  event.status = OK;
  event.transactionId = id;
  // What the caller gets: the reply, as a REPLY event carries it.
  event.dataSize = static_cast<uint32_t>(reply.size());
  publishEvent(event, monitors_.namesOfNode(registry_, node.get()),
               monitors_.namesOfOwner(registry_, caller.id()), reply);
}

void Router::noteReply(Connection& callee, Connection& caller, uint32_t deliveryId,
                       const PendingCall& call, status_t status, std::span<const uint8_t> data,
                       size_t objectCount) {
  MonitorSet::Delivery delivery;
  bool known = monitors_.takeDelivery(callee.id(), deliveryId, delivery);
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
  publishEvent(event, node ? monitors_.namesOfNode(registry_, node.get()) : NO_NAMES,
               monitors_.namesOfOwner(registry_, caller.id()), data);
}

void Router::forgetDelivery(Connection& callee, uint32_t deliveryId) {
  MonitorSet::Delivery delivery;
  monitors_.takeDelivery(callee.id(), deliveryId, delivery);
}

void Router::serveManagerWatched(Connection& from, uint32_t id,
                                 const wire::TransactHeader& header,
                                 const wire::Payload& payload) {
  MonitorSet::ManagerAnswer& answer = monitors_.managerAnswer();
  answer = MonitorSet::ManagerAnswer{};
  answer.capturing = true;
  answer.connectionId = from.id();
  answer.transactionId = id;
  serveManager(from, id, header, payload);
  answer.capturing = false;
  if (header.code == wire::ADD_SERVICE || header.code == wire::REMOVE_SERVICE) {
    monitors_.namesChanged();
  }
  if (!monitors_.active() || !prepareEvent()) return;

  wire::EventHeader event = eventFor(wire::EVENT_MANAGER, from);
  event.code = header.code;
  event.flags = header.flags;
  event.status = answer.answered ? answer.status : OK;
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
      // The answer is one record; a found name is any kind but the null reference.
      if (header.code == wire::CHECK_SERVICE && answer.status == OK && answer.headSize >= 4) {
        event.count = wire::load<uint32_t>(answer.head) != ObjectRecord::NONE ? 1 : 0;
      }
    }
  } else if (header.code == wire::LIST_SERVICES) {
    int32_t start = 0;
    if (reader.readInt32(start) && start >= 0) event.start = static_cast<uint32_t>(start);
    if (answer.status == OK && answer.headSize >= 8) {
      event.total = wire::load<uint32_t>(answer.head);
      event.count = wire::load<uint32_t>(answer.head + 4);
    }
  }
  publishEvent(event, named, monitors_.namesOfOwner(registry_, from.id()), payload.data);
}

void Router::collectMonitorStats(StatsSnapshot& snapshot) const {
  if (!monitors_.active()) return;
  snapshot.monitorCount = monitors_.monitors().size();
  for (const MonitorSet::Monitor& monitor : monitors_.monitors()) {
    auto found = connections_.find(monitor.connectionId);
    if (found == connections_.end()) continue;
    const Connection& connection = *found->second;
    MonitorStats& entry = snapshot.monitors.emplace_back();
    entry.connection = connection.id();
    entry.uid = connection.peer().uid;
    entry.pid = connection.peer().pid;
    entry.row.add("events sent", monitor.sent);
    entry.row.add("dropped", monitor.dropped);
    entry.row.add("queued bytes", connection.queuedBytes(), limits_.maxMonitorQueuedBytes);
  }
}

}  // namespace plovex::daemon
