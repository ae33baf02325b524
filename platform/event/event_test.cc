// SPDX-License-Identifier: Apache-2.0
#include "platform/event/event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/wire/frame.h"

namespace plovex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks that a frame written by appendEvent() is read back by parseEvent() with the same header,
// names and captured bytes, and that a damaged body is turned down. Both tests start from
// sampleHeader() and strip the frame header with bodyOf(), since parseEvent() takes the body
// alone. The second test damages a fresh copy of one good body per case, so a result can be traced
// to a single change.
EventHeader sampleHeader() {
  EventHeader h{};
  h.timeNs = 1766000000123456789ull;
  h.callerConnection = 17;
  h.calleeConnection = 18;
  h.latencyNs = 44000;
  h.kind = EVENT_REPLY;
  h.dropped = 3;
  h.callerPid = 1234;
  h.callerUid = 1000;
  h.callerGid = 100;
  h.calleePid = 5678;
  h.handle = 2;
  h.code = 7;
  h.flags = 0;
  h.status = -32;
  h.transactionId = 9;
  h.dataSize = 10;
  h.objectCount = 0;
  return h;
}

// The body of the one EVENT frame in `frame`.
Bytes bodyOf(const Bytes& frame) {
  FrameHeader header = load<FrameHeader>(frame.data());
  EXPECT_EQ(EVENT, header.type);
  // The announced size counts the body alone, so HEADER_SIZE comes off the frame's length first.
  EXPECT_EQ(frame.size() - HEADER_SIZE, header.size);
  return Bytes(frame.begin() + HEADER_SIZE, frame.end());
}

TEST(EventCodecTest, EncodedEventParsesBackToItsFieldsNamesAndBytes) {
  std::vector<std::string> target = {"echo", "echo.alias"};
  std::vector<std::string> caller = {"", "x\xc3\xa9"};
  Bytes captured = {1, 2, 3, 4, 5};
  Bytes frame;
  appendEvent(frame, sampleHeader(), target, caller, captured);
  EXPECT_EQ(eventFrameSize(target, caller, captured.size()), frame.size());
  // What remains after both headers and the captured bytes is the names, padded to four bytes. The
  // 5 captured bytes carry no padding: three more bytes there would break the sum.
  EXPECT_EQ(0u, (frame.size() - HEADER_SIZE - sizeof(EventHeader) - captured.size()) % 4);

  Event event;
  ASSERT_EQ(OK, parseEvent(bodyOf(frame), event));
  EventHeader expected = sampleHeader();
  // sampleHeader() leaves these three at zero; appendEvent() fills them in from its arguments.
  expected.targetNameCount = 2;
  expected.callerNameCount = 2;
  expected.capturedSize = 5;
  // Comparing the raw bytes also covers fields that the test does not set, such as `reserved`.
  EXPECT_EQ(0, std::memcmp(&expected, &event.header, sizeof expected));
  EXPECT_EQ(target, event.targetNames);
  EXPECT_EQ(caller, event.callerNames);
  EXPECT_EQ(captured, event.data);
}

TEST(EventCodecTest, RejectsBodiesWhoseCountsLengthsOrPaddingAreWrong) {
  std::vector<std::string> target = {"abc"};  // one byte of padding
  Bytes good;
  appendEvent(good, sampleHeader(), target, {}, Bytes{9, 9});
  const Bytes body = bodyOf(good);
  const size_t nameAt = sizeof(EventHeader);
  struct Case {
    const char* what;
    void (*change)(Bytes&, size_t nameAt);
    status_t expected;
  };
  // The name "abc" is stored as 4 bytes of length, 3 of text and 1 of padding, so the padding is
  // at nameAt + 4 + 3. Two bytes are captured, so a dataSize of 1 is too small.
  const Case cases[] = {
      {"shorter than the header", [](Bytes& b, size_t) { b.resize(sizeof(EventHeader) - 1); },
       BAD_VALUE},
      {"a byte left over", [](Bytes& b, size_t) { b.push_back(0); }, BAD_PARCEL},
      {"a byte missing", [](Bytes& b, size_t) { b.pop_back(); }, BAD_PARCEL},
      {"padding not zero", [](Bytes& b, size_t at) { b[at + 4 + 3] = 1; }, BAD_PARCEL},
      {"name longer than the body",
       [](Bytes& b, size_t at) { store<uint32_t>(b.data() + at, 0xFFFFFFFF); }, BAD_PARCEL},
      {"more names than fit",
       [](Bytes& b, size_t) {
         store<uint32_t>(b.data() + offsetof(EventHeader, callerNameCount), 0xFFFFFFFF);
       },
       BAD_PARCEL},
      {"captured more than the parcel",
       [](Bytes& b, size_t) { store<uint32_t>(b.data() + offsetof(EventHeader, dataSize), 1); },
       BAD_PARCEL},
      {"reserved not zero",
       [](Bytes& b, size_t) { store<uint32_t>(b.data() + offsetof(EventHeader, reserved), 1); },
       BAD_PARCEL},
  };
  for (const Case& c : cases) {
    Bytes broken = body;
    c.change(broken, nameAt);
    Event event;
    // A value that the good body does not hold, so a write to the output before the failure would
    // show.
    event.header.kind = 99;
    EXPECT_EQ(c.expected, parseEvent(broken, event)) << c.what;
    EXPECT_EQ(99u, event.header.kind) << c.what << ": the output changed on failure";
  }
}

}  // namespace
}  // namespace plovex::wire
