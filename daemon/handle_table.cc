// SPDX-License-Identifier: Apache-2.0
#include "daemon/handle_table.h"

#include "platform/wire/wire.h"

namespace plovex::daemon {

// Keeps two maps in step: entries_ owns each node under its handle, and byNode_ leads from the
// node's address back to that handle. New handles enter both maps, and release and clear take them
// out of both, so an address in byNode_ belongs to a node that its entry keeps alive. Acquiring a
// held node only raises its count, even when the table is full.
uint32_t HandleTable::acquire(const std::shared_ptr<Node>& node) {
  auto found = byNode_.find(node.get());
  if (found != byNode_.end()) {
    ++entries_[found->second].references;
    return found->second;
  }
  if (room() == 0) return 0;
  // 2^32 handles in one connection's life would be needed before a number repeats; skip 0 and
  // any number still in use when it happens.
  while (nextHandle_ == wire::MANAGER_HANDLE || entries_.count(nextHandle_) != 0) ++nextHandle_;
  uint32_t handle = nextHandle_++;
  entries_[handle] = Entry{node, 1};
  byNode_[node.get()] = handle;
  return handle;
}

std::shared_ptr<Node> HandleTable::lookup(uint32_t handle) const {
  auto found = entries_.find(handle);
  return found == entries_.end() ? nullptr : found->second.node;
}

status_t HandleTable::release(uint32_t handle, uint32_t count) {
  auto found = entries_.find(handle);
  if (found == entries_.end()) return NAME_NOT_FOUND;
  if (count == 0) return BAD_VALUE;
  status_t status = OK;
  // With 2 references, subtracting 5 would wrap the unsigned count.
  if (count > found->second.references) {
    status = BAD_VALUE;
    found->second.references = 0;
  } else {
    found->second.references -= count;
  }
  if (found->second.references == 0) {
    // This goes first because the key is read through the entry.
    byNode_.erase(found->second.node.get());
    entries_.erase(found);
  }
  return status;
}

uint32_t HandleTable::find(const Node* node) const {
  auto found = byNode_.find(node);
  return found == byNode_.end() ? 0 : found->second;
}

void HandleTable::clear() {
  entries_.clear();
  byNode_.clear();
}

}  // namespace plovex::daemon
