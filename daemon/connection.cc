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
constexpr size_t READ_CHUNK = 64 * 1024;

// Closes every descriptor in the control messages of `message`; true when there was any.
bool closeReceivedFds(msghdr& message) {
  bool any = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the aligned header as well as the data, so CMSG_LEN(0) comes off first: two
    // descriptors leave 8 bytes, a count of 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* fds = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, fds + i * sizeof(int), sizeof fd);
      // recvmsg() has already installed these descriptors in this process, so each one not closed
      // here would leak.
      close(fd);
    }
    any = true;
  }
  return any;
}

// Blocks given back by drained output queues, for the next queue that needs one: a daemon
// that answers one request at a time would otherwise allocate a block for every reply and
// free it once written. At most a few, per thread (a daemon's loop is one thread).
constexpr size_t SPARE_BLOCKS = 4;
thread_local std::vector<std::unique_ptr<uint8_t[]>> spareBlocks;

// A spare block is handed out without a look at `size`, so every caller must ask for the same
// size; append() asks for BLOCK. The contents are uninitialized either way.
std::unique_ptr<uint8_t[]> takeBlock(size_t size) {
  if (spareBlocks.empty()) return std::make_unique_for_overwrite<uint8_t[]>(size);
  std::unique_ptr<uint8_t[]> block = std::move(spareBlocks.back());
  spareBlocks.pop_back();
  return block;
}

// Leaves `block` null in both cases: moved to the spares, or freed by reset() when they are full.
void giveBack(std::unique_ptr<uint8_t[]>& block) {
  if (spareBlocks.size() < SPARE_BLOCKS) spareBlocks.push_back(std::move(block));
  block.reset();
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
  ++usage_.members;
}

// The usage is shared by the connections of a uid and outlives this one, so what this connection
// added must come off again. The first two calls also take back what other uids were paying for
// here.
Connection::~Connection() {
  clearHandles();
  dropQueue();
  usage_.handles -= countedHandles_;
  usage_.partialBytes -= countedPartial_;
  usage_.pendingCalls -= countedPending_;
  usage_.waitBytes -= countedWaitBytes_;
  --usage_.members;
}

// Staged bytes need no refund, since only queueOutput() charges them. A null payer stands for a
// monitor's events, which count in no uid's total.
void Connection::dropQueue() {
  staged_.clear();
  for (const auto& [payer, bytes] : queuedBy_) {
    if (payer == nullptr) continue;
    auto* paying = const_cast<UidUsage*>(payer);
    paying->queuedBytes -= bytes;
    if (paying != &usage_) unchargeOther(*paying, bytes);
  }
  queuedBy_.clear();
  std::deque<Charge>().swap(charges_);
  queue_.clear();
}

// Expects an entry for this peer's uid covering `bytes`, which charge() made when it queued them.
// The entry goes at 0, and a payer left with nothing in use is listed in idle_ by uid.
void Connection::unchargeOther(UidUsage& payer, uint64_t bytes) {
  auto toward = payer.queuedTowardUid.find(peer_.uid);
  if ((toward->second -= bytes) == 0) payer.queuedTowardUid.erase(toward);
  if (payer.unused() && idle_ != nullptr) idle_->push_back(payer.uid);
}

// Replaces this connection's share of a total that others add to as well: with total 100, counted
// 30 and now 50, the total becomes 120 and counted 50.
void Connection::settle(uint64_t& total, uint64_t& counted, uint64_t now) {
  total = total - counted + now;
  counted = now;
}

void Connection::setWaits(size_t count, uint64_t bytes) {
  waits_ = count;
  waitBytes_ = bytes;
  settle(usage_.waitBytes, countedWaitBytes_, waitBytes_);
  settlePending();
}

wire::FrameDecoder::Result Connection::popFrame(wire::Frame& frame) {
  wire::FrameDecoder::Result result = decoder_.pop(frame);
  settlePartial();
  return result;
}

// Fills the last block before taking another: with 10 bytes free in it, 25 bytes go in as 10 and
// then 15 at the start of a new block.
void Connection::OutputQueue::append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || tail_ == BLOCK) {
      blocks_.push_back(takeBlock(BLOCK));
      tail_ = 0;
    }
    size_t n = std::min(bytes.size(), BLOCK - tail_);
    std::memcpy(blocks_.back().get() + tail_, bytes.data(), n);
    tail_ += n;
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

