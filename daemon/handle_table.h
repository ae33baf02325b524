// SPDX-License-Identifier: Apache-2.0
// One connection's handles: small numbers that stand, in that connection's parcels and calls,
// for nodes of other connections. Handle 0 is the manager and never appears in the table.
//
// Each handle counts its deliveries: every time the daemon hands the handle to the connection
// (in a reply, a call or a manager answer) the count goes up by one; the connection sends
// RELEASE(handle, n) for the n deliveries its proxy has seen when the proxy goes, and the handle
// is freed when the count reaches 0. A RELEASE that crosses a new delivery on the wire therefore
// leaves the handle alive for the proxy that delivery creates. Numbers are not reused, so a late
// call on a freed handle cannot reach another node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "daemon/node.h"
#include "platform/status.h"

namespace plovex::daemon {

class HandleTable {
 public:
  explicit HandleTable(uint32_t maxHandles) : maxHandles_(maxHandles) {}

  /// Adds one delivery of `node`'s handle, making the handle if the table has none for it.
  /// Returns the handle, or 0 when a new handle would exceed the table's limit.
  uint32_t acquire(const std::shared_ptr<Node>& node);
  /// The node behind `handle`, or null when the table does not hold it.
  std::shared_ptr<Node> lookup(uint32_t handle) const;
  /// Drops `count` deliveries: OK; NAME_NOT_FOUND when the handle is not held; BAD_VALUE for a
  /// count of 0 (nothing changes) or one over what the handle has (the handle is then freed).
  status_t release(uint32_t handle, uint32_t count);
  /// The handle this table has for `node`, or 0.
  uint32_t find(const Node* node) const;

  size_t size() const { return entries_.size(); }
  /// How many new handles still fit.
  size_t room() const { return entries_.size() >= maxHandles_ ? 0 : maxHandles_ - entries_.size(); }
  /// Drops every handle (the connection is going).
  void clear();
  /// Calls `visit(node)` for the node of every handle.
  template <typename Visit>
  void forEachNode(Visit&& visit) const {
    for (const auto& [handle, entry] : entries_) visit(entry.node);
  }

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    uint64_t references = 0;
  };
  uint32_t maxHandles_;
  uint32_t nextHandle_ = 1;
  std::unordered_map<uint32_t, Entry> entries_;
  std::unordered_map<const Node*, uint32_t> byNode_;
};

}  // namespace plovex::daemon
