// SPDX-License-Identifier: Apache-2.0
// How threads share the connection.
//
// Any thread may send: a frame is written whole with one sendmsg (header, data and offsets as
// an iovec) under writeMutex_. Dropping a proxy queues its RELEASE frame under mutex_; the queue
// goes out in front of the next TRANSACT or REPLY, in the same sendmsg, so the daemon still sees
// a release before the transaction that follows it. A reader sends it on its own before it
// blocks, so nothing stays queued while the process waits; so do a full queue and disconnect().
// A process that just ends leaves the queue unsent: the daemon releases everything a closed
// connection held.
//
// Standard output and error are emptied (flushStandardStreams) before a connect and the
// handshake, before a send that would block, before a thread waits for another to read, and
// before a reader blocks once the frame it waits for has not come within a short grace
// (STANDARD_STREAMS_GRACE_NS): what the process wrote is visible soon after it starts to wait
// on another, and a run of quick calls leaves it buffered, to go out in few large writes.
//
// Reading is a role, not a thread: whichever waiting thread finds no other reader takes it,
// reads frames, and hands each REPLY to the thread whose PendingReply has that id. On a
// DELIVER the reader gives the role up before it runs the handler, on itself; so a thread that
// waits for B while B calls back into this process serves that nested call (and its own reply,
// if it arrives meanwhile, is read by whoever reads next), and a serve-loop thread keeps
// serving while a handler runs elsewhere. Each thread that waits while another reads waits on
// a condition of its own (waiters_), so that a wake-up reaches only the thread it is for: the
// one whose reply came, or, when the role is given up, the one that began to wait last, to
// take it. Waking them all, as a pool once did, made every handed-off call a herd of wake-ups
// that found the role taken.
//
// How the reader waits depends on who else needs it, which it knows from servingThreads_,
// without a system call. A reader whose call no serving thread shares the connection with (the
// `plovex` tool, any client that calls from one thread at a time) waits in recv itself, with the
// socket's receive time-out set to the grace while text is held, else to what is left of its
// deadline (set again only when that changes): a round trip is a sendmsg and a recv, as in the
// plainest blocking client. A reader that serving threads wait behind polls the socket and the
// wake descriptor, so that a stop request reaches them. Other callers that wait meanwhile lose
// nothing either way: the reader reads every frame and hands each REPLY on. A serving thread
// that comes while a reader waits alone waits for that reader's next frame or its deadline
// before it reads itself.
//
// mutex_ guards the state shared with the reader: the pending replies, the proxy per handle
// with its death state (proxies_, a ProxyTable: proxy_table.h), the queued releases
// (releases_) and the table of published objects. Proxies are created by the reader under
// mutex_ and leave the table under mutex_ when their last sp goes (RELEASE is queued there
// too), so a delivery of a handle either finds the live proxy or makes a new one. No sp to a proxy
// or to a published object is ever dropped while mutex_ is held: the last one would re-enter.
//
// Every wait has a deadline fixed when it starts: the handshake's, a two-way call's from the
// call timeout (call_timeout.h), and a send's, which waits for room in the socket until the
// call's deadline and at most SEND_TIMEOUT_MS (a frame still not out then loses the
// connection). Nothing that arrives moves a deadline (a reply with another id, a frame read in
// pieces), except the time the waiting thread spends running handlers of calls made back into
// this process, which is added to it: a nested call is the caller's own work.
// A call that times out leaves pending_ and sends CANCEL; its reply, if it still comes, finds
// nobody waiting and is dropped (the references it carried are released). So does a call whose
// CallCancel (call_cancel.h) another thread trips: cancel() wakes it on its condition when it
// waits while another reads, and a reader that may be cancelled polls the CallCancel's
// descriptor with the socket (never waiting alone in recv, which nothing could interrupt).
//
// One-way calls to one object run one at a time and in the order they were read, whichever
// threads read them: the thread that runs one drains the queue of that object (oneWayQueues_)
// before it goes back to waiting, and a reader that finds the object busy queues the call and
// reads on. Death notices (DEAD_BINDER) are read like calls: the reader gives the role up and
// tells the proxy's recipients on itself. A proxy's recipients are taken out of it under mutex_
// when they are told, so each is told once, by the notice or by the loss of the connection
// (markLostLocked collects them; the next thread that waits on the lost connection tells them).
// Asking the daemon for notices and clearing them is serialized by noticeMutex_, taken before
// mutex_, never after.
//
// The socket I/O (connect, handshake, sendFrame, receiveFrame and the poll waits) is in
// connection_io.cc; what proxies ask of the connection (death links, releases) and the death
// notices are in connection_proxies.cc; this file holds the waiting, the dispatch of what was
// read, the sending of parcels and the published objects.
//
// The connection never reconnects. Once lost, every waiting call fails with DEAD_OBJECT, and so
// do calls on its proxies afterwards; the process makes a new Connection (current_connection.h).
#include "platform/client/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "platform/call_timeout.h"
#include "platform/client/connection_io.h"
#include "platform/client/remote_object.h"
#include "platform/parcel_access.h"
#include "platform/standard_streams.h"
#include "platform/text_output.h"

