// SPDX-License-Identifier: Apache-2.0
#include "monitor/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/binder.h"
#include "platform/wire/wire.h"

namespace plovex::monitor {
namespace {

// 2026-12-18T21:50:01.123456Z and 789 ns more, which the text does not show.
constexpr uint64_t TIME = 1797630601123456789ull;

// Fills the fields that the forms print, and each test then changes what its kind needs. Fields
// not set here, such as status, flags and count, are expected to be zero: the tests rely on it for
// "OK (0)" and "two-way".
wire::Event sample(uint32_t kind) {
  wire::Event e;
  wire::EventHeader& h = e.header;
  h.timeNs = TIME;
  h.kind = kind;
  h.callerConnection = 17;
  h.callerPid = 1234;
  h.callerUid = 1000;
  h.callerGid = 100;
  h.calleeConnection = 18;
  h.calleePid = 5678;
  h.handle = 2;
  h.code = 7;
  h.transactionId = 9;
  e.targetNames = {"echo", "echo.alias"};
  e.data = {0x07, 0, 0, 0, 0x68, 0x69};
  h.dataSize = 6;
  h.capturedSize = 6;
  return e;
}

TEST(MonitorTextTest, EachKindIsOneLineAndCallsAndRepliesShowTheParcel) {
  wire::Event call = sample(wire::EVENT_CALL);
  call.header.flags = FLAG_ONE_WAY;
  call.callerNames = {"clock"};
  wire::Event reply = sample(wire::EVENT_REPLY);
  reply.header.status = DEAD_OBJECT;
  reply.header.latencyNs = 44999;
  wire::Event refused = sample(wire::EVENT_REFUSED);
  refused.header.status = -1000;
  refused.header.calleeConnection = 0;
  refused.targetNames.clear();
  wire::Event list = sample(wire::EVENT_MANAGER);
  list.header.code = wire::LIST_SERVICES;
  list.header.calleeConnection = 0;
  list.header.start = 2;
  list.header.count = 3;
  list.header.total = 5;
  wire::Event check = list;
  check.header.code = wire::CHECK_SERVICE;
  check.header.count = 0;
  check.targetNames = {"gone"};
  wire::Event wait = check;
  wire::Event notice = check;
  wait.header.code = wire::WAIT_FOR_SERVICE;
  wait.targetNames = {"later"};
  notice.header.code = wire::REQUEST_DEATH_NOTICE;
  notice.header.status = DEAD_OBJECT;
  wire::Event closed = sample(wire::EVENT_DISCONNECT);
  closed.targetNames = {};
  wire::Event answered = sample(wire::EVENT_ANSWERED);
  answered.header.code = INTERFACE_DESCRIPTOR_CODE;
  answered.data = {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0};
  answered.header.dataSize = 12;
  answered.header.capturedSize = 12;

  std::string out;
  for (const wire::Event* e :
       {&call, &reply, &refused, &list, &check, &wait, &notice, &closed, &answered}) {
    appendText(out, *e);
  }
  EXPECT_EQ(
      "2026-12-18T21:50:01.123456Z CALL tx 9 pid 1234 uid 1000 conn 17 serving clock -> "
      "service echo,echo.alias pid 5678 conn 18 handle 2 code 7 one-way data 6 objects 0\n"
      "Parcel(6 bytes)\n"
      "  00000000  07 00 00 00 68 69                                 |....hi|\n"
      "2026-12-18T21:50:01.123456Z REPLY tx 9 pid 1234 uid 1000 conn 17 <- "
      "service echo,echo.alias pid 5678 conn 18 code 7 status DEAD_OBJECT (-32) "
      "latency 0.000044 s data 6 objects 0\n"
      "Parcel(6 bytes)\n"
      "  00000000  07 00 00 00 68 69                                 |....hi|\n"
      "2026-12-18T21:50:01.123456Z REFUSED tx 9 pid 1234 uid 1000 conn 17 -> service - "
      "handle 2 code 7 two-way status -1000 data 6 objects 0\n"
      "2026-12-18T21:50:01.123456Z LIST_SERVICES tx 9 pid 1234 uid 1000 conn 17 start 2 "
      "names 3 of 5 status OK (0)\n"
      "2026-12-18T21:50:01.123456Z CHECK_SERVICE tx 9 pid 1234 uid 1000 conn 17 service gone "
      "absent status OK (0)\n"
      "2026-12-18T21:50:01.123456Z WAIT_FOR_SERVICE tx 9 pid 1234 uid 1000 conn 17 "
      "service later status OK (0)\n"
      "2026-12-18T21:50:01.123456Z REQUEST_DEATH_NOTICE tx 9 pid 1234 uid 1000 conn 17 "
      "status DEAD_OBJECT (-32)\n"
      "2026-12-18T21:50:01.123456Z DISCONNECT pid 1234 uid 1000 conn 17 dropped -\n"
      "2026-12-18T21:50:01.123456Z ANSWERED tx 9 pid 1234 uid 1000 conn 17 -> "
      "service echo,echo.alias pid 5678 conn 18 handle 2 code INTERFACE_DESCRIPTOR (1598968902) "
      "two-way "
      "status OK (0) by the daemon data 12 objects 0\n"
      "Parcel(12 bytes)\n"
      "  00000000  02 00 00 00 68 00 69 00  00 00 00 00              |....h.i.....|\n",
      out);
}

TEST(MonitorTextTest, NamesAreEscapedAsTheDaemonsLogEscapesThem) {
  wire::Event check = sample(wire::EVENT_MANAGER);
  check.header.code = wire::CHECK_SERVICE;
  // The literal is split because a \x escape takes every hex digit that follows: written in one
  // piece, \x85 would swallow the b after it, and \x9b the 2.
  check.targetNames = {
      "a\xc2\x85"
      "b\xc2\x9b"
      "2J\xe2\x80\xa8\xe2\x80\xae"};
  wire::Event call = sample(wire::EVENT_CALL);
  // Two names, so the comma between them can be told from what was escaped. The raw line end in
  // the first would otherwise break the event into two lines.
  call.callerNames = {"x\n\x1b[2J", "\xe2\x81\xa7y\xe2\x81\xa9"};
  // An empty parcel still prints its "Parcel(0 bytes)" row, with no rows of bytes below.
  call.data.clear();
  call.header.dataSize = 0;
  std::string out;
  appendText(out, check);
  appendText(out, call);
  EXPECT_EQ(
      "2026-12-18T21:50:01.123456Z CHECK_SERVICE tx 9 pid 1234 uid 1000 conn 17 service "
      "a\\u0085b\\u009b2J\\u2028\\u202e absent status OK (0)\n"
      "2026-12-18T21:50:01.123456Z CALL tx 9 pid 1234 uid 1000 conn 17 serving "
      "x\\n\\x1b[2J,\\u2067y\\u2069 -> service echo,echo.alias pid 5678 conn 18 handle 2 "
      "code 7 two-way data 0 objects 0\n"
      "Parcel(0 bytes)\n",
      out);
}

TEST(MonitorJsonTest, OneObjectPerLineWithEveryFieldAndTheBytesInHex) {
  wire::Event e = sample(wire::EVENT_MANAGER);
  e.header.code = wire::ADD_SERVICE;
  e.header.calleeConnection = 0;
  // Cleared along with the connection because the JSON form writes the pid even when the
  // connection is 0, unlike the text form.
  e.header.calleePid = 0;
  // A quote, a backslash and a control character, the three sorts of character that JSON does not
  // allow unescaped in a string.
  e.targetNames = {"a\"b\\c\x01"};
  std::string out;
  appendJson(out, e);
  EXPECT_EQ(
      "{\"time\":\"2026-12-18T21:50:01.123456Z\",\"time_ns\":1797630601123456789,"
      "\"kind\":\"MANAGER\",\"request\":\"ADD_SERVICE\",\"caller_connection\":17,"
      "\"caller_pid\":1234,\"caller_uid\":1000,\"caller_gid\":100,\"caller_names\":[],"
      "\"callee_connection\":0,\"callee_pid\":0,\"handle\":2,"
      "\"target_names\":[\"a\\\"b\\\\c\\u0001\"],\"code\":1,\"flags\":0,\"status\":0,"
      "\"status_name\":\"OK\",\"transaction\":9,\"latency_ns\":0,\"data_size\":6,"
      "\"objects\":0,\"start\":0,\"count\":0,\"total\":0,\"dropped\":0,"
      "\"data\":\"070000006869\"}\n",
      out);

  // The daemon's answer to a descriptor query: its code is no manager request here.
  wire::Event answered = sample(wire::EVENT_ANSWERED);
  // managerRequestName has a name for this code, so the null proves that the kind is looked at
  // first.
  answered.header.code = INTERFACE_DESCRIPTOR_CODE;
  out.clear();
  appendJson(out, answered);
  EXPECT_NE(std::string::npos, out.find("\"kind\":\"ANSWERED\",\"request\":null,")) << out;
}

// An event of 1 MiB formats as it does in one piece, but is spilled as it goes, holding a few
// spill sizes of text at most; a spill that fails ends the event there.
TEST(MonitorSpillTest, ALargeParcelIsWrittenOutAsItIsFormatted) {
  wire::Event large = sample(wire::EVENT_CALL);
  large.data.assign(1 << 20, 0);
  // The cast keeps the low 8 bits. As 7 is odd, the bytes run through all 256 values before they
  // repeat, so both hex digits and the printable column vary.
  for (size_t i = 0; i < large.data.size(); ++i) large.data[i] = static_cast<uint8_t>(i * 7);
  large.header.dataSize = large.header.capturedSize = 1u << 20;
  using Format = void (*)(std::string&, const wire::Event&, const DecodedParcel*, const Spill&);
  // A function pointer carries no default arguments, so the calls below pass all four.
  const Format formats[] = {&appendText, &appendJson};
  for (Format format : formats) {
    std::string whole;
    // Without a spill the whole event stays in the string, which gives the text to compare with.
    format(whole, large, nullptr, nullptr);
    std::string spilled, out;
    size_t largest = 0, spills = 0;
    format(out, large, nullptr, [&](std::string& text) {
      largest = std::max(largest, text.size());
      ++spills;
      spilled += text;
      // Emptying the string is the spill's own duty. If it stayed full, the next write would call
      // the spill again with the same text.
      text.clear();
      return true;
    });
    // What was formatted after the last spill is still in `out`, so the two parts make up the
    // whole only together.
    EXPECT_EQ(whole, spilled + out);
    // For JSON, 1 MiB becomes 2097152 hex digits, or about 32 spills of 65536, against a required
    // minimum of more than 8. The slack leaves room for spills larger than SPILL_AT.
    EXPECT_GT(spills, whole.size() / (4 * SPILL_AT));
    EXPECT_LT(largest, 3 * SPILL_AT) << "of " << whole.size();

    out.clear();
    spills = 0;
    // The comma expression counts the call and then returns false. The text is not emptied, so a
    // formatter that carried on would call again and raise the count above 1.
    format(out, large, nullptr, [&](std::string&) { return ++spills, false; });
    EXPECT_EQ(1u, spills);
    EXPECT_LT(out.size(), 3 * SPILL_AT);
  }
}

TEST(MonitorPcapTest, HeaderAndRecordsAreLittleEndianWithNanosecondStamps) {
  std::string out;
  appendPcapHeader(out);
  // Five bytes over the limit, so the second record below must be cut, while the first, of 3
  // bytes, is kept whole.
  std::vector<uint8_t> body(PCAP_SNAP_LENGTH + 5, 0xAB);
  appendPcapRecord(out, TIME, std::span<const uint8_t>(body).first(3));
  appendPcapRecord(out, TIME, body);
  // The length is given because the bytes include zeros, at which a string made from the pointer
  // alone would end.
  const std::string header(
      "\x4d\x3c\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\x00\x00\x04\x00"
      "\x93\x00\x00\x00",
      24);
  // File header, then a record header of 16 bytes before each body. It is an ASSERT because substr
  // throws when its start lies past the end of a shorter string.
  ASSERT_EQ(24u + 16 + 3 + 16 + PCAP_SNAP_LENGTH, out.size());
  EXPECT_EQ(header, out.substr(0, 24));
  // Seconds 1797630601 = 0x6B25AA89, nanoseconds 123456789 = 0x075BCD15.
  EXPECT_EQ(std::string("\x89\xaa\x25\x6b\x15\xcd\x5b\x07\x03\0\0\0\x03\0\0\0", 16),
            out.substr(24, 16));
  EXPECT_EQ("\xab\xab\xab", out.substr(40, 3));
  // The second record starts at 24 + 16 + 3 = 43, and 8 more bytes skip its time stamp. The two
  // lengths are 0x00040000 = 262144 kept and 0x00040005 = 262149 in full.
  EXPECT_EQ(std::string("\x00\x00\x04\x00\x05\x00\x04\x00", 8), out.substr(43 + 8, 8))
      << "a long record keeps the snap length and its own length";
}

}  // namespace
}  // namespace plovex::monitor
