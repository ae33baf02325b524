// SPDX-License-Identifier: Apache-2.0
// Monitors: connections that asked the manager (MONITOR, root or the daemon's uid only) to be
// told about everything the daemon handles. The router calls its note* functions (monitor.cc)
// at the points where it delivers a call, passes a reply, answers a call itself, fails waiting
// calls of a connection that went, serves a manager request, accepts or closes a connection;
// each call site is guarded by `monitors_.active()`, so with no monitor nothing is built.
//
// An event is appended to each monitor's output queue as an EVENT frame (platform/ipc/event.h)
// in the order the router handled things. A monitor whose queue already holds the monitor
// queue limit gets no more: its events are dropped and counted, and the next event it does get
// carries the count. Events are written out in batches, at most FLUSH_DELAY after they are
// queued (at once past FLUSH_BYTES): the event loop asks monitorFlushDelayMs() how long it may
// sleep. Nothing ever waits on a monitor and none is closed for being slow; when
// every monitor is full, an event is counted without being built at all.
//
// MonitorSet keeps what the events need besides the router's own state: the monitors, the
// delivery time of each two-way call (for the reply's latency) and an index of the registry by
// node and by owner, rebuilt on first use after the names changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/node.h"
#include "daemon/registry.h"
#include "platform/ipc/event.h"

namespace plovex::daemon {

class MonitorSet {
 public:
  struct Monitor {
    uint64_t connectionId = 0;
    uint32_t snapLength = UINT32_MAX;  // bytes of each parcel sent along
    uint32_t unreported = 0;           // dropped since the last event sent
    uint64_t sent = 0;
    uint64_t dropped = 0;
    bool full = false;  // set by the router while it builds one event
  };
  /// What the reply event of a two-way call needs from its delivery.
  struct Delivery {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<Node> node;
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
  };

  /// Events wait in a monitor's queue at most this long before they are written out, or until
  /// FLUSH_BYTES (at most half the monitor queue limit) wait: a monitor costs the daemon a
  /// write per batch, not one per event.
  static constexpr std::chrono::milliseconds FLUSH_DELAY{10};
  static constexpr size_t FLUSH_BYTES = 64 * 1024;

  bool active() const { return !monitors_.empty(); }
  std::vector<Monitor>& monitors() { return monitors_; }
  const std::vector<Monitor>& monitors() const { return monitors_; }
  /// Makes `connectionId` a monitor, or changes its snap length if it is one.
  void attach(uint64_t connectionId, uint32_t snapLength);
  /// Forgets `connectionId` as a monitor (nothing if it is not one).
  void detach(uint64_t connectionId);

  void rememberDelivery(uint64_t calleeId, uint32_t deliveryId, Delivery delivery);
  /// Takes the delivery of (callee, id) out; false when none was remembered.
  bool takeDelivery(uint64_t calleeId, uint32_t deliveryId, Delivery& delivery);
  /// Forgets every delivery to `calleeId`.
  void forgetCallee(uint64_t calleeId);

  /// The names `node` is registered under, and the names of the nodes `ownerId` owns.
  const std::vector<std::string>& namesOfNode(const Registry& registry, const Node* node);
  const std::vector<std::string>& namesOfOwner(const Registry& registry, uint64_t ownerId);
  /// The registry changed: the index is rebuilt when next used.
  void namesChanged() { namesValid_ = false; }

  /// While a manager request is served with monitors attached, the status (and the first bytes
  /// of data) of the reply it got.
  struct ManagerAnswer {
    bool capturing = false;
    bool answered = false;
    uint64_t connectionId = 0;
    uint32_t transactionId = 0;
    int32_t status = 0;
    uint8_t head[16] = {};
    size_t headSize = 0;
  };
  ManagerAnswer& managerAnswer() { return answer_; }
  bool capturingAnswer() const { return answer_.capturing; }

  /// Events were queued at `now`: they are due to be written out FLUSH_DELAY later.
  void scheduleFlush(std::chrono::steady_clock::time_point now) {
    if (flushPending_) return;
    flushPending_ = true;
    flushDue_ = now + FLUSH_DELAY;
  }
  bool flushPending() const { return flushPending_; }
  std::chrono::steady_clock::time_point flushDue() const { return flushDue_; }
  void flushDone() { flushPending_ = false; }
  /// Keeps the answer if it is the one to the request being served.
  void captureAnswer(uint64_t connectionId, uint32_t transactionId, int32_t status,
                     std::span<const uint8_t> data);

 private:
  void indexNames(const Registry& registry);

  std::vector<Monitor> monitors_;
  struct DeliveryKey {
    uint64_t calleeId;
    uint32_t deliveryId;
    bool operator==(const DeliveryKey&) const = default;
  };
  struct DeliveryKeyHash {
    size_t operator()(const DeliveryKey& k) const {
      return std::hash<uint64_t>()(k.calleeId * 0x9E3779B97F4A7C15ull ^ k.deliveryId);
    }
  };
  std::unordered_map<DeliveryKey, Delivery, DeliveryKeyHash> deliveries_;
  // The index is rebuilt when the registry's generation moved (a name came or went) or when
  // namesChanged() was called (a name moved to another node, which keeps the generation).
  bool namesValid_ = false;
  uint64_t indexedGeneration_ = 0;
  std::unordered_map<const Node*, std::vector<std::string>> namesByNode_;
  std::unordered_map<uint64_t, std::vector<std::string>> namesByOwner_;
  ManagerAnswer answer_;
  bool flushPending_ = false;
  std::chrono::steady_clock::time_point flushDue_;
};

}  // namespace plovex::daemon
