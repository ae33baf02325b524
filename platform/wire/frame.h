// SPDX-License-Identifier: Apache-2.0
// The codec of the frames in wire.h, shared by plovexd and the library.
//
// FrameDecoder cuts a byte stream into frames: feed it whatever recv() returned, then pop whole
// frames until it has none. A header announcing a body larger than the decoder's limit poisons
// the stream at once, before any of that body is buffered, so a peer cannot make its reader
// allocate more than the limit.
//
// The append* encoders add one whole frame to a buffer, so a sender can queue several frames in
// one write. Every frame's 12-byte header is written by one function in frame.cc, and every
// parcel value (the descriptor's String16, the object records) by platform/parcel_layout.h. The
// parse* functions check a frame body completely before anyone trusts it: every length against the
// frame size (in 64-bit arithmetic, so lengths up to 2^32-1 cannot wrap), and every object offset:
// 4-byte aligned, strictly increasing with no overlap (each record starts at least 16 bytes after
// the previous one), inside the data (offset + 16 <= dataSize), and naming a record of a known
// kind. A parsed payload points into the body it was parsed from and lives no longer than that
// body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "platform/binder.h"
#include "platform/parcel_layout.h"
#include "platform/status.h"
#include "platform/wire/wire.h"

namespace plovex::wire {

constexpr size_t HEADER_SIZE = sizeof(FrameHeader);
constexpr size_t RECORD_SIZE = parcel_layout::OBJECT_RECORD_SIZE;

/// Largest transaction data the daemon accepts by default (--max-transaction-data).
constexpr uint32_t DEFAULT_MAX_DATA = 1u << 20;
/// Largest number of object records in one parcel by default (--max-objects).
constexpr uint32_t DEFAULT_MAX_OBJECTS = 1024;
/// The largest frame body a reader should accept when transactions carry at most `maxData`
/// bytes of data and `maxObjects` records: the fixed header, the data, the offsets, and as much
/// again of data so that a frame a little over the limit is answered TOO_LARGE rather than cut.
constexpr uint64_t frameLimitFor(uint32_t maxData, uint32_t maxObjects) {
  return sizeof(DeliverHeader) + 2ull * maxData + 4ull * maxObjects;
}

struct Frame {
  FrameHeader header{};
  std::vector<uint8_t> body;
};

/// Leaves the bytes a vector grows by unwritten, for a buffer that recv() fills: what it was
/// resized for is written by the kernel or by memcpy, never read before.
template <typename T>
struct UnwrittenAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  UnwrittenAllocator() = default;
  template <typename U>
  explicit UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(static_cast<Args&&>(args)...);
  }
};

class FrameDecoder {
 public:
  /// `maxBody`: the largest body accepted; a larger announced size poisons the stream.
  explicit FrameDecoder(uint64_t maxBody) : maxBody_(maxBody) {}

  /// Appends received bytes. Bytes fed after the stream is poisoned are dropped.
  void feed(const uint8_t* bytes, size_t length);

  enum class Result {
    FRAME,      // `frame` holds the next frame
    NEED_MORE,  // no whole frame buffered yet
    TOO_LARGE,  // a header announced a body over the limit; the stream cannot go on
  };
  /// Takes the next whole frame out of the buffer.
  Result pop(Frame& frame);

  /// Room for `length` bytes at the end of the buffer, for a recv() straight into it, which
  /// received() then counts: feed() without the copy. What was popped is dropped first, as
  /// feed() does. Empty once the stream is poisoned.
  std::span<uint8_t> receiveSpace(size_t length);
  /// Counts the first `length` bytes of the last receiveSpace() as received, and judges the
  /// headers they complete as feed() does; the rest of that space is given back.
  void received(size_t length);
  /// pop() without the copy: `body` is the frame's body where it lies in the buffer, valid
  /// until the decoder is next fed, given room or popped.
  Result popInPlace(FrameHeader& header, std::span<const uint8_t>& body);

  /// Bytes buffered and not yet popped.
  size_t buffered() const { return buffer_.size() - start_; }
  /// The memory the buffer holds: its capacity once that is past SMALL_BUFFER (a large frame
  /// is being read, or was), else what is buffered. Once the frames in a large buffer have
  /// been popped it is given back, down to what is left.
  size_t heldBytes() const {
    return buffer_.capacity() > SMALL_BUFFER ? buffer_.capacity() : buffered();
  }
  static constexpr size_t SMALL_BUFFER = 256 * 1024;
  /// The size the poisoning header announced (valid after TOO_LARGE).
  uint32_t rejectedSize() const { return rejectedSize_; }

 private:
  using Buffer = std::vector<uint8_t, UnwrittenAllocator<uint8_t>>;
  void checkHeader();
  // Drops what was popped before the buffer grows, so it holds at most one frame and a header.
  void compact();
  // After a pop: a buffer that grew for a large frame goes back down once that frame is out.
  void shrinkAfterLargeFrame();

  uint64_t maxBody_;
  Buffer buffer_;
  size_t start_ = 0;
  size_t spaceGiven_ = 0;  // by the last receiveSpace(), until received()
  bool poisoned_ = false;
  uint32_t rejectedSize_ = 0;
};

/// The data and object offsets of a TRANSACT, DELIVER or REPLY body. A parse fills `offsets`
/// in place (a payload parsed into again reuses its capacity); one that fails changes nothing.
struct Payload {
  std::span<const uint8_t> data;
  std::vector<uint32_t> offsets;
};

