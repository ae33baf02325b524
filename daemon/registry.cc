// SPDX-License-Identifier: Apache-2.0
#include "daemon/registry.h"

#include <algorithm>
#include <cassert>

namespace plovex::daemon {

// Checks service names and keeps the table from a name to its line of holders. Three structures
// move together: entries_ finds a name by hash, ordered_ lists the same entries by unit value, and
// linesOf_ leads from a connection to the names it stands in. addService, removeHolder and
// removeOwner change them through leaveLine, index, addToOrder and removeFromOrder, and tick the
// generation counters that caches compare. ordered_ and linesOf_ point into entries_, so both must
// let go of a name before its entry is erased.
bool isWellFormedName(std::u16string_view name, size_t maxLength) {
  if (name.empty() || name.size() > maxLength) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t u = name[i];
    if (u < 0x20 || u == 0x7F) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate not after a high one
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      // Steps over the low half just checked; otherwise the next turn would refuse it as a lone
      // low surrogate.
      ++i;
    }
  }
  return true;
}

void Registry::addToOrder(const Named& named) {
  auto at = std::lower_bound(
      ordered_.begin(), ordered_.end(), named.first,
      [](const Named* entry, std::u16string_view name) { return UnitOrder{}(entry->first, name); });
  ordered_.insert(at, &named);
}

void Registry::removeFromOrder(const Named& named) {
  auto at = std::lower_bound(
      ordered_.begin(), ordered_.end(), named.first,
      [](const Named* entry, std::u16string_view name) { return UnitOrder{}(entry->first, name); });
  // Names are unique, so the first entry not less than this name is the entry itself. The search
  // reads names through the stored pointers, hence the call before entries_.erase.
  assert(at != ordered_.end() && *at == &named);
  ordered_.erase(at);
}

void Registry::index(const std::u16string& name, const Holder& holder) {
  // The key's address is stored, which a rehash of entries_ leaves valid. When registrant and
  // owner are the same connection, the set keeps one pointer.
  linesOf_[holder.registrant].insert(&name);
  linesOf_[holder.node->ownerId].insert(&name);
}

template <typename Leaves>
bool Registry::leaveLine(const std::u16string& name, Entry& entry, Leaves leaves) {
  std::vector<uint64_t> touched;
  auto gone = std::remove_if(entry.line.begin(), entry.line.end(), [&](const Holder& holder) {
    if (!leaves(holder)) return false;
    // Noted while the holder is still whole: remove_if moves later holders over those that leave.
    touched.push_back(holder.registrant);
    touched.push_back(holder.node->ownerId);
    return true;
  });
  if (gone == entry.line.end()) return false;
  entry.line.erase(gone, entry.line.end());
  for (uint64_t connection : touched) {
    // A connection can still stand here through another holder, say as owner of a node that
    // someone else registered, and then its index entry must stay.
    bool stays = std::any_of(entry.line.begin(), entry.line.end(), [&](const Holder& holder) {
      return holder.registrant == connection || holder.node->ownerId == connection;
    });
    if (stays) continue;
    auto lines = linesOf_.find(connection);
    if (lines == linesOf_.end()) continue;
    lines->second.erase(&name);
    if (lines->second.empty()) linesOf_.erase(lines);
  }
  return true;
}

status_t Registry::addService(const std::u16string& name, std::shared_ptr<Node> node, uid_t uid,
                              uint64_t registrant) {
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    Entry& entry = found->second;
    if (entry.uid != uid && uid != 0) return PERMISSION_DENIED;
    if (entry.uid == uid) {
      // What holds the name already: nothing changes, for the listing or anyone.
      if (entry.line.back().registrant == registrant && entry.line.back().node == node) {
        return OK;
      }
      // The earlier holders keep their places; this connection's own place moves to the end.
      leaveLine(found->first, entry,
                [&](const Holder& holder) { return holder.registrant == registrant; });
      entry.line.push_back(Holder{std::move(node), registrant});
      index(found->first, entry.line.back());
      ++generation_;
      return OK;
    }
    // Root takes over another uid's name: the name moves to root's count.
    if (namesOf(uid) >= maxNamesPerUid_) return LIMIT_EXCEEDED;
    // The count was checked first, so a refused takeover leaves the old line as it was.
    leaveLine(found->first, entry, [](const Holder&) { return true; });
    // Needs the old uid, which the assignment below overwrites.
    forget(entry.uid);
    entry = Entry{{Holder{std::move(node), registrant}}, uid};
    index(found->first, entry.line.back());
    ++namesByUid_[uid];
    ++generation_;
    return OK;
  }
  if (namesOf(uid) >= maxNamesPerUid_) return LIMIT_EXCEEDED;
  auto added = entries_.emplace(name, Entry{{Holder{std::move(node), registrant}}, uid}).first;
  addToOrder(*added);
  index(added->first, added->second.line.back());
  ++namesByUid_[uid];
  ++generation_;
  ++namesGeneration_;
  return OK;
}

const std::shared_ptr<Node>* Registry::findHolder(std::u16string_view name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second.line.back().node;
}

size_t Registry::holdersOf(const std::u16string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? 0 : found->second.line.size();
}

status_t Registry::removeHolder(const std::u16string& name, uint64_t registrant) {
  auto found = entries_.find(name);
  if (found == entries_.end()) return NAME_NOT_FOUND;
  if (!leaveLine(found->first, found->second,
                 [&](const Holder& holder) { return holder.registrant == registrant; })) {
    return PERMISSION_DENIED;
  }
  if (found->second.line.empty()) {
    forget(found->second.uid);
    removeFromOrder(*found);
    entries_.erase(found);
    ++namesGeneration_;
  }
  ++generation_;
  return OK;
}

size_t Registry::removeOwner(uint64_t connectionId, size_t* unitsFreed) {
  auto lines = linesOf_.find(connectionId);
  if (lines == linesOf_.end()) return 0;
  // A copy, because leaveLine erases from this very set and drops it once it is empty.
  std::vector<const std::u16string*> names(lines->second.begin(), lines->second.end());
  size_t removed = 0;
  for (const std::u16string* name : names) {
    auto found = entries_.find(*name);
    leaveLine(found->first, found->second, [&](const Holder& holder) {
      return holder.registrant == connectionId || holder.node->ownerId == connectionId;
    });
    if (found->second.line.empty()) {
      // Added to what the caller passed in, not set, and read before the entry and its key go.
      if (unitsFreed != nullptr) *unitsFreed += found->first.size();
      forget(found->second.uid);
      removeFromOrder(*found);
      entries_.erase(found);
      ++removed;
    }
  }
  ++generation_;
  if (removed > 0) ++namesGeneration_;
  return removed;
}

uint32_t Registry::namesOf(uid_t uid) const {
  auto found = namesByUid_.find(uid);
  return found == namesByUid_.end() ? 0 : found->second;
}

void Registry::forget(uid_t uid) {
  auto found = namesByUid_.find(uid);
  // A count that reaches zero is erased, so namesByUid() lists just the uids that hold names.
  if (found != namesByUid_.end() && --found->second == 0) namesByUid_.erase(found);
}

}  // namespace plovex::daemon
