// Who waits for what: connections waiting for a name to be registered (WAIT_FOR_SERVICE) and
// connections that asked to be told when a node dies (REQUEST_DEATH_NOTICE). Plain tables, by
// connection serial number; the router sends the frames (notices.cc).
//
// Both stay bounded by what the connections hold already: a wait is a call its connection
// waits on (counted with its pending calls), and a death watch lasts only while the watcher
// holds a handle to the node (the router drops it when the handle is released).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/node.h"

namespace plovex::daemon {

class ServiceWaits {
 public:
  struct Waiter {
    uint64_t connectionId;
    uint32_t transactionId;
  };

  void add(const std::u16string& name, Waiter waiter);
  /// The waiters of `name`, in the order they came; they leave the table.
  std::vector<Waiter> take(const std::u16string& name);
  /// Removes the wait of `connectionId` whose call is `transactionId`; whether there was one.
  bool cancel(uint64_t connectionId, uint32_t transactionId);
  /// Removes every wait of `connectionId` (it is going).
  void dropConnection(uint64_t connectionId);
  /// The waits of `connectionId`.
  size_t countOf(uint64_t connectionId) const;
  size_t size() const { return size_; }

 private:
  std::map<std::u16string, std::vector<Waiter>> byName_;
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, std::u16string>>> byConnection_;
  size_t size_ = 0;
};

class DeathWatches {
 public:
  /// Notes that connection `watcher` wants a notice when `node` dies; false when it asked
  /// already (nothing changes).
  bool add(const std::shared_ptr<Node>& node, uint64_t watcher);
  /// Drops that wish; whether there was one.
  bool remove(const Node* node, uint64_t watcher);
  /// Every (node, watcher) of the nodes of connection `ownerId`, which is going; they leave
  /// the table.
  std::vector<std::pair<std::shared_ptr<Node>, uint64_t>> takeDeathsOf(uint64_t ownerId);
  /// Drops every wish of `watcher` (it is going).
  void dropWatcher(uint64_t watcher);
  /// The wishes of `watcher`.
  size_t countOf(uint64_t watcher) const;
  size_t size() const { return size_; }

 private:
  struct Watched {
    std::shared_ptr<Node> node;
    std::vector<uint64_t> watchers;  // in the order they asked
  };
  void forgetNode(const Node* node);

  std::unordered_map<const Node*, Watched> byNode_;
  std::unordered_map<uint64_t, std::unordered_set<const Node*>> byOwner_;
  std::unordered_map<uint64_t, std::unordered_set<const Node*>> byWatcher_;
  size_t size_ = 0;
};

}  // namespace plovex::daemon
