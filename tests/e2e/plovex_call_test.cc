// SPDX-License-Identifier: Apache-2.0
// plovex call, run for real: what the service receives (from plovex-mock's log of every
// transaction: "NAME 0xCODE FLAGS HEX") and what plovex prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_expectations.h"
#include "tests/e2e/plovex_test_support.h"

namespace plovex::e2e {
namespace {

using testing::Bytes;
using testing::EXPECTED_USAGE;
using testing::hexOf;

// The log line left by the descriptor query that plovex sends to the service before the call
// itself, so the expectations below list it ahead of callLine(). It ends after the flags because
// the query carries no body.
constexpr char QUERY_LINE[] = "echo 0x5f4e5446 0";

// Each test starts a logging mock, runs the real plovex binary against it, then compares stdout,
// stderr, the exit code and the log lines added since the last look. The log shows what was sent
// even where plovex prints an error.
class PlovexCallTest : public PlovexTest {
 protected:
  /// Hosts "echo" with descriptor example.IEcho, logging to log(), plus `more` options.
  void startEcho(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--log", log(),          "--service",
                                  "echo",  "--descriptor", "example.IEcho"};
    // The extra options go last, so that ones such as --reply follow the --service they belong to.
    args.insert(args.end(), more.begin(), more.end());
    startMock(args);
  }

  std::string log() const { return dir_.file("mock.log"); }

  /// The log's lines not returned by an earlier call.
  std::vector<std::string> newLogLines() {
    // The whole file is read again on each call, and the first linesSeen_ lines are skipped. After
    // one call that logged a query and a transaction, linesSeen_ is 2, and the next read returns
    // lines from index 2 on.
    std::vector<std::string> lines;
    std::istringstream in(readFile(log()));
    std::string line;
    for (size_t index = 0; std::getline(in, line); ++index) {
      if (index >= linesSeen_) lines.push_back(line);
    }
    // Advanced only after the loop, since the loop compares every index with the old value.
    linesSeen_ += lines.size();
    return lines;
  }

  /// The log line of a call with `code` and request token + `arguments`.
  static std::string callLine(const char* code, const Bytes& arguments = Bytes()) {
    // A call body opens with the interface token, the descriptor as a String16. For example.IEcho
    // that is 32 bytes: a 4-byte length of 13, then 13 characters and a terminator in 28 bytes.
    // `code` must be spelled as the log has it, with 0x and eight digits.
    Bytes request = Bytes().str(u"example.IEcho").append(arguments);
    return std::string("echo ") + code + " 0 " + hexOf(request.bytes());
  }

