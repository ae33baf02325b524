// SPDX-License-Identifier: Apache-2.0
// Who waits for what: connections waiting for a name to be registered (WAIT_FOR_SERVICE) and
// connections that asked to be told when a node dies (REQUEST_DEATH_NOTICE). Plain tables, by
// connection serial number; the manager keeps them (notices.cc), the router sends the frames.
//
// Both stay bounded by what the connections hold already: a wait is a call its connection
// waits on (counted with its pending calls), and a death watch lasts only while the watcher
// holds a handle to the node (the router drops it when the handle is released).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/node.h"

namespace plovex::daemon {

// Each name's waiters stand in a list in the order they came, and each connection indexes its
// own places in those lists by transaction id: a CANCEL or a connection that closes removes
// what it had in time proportional to that, however many others wait for the same name.
class ServiceWaits {
 public:
  struct Waiter {
    uint64_t connectionId;
    uint32_t transactionId;
  };

  /// What one wait for `name` costs in the daemon's memory, about: its place in the name's
  /// line, its index entry, and the name's units (counted for each wait, shared or not).
  static uint64_t costOf(const std::u16string& name) { return 128 + 2 * name.size(); }

  void add(const std::u16string& name, Waiter waiter);
  /// The waiters of `name`, in the order they came; they leave the table.
  std::vector<Waiter> take(const std::u16string& name);
  /// Removes the waits of `connectionId` whose call is `transactionId` (a peer may have reused
  /// the id); whether there was one.
  bool cancel(uint64_t connectionId, uint32_t transactionId);
  /// Removes every wait of `connectionId` (it is going).
  void removeConnection(uint64_t connectionId);
  /// The waits of `connectionId`, and what they cost (costOf each).
  size_t countOf(uint64_t connectionId) const;
  uint64_t bytesOf(uint64_t connectionId) const;
  size_t size() const { return size_; }

 private:
  using Line = std::list<Waiter>;
  using Lines = std::map<std::u16string, Line>;
  struct Place {
    Lines::iterator line;
    Line::iterator at;
  };
  struct Own {
    std::unordered_multimap<uint32_t, Place> byId;
    uint64_t bytes = 0;
  };
  // Takes the wait at `place` out of its name's line (the line goes once empty).
  void leave(const Place& place);

  Lines byName_;
  std::unordered_map<uint64_t, Own> byConnection_;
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
  void removeWatcher(uint64_t watcher);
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
