// SPDX-License-Identifier: Apache-2.0
#include "testing/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/deadline.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/strings.h"
#include "platform/wire/frame.h"
#include "platform/wire/wire.h"
#include "testing/daemon_harness.h"

namespace plovex::harness {

namespace {

// Runs a scripted bad peer on one background thread. The constructor binds the socket and starts
// run(), which accepts a client, hands it to serveClient() until that connection ends, and only
// then accepts the next. Each frame read goes through answer(), which appends bytes to a buffer;
// floods are added on a timer, and everything leaves through a backlog that is sent without
// blocking. The test's thread shares only the closed-connection count (under the mutex), the
// atomic cancel count and the stop pipe with it.
constexpr int FLOOD_EVERY_MS = 2;
constexpr int32_t HUGE_LIST_TOTAL = std::numeric_limits<int32_t>::max();
constexpr int32_t SHORT_LIST_TOTAL = 1000;

// A client that does not read gets no more flood than this waiting for it.
constexpr size_t MAX_BACKLOG = 1 << 20;

// Sends what fits of `backlog` without blocking and keeps the rest, so frames stay whole. Once
// the client has gone nothing more is sent, but what it sent before is still read.
void sendSome(int fd, std::vector<uint8_t>& backlog) {
  if (backlog.empty()) return;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test program.
  ssize_t sent = ::send(fd, backlog.data(), backlog.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && errno != EAGAIN && errno != EINTR) backlog.clear();
  // A partial send keeps the tail: of 100 bytes with 60 taken, the last 40 stay at the front for
  // the next call.
  if (sent > 0) backlog.erase(backlog.begin(), backlog.begin() + sent);
}

void appendParcelReply(std::vector<uint8_t>& out, uint32_t id, const Parcel& reply) {
  wire::appendReply(out, id, OK, {reply.data(), reply.dataSize()}, reply.objectOffsets());
}

}  // namespace

FakeDaemon::FakeDaemon(const std::string& socketPath, Misbehaviour misbehaviour)
    : path_(socketPath), misbehaviour_(misbehaviour) {
  int pipeFds[2];
  // Each early return in this constructor leaves listenFd_ invalid and no thread started;
  // listening() is how a test finds out.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  stopRead_.reset(pipeFds[0]);
  stopWrite_.reset(pipeFds[1]);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the terminating zero that
  // address{} already put there.
  if (path_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return;
  }
  // Set only once listen() has succeeded, and before the thread starts, because run() reads it
  // without a lock.
  listenFd_ = std::move(fd);
  thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
  // The order matters: wake the thread, join it, and only then close the listening socket that it
  // polls.
  if (stopWrite_.valid()) {
    char byte = 1;
    ssize_t written = ::write(stopWrite_.get(), &byte, 1);
    (void)written;
  }
  if (thread_.joinable()) thread_.join();
  // The path is unlinked only if this object was listening, so a file that made bind() fail is
  // left alone.
  if (listenFd_.valid()) {
    listenFd_.reset();
    ::unlink(path_.c_str());
  }
}

bool FakeDaemon::waitForClosedConnections(int count) {
  std::unique_lock lock(mutex_);
  // The count runs from construction, not from this call. Testing it under the mutex means a
  // connection that closed before the wait began is not missed.
  return changed_.wait_for(lock, std::chrono::milliseconds(SAFETY_DEADLINE_MS),
                           [&] { return closed_ >= count; });
}

void FakeDaemon::run() {
  for (;;) {
    pollfd watched[2] = {{listenFd_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    // After EINTR both revents are still the zeros set above, so the loop comes round and polls
    // again.
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    // Checked before accepting, so a client still waiting in the queue cannot delay the shutdown.
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    serveClient(std::move(client));
    // Counted after serveClient() returns, so a waiter sees only connections that are finished.
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }
}

void FakeDaemon::answer(const wire::Frame& frame, bool& welcomed, std::vector<uint32_t>& answered,
                        std::vector<uint8_t>& out) {
  // Counted ahead of the SILENT return, so cancels() works for every misbehaviour.
  if (frame.header.type == wire::CANCEL) ++cancels_;
  if (misbehaviour_ == Misbehaviour::SILENT) return;
  // Only the first HELLO is welcomed; a repeated one falls through and is dropped as not being a
  // TRANSACT.
  if (frame.header.type == wire::HELLO && !welcomed) {
    wire::appendWelcome(out);
    welcomed = true;
    return;
  }
  wire::TransactHeader header{};
  wire::Payload payload;
  // parseTransact must come before the flags test, since it fills in the header. A one-way call
  // expects no reply and gets none.
  if (frame.header.type != wire::TRANSACT ||
      wire::parseTransact(frame.body, header, payload) != OK ||
      (header.flags & FLAG_ONE_WAY) != 0) {
    return;
  }
  const uint32_t id = frame.header.id;
  const bool listing =
      misbehaviour_ == Misbehaviour::HUGE_TOTAL || misbehaviour_ == Misbehaviour::SHORT_PAGES;
  // Nothing is sent here: the id is only remembered, and serveClient() makes the wrong replies
  // from it on each flood round.
  if (misbehaviour_ == Misbehaviour::WRONG_IDS) {
    answered.push_back(id);
  } else if (listing && header.handle == 0 && header.code == wire::LIST_SERVICES) {
    Parcel request;
    ParcelAccess::setContent(request, payload.data.data(), payload.data.size(), {}, {});
    // The index the client wants its page to start from.
    const int32_t start = request.readInt32();
    const int32_t onFirstPage = misbehaviour_ == Misbehaviour::HUGE_TOTAL ? 1 : 2;
    Parcel page;
    page.writeInt32(misbehaviour_ == Misbehaviour::HUGE_TOTAL ? HUGE_LIST_TOTAL : SHORT_LIST_TOTAL);
    // With SHORT_PAGES, start 0 gives total 1000, count 2, "alpha" and "beta"; start 2 gives total
    // 1000 and count 0. The client is thus told of more names but makes no progress.
    page.writeInt32(start == 0 ? onFirstPage : 0);
    for (int32_t i = 0; start == 0 && i < onFirstPage; ++i) {
      page.writeString16(String16(FIRST_NAMES[i]));
    }
    appendParcelReply(out, id, page);
  } else if (listing && header.handle == 0 && header.code == wire::CHECK_SERVICE) {
    // Any name looked up, even a listed one, is answered with a null binder.
    Parcel absent;
    absent.writeStrongBinder(nullptr);
    appendParcelReply(out, id, absent);
  } else if (listing) {
    // Other calls get an error at once, so in the listing modes a client waits only on what the
    // listing itself causes.
    wire::appendReply(out, id, UNKNOWN_TRANSACTION);
  }
  // NO_REPLY and UNRELATED_FRAMES answer nothing.
}

void FakeDaemon::serveClient(UniqueFd client) {
  using Clock = std::chrono::steady_clock;
  wire::FrameStream stream(std::move(client), uint64_t{1} << 24);
  const int fd = stream.fd();
  bool welcomed = false;
  std::vector<uint32_t> answered;  // WRONG_IDS: the transactions it pretends to answer
  uint32_t floodCount = 0;
  std::vector<uint8_t> backlog;
  Clock::time_point nextFlood = Clock::now();
  for (;;) {
    // Worked out before the read, so the frame that starts a flood is answered first and the flood
    // begins on the next pass.
    bool flooding = welcomed && (misbehaviour_ == Misbehaviour::UNRELATED_FRAMES ||
                                 (misbehaviour_ == Misbehaviour::WRONG_IDS && !answered.empty()));
    // Unsent bytes also need the short deadline, because a quiet client would otherwise leave them
    // waiting in the backlog indefinitely.
    const Deadline deadline = flooding || !backlog.empty()
                                  ? deadlineIn(std::chrono::milliseconds(FLOOD_EVERY_MS))
                                  : NO_DEADLINE;
    wire::Frame frame;
    // The stop pipe interrupts; the client's end (or a frame too large) ends its service.
    const wire::FrameStream::Read read = stream.read(frame, deadline, stopRead_.get());
    if (read != wire::FrameStream::Read::FRAME && read != wire::FrameStream::Read::TIMED_OUT) {
      return;
    }
    std::vector<uint8_t> out;
    if (read == wire::FrameStream::Read::FRAME) answer(frame, welcomed, answered, out);
    // The read can return early with a frame, so the clock is checked as well; a busy client does
    // not speed up the flood.
    if (flooding && Clock::now() >= nextFlood) {
      nextFlood = Clock::now() + std::chrono::milliseconds(FLOOD_EVERY_MS);
      ++floodCount;
      if (misbehaviour_ == Misbehaviour::WRONG_IDS) {
        // The list is replayed each round with fresh ids: transaction 5 gets replies to 1006, then
        // 1007, and so on.
        for (uint32_t id : answered) wire::appendReply(out, id + 1000 + floodCount, OK);
      } else {
        // A reply nobody asked for, and a call to an object the client never published.
        wire::appendReply(out, 0x7fff0000u + floodCount, OK);
        wire::DeliverHeader deliver{};
        deliver.objectId = 0xdead;
        deliver.code = 1;
        wire::appendDeliver(out, 0x10000u + floodCount, deliver, {}, {});
      }
    }
    // A batch is appended whole or dropped whole, which keeps frames intact. The size is tested
    // before the append, so the backlog can pass the limit by one batch.
    if (backlog.size() < MAX_BACKLOG) backlog.insert(backlog.end(), out.begin(), out.end());
    sendSome(fd, backlog);
  }
}

}  // namespace plovex::harness