// The fixed part of a frame, written into a buffer of the caller's: the frame header, then the
// body's own header (HELLO and RELEASE: the whole body). The connection sends these with the
// data and offsets beside them, without copying; appendHello, appendRelease, appendTransact and
// appendReply are built on them, the other appends on the same header writer. The frame's
// size comes from the body header's dataSize and offsetCount.
constexpr size_t HELLO_FRAME_SIZE = HEADER_SIZE + 8;
constexpr size_t RELEASE_FRAME_SIZE = HEADER_SIZE + 8;
constexpr size_t OBJECT_RELEASED_FRAME_SIZE = HEADER_SIZE + 12;
constexpr size_t TRANSACT_HEAD_SIZE = HEADER_SIZE + sizeof(TransactHeader);
constexpr size_t REPLY_HEAD_SIZE = HEADER_SIZE + sizeof(ReplyHeader);
void encodeHello(uint8_t* out, uint32_t magic = HELLO_MAGIC, uint32_t version = PROTOCOL_VERSION);
void encodeRelease(uint8_t* out, uint32_t handle, uint32_t count);
void encodeTransactHead(uint8_t* out, uint32_t id, const TransactHeader& header);
void encodeReplyHead(uint8_t* out, uint32_t id, const ReplyHeader& header);

void appendHello(std::vector<uint8_t>& out, uint32_t magic = HELLO_MAGIC,
                 uint32_t version = PROTOCOL_VERSION);
void appendWelcome(std::vector<uint8_t>& out, uint32_t version = PROTOCOL_VERSION);
void appendRefused(std::vector<uint8_t>& out, status_t status);
void appendRelease(std::vector<uint8_t>& out, uint32_t handle, uint32_t count);
/// A CANCEL for the caller's TRANSACT `id` (the caller has stopped waiting for its reply).
void appendCancel(std::vector<uint8_t>& out, uint32_t id);
/// A DEAD_BINDER for the receiver's `handle`.
void appendDeadBinder(std::vector<uint8_t>& out, uint32_t handle);
/// An OBJECT_RELEASED of the receiver's object `objectId`, settling `count` of its records.
void appendObjectReleased(std::vector<uint8_t>& out, uint64_t objectId, uint32_t count);
/// A DESCRIBE of the sender's object `objectId`; `descriptor` is what writeString16 wrote.
void appendDescribe(std::vector<uint8_t>& out, uint64_t objectId,
                    std::span<const uint8_t> descriptor);
void appendTransact(std::vector<uint8_t>& out, uint32_t id, uint32_t handle, uint32_t code,
                    uint32_t flags, std::span<const uint8_t> data,
                    std::span<const uint32_t> offsets);
/// `header.dataSize`, `offsetCount` and `reserved` are set from the arguments.
void appendDeliver(std::vector<uint8_t>& out, uint32_t id, DeliverHeader header,
                   std::span<const uint8_t> data, std::span<const uint32_t> offsets);
void appendReply(std::vector<uint8_t>& out, uint32_t id, status_t status,
                 std::span<const uint8_t> data = {}, std::span<const uint32_t> offsets = {});
/// Any frame, its header then `body` as it is (for tests that build broken frames).
void appendRaw(std::vector<uint8_t>& out, uint32_t type, uint32_t id,
               std::span<const uint8_t> body);

// Body parsers: OK, or BAD_VALUE when the body does not have its fixed size or header, or
// BAD_PARCEL when the lengths or the object offsets are inconsistent. Outputs change only on OK.
status_t parseHello(std::span<const uint8_t> body, uint32_t& magic, uint32_t& version);
status_t parseWelcome(std::span<const uint8_t> body, uint32_t& version);
status_t parseRefused(std::span<const uint8_t> body, status_t& status);
status_t parseRelease(std::span<const uint8_t> body, uint32_t& handle, uint32_t& count);
status_t parseDeadBinder(std::span<const uint8_t> body, uint32_t& handle);
/// Exactly 12 bytes, with a count of at least 1; else BAD_VALUE.
status_t parseObjectReleased(std::span<const uint8_t> body, uint64_t& objectId, uint32_t& count);
/// `descriptor` points into `body`: exactly one String16 as writeString16 writes it (a length
/// of 0 or more, the units, a 0 unit, zero padding), else BAD_VALUE. `units` is its length.
status_t parseDescribe(std::span<const uint8_t> body, uint64_t& objectId,
                       std::span<const uint8_t>& descriptor, uint32_t& units);
status_t parseTransact(std::span<const uint8_t> body, TransactHeader& header, Payload& payload);
status_t parseDeliver(std::span<const uint8_t> body, DeliverHeader& header, Payload& payload);
status_t parseReply(std::span<const uint8_t> body, ReplyHeader& header, Payload& payload);

/// Checks object offsets against `data` as the parsers do: OK or BAD_PARCEL.
status_t checkOffsets(std::span<const uint8_t> data, std::span<const uint32_t> offsets);

/// The record at `offset` of `data` (the caller has checked that it fits).
ObjectRecord readRecord(const uint8_t* data, uint32_t offset);
void writeRecord(uint8_t* data, uint32_t offset, const ObjectRecord& record);

}  // namespace plovex::wire
