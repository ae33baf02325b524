// The service manager's registry: names (UTF-16, ordered by unit value) to nodes, each with the
// uid that registered it. A name lives as long as its node's owner: removeOwner() drops the
// names of a connection that went.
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

namespace plovex {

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
  /// Drops every name whose node belongs to connection `ownerId`; returns how many.
  size_t removeOwner(uint64_t ownerId);

  size_t size() const { return entries_.size(); }
  /// Changes whenever a name comes or goes (for caches of the listing).
  uint64_t generation() const { return generation_; }
  /// Names registered by `uid`.
  uint32_t namesOf(uid_t uid) const;
  const std::unordered_map<uid_t, uint32_t>& namesByUid() const { return namesByUid_; }
  /// Calls `visit(name, node)` for every name, in order.
  template <typename Visit>
  void forEachName(Visit&& visit) const {
    for (const auto& [name, entry] : entries_) visit(name, *entry.node);
  }

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    uid_t uid;
  };
  void forget(uid_t uid);

  uint32_t maxNamesPerUid_;
  std::map<std::u16string, Entry> entries_;
  std::unordered_map<uid_t, uint32_t> namesByUid_;
  uint64_t generation_ = 0;
};

}  // namespace plovex
