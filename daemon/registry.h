// The service manager's registry: names (UTF-16, ordered by unit value) to nodes, each with the
// uid that registered it. A name lives as long as its node's owner: removeOwner() drops the
// names of a connection that went.
//
// Each name has a line of holders, all of one uid, the newest last: the one found. When that
// uid registers the name again from another connection, the earlier holder keeps its place in
// line; when the newest holder's connection goes (or it steps down, removeHolder), the name
// returns to the holder before it. A connection has at most one place in a line (registering
// again moves it to the end), so a line is never longer than the uid's connections. A
// takeover by root empties the line: another uid's holders do not come back after root's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/node.h"
#include "platform/status.h"

namespace plovex::daemon {

class Registry {
 public:
  explicit Registry(uint32_t maxNamesPerUid) : maxNamesPerUid_(maxNamesPerUid) {}

  /// Registers `name` for `node` on behalf of `uid`. OK; PERMISSION_DENIED when another uid
  /// (and `uid` is not root) holds the name; LIMIT_EXCEEDED when `uid` has its most names.
  /// Replacing a name keeps the count of the uid that holds it.
  status_t addService(const std::u16string& name, std::shared_ptr<Node> node, uid_t uid);
  /// The node registered as `name`, or null.
  std::shared_ptr<Node> findService(const std::u16string& name) const;
  /// Names from index `start` on, in order, until adding the next would take the encoded size
  /// (`encodedSize(name)` each) past `maxBytes`; at least one name when any is left.
  std::vector<std::u16string> listServices(size_t start, size_t maxBytes,
                                           size_t (*encodedSize)(const std::u16string&)) const;
  /// Takes every holder whose node belongs to connection `ownerId` out of its line; a name
  /// whose line empties is dropped. Returns how many names were dropped.
  size_t removeOwner(uint64_t ownerId);
  /// Connection `ownerId` steps down from `name`: OK (the name returns to the holder before it,
  /// or goes); NAME_NOT_FOUND when nobody holds `name`; PERMISSION_DENIED when the connection
  /// is not in its line.
  status_t removeHolder(const std::u16string& name, uint64_t ownerId);
  /// How many holders stand in the line of `name` (0 when it is not registered).
  size_t holdersOf(const std::u16string& name) const;

  size_t size() const { return entries_.size(); }
  /// Changes whenever a name comes or goes or passes to another holder (for caches of the
  /// listing and of the names of each node).
  uint64_t generation() const { return generation_; }
  /// Names registered by `uid`.
  uint32_t namesOf(uid_t uid) const;
  const std::unordered_map<uid_t, uint32_t>& namesByUid() const { return namesByUid_; }
  /// Calls `visit(name, node)` for every name, in order.
  template <typename Visit>
  void forEachName(Visit&& visit) const {
    for (const auto& [name, entry] : entries_) visit(name, *entry.line.back());
  }

 private:
  struct Entry {
    std::vector<std::shared_ptr<Node>> line;  // never empty; back() holds the name now
    uid_t uid;
  };
  void forget(uid_t uid);
  // Removes the holders of `ownerId` from `entry`'s line; whether any was there.
  static bool leaveLine(Entry& entry, uint64_t ownerId);

  uint32_t maxNamesPerUid_;
  std::map<std::u16string, Entry> entries_;
  std::unordered_map<uid_t, uint32_t> namesByUid_;
  uint64_t generation_ = 0;
};

}  // namespace plovex::daemon
