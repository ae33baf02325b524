// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace plovex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the kind as a plain number and casts it, so the tests can also build records of kinds the
// parsers must refuse, such as 3 and 9 below.
Bytes recordBytes(uint32_t kind, uint64_t value) {
  Bytes data(RECORD_SIZE, 0);
  writeRecord(data.data(), 0, ObjectRecord{static_cast<ObjectRecord::Kind>(kind), 0, value});
  return data;
}

// A TRANSACT body with the given header fields followed by `rest` as it is.
Bytes transactBody(uint32_t dataSize, uint32_t offsetCount, const Bytes& rest) {
  // The two sizes go into the header as given and are never compared with `rest`. That lets a case
  // claim 8 data bytes and supply 4, which a real encoder would not write.
  Bytes body(sizeof(TransactHeader));
  store(body.data(), TransactHeader{7, 1, 0, dataSize, offsetCount});
  body.insert(body.end(), rest.begin(), rest.end());
  return body;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Serves both as filler inside the data and as one entry of an offset table, since both are 4-byte
// values on the wire.
Bytes u32(uint32_t v) {
  Bytes b(4);
  store(b.data(), v);
  return b;
}

TEST(FrameCodecTest, EncodedFramesParseBackToTheirFields) {
  // A 4-byte integer stands before each 16-byte record, so the records begin at 4 and at 4 + 16 +
  // 4 = 24, the two offsets below. The data is 40 bytes long.
  Bytes data = concat(
      {u32(5), recordBytes(ObjectRecord::LOCAL, 42), u32(6), recordBytes(ObjectRecord::HANDLE, 3)});
  std::vector<uint32_t> offsets = {4, 24};
  // Three frames of different types share one stream and are fed in a single call, so each pop()
  // must stop exactly where the next header starts.
  Bytes stream;
  appendTransact(stream, 11, 7, 99, FLAG_ONE_WAY, data, offsets);
  // dataSize and offsetCount stay 0 here. appendDeliver has to fill them from `data` and
  // `offsets`, or parseDeliver would not accept the body further down.
  DeliverHeader deliver{};
  // Needs more than 32 bits, so an id cut to its low half would come back as 0.
  deliver.objectId = 1ull << 40;
  deliver.code = 99;
  deliver.uid = 1000;
  deliver.gid = 100;
  deliver.pid = -1;
  appendDeliver(stream, 12, deliver, data, offsets);
  appendReply(stream, 13, -32, data, offsets);

  FrameDecoder decoder(1 << 20);
  decoder.feed(stream.data(), stream.size());
  Frame frame;
  Payload payload;

  ASSERT_EQ(FrameDecoder::Result::FRAME, decoder.pop(frame));
  EXPECT_EQ(TRANSACT, frame.header.type);
  EXPECT_EQ(11u, frame.header.id);
  TransactHeader transact{};
  ASSERT_EQ(OK, parseTransact(frame.body, transact, payload));
  EXPECT_EQ(7u, transact.handle);
  EXPECT_EQ(99u, transact.code);
  EXPECT_EQ(FLAG_ONE_WAY, transact.flags);
  EXPECT_EQ(data, Bytes(payload.data.begin(), payload.data.end()));
  EXPECT_EQ(offsets, payload.offsets);

  ASSERT_EQ(FrameDecoder::Result::FRAME, decoder.pop(frame));
  EXPECT_EQ(DELIVER, frame.header.type);
  DeliverHeader parsed{};
  ASSERT_EQ(OK, parseDeliver(frame.body, parsed, payload));
  EXPECT_EQ(deliver.objectId, parsed.objectId);
  EXPECT_EQ(1000u, parsed.uid);
  EXPECT_EQ(100u, parsed.gid);
  EXPECT_EQ(-1, parsed.pid);
  EXPECT_EQ(0u, parsed.reserved);
  // Reads the record through the parsed offset, not a fixed position, which ties the offset table
  // to the data: offsets[0] is 4, just past the leading integer.
  EXPECT_EQ(ObjectRecord::LOCAL, readRecord(payload.data.data(), payload.offsets[0]).kind);
  EXPECT_EQ(42u, readRecord(payload.data.data(), payload.offsets[0]).value);

  ASSERT_EQ(FrameDecoder::Result::FRAME, decoder.pop(frame));
  ReplyHeader reply{};
  ASSERT_EQ(OK, parseReply(frame.body, reply, payload));
  EXPECT_EQ(-32, reply.status);
  EXPECT_EQ(offsets, payload.offsets);
  // With the third frame taken, nothing may remain: a leftover byte would be read as the start of
  // the next header.
  EXPECT_EQ(FrameDecoder::Result::NEED_MORE, decoder.pop(frame));
  EXPECT_EQ(0u, decoder.buffered());
}

// Every append writes one frame whose header gives its type, its id and the size of exactly
// what follows; the fixed-buffer encoders write the same bytes as the appends built on them.
TEST(FrameCodecTest, EveryFrameHeadSaysItsTypeIdAndBodySize) {
  // 4 + 16 = 20 bytes of data with one record at offset 4. The hand-written heads further down
  // repeat these numbers as dataSize 20 and offsetCount 1, so they must change together.
  const Bytes data = concat({u32(5), recordBytes(ObjectRecord::LOCAL, 42)});
  const std::vector<uint32_t> offsets = {4};
  // Length 1, the unit 'x' and the 0 unit make 4 + 2 + 2 = 8 bytes, so no padding is needed and
  // the DESCRIBE body is 8 + 8 = 16.
  const Bytes descriptor = concat({u32(1), {'x', 0, 0, 0}});
  struct Case {
    const char* what;
    Bytes frame;
    uint32_t type;
    uint32_t id;
    size_t bodySize;
  };
  // Gives each append an empty buffer, so the size of the result is the size of that one frame.
  auto frameOf = [](auto append) {
    Bytes out;
    append(out);
    return out;
  };
  // Entries 0, 3, 8 and 10 are used by index after the loop, so a new case belongs at the end. The
  // body sizes are worked out apart from the encoders: transact, for example, is 20 + 20 + 4 = 44.
  // The last case uses type 99, which FrameType does not have, because appendRaw writes whatever
  // type it is given.
  const Case cases[] = {
      {"hello", frameOf([](Bytes& o) { appendHello(o); }), HELLO, 0, 8},
      {"welcome", frameOf([](Bytes& o) { appendWelcome(o); }), WELCOME, 0, 4},
      {"refused", frameOf([](Bytes& o) { appendRefused(o, BAD_VALUE); }), REFUSED, 0, 4},
      {"release", frameOf([](Bytes& o) { appendRelease(o, 3, 2); }), RELEASE, 0, 8},
      {"cancel", frameOf([](Bytes& o) { appendCancel(o, 77); }), CANCEL, 77, 0},
      {"dead binder", frameOf([](Bytes& o) { appendDeadBinder(o, 4); }), DEAD_BINDER, 0, 4},
      {"object released", frameOf([](Bytes& o) { appendObjectReleased(o, 9, 1); }), OBJECT_RELEASED,
       0, 12},
      {"describe", frameOf([&](Bytes& o) { appendDescribe(o, 9, descriptor); }), DESCRIBE, 0,
       8 + descriptor.size()},
      {"transact", frameOf([&](Bytes& o) { appendTransact(o, 5, 1, 2, 0, data, offsets); }),
       TRANSACT, 5, sizeof(TransactHeader) + data.size() + 4},
      {"deliver", frameOf([&](Bytes& o) { appendDeliver(o, 6, DeliverHeader{}, data, offsets); }),
       DELIVER, 6, sizeof(DeliverHeader) + data.size() + 4},
      {"reply", frameOf([&](Bytes& o) { appendReply(o, 7, OK, data, offsets); }), REPLY, 7,
       sizeof(ReplyHeader) + data.size() + 4},
      {"raw", frameOf([&](Bytes& o) { appendRaw(o, 99, 8, data); }), 99, 8, data.size()},
  };
  for (const Case& c : cases) {
    // An ASSERT, because load() below copies a whole header out of the frame without checking its
    // length.
    ASSERT_EQ(HEADER_SIZE + c.bodySize, c.frame.size()) << c.what;
    FrameHeader header = load<FrameHeader>(c.frame.data());
    EXPECT_EQ(c.bodySize, header.size) << c.what;
    EXPECT_EQ(c.type, header.type) << c.what;
    EXPECT_EQ(c.id, header.id) << c.what;
  }

  // Comparing vectors compares their lengths too, so these checks also hold the two size constants
  // to what the appends write.
  Bytes hello(HELLO_FRAME_SIZE), release(RELEASE_FRAME_SIZE);
  encodeHello(hello.data());
  encodeRelease(release.data(), 3, 2);
  EXPECT_EQ(cases[0].frame, hello);
  EXPECT_EQ(cases[3].frame, release);
  Bytes transactHead(TRANSACT_HEAD_SIZE);
  // The encoder sees no data, only the header, yet the frame's size must count everything that
  // follows: 20 + 4 * 1 after the 20-byte TransactHeader, 44 in all. Comparing with the start of
  // the appended frame checks that sum.
  encodeTransactHead(transactHead.data(), 5, TransactHeader{1, 2, 0, 20, 1});
  EXPECT_EQ(Bytes(cases[8].frame.begin(), cases[8].frame.begin() + TRANSACT_HEAD_SIZE),
            transactHead);
  Bytes replyHead(REPLY_HEAD_SIZE);
  // The same sum for a reply: 12 + 20 + 4 = 36 bytes of body.
  encodeReplyHead(replyHead.data(), 7, ReplyHeader{OK, 20, 1});
  EXPECT_EQ(Bytes(cases[10].frame.begin(), cases[10].frame.begin() + REPLY_HEAD_SIZE), replyHead);
}

TEST(FrameCodecTest, DecoderReassemblesFramesFedOneByteAtATime) {
  Bytes stream;
  appendHello(stream);
  appendTransact(stream, 1, 0, 3, 0, Bytes(40, 0xAB), {});
  appendRelease(stream, 5, 2);
  appendDeadBinder(stream, 9);
  FrameDecoder decoder(1024);
  // The frames are kept and parsed only after the whole stream has been fed, so a popped Frame
  // must stay usable while the decoder goes on.
  std::vector<Frame> frames;
  for (uint8_t byte : stream) {
    decoder.feed(&byte, 1);
    Frame frame;
    while (decoder.pop(frame) == FrameDecoder::Result::FRAME) frames.push_back(frame);
  }
  ASSERT_EQ(4u, frames.size());
  uint32_t magic = 0, version = 0;
  EXPECT_EQ(OK, parseHello(frames[0].body, magic, version));
  EXPECT_EQ(HELLO_MAGIC, magic);
  EXPECT_EQ(PROTOCOL_VERSION, version);
  EXPECT_EQ(TRANSACT, frames[1].header.type);
  EXPECT_EQ(sizeof(TransactHeader) + 40, frames[1].body.size());
  uint32_t handle = 0, count = 0;
  EXPECT_EQ(OK, parseRelease(frames[2].body, handle, count));
  EXPECT_EQ(5u, handle);
  EXPECT_EQ(2u, count);
  EXPECT_EQ(DEAD_BINDER, frames[3].header.type);
  // Writes into the `handle` that still holds 5 from the release, so the 9 below can only come
  // from this call.
  EXPECT_EQ(OK, parseDeadBinder(frames[3].body, handle));
  EXPECT_EQ(9u, handle);
}

TEST(FrameCodecTest, DecoderRefusesAnOversizedFrameBeforeBufferingItsBody) {
  // The limit counts the body alone, without the 12-byte header: 64 bytes pass and 65 do not.
  const uint32_t limit = 64;
  Bytes atLimit;
  appendRaw(atLimit, TRANSACT, 1, Bytes(limit, 1));
  Bytes overLimit;
  appendRaw(overLimit, TRANSACT, 2, Bytes(limit + 1, 2));

  FrameDecoder decoder(limit);
  Bytes stream = concat({atLimit, overLimit});
  decoder.feed(stream.data(), stream.size());
  Frame frame;
  ASSERT_EQ(FrameDecoder::Result::FRAME, decoder.pop(frame));  // exactly the limit passes
  EXPECT_EQ(1u, frame.header.id);
  EXPECT_EQ(FrameDecoder::Result::TOO_LARGE, decoder.pop(frame));
  EXPECT_EQ(limit + 1, decoder.rejectedSize());
  // The 65 body bytes were already fed together with the header, and still none of them may stay
  // in the buffer.
  EXPECT_EQ(0u, decoder.buffered());

  // A header announcing 4 GiB: nothing that follows is kept.
  FrameDecoder huge(limit);
  // Sets the size field to 0xFFFFFFFF. Adding the 12 header bytes to it in 32 bits would wrap to
  // 11 and seem to be within the limit.
  Bytes header(HEADER_SIZE, 0xFF);
  huge.feed(header.data(), header.size());
  Bytes more(4096, 0);
  huge.feed(more.data(), more.size());
  EXPECT_EQ(FrameDecoder::Result::TOO_LARGE, huge.pop(frame));
  EXPECT_EQ(0u, huge.buffered());
  EXPECT_EQ(0xFFFFFFFFu, huge.rejectedSize());
}

struct BodyCase {
  const char* what;
  Bytes body;
  status_t expected;
};

TEST(FrameCodecTest, TransactBodiesAreCheckedCompletely) {
  const Bytes none = recordBytes(ObjectRecord::NONE, 0);
  const Bytes local = recordBytes(ObjectRecord::LOCAL, 1);
  const Bytes handle = recordBytes(ObjectRecord::HANDLE, 2);
  // Only a body too short for its header gives BAD_VALUE; the other failures give BAD_PARCEL. Each
  // bad case aims at one rule: the unaligned record at 2 ends at 18, inside its 20 bytes of data,
  // so alignment alone is wrong. Two cases aim at 32-bit sums: 0xFFFFFFF0 + 16 and 0xFFFFFFFC + 4
  // both wrap to 0.
  const BodyCase cases[] = {
      {"empty data", transactBody(0, 0, {}), OK},
      {"three kinds, back to back",
       transactBody(48, 3, concat({none, local, handle, u32(0), u32(16), u32(32)})), OK},
      {"records with a gap", transactBody(36, 2, concat({local, u32(9), local, u32(0), u32(20)})),
       OK},
      {"shorter than its header", Bytes(sizeof(TransactHeader) - 1, 0), BAD_VALUE},
      {"data beyond the body", transactBody(8, 0, Bytes(4, 0)), BAD_PARCEL},
      {"body beyond the data", transactBody(4, 0, Bytes(8, 0)), BAD_PARCEL},
      {"offset table missing", transactBody(16, 1, local), BAD_PARCEL},
      {"dataSize 2^32-1", transactBody(0xFFFFFFFF, 0, Bytes(16, 0)), BAD_PARCEL},
      // 4 * 0x40000000 is 0 in 32 bits: the sizes would seem to add up.
      {"offsetCount whose table size wraps", transactBody(0, 0x40000000, {}), BAD_PARCEL},
      {"dataSize + table wrapping together", transactBody(0xFFFFFFFC, 1, {}), BAD_PARCEL},
      {"unaligned offset", transactBody(20, 1, concat({Bytes(2, 0), local, Bytes(2, 0), u32(2)})),
       BAD_PARCEL},
      {"offset + 16 past the data", transactBody(16, 1, concat({local, u32(4)})), BAD_PARCEL},
      {"offset near 2^32", transactBody(16, 1, concat({local, u32(0xFFFFFFF0)})), BAD_PARCEL},
      {"overlapping records", transactBody(32, 2, concat({local, local, u32(0), u32(8)})),
       BAD_PARCEL},
      {"the same offset twice", transactBody(16, 2, concat({local, u32(0), u32(0)})), BAD_PARCEL},
      {"decreasing offsets", transactBody(32, 2, concat({local, local, u32(16), u32(0)})),
       BAD_PARCEL},
      {"unknown kind", transactBody(16, 1, concat({recordBytes(3, 0), u32(0)})), BAD_PARCEL},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    TransactHeader header{};
    // transactBody writes code 1, so a header copied out before the checks were done would replace
    // this value and show up below.
    header.code = 12345;
    Payload payload;
    EXPECT_EQ(c.expected, parseTransact(c.body, header, payload));
    if (c.expected != OK) {
      EXPECT_EQ(12345u, header.code);  // outputs untouched on failure
    }
  }
}

TEST(FrameCodecTest, ReplyAndDeliverShareTheChecks) {
  Bytes reply(sizeof(ReplyHeader));
  // Announces one record in 16 bytes of data. The two bodies built from it differ only in the
  // record, so the refusal of the first comes from its kind, 9.
  store(reply.data(), ReplyHeader{0, 16, 1});
  Bytes bad = concat({reply, recordBytes(9, 0), u32(0)});
  Bytes good = concat({reply, recordBytes(ObjectRecord::HANDLE, 4), u32(0)});
  ReplyHeader header{};
  Payload payload;
  EXPECT_EQ(BAD_PARCEL, parseReply(bad, header, payload));
  EXPECT_EQ(OK, parseReply(good, header, payload));
  // 8 bytes cannot hold the 12-byte ReplyHeader, hence BAD_VALUE and not BAD_PARCEL.
  EXPECT_EQ(BAD_VALUE, parseReply(Bytes(8, 0), header, payload));

  Bytes deliver(sizeof(DeliverHeader), 0);
  DeliverHeader d{};
  d.dataSize = 16;
  d.offsetCount = 1;
  store(deliver.data(), d);
  DeliverHeader out{};
  // The offset is aligned and the kind is known, but 4 + 16 = 20 runs past the 16 bytes of data.
  EXPECT_EQ(BAD_PARCEL, parseDeliver(concat({deliver, recordBytes(ObjectRecord::LOCAL, 1), u32(4)}),
                                     out, payload));
}

TEST(FrameCodecTest, FixedSizeBodiesMustHaveTheirSize) {
  uint32_t a = 1, b = 2;
  status_t s = 3;
  // The bodies parsed here are 4 or 8 bytes long when correct. 3 and 5 lie on either side of 4,
  // and 9 is one past 8.
  for (size_t size : {0u, 3u, 5u, 9u}) {
    Bytes body(size, 0);
    EXPECT_EQ(BAD_VALUE, parseHello(body, a, b)) << size;
    EXPECT_EQ(BAD_VALUE, parseRelease(body, a, b)) << size;
    if (size != 4) {
      EXPECT_EQ(BAD_VALUE, parseWelcome(body, a)) << size;
      EXPECT_EQ(BAD_VALUE, parseRefused(body, s)) << size;
      EXPECT_EQ(BAD_VALUE, parseDeadBinder(body, a)) << size;
    }
  }
  EXPECT_EQ(1u, a);  // untouched by the failures
  EXPECT_EQ(3, s);
  Bytes refused;
  appendRefused(refused, LIMIT_EXCEEDED);
  // The parsers take a body without its frame header, so the header is skipped by hand where no
  // decoder has split the frame.
  EXPECT_EQ(OK, parseRefused(std::span<const uint8_t>(refused).subspan(HEADER_SIZE), s));
  EXPECT_EQ(LIMIT_EXCEEDED, s);
}

TEST(FrameCodecTest, ObjectReleasedIsAnObjectIdAndACountOfAtLeastOne) {
  Bytes stream;
  // Both values are chosen for their width: the id needs more than 32 bits, and the count would
  // turn negative as a signed 32-bit integer.
  appendObjectReleased(stream, (1ull << 40) + 7, 0xfffffffe);
  ASSERT_EQ(OBJECT_RELEASED_FRAME_SIZE, stream.size());
  FrameDecoder decoder(1 << 20);
  decoder.feed(stream.data(), stream.size());
  Frame frame;
  ASSERT_EQ(FrameDecoder::Result::FRAME, decoder.pop(frame));
  EXPECT_EQ(OBJECT_RELEASED, frame.header.type);
  EXPECT_EQ(0u, frame.header.id);
  uint64_t objectId = 0;
  uint32_t count = 0;
  ASSERT_EQ(OK, parseObjectReleased(frame.body, objectId, count));
  EXPECT_EQ((1ull << 40) + 7, objectId);
  EXPECT_EQ(0xfffffffeu, count);

  // A count of 0 settles nothing, and the body has exactly its size.
  Bytes zero(frame.body.begin(), frame.body.end());
  // The count follows the 8-byte id. Only these 4 bytes change, so the size and the id stay valid
  // and the count alone is refused.
  store(zero.data() + 8, uint32_t{0});
  // 11 and 13 lie on either side of the right size, 12. They are filled with 1 so that no zero
  // count can be the reason for the refusal.
  for (const Bytes& body : {zero, Bytes(11, 1), Bytes(13, 1), Bytes()}) {
    uint64_t id = 5;
    uint32_t n = 6;
    EXPECT_EQ(BAD_VALUE, parseObjectReleased(body, id, n)) << body.size();
    EXPECT_EQ(5u, id);
    EXPECT_EQ(6u, n);
  }
}

// A DESCRIBE body: the object id, then `text` as given.
Bytes describeBody(uint64_t objectId, const Bytes& text) {
  Bytes body(8);
  store(body.data(), objectId);
  body.insert(body.end(), text.begin(), text.end());
  return body;
}

TEST(FrameCodecTest, DescribeCarriesExactlyOneString16) {
  // "ab": length 2, the two units, the 0 unit, two bytes of padding.
  const Bytes ab = concat({u32(2), {'a', 0, 'b', 0, 0, 0, 0, 0}});
  Bytes frame;
  // All eight bytes of the id differ, so swapped or lost bytes would show.
  appendDescribe(frame, 0x1122334455667788, ab);
  FrameDecoder decoder(1024);
  decoder.feed(frame.data(), frame.size());
  Frame parsed;
  ASSERT_EQ(FrameDecoder::Result::FRAME, decoder.pop(parsed));
  EXPECT_EQ(DESCRIBE, parsed.header.type);
  EXPECT_EQ(0u, parsed.header.id);
  uint64_t objectId = 0;
  std::span<const uint8_t> descriptor;
  uint32_t units = 7;
  ASSERT_EQ(OK, parseDescribe(parsed.body, objectId, descriptor, units));
  EXPECT_EQ(0x1122334455667788u, objectId);
  // The descriptor is the whole encoded string, with its length, 0 unit and padding: 4 + 4 + 2 + 2
  // = 12 bytes. `units` counts the text alone, 2.
  EXPECT_EQ(ab, Bytes(descriptor.begin(), descriptor.end()));
  EXPECT_EQ(2u, units);
  // The empty string: length 0, the 0 unit, padding.
  ASSERT_EQ(OK, parseDescribe(describeBody(1, concat({u32(0), {0, 0, 0, 0}})), objectId, descriptor,
                              units));
  // Only `units` is checked: the body was a temporary that is gone by now, and a span keeps no
  // bytes alive.
  EXPECT_EQ(0u, units);

  struct Case {
    const char* what;
    Bytes body;
  };
  // For "ab" the string must fill exactly 12 bytes, end in a 0 unit and have zero padding; the
  // cases break these one at a time. In the last, 0x7FFFFFFF units and the 0 unit take 2 *
  // 0x80000000 bytes, which is 0 in 32 bits.
  const Case broken[] = {
      {"no string", describeBody(1, {})},
      {"shorter than its object id", Bytes(6, 0)},
      {"a null string", describeBody(1, u32(0xFFFFFFFF))},
      {"a unit short", describeBody(1, concat({u32(2), {'a', 0, 0, 0}}))},
      {"something after it", describeBody(1, concat({ab, u32(0)}))},
      {"no 0 unit", describeBody(1, concat({u32(2), {'a', 0, 'b', 0, 'c', 0, 0, 0}}))},
      {"padding not 0", describeBody(1, concat({u32(2), {'a', 0, 'b', 0, 0, 0, 1, 0}}))},
      {"a length past the body", describeBody(1, concat({u32(0x7FFFFFFF), ab}))},
  };
  for (const Case& c : broken) {
    // Set again for each case. The bodies that hold an id carry 1, so an id written before the
    // string was checked would be noticed.
    objectId = 5;
    EXPECT_EQ(BAD_VALUE, parseDescribe(c.body, objectId, descriptor, units)) << c.what;
    EXPECT_EQ(5u, objectId) << c.what;
  }
}

}  // namespace
}  // namespace plovex::wire
