// SPDX-License-Identifier: Apache-2.0
// Monitors: connections that asked the manager (MONITOR, root or the daemon's uid only) to be
// told about everything the daemon handles. `Monitors` observes the router from outside: the
// router tells it what it did (a call delivered, a reply passed, a call answered by the daemon
// or refused, a manager request served, a connection accepted or closing), and each of those
// does nothing but return while no monitor is attached, so with no monitor nothing is built.
//
// An event is appended to each monitor's output queue as an EVENT frame (platform/event/event.h)
// in the order the router handled things. A monitor whose queue already holds the monitor
// queue limit gets no more: its events are dropped and counted, and the next event it does get
// carries the count. Events are written out in batches, at most FLUSH_DELAY after they are
// queued (at once past FLUSH_BYTES): the event loop asks flushDelayMs() how long it may sleep.
// Nothing ever waits on a monitor and none is closed for being slow; when every monitor is
// full, an event is counted without being built at all.
//
// Besides the monitors, it keeps what the events need that the router does not: the delivery
// time of each two-way call (for the reply's latency), by callee, and an index of the registry
// by node and by owner, rebuilt on first use after the names changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/connection.h"
#include "daemon/connection_table.h"
#include "daemon/manager_answer.h"
#include "daemon/node.h"
#include "daemon/registry.h"
#include "daemon/stats.h"
#include "platform/event/event.h"
#include "platform/wire/frame.h"

namespace plovex::daemon {

class Monitors {
 public:
  /// Events wait in a monitor's queue at most this long before they are written out, or until
  /// FLUSH_BYTES (at most half the monitor queue limit) wait: a monitor costs the daemon a
  /// write per batch, not one per event.
  static constexpr std::chrono::milliseconds FLUSH_DELAY{10};
  static constexpr size_t FLUSH_BYTES = 64 * 1024;

  Monitors(ConnectionTable& connections, const Registry& registry, uint64_t maxQueuedBytes)
      : connections_(connections), registry_(registry), maxQueuedBytes_(maxQueuedBytes) {}

  bool active() const { return !monitors_.empty(); }
  /// Makes `connection` a monitor, or changes its snap length (bytes of each parcel sent
  /// along) if it is one; whether it is a new one.
  bool attach(Connection& connection, uint32_t snapLength);
  /// The serial numbers of the monitors.
  std::vector<uint64_t> connectionIds() const;

  // What the router did; each is nothing while no monitor is attached.
  void connected(const Connection& connection) {
    if (active()) noteConnect(connection);
  }
  /// `connection` starts closing, its names not yet gone: its DISCONNECT, and the ABORTED
  /// calls waiting on it, which are about to be answered DEAD_OBJECT.
  void closing(Connection& connection) {
    if (active()) noteClosing(connection);
  }
  /// A call delivered to `callee` as `deliveryId`.
  void called(const Connection& caller, const Connection& callee, const std::shared_ptr<Node>& node,
              const wire::TransactHeader& header, uint32_t id, uint32_t deliveryId,
              const wire::Payload& payload) {
    if (active()) noteCall(caller, callee, node, header, id, deliveryId, payload);
  }
  /// A call refused with `status` before it reached anyone.
  void refused(const Connection& caller, uint32_t id, const wire::TransactHeader& header,
               const wire::Frame& frame, status_t status) {
    if (active()) noteRefused(caller, id, header, frame, status);
  }
  /// A call to `node` that the daemon answered for its owner (the descriptor query).
  void answered(const Connection& caller, const std::shared_ptr<Node>& node,
                const wire::TransactHeader& header, uint32_t id, std::span<const uint8_t> reply) {
    if (active()) noteAnswered(caller, node, header, id, reply);
  }
  /// The reply to the delivery `deliveryId` of `callee`, passed to `caller` with `status`.
  void replied(const Connection& callee, const Connection& caller, uint32_t deliveryId,
               const PendingCall& call, status_t status, std::span<const uint8_t> data,
               size_t objectCount) {
    if (active()) noteReply(callee, caller, deliveryId, call, status, data, objectCount);
  }
  /// A delivery answered toward a caller that is gone, or cancelled: no event, its timing goes.
  void deliveryDropped(const Connection& callee, uint32_t deliveryId) {
    if (active()) callees_.take(callee.id(), deliveryId, nullptr);
  }
  /// A manager request served as `answer` says. `madeMonitor`: the request attached a new
  /// monitor; when that is the only one, nobody was watching as the request came.
  void managerServed(const Connection& from, uint32_t id, const wire::TransactHeader& header,
                     const wire::Payload& payload, const ManagerAnswer& answer, bool madeMonitor) {
    if (active() && !(madeMonitor && monitors_.size() == 1)) {
      noteManager(from, id, header, payload, answer);
    }
  }

