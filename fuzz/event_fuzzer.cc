// SPDX-License-Identifier: Apache-2.0
// The EVENT frame's codec (platform/event/event.h), both ways.
//
// Input: byte 0 picks the direction. Even: the rest is an event body for parseEvent. Odd: the
// rest describes an event for appendEvent: a header's worth of bytes, then name counts and
// lengths taken from the following bytes, then the captured data.
//
// parseEvent either refuses (BAD_VALUE for a body shorter than the header, else BAD_PARCEL,
// and the output left as it was) or accepts a body that a plain walk of the layout accepts too,
// and then the event it yields encodes back to the very same bytes. Whatever appendEvent
// writes is one EVENT frame of the size eventFrameSize says, which parses back to the fields,
// names and bytes it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/event/event.h"
#include "platform/wire/frame.h"

using namespace plovex;
using namespace plovex::wire;

namespace {

// The layout, walked plainly: true when `body` is a well-formed event body.
bool walkAccepts(std::span<const uint8_t> body) {
  if (body.size() < sizeof(EventHeader)) return false;
  EventHeader h = load<EventHeader>(body.data());
  if (h.reserved != 0 || h.capturedSize > h.dataSize) return false;
  uint64_t at = sizeof(EventHeader);
  uint64_t names = uint64_t{h.targetNameCount} + h.callerNameCount;
  for (uint64_t i = 0; i < names; ++i) {
    if (at + 4 > body.size()) return false;
    uint64_t length = load<uint32_t>(body.data() + at);
    uint64_t end = at + 4 + length;
    uint64_t padded = at + 4 + (length + 3) / 4 * 4;
    if (padded > body.size()) return false;
    for (uint64_t p = end; p < padded; ++p) {
      if (body[p] != 0) return false;
    }
    at = padded;
  }
  return body.size() - at == h.capturedSize;
}

std::vector<uint8_t> encode(const Event& event) {
  std::vector<uint8_t> frame;
  appendEvent(frame, event.header, event.targetNames, event.callerNames, event.data);
  return frame;
}

void checkParse(std::span<const uint8_t> body) {
  Event event;
  event.header.kind = 0xDEAD;
  event.targetNames = {"untouched"};
  status_t status = parseEvent(body, event);
  if (status != OK) {
    FUZZ_CHECK(status == (body.size() < sizeof(EventHeader) ? BAD_VALUE : BAD_PARCEL));
    FUZZ_CHECK(event.header.kind == 0xDEAD && event.targetNames.size() == 1);
    FUZZ_CHECK(!walkAccepts(body));
    return;
  }
  FUZZ_CHECK(walkAccepts(body));
  FUZZ_CHECK(event.targetNames.size() == event.header.targetNameCount);
  FUZZ_CHECK(event.callerNames.size() == event.header.callerNameCount);
  std::vector<uint8_t> frame = encode(event);
  FUZZ_CHECK(frame.size() == HEADER_SIZE + body.size());
  FrameHeader header = load<FrameHeader>(frame.data());
  FUZZ_CHECK(header.type == EVENT && header.size == body.size() && header.id == 0);
  FUZZ_CHECK(std::memcmp(frame.data() + HEADER_SIZE, body.data(), body.size()) == 0);
}

void checkEncode(std::span<const uint8_t> input) {
  Event event;
  size_t take = std::min(input.size(), sizeof(EventHeader));
  std::memcpy(&event.header, input.data(), take);
  input = input.subspan(take);
  // Up to 3 names each side, lengths from one byte each, text from what follows.
  auto nextByte = [&]() -> uint8_t {
    if (input.empty()) return 0;
    uint8_t b = input[0];
    input = input.subspan(1);
    return b;
  };
  uint8_t counts = nextByte();
  for (std::vector<std::string>* names : {&event.targetNames, &event.callerNames}) {
    unsigned count = counts & 3;
    counts >>= 2;
    for (unsigned i = 0; i < count; ++i) {
      size_t length = std::min<size_t>(nextByte(), input.size());
      names->emplace_back(reinterpret_cast<const char*>(input.data()), length);
      input = input.subspan(length);
    }
  }
  event.data.assign(input.begin(), input.end());
  // What the encoder sets itself; dataSize must cover the captured bytes to parse.
  if (event.header.dataSize < event.data.size()) {
    event.header.dataSize = static_cast<uint32_t>(event.data.size());
  }
  std::vector<uint8_t> frame = encode(event);
  FUZZ_CHECK(frame.size() ==
             eventFrameSize(event.targetNames, event.callerNames, event.data.size()));
  FrameDecoder decoder(frame.size());
  decoder.feed(frame.data(), frame.size());
  Frame decoded;
  FUZZ_CHECK(decoder.pop(decoded) == FrameDecoder::Result::FRAME);
  FUZZ_CHECK(decoder.buffered() == 0 && decoded.header.type == EVENT);
  Event parsed;
  FUZZ_CHECK(parseEvent(decoded.body, parsed) == OK);
  EventHeader expected = event.header;
  expected.targetNameCount = static_cast<uint32_t>(event.targetNames.size());
  expected.callerNameCount = static_cast<uint32_t>(event.callerNames.size());
  expected.capturedSize = static_cast<uint32_t>(event.data.size());
  expected.reserved = 0;
  FUZZ_CHECK(std::memcmp(&expected, &parsed.header, sizeof expected) == 0);
  FUZZ_CHECK(parsed.targetNames == event.targetNames);
  FUZZ_CHECK(parsed.callerNames == event.callerNames);
  FUZZ_CHECK(parsed.data == event.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    checkParse(rest);
  } else {
    checkEncode(rest);
  }
  return 0;
}
