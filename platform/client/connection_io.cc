// SPDX-License-Identifier: Apache-2.0
// The socket half of the library's Connection: connecting and the handshake, sending a frame
// whole (with the RELEASE frames queued in front of it), receiving into the frame decoder and
// the poll waits of a reader (the wake descriptor, the deadline, the grace before standard
// output and error are written out). The proxy and published-object tables, and the reading
// role these functions run under, are in connection.cc, whose opening comment says how threads
// share the connection: sendFrame takes writeMutex_, receiveFrame and its waits run only on the
// thread that holds the reader role, and everything else here is called with mutex_ held or
// before the connection is shared.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/call_timeout.h"
#include "platform/client/connection.h"
#include "platform/client/connection_io.h"
#include "platform/client/remote_object.h"
#include "platform/deadline.h"
#include "platform/standard_streams.h"
#include "platform/text_output.h"
#include "platform/wire/unix_socket.h"

namespace plovex {

namespace {

using connection_io::part;

// The daemon's limits are its own options; a reader accepts any frame up to this size, far
// above what a daemon allows by default, and treats a larger one as a broken stream.
constexpr uint64_t MAX_RECEIVED_BODY = uint64_t{1} << 28;
constexpr size_t RECEIVE_CHUNK = 64 * 1024;
// A daemon that does not accept, or accepts but does not answer HELLO, is not a working
// manager. A shorter call timeout shortens this wait too.
constexpr int HANDSHAKE_MS = 10000;
// How long a reader waits for a frame before it writes out the text the process holds: well
// above a look-up's round trip (tens of microseconds), far below what a reader notices. In the
// bench, 1 ms left `plovex list` of 1000 with 3 writes; 0.1 ms and 0 were slower through a
// pipe and on a terminal (docs/performance.md).
// A reader that waits alone times the grace with the socket's receive time-out, which the
// kernel counts in its clock ticks: there the grace is at least this, and at most a tick or two
// more (docs/performance.md).
constexpr long STANDARD_STREAMS_GRACE_NS = 1'000'000;
// How far a deadline's receive time-out may be from the one already set before it is set anew.
constexpr long RECEIVE_TIMEOUT_SLACK_NS = 1'000'000;
// How long a frame may wait for room in the socket: a daemon that takes none of it for this
// long is stuck (it never blocks on one peer), and the connection counts as lost.
constexpr int SEND_TIMEOUT_MS = DEFAULT_CALL_TIMEOUT_MS;

std::atomic<int> g_wakeFd{-1};

// The deadline of connecting and of the handshake: the call timeout, HANDSHAKE_MS at most.
Deadline handshakeDeadline() {
  int timeout = currentCallTimeout();
  if (timeout == 0 || timeout > HANDSHAKE_MS) timeout = HANDSHAKE_MS;
  return deadlineInMs(timeout);
}

}  // namespace

Connection::Connection(int fd) : fd_(fd), decoder_(MAX_RECEIVED_BODY) { pending_.reserve(8); }

Connection::~Connection() {
  if (!lost_ && !releases_.empty()) {
    uint8_t frames[ReleaseQueue::CAPACITY];
    iovec parts[] = {part(frames, releases_.take(frames))};
    sendFrame(parts, 1);
  }
}

sp<Connection> Connection::connectTo(const char* path) {
  if (path[0] == '\0') return nullptr;
  flushStandardStreams();  // connect may wait for room in the daemon's backlog
  UniqueFd fd;
  // A daemon that does not accept (stopped, or its backlog filled) is waited for until the
  // deadline, not for as long as it does not accept.
  if (wire::connectUnixSocket(path, handshakeDeadline(), fd) != OK) return nullptr;
  if (fd.get() <= STDERR_FILENO) {
    // A process started with standard output or error closed would get the socket as fd 1 or
    // 2, and aout/aerr would then write text into the connection. Keep it above them.
    fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!fd.valid()) return nullptr;
  }
  return fromSocket(fd.release());
}

sp<Connection> Connection::fromSocket(int fd) {
  sp<Connection> connection(new Connection(fd));
  if (!connection->shakeHands()) return nullptr;
  return connection;
}