// Sends until the queue is empty or the socket would block, and returns the bytes sent, possibly
// 0. Any other error gives -1, even when an earlier pass of the loop sent something.
ssize_t Connection::OutputQueue::writeTo(int fd) {
  size_t sent = 0;
  while (size_ > 0) {
    constexpr size_t MOST = 64;  // blocks a send takes: 1 MiB
    iovec io[MOST];
    size_t count = 0;
    for (size_t i = 0; i < blocks_.size() && count < MOST; ++i, ++count) {
      // Only the first block can be partly sent and only the last partly filled; a lone block is
      // bounded by both head_ and tail_.
      size_t begin = i == 0 ? head_ : 0;
      size_t end = i + 1 == blocks_.size() ? tail_ : BLOCK;
      io[count] = {blocks_[i].get() + begin, end - begin};
    }
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a peer that hung up into an EPIPE error, where SIGPIPE would
    // by default end the process.
    ssize_t n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    auto left = static_cast<size_t>(n);
    sent += left;
    size_ -= left;
    // Drops the blocks sent whole and moves head_ into the one sent in part. With 16 KiB blocks,
    // head_ at 100 and 16300 bytes sent, the first block accounts for 16284 and head_ becomes 16
    // in the next.
    while (left > 0) {
      size_t inFirst = (blocks_.size() == 1 ? tail_ : BLOCK) - head_;
      if (left < inFirst) {
        head_ += left;
        break;
      }
      left -= inFirst;
      giveBack(blocks_.front());
      blocks_.pop_front();
      head_ = 0;
    }
    if (size_ == 0) clear();
  }
  return static_cast<ssize_t>(sent);
}

void Connection::OutputQueue::clear() {
  // clear(), not a swap with a new deque: an empty deque holds its map and one node either
  // way, and a new one allocates them afresh after every write.
  for (std::unique_ptr<uint8_t[]>& block : blocks_) giveBack(block);
  blocks_.clear();
  head_ = tail_ = size_ = 0;
}

// Everything staged is charged to one payer, so a frame that another uid pays for has to be queued
// before anything else is staged. Without a payer, ownPayer() is charged.
void Connection::queueOutput(UidUsage* payer) {
  if (staged_.empty()) return;
  queue_.append(staged_);
  charge(payer != nullptr ? payer : ownPayer(), staged_.size());
  staged_.clear();
  if (staged_.capacity() > OutputQueue::BLOCK) std::vector<uint8_t>().swap(staged_);
}

// charges_ lists who pays for the queued bytes in queue order, neighbours with one payer merged,
// while queuedBy_ holds the sum for each payer. Both must change together, as chargeWritten()
// looks up each charge's payer in queuedBy_ unchecked.
void Connection::charge(UidUsage* payer, uint64_t bytes) {
  if (!charges_.empty() && charges_.back().payer == payer) {
    charges_.back().bytes += bytes;
  } else {
    charges_.push_back(Charge{payer, bytes});
  }
  queuedBy_[payer] += bytes;
  if (payer == nullptr) return;
  payer->queuedBytes += bytes;
  if (payer != &usage_) payer->queuedTowardUid[peer_.uid] += bytes;
}

// Bytes leave the queue in the order they were charged, so the oldest charges are settled first:
// with 100 from one payer and then 50 from another, writing 120 removes the first charge and
// leaves 30 of the second.
void Connection::chargeWritten(uint64_t bytes) {
  while (bytes > 0 && !charges_.empty()) {
    Charge& first = charges_.front();
    uint64_t n = std::min(bytes, first.bytes);
    first.bytes -= n;
    bytes -= n;
    auto by = queuedBy_.find(first.payer);
    // The connection's own uid, which pays for its replies, keeps its entry at 0: it would
    // come back with the next reply.
    if ((by->second -= n) == 0 && first.payer != &usage_) queuedBy_.erase(by);
    if (UidUsage* payer = first.payer) {
      payer->queuedBytes -= n;
      if (payer != &usage_) unchargeOther(*payer, n);
    }
    if (first.bytes == 0) charges_.pop_front();
  }
}

// Staged bytes are not in queuedBy_ yet, so they are added for the payer they would go to by
// default: null for a monitor, otherwise the connection's own uid.
uint64_t Connection::queuedFor(const UidUsage* payer) const {
  auto found = queuedBy_.find(payer);
  uint64_t staged = payer == (monitor_ ? nullptr : &usage_) ? staged_.size() : 0;
  return (found == queuedBy_.end() ? 0 : found->second) + staged;
}

