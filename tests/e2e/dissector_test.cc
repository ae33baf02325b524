// SPDX-License-Identifier: Apache-2.0
// The capture dissector (packaging/wireshark/plovex.lua) run by tshark over captures written
// here, event by event, with plovex-monitor's own pcap writer: decoded text escaped exactly as
// the monitor's text form escapes it, tables that are hostile files (code, a FIFO, a device,
// too large, malformed) read as data or skipped without a hang, and the bound on the calls
// that wait for their reply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/call_decoder.h"
#include "monitor/output.h"
#include "platform/binder.h"
#include "platform/event/event.h"
#include "platform/wire/frame.h"
#include "testing/body_bytes.h"
#include "testing/daemon_harness.h"
#include "testing/process.h"

namespace plovex::e2e {
namespace {

using harness::BodyBytes;

constexpr char TSHARK[] = "/usr/bin/tshark";
constexpr uint32_t ECHO_CODE = 1;  // example.IEcho.echo(s16 text) -> (s16 echoed)
constexpr uint32_t ADD_CODE = 1;   // example.ICalculator.add(i32 a, i32 b) -> (i32 sum)

// One event as plovexd sends it, and its body as a capture record holds it.
struct TestEvent {
  wire::Event event;
  std::vector<uint8_t> body;
};

TestEvent makeEvent(uint32_t kind, uint32_t transaction, uint32_t code,
                    const std::vector<uint8_t>& data, const std::string& target = "echo") {
  wire::EventHeader header{};
  header.timeNs = 1767225600000000000ull + transaction;
  header.callerConnection = 17;
  header.calleeConnection = 16;
  header.kind = kind;
  header.callerPid = 100;
  header.calleePid = 200;
  header.handle = 1;
  header.code = code;
  header.transactionId = transaction;
  header.dataSize = static_cast<uint32_t>(data.size());
  std::vector<std::string> targets = {target};
  std::vector<uint8_t> frame;
  wire::appendEvent(frame, header, targets, {}, data);
  TestEvent made;
  made.body.assign(frame.begin() + wire::HEADER_SIZE, frame.end());
  EXPECT_EQ(OK, wire::parseEvent(made.body, made.event));
  return made;
}

std::vector<uint8_t> echoCall(std::u16string_view text) {
  BodyBytes parcel;
  parcel.writeString16(u"example.IEcho");
  parcel.writeString16(text);
  return parcel.data();
}

std::vector<uint8_t> echoReply(std::u16string_view text) {
  BodyBytes parcel;
  parcel.writeString16(text);
  return parcel.data();
}

std::vector<uint8_t> addCall(int32_t a, int32_t b) {
  BodyBytes parcel;
  parcel.writeString16(u"example.ICalculator");
  parcel.writeInt32(a);
  parcel.writeInt32(b);
  return parcel.data();
}

std::vector<uint8_t> sumReply(int32_t sum) {
  BodyBytes parcel;
  parcel.writeInt32(sum);
  return parcel.data();
}

class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(TSHARK, X_OK) != 0) {
      GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
    }
  }

  std::string writeCapture(const std::vector<TestEvent>& events) {
    std::string bytes;
    monitor::appendPcapHeader(bytes);
    for (const TestEvent& made : events) {
      monitor::appendPcapRecord(bytes, made.event.header.timeNs, made.body);
    }
    const std::string path = dir_.file("capture.pcap");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // tshark with the project's dissector over `capture`: the fields asked for, one line per
  // record, separated by '|'.
  harness::ProgramResult tshark(const std::string& capture, const std::vector<std::string>& fields,
                                const std::string& interfaces) {
    std::vector<std::string> argv = {
        TSHARK,   "-X",    "lua_script:" PLOVEX_SOURCE_DIR "/packaging/wireshark/plovex.lua",
        "-r",     capture, "-T",
        "fields", "-E",    "separator=|"};
    for (const std::string& field : fields) argv.insert(argv.end(), {"-e", field});
    return harness::runProgram(argv, {"HOME=" + dir_.path(), "PLOVEX_INTERFACES=" + interfaces});
  }

  // The lines plovex-monitor's text form writes for `events`, decoded by the example
  // interfaces' descriptions.
  static std::vector<std::string> monitorLines(const std::vector<TestEvent>& events) {
    monitor::InterfaceCatalog catalog;
    std::vector<std::string> skipped;
    catalog.loadFolders({PLOVEX_INTERFACES_DIR}, skipped);
    EXPECT_TRUE(skipped.empty());
    monitor::CallDecoder decoder(catalog, &monitor::escapeText);
    std::vector<std::string> lines;
    for (const TestEvent& made : events) {
      monitor::DecodedParcel decoded;
      bool shown = decoder.decode(made.event, decoded);
      std::string text;
      monitor::appendText(text, made.event, shown ? &decoded : nullptr);
      size_t start = 0;
      for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
    return lines;
  }

  harness::TempDir dir_;
};

TEST_F(DissectorTest, DecodedStringsAndNamesAreEscapedAsTheMonitorEscapesThem) {
  // Quotes that would forge a value, ESC, a C1 control, the separators, an override, an
  // isolate, a byte-order mark, a line end, a backslash; and text that passes as it is.
  const std::u16string hostile =
      u"x\", admin=true, y=\"\x1b\x0085\x2028\x2029\x202e\x2066\xfeff\n\\ \x00e9\xd83d\xde00";
  const std::string hostileName = "ec\"ho\x1b[2J\xe2\x80\xae\xff";
  std::vector<TestEvent> events = {
      makeEvent(wire::EVENT_CALL, 1, ECHO_CODE, echoCall(hostile), hostileName),
      makeEvent(wire::EVENT_REPLY, 1, ECHO_CODE, echoReply(hostile), hostileName),
      makeEvent(wire::EVENT_CALL, 2, ECHO_CODE, echoCall(u"x"), hostileName),
      // A failing reply's message, and the answer to the descriptor query.
      makeEvent(wire::EVENT_REPLY, 2, ECHO_CODE, echoReply(hostile), hostileName),
      makeEvent(wire::EVENT_ANSWERED, 3, INTERFACE_DESCRIPTOR_CODE, echoReply(hostile),
                hostileName),
  };
  events[3].event.header.status = BAD_VALUE;
  wire::store(events[3].body.data() + offsetof(wire::EventHeader, status), BAD_VALUE);
  const std::vector<std::string> text = monitorLines(events);
  ASSERT_EQ(10u, text.size());
  const std::string escaped =
      "\"x\\\", admin=true, y=\\\"\\x1b\\u0085\\u2028\\u2029\\u202e\\u2066\\ufeff\\n\\\\ "
      "\xc3\xa9\xf0\x9f\x98\x80\"";
  EXPECT_EQ("  example.IEcho.echo(text=" + escaped + ")", text[1]);
  EXPECT_EQ("  -> (echoed=" + escaped + ")", text[3]);
  EXPECT_EQ("  message " + escaped, text[7]);
  EXPECT_EQ("  -> (descriptor=" + escaped + ")", text[9]);
  const std::string escapedName = "ec\\\"ho\\x1b[2J\\u202e\\xff";
  EXPECT_NE(std::string::npos, text[0].find("-> service " + escapedName + " pid ")) << text[0];

  harness::ProgramResult read = tshark(
      writeCapture(events), {"plovex.target_name", "plovex.call", "plovex.reply", "plovex.message"},
      PLOVEX_INTERFACES_DIR);
  ASSERT_EQ(0, read.exitCode) << read.err;
  // The same text as the monitor's, without its two spaces of indent.
  EXPECT_EQ(escapedName + "|" + text[1].substr(2) + "||\n" + escapedName + "||" +
                text[3].substr(2) + "|\n" + escapedName + "|example.IEcho.echo(text=\"x\")||\n" +
                escapedName + "|||" + escaped + "\n" + escapedName + "||" + text[9].substr(2) +
                "|\n",
            read.out);
}

TEST_F(DissectorTest, HostileTablesAreReadAsDataOrSkippedWithoutAHang) {
  const std::string hostile = dir_.file("hostile");
  ASSERT_EQ(0, mkdir(hostile.c_str(), 0755));
  const std::string marker = dir_.file("ran");
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(hostile + "/" + name, std::ios::binary) << content;
  };
  const std::string code = "os.execute(\"touch " + marker + "\")\nio.open(\"" + marker +
                           "\", \"w\")\nreturn {name = \"example.ICalculator\", methods = {}}\n";
  write("a-code.table", code);
  write("a-code.lua", code);  // not a table at all: never read
  ASSERT_EQ(0, mkfifo((hostile + "/b-fifo.table").c_str(), 0644));
  ASSERT_EQ(0, symlink("/dev/zero", (hostile + "/c-device.table").c_str()));
  ASSERT_EQ(0, mkdir((hostile + "/d-folder.table").c_str(), 0755));
  {
    std::ofstream huge(hostile + "/e-huge.table", std::ios::binary);
    huge << "plovex dissector table 1\ninterface example.ICalculator\n";
  }
  ASSERT_EQ(0, truncate((hostile + "/e-huge.table").c_str(), 600 << 20));
  std::string deep =
      "plovex dissector table 1\ninterface example.ICalculator\nmethod 1 add "
      "two-way\nin a";
  for (int i = 0; i < 17; ++i) deep += " list";
  write("f-deep.table", deep + " i32\n");
  write("g-unknown-record.table",
        "plovex dissector table 1\ninterface example.ICalculator\nmethod 1 add two-way\n"
        "in a record example.Missing\n");
  write("h-stray.table",
        "plovex dissector table 1\ninterface example.ICalculator\nmethod 1 add two-way\n"
        "in a i32 = os.exit()\n");

  std::vector<TestEvent> events = {
      makeEvent(wire::EVENT_CALL, 1, ADD_CODE, addCall(2, 3), "calculator"),
      makeEvent(wire::EVENT_REPLY, 1, ADD_CODE, sumReply(5), "calculator"),
  };
  harness::ProgramResult read = tshark(writeCapture(events), {"plovex.call", "plovex.reply"},
                                       hostile + ":" + PLOVEX_INTERFACES_DIR);
  ASSERT_EQ(0, read.exitCode) << read.err;
  // None of the hostile tables took the interface: the example's table decodes it.
  EXPECT_EQ("example.ICalculator.add(a=2, b=3)|\n|-> (sum=5)\n", read.out);
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a table ran code";
  const std::string prefix = "plovex.lua: skipped the table " + hostile + "/";
  for (const char* line : {
           "a-code.table: it does not start with \"plovex dissector table 1\"",
           "b-fifo.table: not a regular file that reads",
           "c-device.table: not a regular file that reads",
           "d-folder.table: not a regular file that reads",
           "e-huge.table: larger than 1048576 bytes",
           "f-deep.table: line 4: a malformed type",
           "g-unknown-record.table: method add uses a record the table does not hold",
           "h-stray.table: line 4: a character other than a name's",
       }) {
    EXPECT_NE(std::string::npos, read.err.find(prefix + line + "\n")) << line << "\n" << read.err;
  }
  EXPECT_EQ(std::string::npos, read.err.find("a-code.lua")) << read.err;
}

