// SPDX-License-Identifier: Apache-2.0
// The example services (plovex-examples) answer as examples/README.md says, both through the
// library and through the plovex tool.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "tests/e2e/mock_test_support.h"

namespace plovex::mocktest {
namespace {

// Starts the example services on the shared daemon before a test and stops them after it, so a
// test's calls reach a fresh process. Requests go out through this process's own connection with
// call(), and expected replies are built with Parcel's writers, so both sides are compared as raw
// bytes. Two tests run the plovex tool as a separate program and compare its text output. Because
// the daemon outlives a single test, a service process left running would still be registered in
// the next one, and the exact service list checked at the end of the file would no longer match.
class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    examples_ = harness::startServing(SharedDaemon::instance().socket(),
                                      {harness::binaryPath("plovex-examples")}, &error);
    // A fatal failure here skips the test body, but gtest still calls TearDown, which is why that
    // one checks for null.
    ASSERT_TRUE(examples_ != nullptr) << error;
  }
  void TearDown() override {
    if (examples_ != nullptr) stopCleanly(*examples_);
  }

  // The token goes first, then a and b: the order in which the service reads them. The tests for
  // bad requests build their own parcels instead.
  static Parcel calculatorRequest(int32_t a, int32_t b) {
    Parcel request;
    request.writeInterfaceToken(String16("example.ICalculator"));
    request.writeInt32(a);
    request.writeInt32(b);
    return request;
  }

  std::unique_ptr<harness::Process> examples_;
};

// Gives the reply's bytes for one int32, little-endian as in the dumps below: 5 becomes 05 00 00
// 00.
Bytes int32Reply(int32_t value) {
  Parcel parcel;
  parcel.writeInt32(value);
  return bytesOf(parcel);
}

// The descriptor query carries no interface token, and the reply is the descriptor as one string16
// with nothing before or after it.
TEST_F(ExamplesTest, EachServiceReportsItsDescriptor) {
  Parcel empty;
  Parcel echo;
  echo.writeString16(String16("example.IEcho"));
  Parcel calculator;
  calculator.writeString16(String16("example.ICalculator"));
  EXPECT_EQ(bytesOf(echo), call("echo", INTERFACE_DESCRIPTOR_CODE, empty).reply);
  EXPECT_EQ(bytesOf(calculator), call("calculator", INTERFACE_DESCRIPTOR_CODE, empty).reply);
}

TEST_F(ExamplesTest, CalculatorComputesOrFailsWithBadValue) {
  struct Row {
    uint32_t code;
    int32_t a, b;
    status_t status;
    int32_t result;  // when status is OK
  };
  // The rows sit on both sides of the int32 range. -65536 * 32768 is exactly INT32_MIN and is
  // answered, while 65536 * 32768 is 2147483648, one more than INT32_MAX, and is refused.
  // INT32_MIN / -1 overflows to the same value, so it fails like a division by zero. Code 9 has
  // valid arguments, which leaves the code as the reason for its status.
  const Row rows[] = {
      {1, 2, 3, OK, 5},
      {1, -7, 3, OK, -4},
      {2, 6, 7, OK, 42},
      {2, -65536, 32768, OK, INT32_MIN},
      {3, 7, 2, OK, 3},
      {3, -7, 2, OK, -3},  // toward zero
      {3, 1, 0, BAD_VALUE, 0},
      {1, INT32_MAX, 1, BAD_VALUE, 0},
      {2, 65536, 32768, BAD_VALUE, 0},
      {3, INT32_MIN, -1, BAD_VALUE, 0},
      {9, 1, 1, UNKNOWN_TRANSACTION, 0},
  };
  for (const Row& row : rows) {
    CallResult result = call("calculator", row.code, calculatorRequest(row.a, row.b));
    EXPECT_EQ(row.status, result.status) << row.code << " " << row.a << " " << row.b;
    // A failed call must leave the reply empty, not carry a zero or a wrapped result.
    EXPECT_EQ(row.status == OK ? int32Reply(row.result) : Bytes{}, result.reply)
        << row.code << " " << row.a << " " << row.b;
  }
}

TEST_F(ExamplesTest, CalculatorChecksTokenAndArguments) {
  // Both arguments are present, so the token is the one thing wrong; the second parcel has the
  // right token and stops after the first argument.
  Parcel wrongToken;
  wrongToken.writeInterfaceToken(String16("example.IEcho"));
  wrongToken.writeInt32(1);
  wrongToken.writeInt32(2);
  Parcel oneArgument;
  oneArgument.writeInterfaceToken(String16("example.ICalculator"));
  oneArgument.writeInt32(1);
  for (const Parcel* request : {&wrongToken, &oneArgument}) {
    CallResult result = call("calculator", 1, *request);
    EXPECT_EQ(BAD_VALUE, result.status);
    EXPECT_TRUE(result.reply.empty());
  }
}

