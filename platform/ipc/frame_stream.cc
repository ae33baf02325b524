// SPDX-License-Identifier: Apache-2.0
#include "platform/ipc/frame_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plovex::wire {
namespace {

// Large enough that a burst of events or a long listing comes in a few reads.
constexpr size_t CHUNK_SIZE = 64 * 1024;

// A connect to a full backlog waits as long as the socket's send timeout: the time left. It is
// set back to none once connected, so that a blocking send of the caller's own is not cut short.
void setSendTimeout(int fd, int ms) {
  // 1500 ms becomes 1 s and 500000 µs; 0 ms gives a zero timeval, which means no timeout.
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

// `fd` is replaced only on success; on a failure the new socket closes itself and the caller's
// descriptor stays.
status_t connectUnixSocket(const std::string& path, Deadline deadline, UniqueFd& fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, since the zeroed address must keep one byte
  // as its terminator.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) return -errno;
  // At least 1 ms, because a deadline already reached would give 0 and so an unlimited wait.
  if (deadline != NO_DEADLINE) setSendTimeout(socketFd.get(), std::max(pollTimeoutMs(deadline), 1));
  for (;;) {
    if (::connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
      break;
    }
    if (errno == EINTR && pollTimeoutMs(deadline) != 0) continue;
    return -errno;
  }
  if (deadline != NO_DEADLINE) setSendTimeout(socketFd.get(), 0);
  fd = std::move(socketFd);
  return OK;
}

// Closes first, so a failed connect leaves the stream closed, not on its former peer.
status_t FrameStream::connect(const std::string& path, Deadline deadline) {
  close();
  return connectUnixSocket(path, deadline, fd_);
}

void FrameStream::close() {
  fd_.reset();
  // Drops any partial frame, which would otherwise be taken as the start of the next connection's
  // data.
  decoder_ = FrameDecoder(maxBody_);
}

// False can come after part of `bytes` has gone out, and `done` is not reported, so the caller
// cannot resume the frame on this connection.
bool FrameStream::send(std::span<const uint8_t> bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd watched{fd_.get(), POLLOUT, 0};
    int ready = ::poll(&watched, 1, pollTimeoutMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
  }
  return true;
}

// FRAME here means only that some bytes reached the decoder; read() pops to learn whether they
// complete a frame.
FrameStream::Read FrameStream::receive(Deadline deadline, int alsoWatch) {
  for (;;) {
    pollfd watched[2] = {{fd_.get(), POLLIN, 0}, {alsoWatch, POLLIN, 0}};
    int ready = ::poll(watched, alsoWatch >= 0 ? 2 : 1, pollTimeoutMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Read::FAILED;
    }
    if (ready == 0) return Read::TIMED_OUT;
    // Tested before the socket, so that an interruption wins when both are ready; unread bytes
    // stay in the socket for the next call.
    if (alsoWatch >= 0 && (watched[1].revents & POLLIN) != 0) return Read::INTERRUPTED;
    if (chunk_.empty()) chunk_.resize(CHUNK_SIZE);
    ssize_t n = ::recv(fd_.get(), chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Read::CLOSED;
    decoder_.feed(chunk_.data(), static_cast<size_t>(n));
    return Read::FRAME;
  }
}

// Pops before it waits: one receive may bring several frames, and those already buffered are
// returned even when the deadline has passed.
FrameStream::Read FrameStream::read(Frame& frame, Deadline deadline, int alsoWatch) {
  for (;;) {
    switch (decoder_.pop(frame)) {
      case FrameDecoder::Result::FRAME: return Read::FRAME;
      case FrameDecoder::Result::TOO_LARGE: return Read::TOO_LARGE;
      case FrameDecoder::Result::NEED_MORE: break;
    }
    Read received = receive(deadline, alsoWatch);
    if (received != Read::FRAME) return received;
  }
}

bool FrameStream::waitClosed(Deadline deadline) {
  for (;;) {
    // A new decoder each round discards what the peer still sends, so the buffer does not grow
    // during the wait.
    decoder_ = FrameDecoder(maxBody_);
    Read received = receive(deadline, -1);
    if (received == Read::CLOSED) return true;
    if (received != Read::FRAME) return false;
  }
}

void FrameStream::releaseRoom() {
  // With bytes still buffered the decoder must stay, or the beginning of a frame would be lost.
  if (decoder_.buffered() == 0 && decoder_.heldBytes() > 0) decoder_ = FrameDecoder(maxBody_);
}

bool isRefused(const Frame& frame, status_t& why) {
  if (frame.header.type != REFUSED) return false;
  // Set before parsing, so that `why` holds a failure if the body supplies no status.
  why = BAD_VALUE;
  parseRefused(frame.body, why);
  return true;
}

}  // namespace plovex::wire
