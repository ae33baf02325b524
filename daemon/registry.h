// SPDX-License-Identifier: Apache-2.0
// The service manager's registry: names (UTF-16, ordered by unit value) to nodes, each with the
// uid that registered it.
//
// Each name has a line of holders, all of one uid, the newest last: the one found. A holder is
// a node and the connection that registered it (the registrant), which need not be the node's
// owner: a connection may register a name for a handle it holds. A holder stands in line until
// its registrant steps down (removeHolder) or either its registrant or its node's owner goes
// (removeOwner); the name then returns to the holder before it, and goes with the last. A
// connection has one place in a line (registering again, with the same node or another, moves
// it to the end), so a line is never longer than the uid's connections. A takeover by root
// empties the line: another uid's holders do not come back after root's.
//
// Each connection indexes the names whose lines it stands in, as registrant or as owner, so
// that a connection going costs what it held, not a walk over every name.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/node.h"
#include "platform/status.h"

namespace plovex::daemon {

/// Whether `name` can be a service name: 1 to `maxLength` units, no control character
/// (U+0000-U+001F, U+007F) and no surrogate without its pair, since listings and logs show one
/// name a line.
bool isWellFormedName(std::u16string_view name, size_t maxLength);

/// Orders names by UTF-16 unit value, as listings show them; it skips a shared prefix eight
/// bytes at a time, since names of one service family share long ones.
struct UnitOrder {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    // Equal blocks of four units are passed over whole; the first that differs is compared
    // unit by unit.
    for (; i + 4 <= common; i += 4) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) break;
    }
    for (; i < common; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

class Registry {
 public:
  explicit Registry(uint32_t maxNamesPerUid) : maxNamesPerUid_(maxNamesPerUid) {}

  /// Registers `name` for `node` on behalf of `uid`, by connection `registrant`. OK;
  /// PERMISSION_DENIED when another uid (and `uid` is not root) holds the name; LIMIT_EXCEEDED
  /// when `uid` has its most names. Replacing a name keeps the count of the uid that holds it;
  /// registering again what already holds the name (same node, same registrant) changes nothing.
  status_t addService(const std::u16string& name, std::shared_ptr<Node> node, uid_t uid,
                      uint64_t registrant);
  /// The same, registered by the node's owner.
  status_t addService(const std::u16string& name, std::shared_ptr<Node> node, uid_t uid) {
    uint64_t owner = node->ownerId;
    return addService(name, std::move(node), uid, owner);
  }
  /// The node registered as `name`, or null.
  std::shared_ptr<Node> findService(std::u16string_view name) const {
    const std::shared_ptr<Node>* found = findHolder(name);
    return found != nullptr ? *found : nullptr;
  }
  /// The same, without taking a reference: the registry's own, valid until the name changes.
  const std::shared_ptr<Node>* findHolder(std::u16string_view name) const;
  /// Connection `connectionId` goes: every holder it registered, and every holder whose node it
  /// owns, leaves its line; a name whose line empties is dropped. Returns how many were dropped.
  /// `unitsFreed`, when given, gets the UTF-16 units of the names dropped.
  size_t removeOwner(uint64_t connectionId, size_t* unitsFreed = nullptr);
  /// Connection `registrant` steps down from `name`: OK (the name returns to the holder before
  /// it, or goes); NAME_NOT_FOUND when nobody holds `name`; PERMISSION_DENIED when that
  /// connection registered no holder of its line.
  status_t removeHolder(const std::u16string& name, uint64_t registrant);
  /// How many holders stand in the line of `name` (0 when it is not registered).
  size_t holdersOf(const std::u16string& name) const;

  size_t size() const { return entries_.size(); }
  /// Changes whenever a name comes or goes or passes to another holder (for the cache of the
  /// names of each node).
  uint64_t generation() const { return generation_; }
  /// Changes whenever a name comes or goes (for the cache of the listing, which holds names
  /// only).
  uint64_t namesGeneration() const { return namesGeneration_; }
  /// Names registered by `uid`.
  uint32_t namesOf(uid_t uid) const;
  const std::unordered_map<uid_t, uint32_t>& namesByUid() const { return namesByUid_; }
  /// Calls `visit(name, node)` for every name, in order.
  template <typename Visit>
  void forEachName(Visit&& visit) const {
    for (const auto* named : ordered_) visit(named->first, *named->second.line.back().node);
  }

 private:
  struct Holder {
    std::shared_ptr<Node> node;
    uint64_t registrant;
  };
  struct Entry {
    std::vector<Holder> line;  // never empty; back() holds the name now
    uid_t uid;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view name) const noexcept {
      return std::hash<std::u16string_view>{}(name);
    }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return a == b; }
  };
  // Found by hash, listed in order: a look-up costs one hash of the name whatever the number
  // of names, and the order is kept beside, changed only when a name comes or goes.
  using Entries = std::unordered_map<std::u16string, Entry, NameHash, NameEqual>;
  using Named = Entries::value_type;
  void addToOrder(const Named& named);
  void removeFromOrder(const Named& named);
  void forget(uid_t uid);
  void index(const std::u16string& name, const Holder& holder);
  // Takes out of `entry`'s line the holders for which `leaves` is true, and the index entries
  // of the connections that no longer stand in it; whether any left.
  template <typename Leaves>
  bool leaveLine(const std::u16string& name, Entry& entry, Leaves leaves);

  uint32_t maxNamesPerUid_;
  Entries entries_;
  std::vector<const Named*> ordered_;  // every entry, by UnitOrder of its name
  std::unordered_map<uid_t, uint32_t> namesByUid_;
  // Connection -> the names whose lines it stands in (keys of entries_).
  std::unordered_map<uint64_t, std::unordered_set<const std::u16string*>> linesOf_;
  uint64_t generation_ = 0;
  uint64_t namesGeneration_ = 0;
};

}  // namespace plovex::daemon
