// SPDX-License-Identifier: Apache-2.0
// A node: one object of one connection, as the daemon knows it. Handle tables and the registry
// hold nodes by shared_ptr; the owning connection keeps only weak references, so a node that
// nobody refers to any more is freed, and one that is still referred to outlives its owner as a
// dead node (calls to it fail with DEAD_OBJECT). A live node that is freed tells its owner
// (OBJECT_RELEASED, wire.h) through the router's list of released objects, with the number of
// the object's records that it saw: the owner can then drop its object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace plovex::daemon {

/// A live node that was freed: its owner is to be told (Router::tellReleasedObjects).
struct ReleasedObject {
  uint64_t ownerId = 0;
  uint64_t objectId = 0;
  uint64_t records = 0;
};

struct Node {
  uint64_t ownerId = 0;   // the owning connection's serial number (never reused)
  uint64_t objectId = 0;  // the owner's own id for the object
  bool dead = false;      // the owner's connection has closed
  /// The answer to the interface-descriptor query (a String16 as writeString16 writes it),
  /// when the owner told it (DESCRIBE); the daemon then answers that query itself. Shared with
  /// the owner's other nodes of the same interface.
  std::shared_ptr<const std::vector<uint8_t>> descriptor;
  /// The owner's LOCAL records of the object that the daemon read while this node lived.
  uint64_t records = 0;
  /// Where the node says it is freed, unless its owner has gone; null: nowhere.
  std::vector<ReleasedObject>* released = nullptr;

  ~Node() {
    if (released != nullptr && !dead && records > 0) {
      released->push_back(ReleasedObject{ownerId, objectId, records});
    }
  }
};

}  // namespace plovex::daemon