// As in plovex-monitor, 4096 calls wait for their reply at most; the oldest is forgotten first,
// so its reply shows undecoded, while the newest still decodes.
TEST_F(DissectorTest, AtMost4096CallsWaitForTheirReply) {
  constexpr uint32_t CALLS = 4097;
  std::vector<TestEvent> events;
  for (uint32_t tx = 1; tx <= CALLS; ++tx) {
    events.push_back(makeEvent(wire::EVENT_CALL, tx, ADD_CODE, addCall(1, 1), "calculator"));
  }
  events.push_back(makeEvent(wire::EVENT_REPLY, 1, ADD_CODE, sumReply(2), "calculator"));
  events.push_back(makeEvent(wire::EVENT_REPLY, 2, ADD_CODE, sumReply(2), "calculator"));
  events.push_back(makeEvent(wire::EVENT_REPLY, CALLS, ADD_CODE, sumReply(2), "calculator"));

  const std::vector<std::string> text = monitorLines(events);
  ASSERT_EQ(2 * CALLS + 3 + 2 + 2, text.size());
  EXPECT_EQ("Parcel(4 bytes)", text[2 * CALLS + 1]) << "the oldest call was remembered";
  EXPECT_EQ("  -> (sum=2)", text[2 * CALLS + 4]);
  EXPECT_EQ("  -> (sum=2)", text[2 * CALLS + 6]);

  harness::ProgramResult read =
      tshark(writeCapture(events), {"plovex.transaction", "plovex.reply"}, PLOVEX_INTERFACES_DIR);
  ASSERT_EQ(0, read.exitCode) << read.err;
  const std::string tail = read.out.substr(read.out.size() > 64 ? read.out.size() - 64 : 0);
  EXPECT_TRUE(tail.ends_with("\n1|\n2|-> (sum=2)\n4097|-> (sum=2)\n")) << tail;
}

}  // namespace
}  // namespace plovex::e2e
