// SPDX-License-Identifier: Apache-2.0
#include "daemon/connection_table.h"

#include <malloc.h>

#include <cassert>

#include "daemon/daemon_log.h"

namespace plovex::daemon {
namespace {

// Keeps connections by serial number beside one usage record per uid, which each connection refers
// to directly. A socket passes admit(), enters through add() and leaves through remove() once it
// is closing. Usage records can outlive their connections, so uids that may have nothing left
// gather in an idle list and are checked again before their records go. The touched list and the
// backlog hold ids, not pointers, so an entry whose connection has gone simply fails the lookup.
constexpr uint64_t TRIM_AFTER = 1u << 20;

}  // namespace

status_t ConnectionTable::admit(const ucred& peer) const {
  if (connections_.size() >= limits_.maxConnections) return LIMIT_EXCEEDED;
  // Looked up with find(), since operator[] would create a usage record for a uid that is then
  // refused.
  auto found = usageByUid_.find(peer.uid);
  if (found != usageByUid_.end() && found->second.connections >= limits_.maxConnectionsPerUid) {
    return LIMIT_EXCEEDED;
  }
  return OK;
}

bool ConnectionTable::firstRefusalOf(uid_t uid) {
  auto found = usageByUid_.find(uid);
  if (found == usageByUid_.end()) return true;  // refused by the limit of all connections
  if (found->second.refusalLogged) return false;
  found->second.refusalLogged = true;
  return true;
}

Connection& ConnectionTable::add(int fd, const ucred& peer) {
  uint64_t id = nextId_++;
  // The reference stays good as other uids come and go: rehashing an unordered_map does not move
  // its elements.
  UidUsage& usage = usageByUid_[peer.uid];
  usage.uid = peer.uid;
  auto connection = std::make_unique<Connection>(id, fd, peer, limits_.frameLimit(),
                                                 limits_.maxHandles, limits_.maxDescriptors, usage);
  Connection& result = *connection;
  result.setReleasedList(&released_);
  result.setIdleList(&idle_);
  connections_.emplace(id, std::move(connection));
  ++usage.connections;
  usage.refusalLogged = false;
  return result;
}

Connection* ConnectionTable::find(uint64_t id) {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.get();
}

const Connection* ConnectionTable::find(uint64_t id) const {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.get();
}

void ConnectionTable::remove(uint64_t id) {
  auto found = connections_.find(id);
  assert(found != connections_.end() && found->second->closing());
  uid_t uid = found->second->peer().uid;
  // Measured before dropQueue() and the erase, while the buffers still exist to be counted.
  noteFreed(found->second->heldOutputBytes() + found->second->partialBytes());
  found->second->dropQueue();
  connections_.erase(found);
  // Listed only after the erase: until then the connection still counts as a member and its record
  // could not be unused.
  idle_.push_back(uid);
  forgetIdleUids();
}

void ConnectionTable::releaseFreedMemory() {
  // Trimming starts at 1048576 noted bytes; one byte less returns here and the count keeps
  // growing.
  if (freedSinceTrim_ < TRIM_AFTER) return;
  freedSinceTrim_ = 0;
  malloc_trim(0);
}

std::string ConnectionTable::pendingCallRefusal(Connection& from, uint64_t waitCost) const {
  const UidUsage& usage = from.usage();
  if (from.pendingCallCount() >= limits_.maxPendingCalls) {
    return describeConnection(from) + " has " + std::to_string(from.pendingCallCount()) +
           " calls waiting, the most allowed";
  }
  if (usage.pendingCalls >= limits_.maxPendingCallsPerUid) {
    return describeConnection(from) + ": its uid has " + std::to_string(usage.pendingCalls) +
           " calls waiting, the most allowed";
  }
  // Reaching the limit exactly is allowed: with a limit of 100 and 90 in use, a cost of 10 passes
  // and 11 is refused.
  if (waitCost > 0 && usage.waitBytes + waitCost > limits_.maxPartialBytesPerUid) {
    return describeConnection(from) + ": its uid has " + std::to_string(usage.waitBytes) +
           " bytes of waits for names, the most allowed";
  }
  return {};
}

// When this erases the record, `usage` dangles, so the caller must not use it afterwards.
void ConnectionTable::forgetUsageIfUnused(UidUsage* usage) {
  if (usage == nullptr || !usage->unused()) return;
  usageByUid_.erase(usage->uid);
}

void ConnectionTable::forgetIdleUids() {
  for (uid_t uid : idle_) {
    auto usage = usageByUid_.find(uid);
    // A listed uid may have become active again or be listed twice, hence the fresh lookup and
    // test.
    if (usage != usageByUid_.end() && usage->second.unused()) usageByUid_.erase(usage);
  }
  idle_.clear();
}

void ConnectionTable::forgetUnheldNodes(std::span<const std::pair<uint64_t, uint64_t>> nodes,
                                        std::shared_ptr<Node> last) {
  // Owners keep only weak pointers to their nodes, so this reference alone would make a node look
  // held.
  last.reset();  // the caller's own reference, which is not a holder
  for (const auto& [ownerId, objectId] : nodes) {
    Connection* owner = find(ownerId);
    if (owner != nullptr && owner->forgetNodeIfUnheld(objectId)) noteFreed(NODE_COST);
  }
}

std::vector<ReleasedObject> ConnectionTable::takeReleased() {
  std::vector<ReleasedObject> released;
  released.swap(released_);
  return released;
}

void ConnectionTable::touch(Connection& connection) {
  connection.queueOutput();
  if (connection.markTouched()) touched_.push_back(connection.id());
}

std::vector<uint64_t> ConnectionTable::takeTouched() {
  // Done before the list is handed out, which clears records left idle by earlier flushes.
  forgetIdleUids();
  std::vector<uint64_t> touched;
  touched.swap(touched_);
  for (uint64_t id : touched) {
    // With the mark cleared, a connection touched while the caller works through this list goes on
    // the next one.
    if (Connection* connection = find(id)) connection->clearTouched();
  }
  return touched;
}

void ConnectionTable::addToBacklog(Connection& connection) {
  if (connection.markBacklogged()) backlog_.push_back(connection.id());
}

std::vector<uint64_t> ConnectionTable::takeBacklog() {
  std::vector<uint64_t> waiting;
  waiting.swap(backlog_);
  for (uint64_t id : waiting) {
    if (Connection* connection = find(id)) connection->clearBacklogged();
  }
  return waiting;
}

}  // namespace plovex::daemon
