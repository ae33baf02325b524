#include "daemon/registry.h"

#include <algorithm>
#include <iterator>

namespace plovex::daemon {

status_t Registry::addService(const std::u16string& name, std::shared_ptr<Node> node, uid_t uid) {
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    if (found->second.uid != uid && uid != 0) return PERMISSION_DENIED;
    if (found->second.uid == uid) {
      // The earlier holders keep their places; this connection's own place moves to the end.
      leaveLine(found->second, node->ownerId);
      found->second.line.push_back(std::move(node));
      ++generation_;
      return OK;
    }
    // Root takes over another uid's name: the name moves to root's count.
    if (namesOf(uid) >= maxNamesPerUid_) return LIMIT_EXCEEDED;
    forget(found->second.uid);
    found->second = Entry{{std::move(node)}, uid};
    ++namesByUid_[uid];
    ++generation_;
    return OK;
  }
  if (namesOf(uid) >= maxNamesPerUid_) return LIMIT_EXCEEDED;
  entries_.emplace(name, Entry{{std::move(node)}, uid});
  ++namesByUid_[uid];
  ++generation_;
  return OK;
}

std::shared_ptr<Node> Registry::findService(const std::u16string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : found->second.line.back();
}

size_t Registry::holdersOf(const std::u16string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? 0 : found->second.line.size();
}

bool Registry::leaveLine(Entry& entry, uint64_t ownerId) {
  auto gone = std::remove_if(entry.line.begin(), entry.line.end(),
                             [ownerId](const std::shared_ptr<Node>& n) {
                               return n->ownerId == ownerId;
                             });
  bool any = gone != entry.line.end();
  entry.line.erase(gone, entry.line.end());
  return any;
}

status_t Registry::removeHolder(const std::u16string& name, uint64_t ownerId) {
  auto found = entries_.find(name);
  if (found == entries_.end()) return NAME_NOT_FOUND;
  if (!leaveLine(found->second, ownerId)) return PERMISSION_DENIED;
  if (found->second.line.empty()) {
    forget(found->second.uid);
    entries_.erase(found);
  }
  ++generation_;
  return OK;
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
  bool changed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    changed = leaveLine(it->second, ownerId) || changed;
    if (it->second.line.empty()) {
      forget(it->second.uid);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (changed) ++generation_;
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

}  // namespace plovex::daemon
