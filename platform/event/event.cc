// SPDX-License-Identifier: Apache-2.0
#include "platform/event/event.h"

#include <cstring>

#include "platform/wire/frame.h"

namespace plovex::wire {
namespace {

// Encodes and decodes the body of an EVENT frame. The writer computes the frame's size first,
// because the length goes out ahead of the names and captured bytes, and then appends the parts in
// wire order. The reader walks the same order with one running offset, which must end exactly
// where the captured bytes begin. Both sides round names up to 4 bytes in the same way, so the two
// formulas must change together.
size_t paddedName(size_t length) { return 4 + ((length + 3) & ~size_t{3}); }

size_t namesSize(std::span<const std::string> names) {
  size_t size = 0;
  for (const std::string& name : names) size += paddedName(name.size());
  return size;
}

void appendNames(std::vector<uint8_t>& out, std::span<const std::string> names) {
  for (const std::string& name : names) {
    size_t at = out.size();
    // The zero fill supplies the padding that parseNames insists on: a 5-byte name takes 4 + 8 =
    // 12 bytes, the last 3 of them 0.
    out.resize(at + paddedName(name.size()), 0);
    store(out.data() + at, static_cast<uint32_t>(name.size()));
    std::memcpy(out.data() + at + 4, name.data(), name.size());
  }
}

// Reads `count` names from `body` at `at`; false when they do not fit or padding is not 0.
bool parseNames(std::span<const uint8_t> body, size_t& at, uint32_t count,
                std::vector<std::string>& names) {
  for (uint32_t i = 0; i < count; ++i) {
    // The offset never passes the body's end, so this subtraction cannot wrap.
    if (body.size() - at < 4) return false;
    uint64_t length = load<uint32_t>(body.data() + at);
    // In 64 bits a length of 0xFFFFFFFF rounds up to 0x100000000 and is refused below; in 32 bits
    // it would wrap to 0 and seem to fit.
    uint64_t padded = 4 + ((length + 3) & ~uint64_t{3});
    if (padded > body.size() - at) return false;
    const uint8_t* text = body.data() + at + 4;
    for (uint64_t p = length; p < padded - 4; ++p) {
      if (text[p] != 0) return false;
    }
    names.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    at += static_cast<size_t>(padded);
  }
  return true;
}

}  // namespace

size_t eventFrameSize(std::span<const std::string> targetNames,
                      std::span<const std::string> callerNames, size_t capturedSize) {
  return HEADER_SIZE + sizeof(EventHeader) + namesSize(targetNames) + namesSize(callerNames) +
         capturedSize;
}

void appendEvent(std::vector<uint8_t>& out, EventHeader header,
                 std::span<const std::string> targetNames, std::span<const std::string> callerNames,
                 std::span<const uint8_t> captured) {
  header.targetNameCount = static_cast<uint32_t>(targetNames.size());
  header.callerNameCount = static_cast<uint32_t>(callerNames.size());
  header.capturedSize = static_cast<uint32_t>(captured.size());
  header.reserved = 0;
  size_t frameSize = eventFrameSize(targetNames, callerNames, captured.size());
  size_t at = out.size();
  out.resize(at + HEADER_SIZE + sizeof header);
  // The length in the frame header leaves out the frame header itself.
  store(out.data() + at, FrameHeader{static_cast<uint32_t>(frameSize - HEADER_SIZE), EVENT, 0});
  store(out.data() + at + HEADER_SIZE, header);
  appendNames(out, targetNames);
  appendNames(out, callerNames);
  out.insert(out.end(), captured.begin(), captured.end());
}

status_t parseEvent(std::span<const uint8_t> body, Event& event) {
  if (body.size() < sizeof(EventHeader)) return BAD_VALUE;
  // Filled aside, since names may already have been read when a later check fails.
  Event parsed;
  parsed.header = load<EventHeader>(body.data());
  const EventHeader& h = parsed.header;
  if (h.reserved != 0 || h.capturedSize > h.dataSize) return BAD_PARCEL;
  // Each name takes at least 4 bytes: counts past that cannot fit, whatever the lengths say.
  uint64_t rest = body.size() - sizeof(EventHeader);
  // Widened before adding: two counts of 0x80000000 would otherwise sum to 0.
  if (uint64_t{h.targetNameCount} + h.callerNameCount > rest / 4) return BAD_PARCEL;
  size_t at = sizeof(EventHeader);
  if (!parseNames(body, at, h.targetNameCount, parsed.targetNames) ||
      !parseNames(body, at, h.callerNameCount, parsed.callerNames)) {
    return BAD_PARCEL;
  }
  if (body.size() - at != h.capturedSize) return BAD_PARCEL;
  parsed.data.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  event = std::move(parsed);
  return OK;
}

// Callers must be ready for null even after a successful parse, as parseEvent does not check the
// kind.
const char* eventKindName(uint32_t kind) {
  switch (kind) {
    case EVENT_CALL: return "CALL";
    case EVENT_REPLY: return "REPLY";
    case EVENT_REFUSED: return "REFUSED";
    case EVENT_ABORTED: return "ABORTED";
    case EVENT_MANAGER: return "MANAGER";
    case EVENT_CONNECT: return "CONNECT";
    case EVENT_DISCONNECT: return "DISCONNECT";
    case EVENT_ANSWERED: return "ANSWERED";
    default: return nullptr;
  }
}

}  // namespace plovex::wire
