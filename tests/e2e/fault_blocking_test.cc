// SPDX-License-Identifier: Apache-2.0
// A stopped service (SIGSTOP) blocks nobody but its own callers: the manager still answers
// `check` of every name, the other services still answer calls, and `plovex list` writes every
// line before the stopped service's, then waits on it (its line written up to the descriptor)
// until it runs again.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {
namespace {

using BlockingTest = e2e::DaemonTest;

harness::ProgramResult runPlovex(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), harness::binaryPath("plovex"));
  return harness::runProgram(args, {"PLOVEX_SOCKET=" + socket});
}

TEST_F(BlockingTest, StoppedServiceDelaysOnlyItsOwnCallers) {
  startDaemon();
  std::string error;
  // Names sort as listed; "middle" is the one that stops.
  std::unique_ptr<harness::Process> early =
      harness::startMock(socket_,
                         {"--service", "alpha", "--descriptor", "test.IAlpha", "--reply",
                          "hex:01020304", "--service", "beta", "--descriptor", "test.IBeta"},
                         &error);
  ASSERT_NE(nullptr, early) << error;
  std::unique_ptr<harness::Process> stopped =
      harness::startMock(socket_, {"--service", "middle", "--descriptor", "test.IMiddle"}, &error);
  ASSERT_NE(nullptr, stopped) << error;
  std::unique_ptr<harness::Process> late = harness::startMock(
      socket_, {"--service", "zulu", "--descriptor", "test.IZulu", "--reply", "hex:0a0b"}, &error);
  ASSERT_NE(nullptr, late) << error;

  ASSERT_TRUE(stopped->signal(SIGSTOP));
  for (const char* name : {"alpha", "beta", "middle", "zulu"}) {
    harness::ProgramResult check = runPlovex(socket_, {"check", name});
    EXPECT_EQ("Service " + std::string(name) + ": found\n", check.out);
    EXPECT_EQ(0, check.exitCode);
  }
  harness::ProgramResult absent = runPlovex(socket_, {"check", "absent"});
  EXPECT_EQ("Service absent: not found\n", absent.out);

  harness::ProgramResult alpha = runPlovex(socket_, {"call", "alpha", "1"});
  EXPECT_EQ(
      "Result: Parcel(4 bytes)\n"
      "  00000000  01 02 03 04                                       |....|\n",
      alpha.out);
  harness::ProgramResult zulu = runPlovex(socket_, {"call", "zulu", "7", "i32", "1"});
  EXPECT_EQ(
      "Result: Parcel(2 bytes)\n"
      "  00000000  0a 0b                                             |..|\n",
      zulu.out);

  harness::ProcessOptions options;
  options.env.push_back("PLOVEX_SOCKET=" + socket_);
  std::unique_ptr<harness::Process> list =
      harness::Process::start({harness::binaryPath("plovex"), "list"}, options);
  ASSERT_NE(nullptr, list);
  std::string line;
  for (const char* expected :
       {"Found 4 services:", "0\talpha: [test.IAlpha]", "1\tbeta: [test.IBeta]"}) {
    ASSERT_TRUE(list->readLine(line)) << list->stderrText();
    EXPECT_EQ(expected, line);
  }
  // Its line is out up to the descriptor, on which it waits.
  EXPECT_TRUE(harness::waitUntil([&] { return list->stdoutText() == "2\tmiddle: ["; }))
      << list->stdoutText();
  EXPECT_TRUE(list->running());

  ASSERT_TRUE(stopped->signal(SIGCONT));
  for (const char* expected : {"2\tmiddle: [test.IMiddle]", "3\tzulu: [test.IZulu]"}) {
    ASSERT_TRUE(list->readLine(line)) << list->stderrText();
    EXPECT_EQ(expected, line);
  }
  EXPECT_EQ(0, list->waitExit());
}

}  // namespace
}  // namespace plovex::fault
