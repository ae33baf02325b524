// SPDX-License-Identifier: Apache-2.0
// A blocking stream of frames on a connected socket, for the programs and tests that speak to
// plovexd one step at a time and wait for each answer: `plovexd --stats`, plovex-monitor, the
// end-to-end tests' raw client and the daemon's end that the library's unit tests play. The
// library's Connection, which many threads share, does not use it.
//
// Every wait has a deadline (NO_DEADLINE only where the wait is for as long as the program
// runs, and another descriptor can end it). Reading cuts the stream with the FrameDecoder of
// frame.h, whose limit a peer cannot make the reader go past. Sending writes whole buffers,
// waiting for room until the deadline, and never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/status.h"
#include "platform/unique_fd.h"
#include "platform/wire/frame.h"
#include "platform/wire/unix_socket.h"

namespace plovex::wire {

class FrameStream {
 public:
  /// Frames with a body over `maxBody` end the stream (TOO_LARGE).
  explicit FrameStream(uint64_t maxBody) : maxBody_(maxBody), decoder_(maxBody) {}
  FrameStream(UniqueFd fd, uint64_t maxBody) : FrameStream(maxBody) { fd_ = std::move(fd); }
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  /// connectUnixSocket() for this stream, which starts afresh (nothing buffered).
  status_t connect(const std::string& path, Deadline deadline);
  /// Closes the socket and drops what was buffered.
  void close();
  int fd() const { return fd_.get(); }
  bool connected() const { return fd_.valid(); }

  /// Sends all of `bytes`; false when the peer is gone or the deadline passed first (some of
  /// the bytes may have gone). Safe beside a read() on another thread.
  bool send(std::span<const uint8_t> bytes, Deadline deadline);

  enum class Read {
    FRAME,        // `frame` holds the next frame
    CLOSED,       // the peer closed the stream (or reset it) before another whole frame
    TIMED_OUT,    // the deadline passed first; the stream can go on
    TOO_LARGE,    // a header announced a body over the limit; the stream cannot go on
    INTERRUPTED,  // `alsoWatch` became readable first; the stream can go on
    FAILED,       // poll() failed (errno says why)
  };
  /// The next frame: one already buffered at once, else what arrives until `deadline`. With
  /// `alsoWatch` (a descriptor, or -1) a wait also ends when it becomes readable.
  Read read(Frame& frame, Deadline deadline, int alsoWatch = -1);

  /// Waits for the peer to close the stream, dropping whatever arrives first; false when the
  /// deadline passed first.
  bool waitClosed(Deadline deadline);

  /// Bytes received and not yet taken as frames.
  size_t buffered() const { return decoder_.buffered(); }
  /// With nothing buffered, gives back the memory the last large frame took.
  void releaseRoom();

 private:
  // One recv() into the decoder after waiting for it: FRAME when bytes came.
  Read receive(Deadline deadline, int alsoWatch);

  uint64_t maxBody_;
  UniqueFd fd_;
  FrameDecoder decoder_;
  std::vector<uint8_t> chunk_;
};

/// True when `frame` is the daemon's REFUSED; `why` is then its status (BAD_VALUE when the
/// body does not hold one).
bool isRefused(const Frame& frame, status_t& why);

}  // namespace plovex::wire