namespace plovex {

namespace {

using connection_io::part;

std::atomic<DeliverHandler> g_deliverHandler{nullptr};
std::atomic<DescriptorAnswer> g_descriptorAnswer{nullptr};

}  // namespace

void Connection::setDeliverHandler(DeliverHandler handler) { g_deliverHandler.store(handler); }

void Connection::setDescriptorAnswer(DescriptorAnswer answer) { g_descriptorAnswer.store(answer); }

status_t Connection::transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                              uint32_t flags) {
  const bool oneWay = (flags & FLAG_ONE_WAY) != 0;
  const std::vector<uint32_t>& offsets = request.objectOffsets();
  uint64_t bodySize =
      sizeof(wire::TransactHeader) + uint64_t{request.dataSize()} + 4ull * offsets.size();
  if (bodySize > std::numeric_limits<uint32_t>::max()) return TOO_LARGE;

  // The reply is filled under mutex_, so whatever it held goes now, before the lock is taken.
  // A parcel of its own only when the caller gives none to fill (or the request itself).
  std::optional<Parcel> scratch;
  Parcel* target = reply;
  if (reply == nullptr || reply == &request) target = &scratch.emplace();
  if (!oneWay) target->clear();

  // The deadline counts from here, before anything goes out.
  const Deadline deadline = oneWay ? NO_DEADLINE : deadlineInMs(currentCallTimeout());
  PendingReply pending;
  pending.id = nextId_.fetch_add(1, std::memory_order_relaxed);
  pending.reply = target;
  if (!oneWay) pending.cancel = currentCallCancel();
  if (pending.cancel != nullptr) {
    if (pending.cancel->cancelled()) return TIMED_OUT;  // given up before it went out
    // Set before the lock is taken and cleared after it is let go: cancel() runs the waker
    // under the CallCancel's mutex, and the waker takes mutex_.
    pending.waking = this;
    pending.cancel->setWaker(&wakeCancelled, &pending);
  }
  ParcelCompanions companions;
  {
    std::unique_lock lock(mutex_);
    if (lost_) {
      if (!lostDeaths_.empty()) tellLostDeathsLocked(lock);
      lock.unlock();
      if (pending.cancel != nullptr) pending.cancel->setWaker(nullptr, nullptr);
      return DEAD_OBJECT;
    }
    status_t published = prepareParcelLocked(request, companions);
    if (published != OK) {
      lock.unlock();
      if (pending.cancel != nullptr) pending.cancel->setWaker(nullptr, nullptr);
      return published;
    }
    // Registered before the frame goes out: the reply may be read before sendFrame returns.
    if (!oneWay) pending_.push_back(&pending);
  }

  uint8_t head[wire::TRANSACT_HEAD_SIZE];
  wire::encodeTransactHead(
      head, pending.id,
      wire::TransactHeader{handle, code, flags, static_cast<uint32_t>(request.dataSize()),
                           static_cast<uint32_t>(offsets.size())});
  bool sent = sendParcelFrame(head, sizeof head, request, companions, deadline);

  std::unique_lock lock(mutex_);
  if (!sent) {
    loseConnection(lock);
    lock.unlock();
    if (pending.cancel != nullptr) pending.cancel->setWaker(nullptr, nullptr);
    return DEAD_OBJECT;
  }
  if (oneWay) return OK;
  status_t status = awaitEvents(lock, &pending, nullptr, deadline);
  lock.unlock();
  if (pending.cancel != nullptr) pending.cancel->setWaker(nullptr, nullptr);
  if (status == TIMED_OUT) {
    // The daemon forgets the call; the callee's reply, if any, is then dropped there.
    std::vector<uint8_t> cancel;
    wire::appendCancel(cancel, pending.id);
    iovec cancelParts[] = {part(cancel.data(), cancel.size())};
    if (!sendFrame(cancelParts, 1)) {
      lock.lock();
      loseConnection(lock);
    }
    return TIMED_OUT;
  }
  if (reply != nullptr && reply == &request) *reply = std::move(*scratch);
  return status;
}

