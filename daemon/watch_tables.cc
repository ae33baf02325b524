// SPDX-License-Identifier: Apache-2.0
#include "daemon/watch_tables.h"

#include <algorithm>

namespace plovex::daemon {

// The stored iterators stay usable because inserting or erasing other elements of a std::map or
// std::list does not invalidate them. Repeated waits are not merged: each gets its own place,
// index entry and cost.
void ServiceWaits::add(const std::u16string& name, Waiter waiter) {
  auto line = byName_.try_emplace(name).first;
  auto at = line->second.insert(line->second.end(), waiter);
  Own& own = byConnection_[waiter.connectionId];
  own.byId.emplace(waiter.transactionId, Place{line, at});
  own.bytes += costOf(name);
  ++size_;
}

// Touches only the name's side and size_. The caller must still drop the index entry, whose
// iterators are dead after this, and settle the bytes.
void ServiceWaits::leave(const Place& place) {
  place.line->second.erase(place.at);
  if (place.line->second.empty()) byName_.erase(place.line);
  --size_;
}

std::vector<ServiceWaits::Waiter> ServiceWaits::take(const std::u16string& name) {
  auto found = byName_.find(name);
  if (found == byName_.end()) return {};
  const uint64_t cost = costOf(name);
  std::vector<Waiter> waiters(found->second.begin(), found->second.end());
  for (auto at = found->second.begin(); at != found->second.end(); ++at) {
    auto own = byConnection_.find(at->connectionId);
    // A reused id can have several entries, so the one pointing at this very place is sought;
    // erasing by id alone would drop the connection's other waits too.
    auto [begin, end] = own->second.byId.equal_range(at->transactionId);
    for (auto it = begin; it != end; ++it) {
      if (it->second.at == at) {
        own->second.byId.erase(it);
        break;
      }
    }
    own->second.bytes -= cost;
    // The record goes with its last wait, so a connection without waits has no entry. The lookup
    // is repeated for each waiter because this may have erased it.
    if (own->second.byId.empty()) byConnection_.erase(own);
  }
  byName_.erase(found);
  size_ -= waiters.size();
  return waiters;
}

bool ServiceWaits::cancel(uint64_t connectionId, uint32_t transactionId) {
  auto own = byConnection_.find(connectionId);
  if (own == byConnection_.end()) return false;
  auto [begin, end] = own->second.byId.equal_range(transactionId);
  if (begin == end) return false;
  for (auto it = begin; it != end; ++it) {
    // The cost is read before leave(), which may erase the map entry that holds the name.
    // Cancelling a wait for u"name" gives back 128 + 2 * 4 = 136.
    own->second.bytes -= costOf(it->second.line->first);
    leave(it->second);
  }
  own->second.byId.erase(begin, end);
  if (own->second.byId.empty()) byConnection_.erase(own);
  return true;
}

void ServiceWaits::removeConnection(uint64_t connectionId) {
  auto own = byConnection_.find(connectionId);
  if (own == byConnection_.end()) return;
  // No bytes are subtracted here, since the total disappears with the connection's record.
  for (const auto& [id, place] : own->second.byId) leave(place);
  byConnection_.erase(own);
}

size_t ServiceWaits::countOf(uint64_t connectionId) const {
  auto own = byConnection_.find(connectionId);
  return own == byConnection_.end() ? 0 : own->second.byId.size();
}

uint64_t ServiceWaits::bytesOf(uint64_t connectionId) const {
  auto own = byConnection_.find(connectionId);
  return own == byConnection_.end() ? 0 : own->second.bytes;
}

bool DeathWatches::add(const std::shared_ptr<Node>& node, uint64_t watcher) {
  Watched& watched = byNode_[node.get()];
  // A duplicate can only be found in an entry that already existed, so this early return leaves no
  // empty entry behind from the lookup above.
  if (std::find(watched.watchers.begin(), watched.watchers.end(), watcher) !=
      watched.watchers.end()) {
    return false;
  }
  // A null node marks an entry just created. The shared_ptr stored here keeps the node alive, and
  // with it the raw pointers used as keys in the three maps.
  if (watched.node == nullptr) {
    watched.node = node;
    // forgetNode() finds this set through node->ownerId again, so the owner must not change while
    // the node is watched.
    byOwner_[node->ownerId].insert(node.get());
  }
  watched.watchers.push_back(watcher);
  byWatcher_[watcher].insert(node.get());
  ++size_;
  return true;
}

bool DeathWatches::remove(const Node* node, uint64_t watcher) {
  auto found = byNode_.find(node);
  if (found == byNode_.end()) return false;
  auto& watchers = found->second.watchers;
  auto it = std::find(watchers.begin(), watchers.end(), watcher);
  if (it == watchers.end()) return false;
  watchers.erase(it);
  auto own = byWatcher_.find(watcher);
  own->second.erase(node);
  if (own->second.empty()) byWatcher_.erase(own);
  --size_;
  // The last watcher's removal also ends the table's hold on the node, so a caller without its own
  // reference must not use the pointer afterwards.
  if (watchers.empty()) forgetNode(node);
  return true;
}

void DeathWatches::forgetNode(const Node* node) {
  auto found = byNode_.find(node);
  auto owner = byOwner_.find(node->ownerId);
  if (owner != byOwner_.end()) {
    owner->second.erase(node);
    if (owner->second.empty()) byOwner_.erase(owner);
  }
  byNode_.erase(found);  // last: `node` may be kept alive only by this entry
}

std::vector<std::pair<std::shared_ptr<Node>, uint64_t>> DeathWatches::takeDeathsOf(
    uint64_t ownerId) {
  std::vector<std::pair<std::shared_ptr<Node>, uint64_t>> deaths;
  auto owner = byOwner_.find(ownerId);
  if (owner == byOwner_.end()) return deaths;
  std::vector<const Node*> nodes(owner->second.begin(), owner->second.end());
  for (const Node* node : nodes) {
    Watched& watched = byNode_.at(node);
    for (uint64_t watcher : watched.watchers) deaths.emplace_back(watched.node, watcher);
  }
  // Removal waits until all pairs are collected, because remove() edits the very lists and sets
  // read above. The pairs' shared_ptrs keep each node alive meanwhile: with watchers 10 and 11,
  // the second removal forgets the node.
  for (const auto& [node, watcher] : deaths) remove(node.get(), watcher);
  return deaths;
}

void DeathWatches::removeWatcher(uint64_t watcher) {
  auto own = byWatcher_.find(watcher);
  if (own == byWatcher_.end()) return;
  // Copied because remove() erases from this set, and erases the set itself with its last node.
  std::vector<const Node*> nodes(own->second.begin(), own->second.end());
  for (const Node* node : nodes) remove(node, watcher);
}

size_t DeathWatches::countOf(uint64_t watcher) const {
  auto own = byWatcher_.find(watcher);
  return own == byWatcher_.end() ? 0 : own->second.size();
}

}  // namespace plovex::daemon
