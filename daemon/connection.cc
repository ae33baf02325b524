// SPDX-License-Identifier: Apache-2.0
#include "daemon/connection.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plovex::daemon {
namespace {

// Room for as many descriptors as one message can carry, so that MSG_CTRUNC means a peer sent
// something odd rather than a few descriptors too many.
constexpr size_t CONTROL_SIZE = CMSG_SPACE(253 * sizeof(int)) + CMSG_SPACE(sizeof(ucred));
// A read that exactly fills this many bytes is reported as DATA by receive(), a shorter one as
// SHORT.
constexpr size_t READ_CHUNK = 64 * 1024;

// Closes every descriptor in the control messages of `message`; true when there was any.
bool closeReceivedFds(msghdr& message) {
  bool any = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too, so the length of an empty message is taken off first: two
    // descriptors give CMSG_LEN(8), 8 bytes of data and a count of 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* fds = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      // Copied bytewise because the control data need not be aligned for an int.
      std::memcpy(&fd, fds + i * sizeof(int), sizeof fd);
      close(fd);
    }
    any = true;
  }
  return any;
}

}  // namespace

Connection::Connection(uint64_t id, int fd, const ucred& peer, uint64_t frameLimit,
                       uint32_t maxHandles, uint32_t maxDescriptors, UidUsage& usage)
    : id_(id),
      fd_(fd),
      peer_(peer),
      usage_(usage),
      decoder_(frameLimit),
      handles_(UINT32_MAX - 1),  // the limits are each payer's: handlesChargedTo()
      maxHandles_(maxHandles),
      maxDescriptors_(maxDescriptors) {
  // Held until the destructor runs; while members is not zero the connection table keeps this
  // uid's entry, which usage_ refers to.
  ++usage_.members;
}

Connection::~Connection() {
  // Goes first, since it gives other payers their charges back and ends in syncUsage(); what the
  // counted fields then hold is exactly this connection's share of the totals, which the lines
  // below take out.
  clearHandles();
  usage_.handles -= countedHandles_;
  usage_.queuedBytes -= countedQueued_;
  usage_.partialBytes -= countedPartial_;
  usage_.pendingCalls -= countedPending_;
  usage_.waitBytes -= countedWaitBytes_;
  --usage_.members;
}

void Connection::syncUsage() {
  auto update = [](uint64_t& total, uint64_t& counted, uint64_t now) {
    // Swaps this connection's old share for the new one without touching the others': with a total
    // of 500, 100 counted and 40 now, the total becomes 440.
    total = total - counted + now;
    counted = now;
  };
  // Handles another uid pays for are left out, because acquireHandle() adds them straight to that
  // payer's total.
  update(usage_.handles, countedHandles_, handles_.size() - chargedElsewhere_.size());
  update(usage_.queuedBytes, countedQueued_, isMonitor ? 0 : heldOutputBytes());
  update(usage_.partialBytes, countedPartial_, decoder_.heldBytes());
  update(usage_.pendingCalls, countedPending_, pendingCallCount());
  update(usage_.waitBytes, countedWaitBytes_, waitBytes_);
}

Connection::ReadResult Connection::receive() {
  // Static, so all connections share both buffers: calls must not overlap, and the bytes have to
  // reach the decoder before the next call overwrites them.
  static uint8_t buffer[READ_CHUNK];
  alignas(cmsghdr) static unsigned char control[CONTROL_SIZE];
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The close-on-exec flag keeps a descriptor from passing to an exec'd program in the moment
    // before it is closed.
    n = recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::AGAIN : ReadResult::CLOSED;
  }
  // Checked before the byte count, so descriptors are closed whatever n is; bytes that came with
  // them are not fed to the decoder.
  bool hadFds = message.msg_controllen > 0 && closeReceivedFds(message);
  if (hadFds || (message.msg_flags & MSG_CTRUNC) != 0) return ReadResult::FDS_REFUSED;
  if (n == 0) return ReadResult::CLOSED;
  decoder_.feed(buffer, static_cast<size_t>(n));
  return static_cast<size_t>(n) < sizeof buffer ? ReadResult::SHORT : ReadResult::DATA;
}

bool Connection::flush() {
  while (outputStart_ < output_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t n = send(fd_.get(), output_.data() + outputStart_, output_.size() - outputStart_,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaves the loop but not the method: the part already sent must still be trimmed off and
      // the totals synced below.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    outputStart_ += static_cast<size_t>(n);
  }
  if (outputStart_ == output_.size()) {
    output_.clear();
    outputStart_ = 0;
    // clear() keeps the capacity, and heldOutputBytes() charges a large capacity to the uid even
    // when nothing is queued; swapping with an empty vector frees it.
    if (output_.capacity() > SMALL_OUTPUT) std::vector<uint8_t>().swap(output_);
  } else if (output_.capacity() > SMALL_OUTPUT && queuedBytes() * 4 < output_.capacity()) {
    // A queue that grew large and was mostly read gives the room back: a copy of what is left,
    // which costs at most a quarter of what was written since the buffer grew.
    std::vector<uint8_t>(output_.begin() + static_cast<std::ptrdiff_t>(outputStart_), output_.end())
        .swap(output_);
    outputStart_ = 0;
  } else if (outputStart_ > output_.size() / 2) {
    // Moving the rest down only once more than half is sent means fewer bytes are moved than were
    // written: with 60 of 100 sent, 40 move.
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputStart_));
    outputStart_ = 0;
  }
  syncUsage();
  return true;
}

