// SPDX-License-Identifier: Apache-2.0
// The RELEASE frames of dropped proxies that wait to go out: in front of the next frame that
// carries a parcel, in the same sendmsg, or on their own (before a reader blocks, when the queue
// is full, when the connection is dropped). A fixed buffer, so that queueing one never
// allocates; the connection guards it with its mutex_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/wire/frame.h"

namespace plovex {

class ReleaseQueue {
 public:
  /// Room for this many bytes of frames: 256 releases.
  static constexpr size_t CAPACITY = 256 * wire::RELEASE_FRAME_SIZE;

  /// Queues RELEASE(handle, count); true when the queue is full afterwards and must go out.
  bool add(uint32_t handle, uint32_t count) {
    wire::encodeRelease(frames_ + length_, handle, count);
    length_ += wire::RELEASE_FRAME_SIZE;
    return length_ + wire::RELEASE_FRAME_SIZE > CAPACITY;
  }
  /// Moves the queued frames to `out` (room for CAPACITY bytes), oldest first; their length.
  size_t take(uint8_t* out) {
    size_t length = length_;
    if (length > 0) std::memcpy(out, frames_, length);
    length_ = 0;
    return length;
  }
  bool empty() const { return length_ == 0; }
  void clear() { length_ = 0; }

 private:
  uint8_t frames_[CAPACITY];
  size_t length_ = 0;
};

}  // namespace plovex
