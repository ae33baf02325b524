// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes, cut into arbitrary pieces, to the daemon's frame decoder, and every
// frame it yields to the body parser of its type.
//
// Input: byte 0 picks the decoder's body limit (its low 3 bits: 0 to 7 times 32 bytes, plus 8);
// byte 1 seeds the sizes of the pieces fed; the rest is the stream.
//
// The decoder is checked against a plain walk of the same stream: it yields exactly the frames
// the walk finds, in order, until a header announces more than the limit; from then on it
// yields nothing but TOO_LARGE, and what it holds back is never more than the start of one
// frame within the limit. A body parser either refuses (BAD_VALUE or BAD_PARCEL, its outputs left
// as they were) or accepts a body that really has its fixed header, sizes that add up, and
// object offsets that are aligned, in order without overlap, inside the data and of a known
// kind; an accepted TRANSACT, DELIVER or REPLY encodes back to the very same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/wire/frame.h"

using namespace plovex;
using namespace plovex::wire;

namespace {

// What a correct parser accepts for `data` and `offsets`.
bool offsetsAreValid(std::span<const uint8_t> data, const std::vector<uint32_t>& offsets) {
  uint64_t nextAllowed = 0;
  for (uint32_t offset : offsets) {
    if (offset % 4 != 0 || offset < nextAllowed || uint64_t{offset} + 16 > data.size()) {
      return false;
    }
    uint32_t kind = load<uint32_t>(data.data() + offset);
    if (kind > ObjectRecord::HANDLE) return false;
    nextAllowed = uint64_t{offset} + 16;
  }
  return true;
}

template <typename Header>
void checkPayloadParser(const Frame& frame,
                        status_t (*parse)(std::span<const uint8_t>, Header&, Payload&)) {
  Header header{};
  std::memset(&header, 0xa5, sizeof header);
  const Header untouched = header;
  Payload payload;
  payload.offsets = {7};
  status_t status = parse(frame.body, header, payload);
  if (status != OK) {
    FUZZ_CHECK(status == BAD_VALUE || status == BAD_PARCEL);
    FUZZ_CHECK(std::memcmp(&header, &untouched, sizeof header) == 0);
    FUZZ_CHECK(payload.offsets.size() == 1 && payload.offsets[0] == 7);
    // Refused only for a reason: a short body, sizes that do not add up, or bad offsets.
    if (frame.body.size() < sizeof(Header)) {
      FUZZ_CHECK(status == BAD_VALUE);
    } else {
      Header claimed = load<Header>(frame.body.data());
      uint64_t expected = sizeof(Header) + uint64_t{claimed.dataSize} + 4ull * claimed.offsetCount;
      if (expected == frame.body.size()) {
        const uint8_t* table = frame.body.data() + sizeof(Header) + claimed.dataSize;
        std::vector<uint32_t> offsets(claimed.offsetCount);
        for (uint32_t i = 0; i < claimed.offsetCount; ++i) {
          offsets[i] = load<uint32_t>(table + 4 * i);
        }
        FUZZ_CHECK(!offsetsAreValid(std::span(frame.body).subspan(sizeof(Header), claimed.dataSize),
                                    offsets));
        FUZZ_CHECK(status == BAD_PARCEL);
      }
    }
    return;
  }
  FUZZ_CHECK(frame.body.size() ==
             sizeof(Header) + uint64_t{header.dataSize} + 4ull * header.offsetCount);
  FUZZ_CHECK(payload.data.size() == header.dataSize);
  FUZZ_CHECK(payload.offsets.size() == header.offsetCount);
  FUZZ_CHECK(payload.data.data() == frame.body.data() + sizeof(Header));
  FUZZ_CHECK(offsetsAreValid(payload.data, payload.offsets));
  FUZZ_CHECK(checkOffsets(payload.data, payload.offsets) == OK);

  // Encoding the parsed pieces again gives back the frame (with the type of that encoder: the
  // REPLY parser is also tried on frames of unknown types).
  uint32_t type = std::is_same_v<Header, TransactHeader>  ? TRANSACT
                  : std::is_same_v<Header, DeliverHeader> ? DELIVER
                                                          : REPLY;
  std::vector<uint8_t> original;
  appendRaw(original, type, frame.header.id, frame.body);
  std::vector<uint8_t> again;
  if constexpr (std::is_same_v<Header, TransactHeader>) {
    appendTransact(again, frame.header.id, header.handle, header.code, header.flags, payload.data,
                   payload.offsets);
  } else if constexpr (std::is_same_v<Header, DeliverHeader>) {
    appendDeliver(again, frame.header.id, header, payload.data, payload.offsets);
    // The encoder writes reserved as 0; a parsed body may carry anything there.
    if (header.reserved != 0) return;
  } else {
    appendReply(again, frame.header.id, header.status, payload.data, payload.offsets);
  }
  FUZZ_CHECK(again == original);
}

template <typename... Outputs>
void checkFixedParser(const Frame& frame, size_t size,
                      status_t (*parse)(std::span<const uint8_t>, Outputs&...)) {
  std::tuple<Outputs...> outputs;
  // Every output starts as a pattern that a refusal must leave in place.
  auto fill = [](auto&... o) {
    ((o = static_cast<std::remove_reference_t<decltype(o)>>(0x5a5a5a5a)), ...);
  };
  std::apply(fill, outputs);
  const std::tuple<Outputs...> untouched = outputs;
  status_t status = std::apply([&](auto&... o) { return parse(frame.body, o...); }, outputs);
  if (frame.body.size() == size) {
    FUZZ_CHECK(status == OK);
    FUZZ_CHECK(load<uint32_t>(frame.body.data()) == static_cast<uint32_t>(std::get<0>(outputs)));
  } else {
    FUZZ_CHECK(status == BAD_VALUE);
    FUZZ_CHECK(outputs == untouched);
  }
}

// A DESCRIBE that parses encodes back to the same body; one that does not leaves the outputs.
void checkDescribe(const Frame& frame) {
  uint64_t objectId = 0x5a5a5a5a;
  std::span<const uint8_t> descriptor;
  uint32_t units = 0x5a5a5a5a;
  if (parseDescribe(frame.body, objectId, descriptor, units) != OK) {
    FUZZ_CHECK(objectId == 0x5a5a5a5a && units == 0x5a5a5a5a && descriptor.empty());
    return;
  }
  FUZZ_CHECK(descriptor.size() == ((4 + 2 * (uint64_t{units} + 1) + 3) & ~uint64_t{3}));
  std::vector<uint8_t> again;
  appendDescribe(again, objectId, descriptor);
  FUZZ_CHECK(
      std::equal(again.begin() + HEADER_SIZE, again.end(), frame.body.begin(), frame.body.end()));
}

// An OBJECT_RELEASED parses when it has its size and a count, and encodes back to its body; a
// refused one leaves the outputs.
void checkObjectReleased(const Frame& frame) {
  uint64_t objectId = 0x5a5a5a5a;
  uint32_t count = 0x5a5a5a5a;
  if (parseObjectReleased(frame.body, objectId, count) != OK) {
    FUZZ_CHECK(objectId == 0x5a5a5a5a && count == 0x5a5a5a5a);
    FUZZ_CHECK(frame.body.size() != 12 || load<uint32_t>(frame.body.data() + 8) == 0);
    return;
  }
  FUZZ_CHECK(count != 0);
  std::vector<uint8_t> again;
  appendObjectReleased(again, objectId, count);
  FUZZ_CHECK(
      std::equal(again.begin() + HEADER_SIZE, again.end(), frame.body.begin(), frame.body.end()));
}

void parseBody(const Frame& frame) {
  switch (frame.header.type) {
    case HELLO: checkFixedParser(frame, 8, &parseHello); break;
    case WELCOME: checkFixedParser(frame, 4, &parseWelcome); break;
    case REFUSED: checkFixedParser(frame, 4, &parseRefused); break;
    case RELEASE: checkFixedParser(frame, 8, &parseRelease); break;
    case DESCRIBE: checkDescribe(frame); break;
    case OBJECT_RELEASED: checkObjectReleased(frame); break;
    case TRANSACT: checkPayloadParser<TransactHeader>(frame, &parseTransact); break;
    case DELIVER: checkPayloadParser<DeliverHeader>(frame, &parseDeliver); break;
    default: checkPayloadParser<ReplyHeader>(frame, &parseReply); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t limit = 8 + 32ull * (data[0] & 7);
  uint32_t pieceSeed = data[1];
  std::span<const uint8_t> stream(data + 2, size - 2);

  // The frames a plain walk of the stream finds, and whether it ends at an oversized header.
  std::vector<std::pair<size_t, FrameHeader>> expected;  // start of the body, header
  bool expectPoison = false;
  size_t walk = 0;
  while (stream.size() - walk >= HEADER_SIZE) {
    FrameHeader header = load<FrameHeader>(stream.data() + walk);
    if (header.size > limit) {
      expectPoison = true;
      break;
    }
    if (stream.size() - walk - HEADER_SIZE < header.size) break;
    expected.emplace_back(walk + HEADER_SIZE, header);
    walk += HEADER_SIZE + header.size;
  }

  FrameDecoder decoder(limit);
  size_t fed = 0, popped = 0;
  bool poisoned = false;
  Frame frame;
  while (true) {
    FrameDecoder::Result result;
    while ((result = decoder.pop(frame)) == FrameDecoder::Result::FRAME) {
      FUZZ_CHECK(popped < expected.size());
      const auto& [bodyStart, header] = expected[popped];
      FUZZ_CHECK(frame.header.size == header.size && frame.header.type == header.type &&
                 frame.header.id == header.id);
      FUZZ_CHECK(frame.body.size() == header.size);
      FUZZ_CHECK(std::equal(frame.body.begin(), frame.body.end(), stream.begin() + bodyStart));
      parseBody(frame);
      ++popped;
    }
    if (result == FrameDecoder::Result::TOO_LARGE) {
      FUZZ_CHECK(expectPoison && popped == expected.size());
      poisoned = true;
    }
    // What is held back is the start of one frame, never a body over the limit.
    FUZZ_CHECK(decoder.buffered() < HEADER_SIZE + limit);
    if (poisoned) FUZZ_CHECK(decoder.buffered() == 0);
    if (fed == stream.size()) break;
    pieceSeed = pieceSeed * 1103515245u + 12345u;
    size_t piece = 1 + (pieceSeed >> 16) % 97;
    if (piece > stream.size() - fed) piece = stream.size() - fed;
    decoder.feed(stream.data() + fed, piece);
    fed += piece;
  }
  FUZZ_CHECK(popped == expected.size());
  FUZZ_CHECK(poisoned == expectPoison);
  if (poisoned) {
    // Nothing more ever comes out.
    uint8_t more[HEADER_SIZE] = {};
    decoder.feed(more, sizeof more);
    FUZZ_CHECK(decoder.pop(frame) == FrameDecoder::Result::TOO_LARGE);
  }

  // Read in place, as the library's connection reads: each piece is received into the room the
  // decoder gives (more room than the piece, as a recv() that returns less), and every frame is
  // seen where it lies. The same frames come out, and the same poisoning.
  FrameDecoder inPlace(limit);
  fed = 0;
  popped = 0;
  poisoned = false;
  pieceSeed = data[1];
  while (true) {
    FrameHeader header{};
    std::span<const uint8_t> body;
    FrameDecoder::Result result;
    while ((result = inPlace.popInPlace(header, body)) == FrameDecoder::Result::FRAME) {
      FUZZ_CHECK(popped < expected.size());
      const auto& [bodyStart, wanted] = expected[popped];
      FUZZ_CHECK(header.size == wanted.size && header.type == wanted.type &&
                 header.id == wanted.id);
      FUZZ_CHECK(body.size() == wanted.size);
      FUZZ_CHECK(std::equal(body.begin(), body.end(), stream.begin() + bodyStart));
      ++popped;
    }
    if (result == FrameDecoder::Result::TOO_LARGE) {
      FUZZ_CHECK(expectPoison && popped == expected.size());
      poisoned = true;
    }
    FUZZ_CHECK(inPlace.buffered() < HEADER_SIZE + limit);
    if (poisoned) FUZZ_CHECK(inPlace.buffered() == 0);
    if (fed == stream.size() || poisoned) break;
    pieceSeed = pieceSeed * 1103515245u + 12345u;
    size_t piece = 1 + (pieceSeed >> 16) % 97;
    if (piece > stream.size() - fed) piece = stream.size() - fed;
    std::span<uint8_t> room = inPlace.receiveSpace(piece + (pieceSeed & 31));
    FUZZ_CHECK(room.size() >= piece);
    std::memcpy(room.data(), stream.data() + fed, piece);
    inPlace.received(piece);
    fed += piece;
  }
  FUZZ_CHECK(popped == expected.size());
  FUZZ_CHECK(poisoned == expectPoison);
  if (poisoned) FUZZ_CHECK(inPlace.receiveSpace(HEADER_SIZE).empty());
  return 0;
}