uint32_t Connection::acquireHandle(const std::shared_ptr<Node>& node, UidUsage& payer) {
  // Has to be asked before acquire(), which puts the node in the table; a further delivery of a
  // known node is not charged again.
  const bool fresh = handles_.find(node.get()) == 0;
  uint32_t handle = handles_.acquire(node);
  if (handle != 0 && fresh && &payer != &usage_) {
    chargedElsewhere_.emplace(handle, &payer);
    ++countByPayer_[&payer];
    ++payer.handles;
  }
  syncUsage();
  return handle;
}

size_t Connection::handlesChargedTo(UidUsage& payer) const {
  // The connection's own uid has no entry in countByPayer_; its share is what remains: 10 handles
  // with 3 charged elsewhere leave 7.
  if (&payer == &usage_) return handles_.size() - chargedElsewhere_.size();
  auto found = countByPayer_.find(&payer);
  return found == countByPayer_.end() ? 0 : found->second;
}

UidUsage* Connection::releaseCharge(uint32_t handle) {
  auto found = chargedElsewhere_.find(handle);
  if (found == chargedElsewhere_.end()) {
    // A handle charged to this uid has no record here; the sync alone lowers the total, from the
    // table that has already shrunk.
    syncUsage();
    return nullptr;
  }
  UidUsage* payer = found->second;
  chargedElsewhere_.erase(found);
  --payer->handles;
  auto count = countByPayer_.find(payer);
  // Payers at zero are dropped, so clearHandles() returns only uids that still had a charge.
  if (--count->second == 0) countByPayer_.erase(count);
  syncUsage();
  return payer;
}

std::vector<UidUsage*> Connection::clearHandles() {
  std::vector<UidUsage*> payers;
  for (const auto& [payer, count] : countByPayer_) {
    payer->handles -= count;
    payers.push_back(payer);
  }
  countByPayer_.clear();
  chargedElsewhere_.clear();
  handles_.clear();
  syncUsage();
  return payers;
}

std::shared_ptr<Node> Connection::nodeFor(uint64_t objectId) {
  auto found = nodes_.find(objectId);
  if (found != nodes_.end()) {
    // An entry can outlive its node; lock() then gives null, and a new node takes over the entry
    // below.
    if (std::shared_ptr<Node> node = found->second.lock()) return node;
  }
  auto node = std::make_shared<Node>();
  node->ownerId = id_;
  node->objectId = objectId;
  node->released = released_;
  nodes_[objectId] = node;
  // Forget nodes nobody holds any more whenever the map has doubled since the last sweep: it
  // stays within twice what was in use then, and sweeping costs a constant per node however
  // many a process publishes.
  if (nodes_.size() >= nextSweep_) {
    // The node just made survives the sweep because the local pointer holds it. If 100 entries
    // remain the next sweep comes at 200; if 10 remain, at 128.
    std::erase_if(nodes_, [](const auto& entry) { return entry.second.expired(); });
    nextSweep_ = std::max<size_t>(128, 2 * nodes_.size());
  }
  return node;
}

std::shared_ptr<Node> Connection::existingNode(uint64_t objectId) const {
  auto found = nodes_.find(objectId);
  return found == nodes_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<const std::vector<uint8_t>> Connection::internDescriptor(
    std::span<const uint8_t> bytes) {
  // Searched before the limits are looked at, so a descriptor already kept is still shared when
  // there is no room for new ones.
  for (const auto& known : descriptors_) {
    if (std::equal(known->begin(), known->end(), bytes.begin(), bytes.end())) return known;
  }
  if (descriptors_.size() >= maxDescriptors_ ||
      descriptorBytes_ + bytes.size() > MAX_DESCRIPTOR_BYTES) {
    return nullptr;
  }
  descriptorBytes_ += bytes.size();
  return descriptors_.emplace_back(
      std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()));
}

bool Connection::forgetNodeIfUnheld(uint64_t objectId) {
  auto found = nodes_.find(objectId);
  if (found == nodes_.end() || !found->second.expired()) return false;
  nodes_.erase(found);
  return true;
}

void Connection::killNodes() {
  for (auto& [objectId, weak] : nodes_) {
    // Holders elsewhere keep their pointer to the node and see the flag; clearing the map only
    // drops weak references.
    if (std::shared_ptr<Node> node = weak.lock()) node->dead = true;
  }
  nodes_.clear();
}

uint32_t Connection::nextDeliveryId() {
  // Zero is never handed out, and after a wrap ids whose calls still wait are stepped over. Once
  // UINT32_MAX is issued the counter is 0, so the next call goes on from 1 if that is free.
  while (nextDeliveryId_ == 0 || pendingIn_.count(nextDeliveryId_) != 0) {
    if (++nextDeliveryId_ == 0) deliveryIdsWrapped_ = true;
  }
  uint32_t id = nextDeliveryId_++;
  if (nextDeliveryId_ == 0) deliveryIdsWrapped_ = true;
  return id;
}

void Connection::compactPending() {
  constexpr size_t SMALL = 64;
  // Only an empty map is swapped, so no waiting call is lost; clearing or erasing alone need not
  // shrink the bucket array.
  if (pendingIn_.empty() && pendingIn_.bucket_count() > SMALL) {
    std::unordered_map<uint32_t, PendingCall>().swap(pendingIn_);
  }
  if (pendingOut_.empty() && pendingOut_.bucket_count() > SMALL) {
    std::unordered_multimap<uint32_t, OutgoingCall>().swap(pendingOut_);
  }
}

bool Connection::deliveryIdIssued(uint32_t deliveryId) const {
  // Before the first wrap the issued ids are those from 1 up to the counter: with the counter at
  // 5, 4 passes and 5 does not. After it, any id but zero counts as issued.
  return deliveryId != 0 && (deliveryIdsWrapped_ || deliveryId < nextDeliveryId_);
}

}  // namespace plovex::daemon