  size_t linesSeen_ = 0;
};

TEST_F(PlovexCallTest, MissingServiceOrCodeIsAUsageErrorAndAsksNothing) {
  startEcho();
  const struct {
    std::vector<std::string> words;
    const char* err;
  } cases[] = {
      {{"call"}, "plovex: No service specified for call\n"},
      {{"call", "echo"}, "plovex: No code specified for call\n"},
  };
  for (const auto& c : cases) {
    harness::ProgramResult result = plovex(c.words);
    EXPECT_EQ(c.err, result.err) << described(c.words);
    EXPECT_EQ(EXPECTED_USAGE, result.out) << described(c.words);
    EXPECT_EQ(10, result.exitCode) << described(c.words);
  }
  // Not even the descriptor query may have been sent: the words are checked before the service is
  // contacted.
  EXPECT_TRUE(newLogLines().empty());
}

TEST_F(PlovexCallTest, ServiceThatDoesNotExistGetsNoCall) {
  startMock({"--log", log(), "--service", "broken", "--descriptor", "example.IBroken",
             "--descriptor-status", "-1", "--service", "blank", "--descriptor", ""});
  // "nosuch" is never registered, while "broken" is registered but answers its descriptor query
  // with status -1; both end in the same message. The log is read once after the loop, so its
  // lines must follow this order.
  for (const char* name : {"nosuch", "broken", "blank"}) {
    harness::ProgramResult result = plovex({"call", name, "3", "i32", "7"});
    EXPECT_EQ(std::string("plovex: Service ") + name + " does not exist\n", result.err);
    EXPECT_EQ("", result.out) << name;
    EXPECT_EQ(10, result.exitCode) << name;
  }
  // Only the two registered services were asked, and only for their descriptors.
  EXPECT_EQ((std::vector<std::string>{"broken 0x5f4e5446 0", "blank 0x5f4e5446 0"}), newLogLines());
}

TEST_F(PlovexCallTest, CodeAloneSendsTheTokenAndPrintsTheEmptyReply) {
  startEcho();
  harness::ProgramResult result = plovex({"call", "echo", "3"});
  EXPECT_EQ("Result: Parcel(0 bytes)\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ((std::vector<std::string>{QUERY_LINE, callLine("0x00000003")}), newLogLines());
}

TEST_F(PlovexCallTest, CodeIsConvertedLikeAtoi) {
  startEcho();
  // Conversion skips leading blanks, takes a sign and stops at the first character that is not a
  // decimal digit: "12abc" gives 12, or 0xc, and "0x10" gives 0 because it stops at the x. -1 goes
  // out as the unsigned 32-bit 0xffffffff.
  const struct {
    const char* code;
    const char* sent;
  } cases[] = {
      {"abc", "0x00000000"}, {"12abc", "0x0000000c"}, {"0x10", "0x00000000"},
      {"+7", "0x00000007"},  {"  7", "0x00000007"},   {"-1", "0xffffffff"},
  };
  for (const auto& c : cases) {
    harness::ProgramResult result = plovex({"call", "echo", c.code});
    EXPECT_EQ("Result: Parcel(0 bytes)\n", result.out) << c.code;
    EXPECT_EQ(0, result.exitCode) << c.code;
    EXPECT_EQ((std::vector<std::string>{QUERY_LINE, callLine(c.sent)}), newLogLines()) << c.code;
  }
}

TEST_F(PlovexCallTest, ArgumentsReachTheServiceAndTheReplyIsPrinted) {
  startEcho({"--reply", "echo"});
  // The intent takes the words after it, so the closing "i32" "5" adds no integer to the body and
  // raises no error.
  harness::ProgramResult result = plovex({"call", "echo", "1", "i32", "-2", "s16", "hi", "null",
                                          "intent", "action=act1", "launchFlags=4", "i32", "5"});
  // Sizes add up to the 72 bytes printed below: 4 for -2, 12 for "hi" with terminator and padding,
  // 16 for the null binder, and 40 for the intent.
  Bytes arguments = Bytes().i32(-2).str(u"hi").nullBinder();
  arguments.str(u"act1").nullString().nullString().i32(4).nullString().i32(0).i32(-1);
  EXPECT_EQ((std::vector<std::string>{QUERY_LINE, callLine("0x00000001", arguments)}),
            newLogLines());
  // The echo reply is the 72 bytes after the token, printed in five rows.
  EXPECT_EQ(
      "Result: Parcel(72 bytes)\n"
      "  00000000  fe ff ff ff 02 00 00 00  68 00 69 00 00 00 00 00  |........h.i.....|\n"
      "  00000010  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
      "  00000020  04 00 00 00 61 00 63 00  74 00 31 00 00 00 00 00  |....a.c.t.1.....|\n"
      "  00000030  ff ff ff ff ff ff ff ff  04 00 00 00 ff ff ff ff  |................|\n"
      "  00000040  00 00 00 00 ff ff ff ff                           |........|\n",
      result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.exitCode);
}

TEST_F(PlovexCallTest, MissingOperandStillSendsThenPrintsResultAndUsage) {
  // The reply bytes prove that the call ran and its result was printed, although the command then
  // fails with 10.
  startEcho({"--reply", "hex:2a000000"});
  harness::ProgramResult result = plovex({"call", "echo", "3", "i32"});
  EXPECT_EQ("plovex: no integer supplied for 'i32'\n", result.err);
  EXPECT_EQ(std::string("Result: Parcel(4 bytes)\n"
                        "  00000000  2a 00 00 00                                       |*...|\n") +
                EXPECTED_USAGE,
            result.out);
  EXPECT_EQ(10, result.exitCode);
  // The operand was missing, so nothing follows the token in the body.
  EXPECT_EQ((std::vector<std::string>{QUERY_LINE, callLine("0x00000003")}), newLogLines());
}

TEST_F(PlovexCallTest, UnknownArgumentStopsTheArgumentsButNotTheCall) {
  startEcho();
  // Keywords are case-sensitive. The 7 is already in the body when I32 stops the parsing, and the
  // 5 is never sent.
  harness::ProgramResult result = plovex({"call", "echo", "3", "i32", "7", "I32", "5"});
  EXPECT_EQ("plovex: unknown option I32\n", result.err);
  EXPECT_EQ(std::string("Result: Parcel(0 bytes)\n") + EXPECTED_USAGE, result.out);
  EXPECT_EQ(10, result.exitCode);
  EXPECT_EQ((std::vector<std::string>{QUERY_LINE, callLine("0x00000003", Bytes().i32(7))}),
            newLogLines());
}

TEST_F(PlovexCallTest, FailingStatusOfTheCallStillExitsZero) {
  // The -5 appears nowhere in the output; the reply's bytes are printed as for a successful call.
  startEcho({"--status", "-5", "--reply", "hex:2a000000"});
  harness::ProgramResult result = plovex({"call", "echo", "3"});
  EXPECT_EQ(
      "Result: Parcel(4 bytes)\n"
      "  00000000  2a 00 00 00                                       |*...|\n",
      result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.exitCode);
}

TEST_F(PlovexCallTest, ServiceDyingDuringTheCallGivesAResultLine) {
  startEcho({"--die-on-call"});
  harness::ProgramResult result = plovex({"call", "echo", "3"});
  EXPECT_EQ("Result: Parcel(0 bytes)\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ((std::vector<std::string>{QUERY_LINE, callLine("0x00000003")}), newLogLines());
  // The mock's own exit code, which shows that it really ended during the call rather than
  // replying with nothing.
  EXPECT_EQ(3, mocks_.back()->waitExit());
}

TEST_F(PlovexCallTest, SeventeenByteReplyIsPrintedInTwoRows) {
  // One byte more than a 16-byte row holds: 0x71 moves to offset 0x10, and its hex column is
  // padded so the text column stays aligned.
  startEcho({"--reply", "hex:6162636465666768696a6b6c6d6e6f7071"});
  harness::ProgramResult result = plovex({"call", "echo", "3"});
  EXPECT_EQ(
      "Result: Parcel(17 bytes)\n"
      "  00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
      "  00000010  71                                                |q|\n",
      result.out);
  EXPECT_EQ(0, result.exitCode);
}

}  // namespace
}  // namespace plovex::e2e
