// A node: one object of one connection, as the daemon knows it. Handle tables and the registry
// hold nodes by shared_ptr; the owning connection keeps only weak references, so a node that
// nobody refers to any more is freed, and one that is still referred to outlives its owner as a
// dead node (calls to it fail with DEAD_OBJECT).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace plovex::daemon {

struct Node {
  uint64_t ownerId = 0;   // the owning connection's serial number (never reused)
  uint64_t objectId = 0;  // the owner's own id for the object
  bool dead = false;      // the owner's connection has closed
  /// The answer to the interface-descriptor query (a String16 as writeString16 writes it),
  /// when the owner told it (DESCRIBE); the daemon then answers that query itself. Shared with
  /// the owner's other nodes of the same interface.
  std::shared_ptr<const std::vector<uint8_t>> descriptor;
};

}  // namespace plovex::daemon