void Connection::becomeMonitor() {
  if (monitor_) return;
  // Before monitor_ is set, so that replies still staged are charged to the uid like those already
  // queued, and then moved with them below.
  queueOutput();
  monitor_ = true;
  uint64_t moved = 0;
  for (Charge& c : charges_) {
    if (c.payer == &usage_) {
      // Changed in place, which keeps the charges in queue order. Charges to other uids stay as
      // they are.
      c.payer = nullptr;
      moved += c.bytes;
    }
  }
  if (moved == 0) return;
  usage_.queuedBytes -= moved;
  queuedBy_.erase(&usage_);
  queuedBy_[nullptr] += moved;
}

Connection::ReadResult Connection::receive() {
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
    n = recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::AGAIN : ReadResult::CLOSED;
  }
  // Checked before the end of the stream and before the bytes are fed, so descriptors are closed
  // whatever came with them. Credentials alone do not count as descriptors.
  bool hadFds = message.msg_controllen > 0 && closeReceivedFds(message);
  if (hadFds || (message.msg_flags & MSG_CTRUNC) != 0) return ReadResult::FDS_REFUSED;
  if (n == 0) return ReadResult::CLOSED;
  decoder_.feed(buffer, static_cast<size_t>(n));
  settlePartial();
  return static_cast<size_t>(n) < sizeof buffer ? ReadResult::SHORT : ReadResult::DATA;
}

// True also when only part was written, or nothing because the socket would block; the rest stays
// queued and charged. False means the socket failed.
bool Connection::flush() {
  queueOutput();
  ssize_t sent = queue_.writeTo(fd_.get());
  if (sent < 0) return false;
  chargeWritten(static_cast<uint64_t>(sent));
  return true;
}

uint32_t Connection::acquireHandle(const std::shared_ptr<Node>& node, UidUsage& payer) {
  // Has to be asked before acquire(), which adds the node. Only a new handle is charged: acquiring
  // one already held leaves it with whoever paid first.
  const bool fresh = handles_.find(node.get()) == 0;
  uint32_t handle = handles_.acquire(node);
  if (handle != 0 && fresh && &payer != &usage_) {
    chargedElsewhere_.emplace(handle, &payer);
    ++countByPayer_[&payer];
    ++payer.handles;
  }
  settleHandles();
  return handle;
}

// The connection's own uid pays for whatever no other does: of 10 handles with 3 charged
// elsewhere, it has 7.
size_t Connection::handlesChargedTo(UidUsage& payer) const {
  if (&payer == &usage_) return handles_.size() - chargedElsewhere_.size();
  auto found = countByPayer_.find(&payer);
  return found == countByPayer_.end() ? 0 : found->second;
}

status_t Connection::releaseHandle(uint32_t handle, uint32_t count, bool& freed,
                                   UidUsage*& freedPayer) {
  // A release may leave references on the handle, so a drop in the table's size is what tells that
  // it was freed. `freedPayer` stays null when the connection's own uid was paying.
  const size_t before = handles_.size();
  status_t status = handles_.release(handle, count);
  freed = handles_.size() < before;
  freedPayer = nullptr;
  if (freed) {
    if (auto found = chargedElsewhere_.find(handle); found != chargedElsewhere_.end()) {
      freedPayer = found->second;
      chargedElsewhere_.erase(found);
      --freedPayer->handles;
      auto payerCount = countByPayer_.find(freedPayer);
      if (--payerCount->second == 0) countByPayer_.erase(payerCount);
    }
  }
  settleHandles();
  return status;
}

// Returns each other uid that was paying for handles here, once, with its count already reduced.
std::vector<UidUsage*> Connection::clearHandles() {
  std::vector<UidUsage*> payers;
  for (const auto& [payer, count] : countByPayer_) {
    payer->handles -= count;
    payers.push_back(payer);
  }
  countByPayer_.clear();
  chargedElsewhere_.clear();
  handles_.clear();
  settleHandles();
  return payers;
}

std::shared_ptr<Node> Connection::nodeFor(uint64_t objectId) {
  auto found = nodes_.find(objectId);
  if (found != nodes_.end()) {
    // The map holds weak pointers, so an entry may outlast its node; lock() then gives null and a
    // new node replaces it below.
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
    // The node just made survives the sweep, as the local pointer holds it. If 300 entries remain
    // the next sweep comes at 600; if 20 remain, at 128.
    std::erase_if(nodes_, [](const auto& entry) { return entry.second.expired(); });
    nextSweep_ = std::max<size_t>(128, 2 * nodes_.size());
  }
  return node;
}

