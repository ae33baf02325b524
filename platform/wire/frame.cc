// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/frame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/parcel_layout.h"

namespace plovex::wire {

// Frames are little-endian and so are the structs of wire.h; they are copied as they are.
static_assert(std::endian::native == std::endian::little);

namespace {

// Returns the position just past what it wrote, so calls can be chained to lay fields out back to
// back without padding. The caller must already have made the room.
template <typename T>
uint8_t* put(uint8_t* at, const T& value) {
  store(at, value);
  return at + sizeof value;
}

// Every frame starts here: the header for a body of `bodySize` bytes; where the body starts.
uint8_t* putHead(uint8_t* out, uint64_t bodySize, uint32_t type, uint32_t id) {
  // The size field has 32 bits, so callers must keep a body below 4 GiB.
  return put(out, FrameHeader{static_cast<uint32_t>(bodySize), type, id});
}

// Room for `size` more bytes at the end of `out`; where they start.
uint8_t* grow(std::vector<uint8_t>& out, size_t size) {
  size_t at = out.size();
  out.resize(at + size);
  // The pointer is taken after the resize, which may move the buffer. It holds only until `out`
  // grows again, so the fixed part must be written before anything is appended.
  return out.data() + at;
}

template <typename T>
void appendValue(std::vector<uint8_t>& out, const T& value) {
  put(grow(out, sizeof value), value);
}

// A frame whose body is `bodySize` bytes, of which the caller writes the first `fixedSize`
// at the returned pointer and appends the rest.
uint8_t* appendHead(std::vector<uint8_t>& out, uint64_t bodySize, uint32_t type, uint32_t id,
                    size_t fixedSize) {
  // The header announces all of `bodySize` while room is made for `fixedSize` only. The caller
  // must append exactly the difference, or the reader will take the next frame's start from the
  // wrong place.
  return putHead(grow(out, HEADER_SIZE + fixedSize), bodySize, type, id);
}

// The offsets follow the last data byte directly, which is where parsePayload() looks for them.
void appendPayload(std::vector<uint8_t>& out, std::span<const uint8_t> data,
                   std::span<const uint32_t> offsets) {
  out.insert(out.end(), data.begin(), data.end());
  for (uint32_t offset : offsets) appendValue(out, offset);
}

// Splits what follows a fixed header into data and offsets, checking both.
status_t parsePayload(std::span<const uint8_t> rest, uint32_t dataSize, uint32_t offsetCount,
                      Payload& payload) {
  // With dataSize 20 and offsetCount 1 the rest must be exactly 24 bytes; both missing and surplus
  // bytes are refused. This also bounds the allocation for `many` below by the bytes really
  // present.
  uint64_t expected = uint64_t{dataSize} + 4ull * offsetCount;
  if (expected != rest.size()) return BAD_PARCEL;
  // A few offsets are decoded on the stack and then copied into the payload's vector, which
  // keeps its capacity from one parse to the next; the payload changes only when all is well.
  constexpr uint32_t ON_STACK = 8;
  uint32_t few[ON_STACK];
  std::vector<uint32_t> many;
  uint32_t* offsets = few;
  if (offsetCount > ON_STACK) {
    many.resize(offsetCount);
    offsets = many.data();
  }
  // dataSize need not be a multiple of 4 here, so the table can start at any address and must not
  // be read through a uint32_t pointer.
  const uint8_t* table = rest.data() + dataSize;
  for (uint32_t i = 0; i < offsetCount; ++i) offsets[i] = load<uint32_t>(table + 4ull * i);
  std::span<const uint8_t> data = rest.first(dataSize);
  status_t status = checkOffsets(data, std::span<const uint32_t>(offsets, offsetCount));
  if (status != OK) return status;
  // `many` is empty exactly when the offsets fitted on the stack. Up to 8 offsets reuse the
  // payload's capacity; from 9 on the payload takes over the new vector instead.
  if (many.empty()) {
    payload.offsets.assign(offsets, offsets + offsetCount);
  } else {
    payload.offsets = std::move(many);
  }
  payload.data = data;
  return OK;
}

// Works for any header with dataSize and offsetCount. The header is read into a local and handed
// out only after the payload has passed, so a failure leaves both outputs as they were.
template <typename Header>
status_t parseWithHeader(std::span<const uint8_t> body, Header& header, Payload& payload) {
  if (body.size() < sizeof(Header)) return BAD_VALUE;
  Header parsed = load<Header>(body.data());
  status_t status =
      parsePayload(body.subspan(sizeof(Header)), parsed.dataSize, parsed.offsetCount, payload);
  if (status != OK) return status;
  header = parsed;
  return OK;
}

}  // namespace

// Popped bytes are erased only once they make up at least half the buffer, so a move costs about
// as much as it frees at most. With 100 bytes buffered, start_ at 40 stays, while start_ at 60
// moves the last 40 bytes down. Since start_ may stay above 0, other code must count from it. Any
// span from popInPlace() is invalid afterwards.
void FrameDecoder::compact() {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  shrinkAfterLargeFrame();  // for the frames popInPlace() left where they were
}

// Works in passes: into an empty buffer, 30 bytes holding one frame with an 18-byte body go in as
// 12 and then 18. Once a whole header is held, a pass takes everything left, including later
// frames, whose headers checkHeader() then judges.
void FrameDecoder::feed(const uint8_t* bytes, size_t length) {
  if (poisoned_) return;
  compact();
  // Take the header first and judge its size before buffering anything of the body.
  while (length > 0 && !poisoned_) {
    size_t have = buffer_.size() - start_;
    size_t take = length;
    if (have < HEADER_SIZE) {
      take = std::min(length, HEADER_SIZE - have);
    }
    // Room for the whole frame at once, not doubled past it while its body trickles in.
    if (have >= HEADER_SIZE) {
      // This header already passed checkHeader() when it became complete, so its size is within
      // maxBody_ and so is the reservation made from it.
      size_t end = start_ + HEADER_SIZE + load<FrameHeader>(buffer_.data() + start_).size;
      // If 12 bytes are held announcing a body of 1000 and 100 more arrive, 1012 is reserved at
      // once. When the incoming bytes reach the frame's end anyway, the resize below makes enough
      // room.
      if (end > buffer_.capacity() && end > buffer_.size() + take) buffer_.reserve(end);
    }
    const size_t end = buffer_.size();
    // The allocator leaves the added bytes uninitialized, so they must be filled before
    // checkHeader() reads the buffer.
    buffer_.resize(end + take);
    std::memcpy(buffer_.data() + end, bytes, take);
    bytes += take;
    length -= take;
    checkHeader();
  }
}

void FrameDecoder::checkHeader() {
  // Checks every header that is complete in the buffer, not only the first: a peer may send
  // many frames in one write, the last of them huge.
  size_t at = start_;
  // Hops from header to header: with bodies of 20 and 5 bytes, from 0 to 32 to 49. It stops at a
  // body that is not all there, because the next header cannot have arrived yet.
  while (buffer_.size() - at >= HEADER_SIZE) {
    FrameHeader header = load<FrameHeader>(buffer_.data() + at);
    if (header.size > maxBody_) {
      poisoned_ = true;
      rejectedSize_ = header.size;
      // Cuts off the rejected header and all after it but keeps the whole frames before it. These
      // can still be popped, and only then do the pop methods report TOO_LARGE.
      buffer_.resize(at);
      return;
    }
    uint64_t end = at + HEADER_SIZE + uint64_t{header.size};
    if (end > buffer_.size()) return;
    at = static_cast<size_t>(end);
  }
}

// The space counts as buffered from here on although nothing is in it yet. So received() must
// follow before the decoder is popped, fed or given room again, with 0 if the read brought
// nothing.
std::span<uint8_t> FrameDecoder::receiveSpace(size_t length) {
  if (poisoned_) return {};
  compact();
  const size_t end = buffer_.size();
  buffer_.resize(end + length);
  spaceGiven_ = length;
  return std::span<uint8_t>(buffer_.data() + end, length);
}

void FrameDecoder::received(size_t length) {
  // What receiveSpace() added and recv() did not fill is given back.
  const size_t given = std::exchange(spaceGiven_, 0);
  // With 4096 bytes given and 100 received, the buffer shrinks by 3996, so checkHeader() sees only
  // bytes that arrived. A length above the space given counts as that space, and a repeated call
  // leaves the size alone because spaceGiven_ is then 0.
  buffer_.resize(buffer_.size() - given + std::min(length, given));
  checkHeader();
}

void FrameDecoder::shrinkAfterLargeFrame() {
  // At a capacity of 1 MiB, 300 KiB still unread stay where they are, while 200 KiB, less than a
  // quarter, are copied into a buffer of their own.
  if (buffer_.capacity() > SMALL_BUFFER && buffered() * 4 < buffer_.capacity()) {
    // The temporary takes the old memory and frees it at the end of the statement. The new buffer
    // begins at the first unread byte, hence start_ goes to 0.
    Buffer(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end()).swap(buffer_);
    start_ = 0;
  }
}

// Only start_ advances; no byte moves and nothing is shrunk, which would invalidate `body`. The
// outputs are set only with FRAME.
FrameDecoder::Result FrameDecoder::popInPlace(FrameHeader& header, std::span<const uint8_t>& body) {
  size_t have = buffer_.size() - start_;
  if (have >= HEADER_SIZE) {
    FrameHeader next = load<FrameHeader>(buffer_.data() + start_);
    if (have >= HEADER_SIZE + next.size) {
      header = next;
      body = std::span<const uint8_t>(buffer_.data() + start_ + HEADER_SIZE, next.size);
      start_ += HEADER_SIZE + next.size;
      // The body stays where it is until the next call: only then may the buffer move.
      return Result::FRAME;
    }
  }
  return poisoned_ ? Result::TOO_LARGE : Result::NEED_MORE;
}

FrameDecoder::Result FrameDecoder::pop(Frame& frame) {
  size_t have = buffer_.size() - start_;
  if (have >= HEADER_SIZE) {
    FrameHeader header = load<FrameHeader>(buffer_.data() + start_);
    if (have >= HEADER_SIZE + header.size) {
      const uint8_t* body = buffer_.data() + start_ + HEADER_SIZE;
      frame.header = header;
      frame.body.assign(body, body + header.size);
      start_ += HEADER_SIZE + header.size;
      // Must come after the copy into `frame`, since it may free the memory `body` points to.
      shrinkAfterLargeFrame();
      return Result::FRAME;
    }
  }
  return poisoned_ ? Result::TOO_LARGE : Result::NEED_MORE;
}

// `out` must have room for HELLO_FRAME_SIZE bytes: the header, then two 32-bit fields that make up
// the body of 8.
void encodeHello(uint8_t* out, uint32_t magic, uint32_t version) {
  out = putHead(out, 8, HELLO, 0);
  out = put(out, magic);
  put(out, version);
}

void encodeRelease(uint8_t* out, uint32_t handle, uint32_t count) {
  out = putHead(out, 8, RELEASE, 0);
  out = put(out, handle);
  put(out, count);
}

void encodeTransactHead(uint8_t* out, uint32_t id, const TransactHeader& header) {
  // Counts the data and offsets that the caller sends right after this head: 100 data bytes and 2
  // offsets add 108 to the header's own size. The sum is made in 64 bits so that large counts do
  // not wrap.
  uint64_t bodySize = sizeof header + uint64_t{header.dataSize} + 4ull * header.offsetCount;
  out = putHead(out, bodySize, TRANSACT, id);
  put(out, header);
}

void encodeReplyHead(uint8_t* out, uint32_t id, const ReplyHeader& header) {
  uint64_t bodySize = sizeof header + uint64_t{header.dataSize} + 4ull * header.offsetCount;
  out = putHead(out, bodySize, REPLY, id);
  put(out, header);
}

void appendHello(std::vector<uint8_t>& out, uint32_t magic, uint32_t version) {
  encodeHello(grow(out, HELLO_FRAME_SIZE), magic, version);
}

void appendWelcome(std::vector<uint8_t>& out, uint32_t version) {
  put(appendHead(out, sizeof version, WELCOME, 0, sizeof version), version);
}

void appendRefused(std::vector<uint8_t>& out, status_t status) {
  put(appendHead(out, sizeof status, REFUSED, 0, sizeof status), status);
}

void appendRelease(std::vector<uint8_t>& out, uint32_t handle, uint32_t count) {
  encodeRelease(grow(out, RELEASE_FRAME_SIZE), handle, count);
}

void appendCancel(std::vector<uint8_t>& out, uint32_t id) { appendHead(out, 0, CANCEL, id, 0); }

void appendDeadBinder(std::vector<uint8_t>& out, uint32_t handle) {
  put(appendHead(out, sizeof handle, DEAD_BINDER, 0, sizeof handle), handle);
}

void appendObjectReleased(std::vector<uint8_t>& out, uint64_t objectId, uint32_t count) {
  constexpr size_t BODY_SIZE = sizeof objectId + sizeof count;
  static_assert(HEADER_SIZE + BODY_SIZE == OBJECT_RELEASED_FRAME_SIZE);
  // The inner put writes the 8-byte id and returns where the 4-byte count goes.
  put(put(appendHead(out, BODY_SIZE, OBJECT_RELEASED, 0, BODY_SIZE), objectId), count);
}

void appendDescribe(std::vector<uint8_t>& out, uint64_t objectId,
                    std::span<const uint8_t> descriptor) {
  // The id is written before the descriptor is appended, because the insert may move the buffer
  // and leave the pointer stale.
  put(appendHead(out, sizeof objectId + descriptor.size(), DESCRIBE, 0, sizeof objectId), objectId);
  out.insert(out.end(), descriptor.begin(), descriptor.end());
}

// `data` and `offsets` must not lie inside `out`, which may move as it grows. The counts in the
// header come from the spans themselves, so the announced size matches what appendPayload() adds.
void appendTransact(std::vector<uint8_t>& out, uint32_t id, uint32_t handle, uint32_t code,
                    uint32_t flags, std::span<const uint8_t> data,
                    std::span<const uint32_t> offsets) {
  TransactHeader header{handle, code, flags, static_cast<uint32_t>(data.size()),
                        static_cast<uint32_t>(offsets.size())};
  encodeTransactHead(grow(out, TRANSACT_HEAD_SIZE), id, header);
  appendPayload(out, data, offsets);
}

// `header` is a copy, so filling in its counts does not touch the caller's.
void appendDeliver(std::vector<uint8_t>& out, uint32_t id, DeliverHeader header,
                   std::span<const uint8_t> data, std::span<const uint32_t> offsets) {
  header.dataSize = static_cast<uint32_t>(data.size());
  header.offsetCount = static_cast<uint32_t>(offsets.size());
  header.reserved = 0;
  put(appendHead(out, sizeof header + data.size() + 4 * offsets.size(), DELIVER, id, sizeof header),
      header);
  appendPayload(out, data, offsets);
}

void appendReply(std::vector<uint8_t>& out, uint32_t id, status_t status,
                 std::span<const uint8_t> data, std::span<const uint32_t> offsets) {
  ReplyHeader header{status, static_cast<uint32_t>(data.size()),
                     static_cast<uint32_t>(offsets.size())};
  encodeReplyHead(grow(out, REPLY_HEAD_SIZE), id, header);
  appendPayload(out, data, offsets);
}

// The announced size matches `body`, but its content goes out unchecked, so a test can break
// anything inside the body while the stream stays in step.
void appendRaw(std::vector<uint8_t>& out, uint32_t type, uint32_t id,
               std::span<const uint8_t> body) {
  appendHead(out, body.size(), type, id, 0);
  out.insert(out.end(), body.begin(), body.end());
}

// Only the size is judged. The magic and version are handed out as read, and comparing them is up
// to the caller.
status_t parseHello(std::span<const uint8_t> body, uint32_t& magic, uint32_t& version) {
  if (body.size() != 8) return BAD_VALUE;
  magic = load<uint32_t>(body.data());
  version = load<uint32_t>(body.data() + 4);
  return OK;
}

status_t parseWelcome(std::span<const uint8_t> body, uint32_t& version) {
  if (body.size() != 4) return BAD_VALUE;
  version = load<uint32_t>(body.data());
  return OK;
}

status_t parseRefused(std::span<const uint8_t> body, status_t& status) {
  if (body.size() != 4) return BAD_VALUE;
  status = load<status_t>(body.data());
  return OK;
}

// Unlike parseObjectReleased(), this accepts a count of 0.
status_t parseRelease(std::span<const uint8_t> body, uint32_t& handle, uint32_t& count) {
  if (body.size() != 8) return BAD_VALUE;
  handle = load<uint32_t>(body.data());
  count = load<uint32_t>(body.data() + 4);
  return OK;
}

status_t parseDeadBinder(std::span<const uint8_t> body, uint32_t& handle) {
  if (body.size() != 4) return BAD_VALUE;
  handle = load<uint32_t>(body.data());
  return OK;
}

status_t parseObjectReleased(std::span<const uint8_t> body, uint64_t& objectId, uint32_t& count) {
  if (body.size() != sizeof objectId + sizeof count) return BAD_VALUE;
  // The count is read and judged first, so that a refused body leaves objectId unchanged too.
  uint32_t settled = load<uint32_t>(body.data() + sizeof objectId);
  if (settled == 0) return BAD_VALUE;
  objectId = load<uint64_t>(body.data());
  count = settled;
  return OK;
}

status_t parseDescribe(std::span<const uint8_t> body, uint64_t& objectId,
                       std::span<const uint8_t>& descriptor, uint32_t& units) {
  // The shortest body is 12 bytes: the 8-byte id and the string's 4-byte length.
  if (body.size() < sizeof objectId + 4) return BAD_VALUE;
  std::span<const uint8_t> text = body.subspan(sizeof objectId);
  // Exactly one String16, with its 0 unit and zero padding: the bytes writeString16 writes.
  parcel_layout::String16Field field = parcel_layout::locateString16(text, 0);
  // The size must match to the end of the body, so bytes after the string are refused. This test
  // comes before the two below, which read at places that `field` describes.
  if (field.kind != parcel_layout::String16Field::TEXT || field.size != text.size()) {
    return BAD_VALUE;
  }
  if (!parcel_layout::hasZeroUnit(text.data(), field) ||
      !parcel_layout::hasZeroPadding(text.data(), field)) {
    return BAD_VALUE;
  }
  objectId = load<uint64_t>(body.data());
  // The span covers the whole encoded string with its length, 0 unit and padding, not just its
  // characters.
  descriptor = text;
  units = field.units;
  return OK;
}

// Lengths and offsets are checked here; the handle, code and flags come out as they were sent.
status_t parseTransact(std::span<const uint8_t> body, TransactHeader& header, Payload& payload) {
  return parseWithHeader(body, header, payload);
}

status_t parseDeliver(std::span<const uint8_t> body, DeliverHeader& header, Payload& payload) {
  return parseWithHeader(body, header, payload);
}

status_t parseReply(std::span<const uint8_t> body, ReplyHeader& header, Payload& payload) {
  return parseWithHeader(body, header, payload);
}

status_t checkOffsets(std::span<const uint8_t> data, std::span<const uint32_t> offsets) {
  // The end of the previous record, so the first may start at 0. After a record at 0, an offset of
  // 16 passes and 12 fails. It has 64 bits because an offset near 2^32 plus 16 would wrap in 32.
  uint64_t nextAllowed = 0;
  for (uint32_t offset : offsets) {
    if (offset % 4 != 0 || offset < nextAllowed) return BAD_PARCEL;
    // With 40 bytes of data, offset 24 just fits and 28 does not. This must precede the load of
    // the kind below, which would otherwise read past the data.
    if (uint64_t{offset} + RECORD_SIZE > data.size()) return BAD_PARCEL;
    uint32_t kind = load<uint32_t>(data.data() + offset);
    if (kind != ObjectRecord::NONE && kind != ObjectRecord::LOCAL && kind != ObjectRecord::HANDLE) {
      return BAD_PARCEL;
    }
    nextAllowed = uint64_t{offset} + RECORD_SIZE;
  }
  return OK;
}

ObjectRecord readRecord(const uint8_t* data, uint32_t offset) {
  return parcel_layout::loadRecord(data + offset);
}

// Overwrites the 16 bytes at `offset` in place without a bounds check, so the offset should be one
// that checkOffsets() accepted for this data.
void writeRecord(uint8_t* data, uint32_t offset, const ObjectRecord& record) {
  parcel_layout::storeRecord(data + offset, record);
}

}  // namespace plovex::wire