status_t Connection::serve(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  ++servingThreads_;
  serveStop_ = &stop;
  status_t status = awaitEvents(lock, nullptr, &stop);
  --servingThreads_;
  return status;
}

void Connection::disconnect() {
  std::unique_lock lock(mutex_);
  if (!lost_ && !releases_.empty()) flushReleases(lock);
  loseConnection(lock);
}

status_t Connection::awaitEvents(std::unique_lock<std::mutex>& lock, PendingReply* pending,
                                 const std::atomic<bool>* stop, Deadline deadline) {
  bool reading = false;
  for (;;) {
    bool finished = true;
    status_t result = OK;
    if (pending != nullptr && pending->done) {
      result = pending->status;
    } else if (stop != nullptr && stop->load()) {
      result = OK;
    } else if (lost_) {
      result = DEAD_OBJECT;  // markLostLocked already failed `pending`
    } else if ((pending != nullptr && deadline != NO_DEADLINE && Clock::now() >= deadline) ||
               (pending != nullptr && pending->cancel != nullptr && pending->cancel->cancelled())) {
      // Not answered in time, or given up: withdrawn, so that its reply finds nobody waiting.
      pending_.erase(std::find(pending_.begin(), pending_.end(), pending));
      result = TIMED_OUT;
    } else {
      finished = false;
    }
    if (finished) {
      if (reading) readerActive_ = false;
      // Also when this thread was woken to read and found its own reply done: the role must not
      // stay free while others wait.
      if (!readerActive_) wakeNextReaderLocked();
      if (lost_ && !lostDeaths_.empty()) tellLostDeathsLocked(lock);
      return result;
    }

    if (!reading) {
      if (readerActive_) {
        if (standardStreamsHoldText()) {
          // The reader may already be blocked: this thread's text goes out before it waits.
          lock.unlock();
          flushStandardStreams();
          lock.lock();
          continue;
        }
        Waiter self;
        waiters_.push_back(&self);
        if (pending != nullptr) pending->waiter = &self;
        if (deadline == NO_DEADLINE)
          self.wake.wait(lock);
        else
          self.wake.wait_until(lock, deadline);
        if (pending != nullptr) pending->waiter = nullptr;
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        continue;
      }
      readerActive_ = reading = true;
    }
    if (!releases_.empty()) {
      flushReleases(lock);
      continue;  // the state may have changed while the lock was let go
    }
    // Alone, the reader waits in recv: one system call per wait instead of a poll and a recv.
    // Only a serving thread needs the wake descriptor watched, so only a call that no serving
    // thread shares the connection with waits alone; decided from state held here, without a
    // system call.
    // A call that may be cancelled polls its CallCancel's descriptor too.
    const int cancelFd =
        pending != nullptr && pending->cancel != nullptr ? pending->cancel->descriptor() : -1;
    const bool alone = pending != nullptr && servingThreads_ == 0 && cancelFd < 0;
    lock.unlock();
    ReadOutcome outcome =
        alone ? receiveFrameAlone(deadline) : receiveFrame(true, deadline, cancelFd);
    lock.lock();
    if (outcome == ReadOutcome::WOKEN) {
      wakeAllLocked();  // the stop flags are for every waiting thread to look at
    } else if (outcome == ReadOutcome::DEADLINE || outcome == ReadOutcome::CANCELLED) {
      continue;  // the top of the loop withdraws the call
    } else if (outcome == ReadOutcome::FAILED) {
      loseConnection(lock);
    } else if (frame_.header.type == wire::REPLY) {
      Parcel orphan;
      routeReplyLocked(orphan);
      if (!orphan.objects().empty()) {
        lock.unlock();
        orphan.clear();
        lock.lock();
      }
    } else if (frame_.header.type == wire::DELIVER) {
      reading = false;  // dispatchDeliver gives the role up before running the handler
      Clock::duration served = dispatchDeliver(lock);
      if (deadline != NO_DEADLINE) deadline += served;
    } else if (frame_.header.type == wire::DEAD_BINDER) {
      reading = false;  // given up before the recipients run, as for a DELIVER
      Clock::time_point began = Clock::now();
      deliverDeathNotice(lock);
      if (deadline != NO_DEADLINE) deadline += Clock::now() - began;
    } else if (frame_.header.type == wire::OBJECT_RELEASED) {
      reading = false;  // given up before the object's destructor runs
      Clock::time_point began = Clock::now();
      releasePublished(lock);
      if (deadline != NO_DEADLINE) deadline += Clock::now() - began;
    } else {
      loseConnection(lock);  // the daemon sends nothing else after WELCOME
    }
  }
}