TEST_F(ExamplesTest, EchoReturnsTheTextAndTheCaller) {
  // The last text is ten bytes of UTF-8 that make seven UTF-16 units, the emoji taking two of
  // them. The empty text must come back as a string of length 0, which is not the same as an empty
  // reply.
  for (const char* text : {"hello", "", "d\xc3\xa9mo \xf0\x9f\x98\x80"}) {
    Parcel request;
    request.writeInterfaceToken(String16("example.IEcho"));
    request.writeString16(String16(text));
    Parcel expected;
    expected.writeString16(String16(text));
    CallResult result = call("echo", 1, request);
    EXPECT_EQ(OK, result.status) << text;
    EXPECT_EQ(bytesOf(expected), result.reply) << text;
  }

  // The daemon stamps the caller from its socket: this test process.
  Parcel whoAmI;
  // Code 2 takes no arguments after the token and answers uid, then pid.
  whoAmI.writeInterfaceToken(String16("example.IEcho"));
  Parcel expected;
  expected.writeInt32(static_cast<int32_t>(getuid()));
  expected.writeInt32(getpid());
  EXPECT_EQ(bytesOf(expected), call("echo", 2, whoAmI).reply);

  // The text is well formed, so the refusal can come from the token alone.
  Parcel foreign;
  foreign.writeInterfaceToken(String16("example.ICalculator"));
  foreign.writeString16(String16("x"));
  EXPECT_EQ(BAD_VALUE, call("echo", 1, foreign).status);
}

TEST_F(ExamplesTest, PlovexCallShowsWhatTheReadmeShows) {
  struct Row {
    std::vector<std::string> args;
    const char* out;
  };
  // Dumps show the parcel's raw bytes. "hello" takes 4 bytes of length, 10 of text and 2 of
  // terminator, 16 in all; -7 / 2 gives -3, shown as fd ff ff ff. The division by zero prints an
  // empty parcel, and the tool still exits 0 with nothing on stderr.
  const Row rows[] = {
      {{"call", "calculator", "1", "i32", "2", "i32", "3"},
       "Result: Parcel(4 bytes)\n"
       "  00000000  05 00 00 00                                       |....|\n"},
      {{"call", "calculator", "3", "i32", "-7", "i32", "2"},
       "Result: Parcel(4 bytes)\n"
       "  00000000  fd ff ff ff                                       |....|\n"},
      {{"call", "calculator", "3", "i32", "1", "i32", "0"}, "Result: Parcel(0 bytes)\n"},
      {{"call", "echo", "1", "s16", "hello"},
       "Result: Parcel(16 bytes)\n"
       "  00000000  05 00 00 00 68 00 65 00  6c 00 6c 00 6f 00 00 00  |....h.e.l.l.o...|\n"},
      {{"check", "echo"}, "Service echo: found\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = row.args;
    argv.insert(argv.begin(), harness::binaryPath("plovex"));
    harness::ProgramResult result =
        harness::runProgram(argv, {"PLOVEX_SOCKET=" + SharedDaemon::instance().socket()});
    EXPECT_EQ(row.out, result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.exitCode);
  }
}

// --help names the services that plovex-examples registers, each with the descriptor that
// `plovex list` shows for it and the codes it answers: each one listed is a code the service
// knows (a request without arguments gets another status than UNKNOWN_TRANSACTION), and the
// code after the last is not.
TEST_F(ExamplesTest, HelpNamesEachServiceWithItsDescriptorAndCodes) {
  harness::ProgramResult help =
      harness::runProgram({harness::binaryPath("plovex-examples"), "--help"});
  ASSERT_EQ(0, help.exitCode) << help.err;
  EXPECT_EQ("", help.err);
  struct Listed {
    std::string descriptor;
    std::vector<uint32_t> codes;
  };
  // Sorted by name, the order in which the expected list below is written.
  std::map<std::string, Listed> services;
  std::string current;
  std::istringstream lines(help.out);
  const std::string marker = ", descriptor ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(marker);
    // A service line is indented by exactly two spaces, a code line by four. On a line of just two
    // spaces, line[2] reads the string's terminating null, which is allowed.
    if (line.rfind("  ", 0) == 0 && line[2] != ' ' && at != std::string::npos) {
      // In "  echo, descriptor example.IEcho" the marker is at 6, so the name is the 4 characters
      // from 2 on.
      current = line.substr(2, at - 2);
      services[current].descriptor = line.substr(at + marker.size());
    } else if (line.rfind("    code ", 0) == 0 && !current.empty()) {
      // The digits start at 9, after "    code "; stoul stops at the first character that is not a
      // digit, so a description may follow the number.
      services[current].codes.push_back(static_cast<uint32_t>(std::stoul(line.substr(9))));
    }
  }

  std::string expectedList = "Found " + std::to_string(services.size()) + " services:\n";
  size_t index = 0;
  for (const auto& [name, listed] : services) {
    expectedList += std::to_string(index++) + "\t" + name + ": [" + listed.descriptor + "]\n";
  }
  harness::ProgramResult list =
      harness::runProgram({harness::binaryPath("plovex"), "list"},
                          {"PLOVEX_SOCKET=" + SharedDaemon::instance().socket()});
  // Also fails when no service line was recognised, a case in which the loop below would check
  // nothing.
  EXPECT_EQ(expectedList, list.out) << help.out;

  for (const auto& [name, listed] : services) {
    // Without a code, the check after the loop would ask for code 1 and prove little.
    ASSERT_FALSE(listed.codes.empty()) << name;
    uint32_t last = 0;
    for (uint32_t code : listed.codes) {
      Parcel request;
      // The right token gets the request past the token check, so the status tells whether the
      // code is known.
      request.writeInterfaceToken(String16(listed.descriptor.c_str()));
      EXPECT_NE(UNKNOWN_TRANSACTION, call(name, code, request).status) << name << " " << code;
      // Takes the highest code, whatever order the help lists them in: codes 1, 2 and 3 lead to a
      // final request with code 4.
      last = std::max(last, code);
    }
    Parcel request;
    request.writeInterfaceToken(String16(listed.descriptor.c_str()));
    EXPECT_EQ(UNKNOWN_TRANSACTION, call(name, last + 1, request).status) << name;
  }
}

}  // namespace
}  // namespace plovex::mocktest