  /// Milliseconds until events queued toward monitors are due to be written out; -1: none wait.
  int flushDelayMs() const;
  /// Once they are due, puts the monitors with events queued on the touched list.
  void touchIfDue();
  /// Adds the monitors' counters to `snapshot`.
  void collectStats(StatsSnapshot& snapshot) const;

 private:
  struct Monitor {
    uint64_t connectionId = 0;
    uint32_t snapLength = UINT32_MAX;
    uint32_t unreported = 0;  // dropped since the last event sent
    uint64_t sent = 0;
    uint64_t dropped = 0;
    bool full = false;  // set while one event is built
  };
  /// What the reply event of a two-way call needs from its delivery.
  struct Delivery {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<Node> node;
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
  };
  // The deliveries remembered, by callee: a callee that goes takes its own along, at the cost
  // of what it had.
  class Deliveries {
   public:
    void add(uint64_t calleeId, uint32_t deliveryId, Delivery delivery);
    /// Takes the delivery of (callee, id) out into `delivery` when given; whether there was one.
    bool take(uint64_t calleeId, uint32_t deliveryId, Delivery* delivery);
    void forgetCallee(uint64_t calleeId) { byCallee_.erase(calleeId); }
    void clear() { byCallee_.clear(); }

   private:
    std::unordered_map<uint64_t, std::unordered_map<uint32_t, Delivery>> byCallee_;
  };

  void noteConnect(const Connection& connection);
  void noteClosing(Connection& connection);
  void noteCall(const Connection& caller, const Connection& callee,
                const std::shared_ptr<Node>& node, const wire::TransactHeader& header, uint32_t id,
                uint32_t deliveryId, const wire::Payload& payload);
  void noteRefused(const Connection& caller, uint32_t id, const wire::TransactHeader& header,
                   const wire::Frame& frame, status_t status);
  void noteAnswered(const Connection& caller, const std::shared_ptr<Node>& node,
                    const wire::TransactHeader& header, uint32_t id,
                    std::span<const uint8_t> reply);
  void noteReply(const Connection& callee, const Connection& caller, uint32_t deliveryId,
                 const PendingCall& call, status_t status, std::span<const uint8_t> data,
                 size_t objectCount);
  void noteManager(const Connection& from, uint32_t id, const wire::TransactHeader& header,
                   const wire::Payload& payload, const ManagerAnswer& answer);
  /// Forgets `connectionId` as a monitor (nothing if it is not one).
  void detach(uint64_t connectionId);

  /// Marks each monitor full or not for the next event; true when any has room.
  bool prepareEvent();
  void publishEvent(wire::EventHeader header, std::span<const std::string> targetNames,
                    std::span<const std::string> callerNames, std::span<const uint8_t> data);
  /// Events were queued at `now`: they are due to be written out FLUSH_DELAY later.
  void scheduleFlush(std::chrono::steady_clock::time_point now);

  /// The names `node` is registered under, and the names of the nodes `ownerId` owns.
  const std::vector<std::string>& namesOfNode(const Node* node);
  const std::vector<std::string>& namesOfOwner(uint64_t ownerId);
  void indexNames();

  ConnectionTable& connections_;
  const Registry& registry_;
  uint64_t maxQueuedBytes_;
  std::vector<Monitor> monitors_;
  Deliveries callees_;
  // The index is rebuilt when the registry's generation moved (a name came or went) or when
  // namesValid_ was cleared (a name moved to another node, which keeps the generation).
  bool namesValid_ = false;
  uint64_t indexedGeneration_ = 0;
  std::unordered_map<const Node*, std::vector<std::string>> namesByNode_;
  std::unordered_map<uint64_t, std::vector<std::string>> namesByOwner_;
  bool flushPending_ = false;
  std::chrono::steady_clock::time_point flushDue_;
};

}  // namespace plovex::daemon