void Connection::routeReplyLocked(Parcel& orphan) {
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [this](const PendingReply* p) { return p->id == frame_.header.id; });
  wire::ReplyHeader header{};
  wire::Payload& payload = replyPayload_;
  if (found == pending_.end()) {
    // Late (its call timed out and the CANCEL crossed it), or a daemon's mistake: dropped. Its
    // handles are taken in and released, or the daemon would keep them for this connection.
    if (wire::parseReply(frame_.body, header, payload) == OK) fillParcelLocked(payload, orphan);
    return;
  }
  PendingReply* pending = *found;
  pending_.erase(found);

  if (wire::parseReply(frame_.body, header, payload) != OK) {
    pending->status = BAD_PARCEL;
  } else {
    status_t filled = fillParcelLocked(payload, *pending->reply);
    pending->status = filled == OK ? header.status : filled;
  }
  pending->done = true;
  if (pending->waiter != nullptr) pending->waiter->wake.notify_one();
}

Connection::Clock::duration Connection::dispatchDeliver(std::unique_lock<std::mutex>& lock) {
  Clock::duration served{};
  {
    // Everything that may hold references lives in this block, which ends after unlocking.
    Parcel request;
    Parcel reply;
    sp<IBinder> target;
    const uint32_t id = frame_.header.id;
    wire::DeliverHeader header{};
    wire::Payload payload;
    status_t status = wire::parseDeliver(frame_.body, header, payload) == OK ? OK : BAD_PARCEL;
    if (status == OK) status = fillParcelLocked(payload, request);
    if (status == OK) {
      target = published_.find(header.objectId);
      if (target == nullptr) status = DEAD_OBJECT;
    }
    DeliverHandler handler = g_deliverHandler.load();
    if (status == OK && handler == nullptr) status = UNKNOWN_TRANSACTION;
    const bool oneWay = (header.flags & FLAG_ONE_WAY) != 0;
    const OneWayQueues::Turn turn = status == OK && oneWay
                                        ? oneWayQueues_.admit(header, target, request)
                                        : OneWayQueues::Turn::RUN_NOW;
    const bool queued = turn != OneWayQueues::Turn::RUN_NOW;  // a dropped one is not run either
    giveUpReaderRoleLocked();
    lock.unlock();

    if (status == OK && !queued) {
      Clock::time_point began = Clock::now();
      status = runHandler(handler, target, header, request, oneWay ? nullptr : &reply);
      served = Clock::now() - began;
      if (oneWay) served += drainOneWays(header.objectId, handler);
    }
    if (!oneWay) {
      // Checked before its objects are counted as sent: a reply cleared here goes empty.
      const uint64_t bodySize = sizeof(wire::ReplyHeader) + uint64_t{reply.dataSize()} +
                                4ull * reply.objectOffsets().size();
      if (bodySize > std::numeric_limits<uint32_t>::max()) {
        status = TOO_LARGE;
        reply.clear();
      }
      ParcelCompanions companions;
      status_t published = OK;
      {
        std::lock_guard relock(mutex_);
        published = prepareParcelLocked(reply, companions);
      }
      if (published != OK) {
        // A proxy of another connection cannot travel; the reply goes empty. Cleared here,
        // unlocked: the reply may hold the last reference to a proxy of this connection.
        status = DEAD_OBJECT;
        reply.clear();
      }
      const std::vector<uint32_t>& offsets = reply.objectOffsets();
      uint8_t head[wire::REPLY_HEAD_SIZE];
      wire::encodeReplyHead(head, id,
                            wire::ReplyHeader{status, static_cast<uint32_t>(reply.dataSize()),
                                              static_cast<uint32_t>(offsets.size())});
      if (!sendParcelFrame(head, sizeof head, reply, companions, NO_DEADLINE)) disconnect();
    }
  }
  lock.lock();
  return served;
}

