#include "daemon/registry.h"

#include <iterator>

namespace plovex {

status_t Registry::addService(const std::u16string& name, std::shared_ptr<Node> node, uid_t uid) {
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    if (found->second.uid != uid && uid != 0) return PERMISSION_DENIED;
    if (found->second.uid == uid) {
      found->second.node = std::move(node);
      return OK;
    }
    // Root takes over another uid's name: the name moves to root's count.
    if (namesOf(uid) >= maxNamesPerUid_) return LIMIT_EXCEEDED;
    forget(found->second.uid);
    found->second = Entry{std::move(node), uid};
    ++namesByUid_[uid];
    ++generation_;
    return OK;
  }
  if (namesOf(uid) >= maxNamesPerUid_) return LIMIT_EXCEEDED;
  entries_.emplace(name, Entry{std::move(node), uid});
  ++namesByUid_[uid];
  ++generation_;
  return OK;
}

std::shared_ptr<Node> Registry::findService(const std::u16string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : found->second.node;
}

std::vector<std::u16string> Registry::listServices(
    size_t start, size_t maxBytes, size_t (*encodedSize)(const std::u16string&)) const {
  std::vector<std::u16string> names;
  if (start >= entries_.size()) return names;
  auto it = std::next(entries_.begin(), static_cast<std::ptrdiff_t>(start));
  size_t used = 0;
  for (; it != entries_.end(); ++it) {
    size_t size = encodedSize(it->first);
    if (!names.empty() && used + size > maxBytes) break;
    used += size;
    names.push_back(it->first);
  }
  return names;
}

size_t Registry::removeOwner(uint64_t ownerId) {
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.node->ownerId == ownerId) {
      forget(it->second.uid);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) ++generation_;
  return removed;
}

uint32_t Registry::namesOf(uid_t uid) const {
  auto found = namesByUid_.find(uid);
  return found == namesByUid_.end() ? 0 : found->second;
}

void Registry::forget(uid_t uid) {
  auto found = namesByUid_.find(uid);
  if (found != namesByUid_.end() && --found->second == 0) namesByUid_.erase(found);
}

}  // namespace plovex
