#include "daemon/watch_tables.h"

#include <algorithm>

namespace plovex::daemon {

void ServiceWaits::add(const std::u16string& name, Waiter waiter) {
  byName_[name].push_back(waiter);
  byConnection_[waiter.connectionId].emplace_back(waiter.transactionId, name);
  ++size_;
}

std::vector<ServiceWaits::Waiter> ServiceWaits::take(const std::u16string& name) {
  auto found = byName_.find(name);
  if (found == byName_.end()) return {};
  std::vector<Waiter> waiters = std::move(found->second);
  byName_.erase(found);
  for (const Waiter& waiter : waiters) {
    auto own = byConnection_.find(waiter.connectionId);
    if (own == byConnection_.end()) continue;
    auto& list = own->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) {
      return entry.first == waiter.transactionId && entry.second == name;
    });
    if (it != list.end()) list.erase(it);
    if (list.empty()) byConnection_.erase(own);
  }
  size_ -= waiters.size();
  return waiters;
}

bool ServiceWaits::cancel(uint64_t connectionId, uint32_t transactionId) {
  auto own = byConnection_.find(connectionId);
  if (own == byConnection_.end()) return false;
  auto& list = own->second;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& entry) { return entry.first == transactionId; });
  if (it == list.end()) return false;
  auto named = byName_.find(it->second);
  if (named != byName_.end()) {
    auto& waiters = named->second;
    auto mine = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) {
      return w.connectionId == connectionId && w.transactionId == transactionId;
    });
    if (mine != waiters.end()) waiters.erase(mine);
    if (waiters.empty()) byName_.erase(named);
  }
  list.erase(it);
  if (list.empty()) byConnection_.erase(own);
  --size_;
  return true;
}

void ServiceWaits::dropConnection(uint64_t connectionId) {
  auto own = byConnection_.find(connectionId);
  if (own == byConnection_.end()) return;
  std::vector<uint32_t> ids;
  for (const auto& entry : own->second) ids.push_back(entry.first);
  for (uint32_t id : ids) cancel(connectionId, id);
}

size_t ServiceWaits::countOf(uint64_t connectionId) const {
  auto own = byConnection_.find(connectionId);
  return own == byConnection_.end() ? 0 : own->second.size();
}

bool DeathWatches::add(const std::shared_ptr<Node>& node, uint64_t watcher) {
  Watched& watched = byNode_[node.get()];
  if (std::find(watched.watchers.begin(), watched.watchers.end(), watcher) !=
      watched.watchers.end()) {
    return false;
  }
  if (watched.node == nullptr) {
    watched.node = node;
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
  for (const auto& [node, watcher] : deaths) remove(node.get(), watcher);
  return deaths;
}

void DeathWatches::dropWatcher(uint64_t watcher) {
  auto own = byWatcher_.find(watcher);
  if (own == byWatcher_.end()) return;
  std::vector<const Node*> nodes(own->second.begin(), own->second.end());
  for (const Node* node : nodes) remove(node, watcher);
}

size_t DeathWatches::countOf(uint64_t watcher) const {
  auto own = byWatcher_.find(watcher);
  return own == byWatcher_.end() ? 0 : own->second.size();
}

}  // namespace plovex::daemon