status_t Connection::runHandler(DeliverHandler handler, const sp<IBinder>& target,
                                const wire::DeliverHeader& header, const Parcel& request,
                                Parcel* reply) {
  CallerIdentity caller{header.uid, header.gid, header.pid};
  // The handler's own calls take the process's timeout, not this thread's scope.
  int scoped = exchangeThreadCallTimeout(-1);
  CallCancel* cancel = exchangeThreadCallCancel(nullptr);  // nor can the caller's token end them
  status_t status = handler(target, header.code, request, reply, header.flags, caller);
  exchangeThreadCallCancel(cancel);
  exchangeThreadCallTimeout(scoped);
  return status;
}

Connection::Clock::duration Connection::drainOneWays(uint64_t objectId, DeliverHandler handler) {
  Clock::time_point began = Clock::now();
  for (;;) {
    OneWayQueues::Call next;
    std::deque<OneWayQueues::Call> dropped;  // declared after `next`: goes first, unlocked
    {
      std::lock_guard lock(mutex_);
      // A stop request makes every serving thread return within one handler's run, however
      // many calls wait: the rest are dropped, as a process that ends drops them.
      const bool stopping = serveStop_ != nullptr && serveStop_->load();
      if (!oneWayQueues_.takeNext(objectId, stopping, next, dropped)) break;
    }
    runHandler(handler, next.target, next.header, next.request, nullptr);
  }  // each call's references go here, unlocked
  return Clock::now() - began;
}

void Connection::releasePublished(std::unique_lock<std::mutex>& lock) {
  uint64_t objectId = 0;
  uint32_t count = 0;
  const bool parsed = wire::parseObjectReleased(frame_.body, objectId, count) == OK;
  // When every record sent is settled, no handle, name or frame refers to the object any more;
  // it is dropped unlocked, below.
  sp<IBinder> released = parsed ? published_.settle(objectId, count) : nullptr;
  giveUpReaderRoleLocked();
  if (!parsed) {
    loseConnection(lock);
    return;
  }
  lock.unlock();
  released.clear();
  lock.lock();
}

status_t Connection::fillParcelLocked(const wire::Payload& payload, Parcel& parcel) {
  // Checked before any proxy is made: a half-filled list would drop proxies under mutex_.
  for (uint32_t offset : payload.offsets) {
    ObjectRecord record = wire::readRecord(payload.data.data(), offset);
    if (record.kind == ObjectRecord::HANDLE &&
        record.value > std::numeric_limits<uint32_t>::max()) {
      return BAD_PARCEL;
    }
  }
  // In place: the parcel keeps its buffers' capacity (the callers empty it before they lock,
  // so no reference of its own is dropped here).
  ParcelAccess::refill(parcel, payload.data, payload.offsets, [&](uint32_t offset) -> sp<IBinder> {
    ObjectRecord record = wire::readRecord(payload.data.data(), offset);
    if (record.kind == ObjectRecord::HANDLE) {
      return proxies_.takeIn(static_cast<uint32_t>(record.value), *this);
    }
    // One of ours, sent back to us; it is published since it went out in a parcel.
    if (record.kind == ObjectRecord::LOCAL) return published_.find(record.value);
    return sp<IBinder>();
  });
  return OK;
}

