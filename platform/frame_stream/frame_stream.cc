// SPDX-License-Identifier: Apache-2.0
#include "platform/frame_stream/frame_stream.h"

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

}  // namespace

// Sends buffers and reads frames on one socket, using poll() for the waits and non-blocking calls
// for the transfers, so that the caller's deadline bounds them. read() asks the decoder first and
// goes to receive() when it needs more bytes; receive() feeds the decoder from one recv().
// Assigning a fresh decoder is how buffered bytes are dropped, which connect() relies on to keep
// an earlier connection's bytes out of the new one.
status_t FrameStream::connect(const std::string& path, Deadline deadline) {
  close();
  return connectUnixSocket(path, deadline, fd_);
}

void FrameStream::close() {
  fd_.reset();
  decoder_ = FrameDecoder(maxBody_);
}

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
    // A full socket buffer is the one error worth waiting out; others end the send.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd watched{fd_.get(), POLLOUT, 0};
    // `revents` is not looked at: after a hangup the next send() fails and reports it.
    int ready = ::poll(&watched, 1, pollTimeoutMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
  }
  return true;
}

FrameStream::Read FrameStream::receive(Deadline deadline, int alsoWatch) {
  for (;;) {
    pollfd watched[2] = {{fd_.get(), POLLIN, 0}, {alsoWatch, POLLIN, 0}};
    int ready = ::poll(watched, alsoWatch >= 0 ? 2 : 1, pollTimeoutMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Read::FAILED;
    }
    if (ready == 0) return Read::TIMED_OUT;
    // Checked before the socket, so it wins when both are readable; the unread bytes stay in the
    // socket for the next call.
    if (alsoWatch >= 0 && (watched[1].revents & POLLIN) != 0) return Read::INTERRUPTED;
    if (chunk_.empty()) chunk_.resize(CHUNK_SIZE);
    ssize_t n = ::recv(fd_.get(), chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    // Readiness can turn out to be empty, so this goes back to poll() under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Read::CLOSED;
    decoder_.feed(chunk_.data(), static_cast<size_t>(n));
    return Read::FRAME;
  }
}

FrameStream::Read FrameStream::read(Frame& frame, Deadline deadline, int alsoWatch) {
  for (;;) {
    switch (decoder_.pop(frame)) {
      case FrameDecoder::Result::FRAME: return Read::FRAME;
      case FrameDecoder::Result::TOO_LARGE: return Read::TOO_LARGE;
      case FrameDecoder::Result::NEED_MORE: break;
    }
    Read received = receive(deadline, alsoWatch);
    // FRAME from receive() means that bytes came, perhaps not a whole frame, so the decoder is
    // asked again.
    if (received != Read::FRAME) return received;
  }
}

bool FrameStream::waitClosed(Deadline deadline) {
  for (;;) {
    // Renewed on each round, so dropped bytes do not pile up. They are not cut into frames either,
    // so an oversized header cannot stop the wait.
    decoder_ = FrameDecoder(maxBody_);
    Read received = receive(deadline, -1);
    if (received == Read::CLOSED) return true;
    if (received != Read::FRAME) return false;
  }
}

void FrameStream::releaseRoom() {
  if (decoder_.buffered() == 0 && decoder_.heldBytes() > 0) decoder_ = FrameDecoder(maxBody_);
}

bool isRefused(const Frame& frame, status_t& why) {
  if (frame.header.type != REFUSED) return false;
  // Set before parsing, so a malformed body leaves BAD_VALUE rather than the caller's old value.
  why = BAD_VALUE;
  parseRefused(frame.body, why);
  return true;
}

}  // namespace plovex::wire