std::shared_ptr<Node> Connection::existingNode(uint64_t objectId) const {
  auto found = nodes_.find(objectId);
  return found == nodes_.end() ? nullptr : found->second.lock();
}

// Equal descriptors share one copy, found by a linear scan that maxDescriptors_ bounds. Known
// bytes are returned even at the limits; null means that new ones would exceed the count or the
// total size.
std::shared_ptr<const std::vector<uint8_t>> Connection::internDescriptor(
    std::span<const uint8_t> bytes) {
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
    // Holders of handles in other connections keep the node alive; the flag is how
    // receiveTransact() learns to answer their calls with DEAD_OBJECT.
    if (std::shared_ptr<Node> node = weak.lock()) node->dead = true;
  }
  nodes_.clear();
}

// Skips 0 and ids still awaiting a reply, so that a reply matches one call. After UINT32_MAX is
// given out the counter is 0, the wrap is noted, and the next call starts looking at 1.
uint32_t Connection::nextDeliveryId() {
  while (nextDeliveryId_ == 0 || pendingIn_.count(nextDeliveryId_) != 0) {
    if (++nextDeliveryId_ == 0) deliveryIdsWrapped_ = true;
  }
  uint32_t id = nextDeliveryId_++;
  if (nextDeliveryId_ == 0) deliveryIdsWrapped_ = true;
  return id;
}

// Erasing entries does not shrink a hash map's bucket array, so after a burst of calls an emptied
// map is swapped for a new one.
void Connection::compactPending() {
  constexpr size_t SMALL = 64;
  if (pendingIn_.empty() && pendingIn_.bucket_count() > SMALL) {
    std::unordered_map<uint32_t, PendingCall>().swap(pendingIn_);
  }
  if (pendingOut_.empty() && pendingOut_.bucket_count() > SMALL) {
    std::unordered_multimap<uint32_t, OutgoingCall>().swap(pendingOut_);
  }
}

bool Connection::takePendingIn(uint32_t deliveryId, PendingCall& call) {
  auto found = pendingIn_.find(deliveryId);
  if (found == pendingIn_.end()) return false;
  call = found->second;
  pendingIn_.erase(found);
  compactPending();
  return true;
}

std::unordered_map<uint32_t, PendingCall> Connection::takeAllPendingIn() {
  std::unordered_map<uint32_t, PendingCall> all;
  all.swap(pendingIn_);
  return all;
}

void Connection::addPendingOut(uint32_t transactionId, OutgoingCall call) {
  pendingOut_.emplace(transactionId, call);
  settlePending();
}

// Calls may share a transaction id, hence the multimap; callee and delivery id pick out the one
// that was answered.
bool Connection::takePendingOut(uint32_t transactionId, uint64_t calleeId, uint32_t deliveryId) {
  auto [begin, end] = pendingOut_.equal_range(transactionId);
  for (auto it = begin; it != end; ++it) {
    if (it->second.calleeId == calleeId && it->second.deliveryId == deliveryId) {
      pendingOut_.erase(it);
      compactPending();
      settlePending();
      return true;
    }
  }
  return false;
}

std::vector<OutgoingCall> Connection::takePendingOut(uint32_t transactionId) {
  std::vector<OutgoingCall> calls;
  auto [begin, end] = pendingOut_.equal_range(transactionId);
  for (auto it = begin; it != end; ++it) calls.push_back(it->second);
  pendingOut_.erase(begin, end);
  compactPending();
  settlePending();
  return calls;
}

std::unordered_multimap<uint32_t, OutgoingCall> Connection::takeAllPendingOut() {
  std::unordered_multimap<uint32_t, OutgoingCall> all;
  all.swap(pendingOut_);
  settlePending();
  return all;
}

// Before the counter wraps, the ids issued lie below it: at 5, 4 was issued and 5 was not. After a
// wrap any id but 0 counts as issued.
bool Connection::deliveryIdIssued(uint32_t deliveryId) const {
  return deliveryId != 0 && (deliveryIdsWrapped_ || deliveryId < nextDeliveryId_);
}

}  // namespace plovex::daemon