status_t Connection::publishObjectsLocked(const Parcel& parcel, std::vector<uint8_t>& describes) {
  for (const sp<IBinder>& object : parcel.objects()) {
    if (object == nullptr || object->objectRecord().kind != ObjectRecord::HANDLE) continue;
    const RemoteObject* remote = dynamic_cast<const RemoteObject*>(object.get());
    if (remote != nullptr && remote->connection().get() != this) return DEAD_OBJECT;
  }
  // The daemon counts the records of a body it can read, and cannot read one whose offsets
  // are wrong (it answers BAD_PARCEL): such records are not counted here either.
  const std::span<const uint8_t> data(parcel.data(), parcel.dataSize());
  if (wire::checkOffsets(data, parcel.objectOffsets()) != OK) return OK;
  for (const sp<IBinder>& object : parcel.objects()) {
    if (object == nullptr) continue;
    ObjectRecord record = object->objectRecord();
    if (record.kind != ObjectRecord::LOCAL) continue;
    if (!published_.noteRecordSent(record.value, object)) continue;
    // The daemon can then answer the descriptor query for this object's node itself, and a
    // caller's query costs one round trip to the daemon instead of one through this process.
    Parcel answer;
    DescriptorAnswer describe = g_descriptorAnswer.load();
    if (describe != nullptr && describe(*object, answer)) {
      wire::appendDescribe(describes, record.value,
                           std::span<const uint8_t>(answer.data(), answer.dataSize()));
    }
  }
  return OK;
}

status_t Connection::prepareParcelLocked(const Parcel& parcel, ParcelCompanions& companions) {
  if (!lost_) {
    status_t published = publishObjectsLocked(parcel, companions.describes);
    if (published != OK) return published;
  }
  companions.releasesLength = releases_.take(companions.releases);
  return OK;
}

bool Connection::sendParcelFrame(const uint8_t* head, size_t headSize, const Parcel& parcel,
                                 const ParcelCompanions& companions, Deadline deadline) {
  const std::vector<uint32_t>& offsets = parcel.objectOffsets();
  iovec parts[] = {part(companions.releases, companions.releasesLength), part(head, headSize),
                   part(parcel.data(), parcel.dataSize()), part(offsets.data(), 4 * offsets.size()),
                   part(companions.describes.data(), companions.describes.size())};
  return sendFrame(parts, 5, deadline);
}

Connection::PublishedTable Connection::markLostLocked() {
  if (!lost_) {
    lost_ = true;
    // Wakes a reader blocked in recv; the descriptor itself stays open until the destructor,
    // so no other thread can find its number reused.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  for (PendingReply* pending : pending_) {
    pending->status = DEAD_OBJECT;
    pending->done = true;
  }
  pending_.clear();
  releases_.clear();
  // Every proxy of this connection is dead now: its recipients are told by the next thread
  // that waits here (tellLostDeathsLocked), not on this one, which may hold other locks.
  proxies_.noteAllDead(lostDeaths_);
  wakeAllLocked();
  return published_.takeAll();
}

void Connection::giveUpReaderRoleLocked() {
  readerActive_ = false;
  wakeNextReaderLocked();
}

void Connection::wakeNextReaderLocked() {
  if (!waiters_.empty()) waiters_.back()->wake.notify_one();
}

void Connection::wakeAllLocked() {
  for (Waiter* waiter : waiters_) waiter->wake.notify_one();
}

void Connection::wakeCancelled(void* call) {
  auto* pending = static_cast<PendingReply*>(call);
  std::lock_guard lock(pending->waking->mutex_);
  if (pending->waiter != nullptr) pending->waiter->wake.notify_one();
}

void Connection::loseConnection(std::unique_lock<std::mutex>& lock) {
  PublishedTable doomed = markLostLocked();
  lock.unlock();
  doomed.clear();
  lock.lock();
}

}  // namespace plovex