bool Connection::shakeHands() {
  flushStandardStreams();
  uint8_t hello[wire::HELLO_FRAME_SIZE];
  wire::encodeHello(hello);
  const Deadline deadline = handshakeDeadline();
  iovec parts[] = {part(hello, sizeof hello)};
  if (!sendFrame(parts, 1, deadline)) return false;
  if (receiveFrame(false, deadline) != ReadOutcome::FRAME) return false;
  uint32_t version = 0;
  // Anything else is REFUSED, another protocol, or garbage.
  return frame_.header.type == wire::WELCOME && wire::parseWelcome(frame_.body, version) == OK &&
         version == wire::PROTOCOL_VERSION;
}

bool Connection::isAlive() {
  std::unique_lock lock(mutex_);
  if (lost_ || readerActive_) return !lost_;  // a reader notices a hang-up itself
  // Only a hang-up counts: unread frames are for the next reader.
  pollfd watched{fd_.get(), POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    loseConnection(lock);
  }
  return !lost_;
}

void Connection::setWakeFd(int fd) { g_wakeFd.store(fd); }

int Connection::wakeFd() { return g_wakeFd.load(); }

bool Connection::takeBufferedFrame(ReadOutcome& outcome) {
  switch (decoder_.popInPlace(frame_.header, frame_.body)) {
    case wire::FrameDecoder::Result::FRAME: outcome = ReadOutcome::FRAME; return true;
    case wire::FrameDecoder::Result::TOO_LARGE: outcome = ReadOutcome::FAILED; return true;
    case wire::FrameDecoder::Result::NEED_MORE: break;
  }
  return false;
}

ssize_t Connection::receiveInPlace() {
  std::span<uint8_t> space = decoder_.receiveSpace(RECEIVE_CHUNK);
  ssize_t received = space.empty() ? 0 : ::recv(fd_.get(), space.data(), space.size(), 0);
  const int savedErrno = errno;
  decoder_.received(received > 0 ? static_cast<size_t>(received) : 0);
  errno = savedErrno;
  return received;
}

Connection::ReadOutcome Connection::receiveFrame(bool wakeable, Deadline deadline, int cancelFd) {
  bool graceTaken = false;
  for (;;) {
    ReadOutcome outcome = ReadOutcome::FAILED;
    if (takeBufferedFrame(outcome)) return outcome;
    bool readable = flushStandardStreamsAfterGrace(graceTaken, deadline);
    int wakeFd = wakeable ? g_wakeFd.load() : -1;
    // In poll, not in recv, also without a deadline: a thread blocked in recv is woken each
    // time the daemon takes a frame off this socket (the kernel wakes writers waiting for
    // room), only to sleep again until the reply. A poll for input is woken by the reply alone;
    // with many clients those extra wake-ups were most of what the daemon spent per look-up.
    if (!readable) {
      pollfd watched[3] = {{fd_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t watching = 1;
      int wakeAt = -1;
      int cancelAt = -1;
      if (wakeFd >= 0) watched[wakeAt = static_cast<int>(watching++)].fd = wakeFd;
      if (cancelFd >= 0) watched[cancelAt = static_cast<int>(watching++)].fd = cancelFd;
      int ready = ::poll(watched, watching, pollTimeoutMs(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ReadOutcome::FAILED;
      }
      if (ready == 0) return ReadOutcome::DEADLINE;
      // Left readable: a CallCancel is tripped once for good.
      if (cancelAt >= 0 && (watched[cancelAt].revents & POLLIN) != 0) return ReadOutcome::CANCELLED;
      if (wakeAt >= 0 && (watched[wakeAt].revents & POLLIN) != 0) {
        uint64_t count = 0;
        ssize_t drained = ::read(wakeFd, &count, sizeof count);
        (void)drained;
        return ReadOutcome::WOKEN;
      }
    }
    ssize_t received = receiveInPlace();
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return ReadOutcome::FAILED;  // closed or reset
  }
}

Connection::ReadOutcome Connection::receiveFrameAlone(Deadline deadline) {
  bool graceTaken = false;
  for (;;) {
    ReadOutcome outcome = ReadOutcome::FAILED;
    if (takeBufferedFrame(outcome)) return outcome;
    // Held text waits for the grace once per wait, as in receiveFrame; here on any standard
    // output, since the time-out that times it is already set and costs no system call.
    bool holding = standardStreamsHoldText();
    if (holding && (graceTaken || !standardStreamsCoalesced())) {
      flushStandardStreams();
      holding = false;
    }
    Clock::duration timeout{};  // zero: no time-out
    if (deadline != NO_DEADLINE) {
      timeout = deadline - Clock::now();
      if (timeout <= timeout.zero()) return ReadOutcome::DEADLINE;
    }
    const Clock::duration grace = std::chrono::nanoseconds(STANDARD_STREAMS_GRACE_NS);
    const bool graceWait = holding && (timeout == timeout.zero() || grace < timeout);
    if (graceWait) timeout = grace;
    // A time-out shorter than the deadline only makes the loop come round early: the deadline
    // is looked at above, not inferred from the time-out.
    if (!setReceiveTimeout(timeout, graceWait)) return receiveFrame(false, deadline);
    ssize_t received = receiveInPlace();
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (holding) graceTaken = true;  // the text goes out at the top, then the wait goes on
    } else if (received < 0 && errno == EINTR) {
      continue;
    } else if (received <= 0) {
      return ReadOutcome::FAILED;  // closed or reset
    }
  }
}

bool Connection::setReceiveTimeout(Clock::duration timeout, bool exact) {
  if (receiveTimeoutRefused_) return false;
  if (timeout == receiveTimeout_) return true;
  // A deadline's time-out is a little shorter at every call (the time the request took to go
  // out): one that is close enough stays, so a run of calls with one call timeout sets it once.
  // The kernel counts it in clock ticks anyway.
  if (!exact && timeout != timeout.zero() && receiveTimeout_ != receiveTimeout_.zero()) {
    Clock::duration apart =
        timeout > receiveTimeout_ ? timeout - receiveTimeout_ : receiveTimeout_ - timeout;
    if (apart <= std::chrono::nanoseconds(RECEIVE_TIMEOUT_SLACK_NS)) return true;
  }
  auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  timeval value{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    receiveTimeoutRefused_ = true;
    return false;
  }
  receiveTimeout_ = timeout;
  return true;
}

bool Connection::flushStandardStreamsAfterGrace(bool& graceTaken, Deadline deadline) {
  if (!standardStreamsHoldText()) return false;
  if (!graceTaken && standardStreamsMayWait()) {
    graceTaken = true;
    // Part of the wait, not added to it: the grace ends at the call's deadline if that is
    // sooner.
    Clock::duration grace = std::chrono::nanoseconds(STANDARD_STREAMS_GRACE_NS);
    if (deadline != NO_DEADLINE) grace = std::min(grace, deadline - Clock::now());
    if (grace < grace.zero()) grace = grace.zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd watched{fd_.get(), POLLIN, 0};
    if (::ppoll(&watched, 1, &wait, nullptr) > 0) return true;  // it came: read it first
  }
  flushStandardStreams();
  return false;
}

void Connection::flushReleases(std::unique_lock<std::mutex>& lock) {
  uint8_t releases[ReleaseQueue::CAPACITY];
  size_t length = releases_.take(releases);
  if (length == 0) return;
  lock.unlock();
  iovec parts[] = {part(releases, length)};
  bool sent = sendFrame(parts, 1);
  lock.lock();
  if (!sent) loseConnection(lock);
}

bool Connection::sendFrame(iovec* parts, size_t count, Deadline deadline) {
  std::lock_guard lock(writeMutex_);
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  bool blocked = false;
  while (message.msg_iovlen > 0) {
    if (message.msg_iov[0].iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
      continue;
    }
    ssize_t written = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The daemon is not reading and this send would block: what the process wrote goes
      // out first, then the send waits for room until its deadline. A frame that is not out
      // by then cannot be taken back (part of it may be on the wire): the caller counts the
      // connection as lost.
      if (!blocked) {
        blocked = true;
        flushStandardStreams();
        // The limit of every send, counted from when it first finds no room; a call's own
        // deadline when that is sooner.
        deadline = std::min(deadline, deadlineInMs(SEND_TIMEOUT_MS));
      }
      pollfd watched{fd_.get(), POLLOUT, 0};
      int ready = ::poll(&watched, 1, pollTimeoutMs(deadline));
      if (ready == 0) return false;
      if (ready < 0 && errno != EINTR) return false;
      continue;
    }
    // A short write: skip what went out and send the rest.
    size_t left = static_cast<size_t>(written);
    while (left > 0 && message.msg_iovlen > 0) {
      iovec& first = message.msg_iov[0];
      if (left >= first.iov_len) {
        left -= first.iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      } else {
        first.iov_base = static_cast<uint8_t*>(first.iov_base) + left;
        first.iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

}  // namespace plovex
