// SPDX-License-Identifier: Apache-2.0
// plovex's options, command words, check and list, run for real against plovexd and
// plovex-mock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_expectations.h"
#include "tests/e2e/plovex_test_support.h"

namespace plovex::e2e {
namespace {

using testing::EXPECTED_USAGE;

class PlovexCliTest : public PlovexTest {};

TEST_F(PlovexCliTest, UsageIsPrintedOnceWhenAskedForOrWithoutCommand) {
  startMock({"--service", "echo", "--descriptor", "example.IEcho"});
  const std::vector<std::string> cases[] = {
      {}, {"-h"}, {"-?"}, {"-h?"}, {"-h", "-h"}, {"-h", "list"}, {"-?", "check", "echo"}, {"--"},
  };
  for (const std::vector<std::string>& words : cases) {
    harness::ProgramResult result = plovex(words);
    EXPECT_EQ(EXPECTED_USAGE, result.out) << described(words);
    EXPECT_EQ("", result.err) << described(words);
    EXPECT_EQ(0, result.exitCode) << described(words);
  }
}

TEST_F(PlovexCliTest, UnknownOptionLetterGetsTheLibrarysMessageThenUsage) {
  harness::ProgramResult result = plovex({"-x", "list"});
  // The message is the C library's own, naming the program as invoked.
  EXPECT_EQ(plovexPath() + ": invalid option -- 'x'\n", result.err);
  EXPECT_EQ(EXPECTED_USAGE, result.out);
  EXPECT_EQ(0, result.exitCode);
}

TEST_F(PlovexCliTest, UnknownCommandWordIsReportedAsTyped) {
  for (const char* word : {"CHECK", "lis", "checks", "-", ""}) {
    harness::ProgramResult result = plovex({word, "list"});
    EXPECT_EQ(std::string("plovex: Unknown command ") + word + "\n", result.err) << word;
    EXPECT_EQ(EXPECTED_USAGE, result.out) << word;
    EXPECT_EQ(10, result.exitCode) << word;
  }
}

TEST_F(PlovexCliTest, OptionsEndAtTheCommandWordOrAtDoubleDash) {
  startMock({"--service", "echo", "--descriptor", "example.IEcho"});
  const std::string listing = "Found 1 services:\n0\techo: [example.IEcho]\n";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"list"}, {"list", "-h"}, {"--", "list"}, {"list", "extra", ""}}) {
    harness::ProgramResult result = plovex(words);
    EXPECT_EQ(listing, result.out) << described(words);
    EXPECT_EQ("", result.err) << described(words);
    EXPECT_EQ(0, result.exitCode) << described(words);
  }
}

TEST_F(PlovexCliTest, CheckSaysFoundOrNotFound) {
  startMock({"--service", "echo", "--service", "caf\xC3\xA9"});
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"check", "echo"}, "Service echo: found\n"},
      {{"check", "echo", "more", "words"}, "Service echo: found\n"},
      {{"check", "nosuch"}, "Service nosuch: not found\n"},
      {{"check", ""}, "Service : not found\n"},
      {{"check", "caf\xC3\xA9"}, "Service caf\xC3\xA9: found\n"},
      {{"check", "caf\xC3\xA9\xFF"}, "Service caf\xC3\xA9\xFF: not found\n"},
  };
  for (const auto& c : cases) {
    harness::ProgramResult result = plovex(c.words);
    EXPECT_EQ(c.out, result.out) << described(c.words);
    EXPECT_EQ("", result.err) << described(c.words);
    EXPECT_EQ(0, result.exitCode) << described(c.words);
  }
}

TEST_F(PlovexCliTest, CheckWithoutServiceIsAUsageError) {
  harness::ProgramResult result = plovex({"check"});
  EXPECT_EQ("plovex: No service specified for check\n", result.err);
  EXPECT_EQ(EXPECTED_USAGE, result.out);
  EXPECT_EQ(10, result.exitCode);
}

TEST_F(PlovexCliTest, ListWithNoServices) {
  harness::ProgramResult result = plovex({"list"});
  EXPECT_EQ("Found 0 services:\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.exitCode);
}

TEST_F(PlovexCliTest, ListShowsEveryServiceSortedWithItsDescriptor) {
  startMock({"--service", "zeta", "--descriptor", "example.IZeta", "--service", "alpha",
             "--descriptor", "example.IAlpha", "--descriptor-extra", "--service", "Mid",
             "--descriptor", "example.IMid"});
  startMock({"--service", "broken", "--descriptor", "example.IBroken", "--descriptor-status", "-1",
             "--service", "blank", "--descriptor", "",
             // U+00FC U+00DF and a character outside the BMP: one byte per UTF-16 unit.
             "--service",
             "gr\xC3\xBC\xC3\x9F"
             "e",
             "--descriptor", "I\xC3\xA9t\xF0\x9F\x98\x80"});
  harness::ProgramResult result = plovex({"list"});
  EXPECT_EQ(
      "Found 6 services:\n"
      "0\tMid: [example.IMid]\n"
      "1\talpha: [example.IAlpha]\n"
      "2\tblank: []\n"
      "3\tbroken: []\n"
      "4\tgrrre: [IIttt]\n"
      "5\tzeta: [example.IZeta]\n",
      result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(0, result.exitCode);
}

TEST_F(PlovexCliTest, SlowDescriptorFindsItsLineWrittenUpToTheBracket) {
  // Far longer than the harness's deadline: the query is still waiting while the test looks.
  harness::Process* mock = startMock(
      {"--service", "slow", "--descriptor", "example.ISlow", "--descriptor-delay", "600000"});
  ASSERT_TRUE(mock != nullptr);
  std::unique_ptr<harness::Process> run =
      harness::Process::start({plovexPath(), "list"}, withSocket());
  ASSERT_TRUE(run != nullptr);

  std::string header;
  ASSERT_TRUE(run->readLine(header));
  EXPECT_EQ("Found 1 services:", header);
  // Wait (bounded only as a guard against a hang) for the line's first pieces to arrive.
  const std::string expected = "0\tslow: [";
  harness::waitUntil([&] { return run->stdoutText() == expected || !run->running(); });
  EXPECT_EQ(expected, run->stdoutText());
  EXPECT_TRUE(run->running()) << "plovex ended while the descriptor query should still wait";

  // Stopping the mock ends the wait; plovex then finishes the line and ends normally.
  stop(*mock);
  std::string line;
  ASSERT_TRUE(run->readLine(line));
  EXPECT_EQ(0u, line.rfind(expected, 0)) << line;
  EXPECT_EQ(']', line.back()) << line;
  EXPECT_EQ(0, run->waitExit());
  EXPECT_EQ("", run->stderrText());
}

TEST_F(PlovexCliTest, LinesHeldForQuickRepliesAreVisibleWhileASlowQueryWaits) {
  // plovex keeps quick lines buffered between calls; a query that stays unanswered must still
  // find every line before it, and its own up to ": [", through the pipe. The service holds its
  // answer until it is stopped, so all of this is seen before it answers.
  ASSERT_NE(nullptr, startMock({"--service", "a1", "--descriptor", "example.IOne", "--service",
                                "a2", "--descriptor", "example.ITwo"}));
  const std::string log = dir_.file("slow.log");
  harness::Process* mock = startMock({"--log", log, "--service", "slow", "--descriptor",
                                      "example.ISlow", "--descriptor-delay", "600000"});
  ASSERT_TRUE(mock != nullptr);
  std::unique_ptr<harness::Process> run =
      harness::Process::start({plovexPath(), "list"}, withSocket());
  ASSERT_TRUE(run != nullptr);

  const std::string query = "slow 0x5f4e5446 0\n";
  const std::string expected =
      "Found 3 services:\n0\ta1: [example.IOne]\n1\ta2: [example.ITwo]\n2\tslow: [";
  // Bounded only as a guard against a hang: the query reaches the service, the text the pipe.
  harness::waitUntil(
      [&] { return (readFile(log) == query && run->stdoutText() == expected) || !run->running(); });
  EXPECT_EQ(query, readFile(log));
  EXPECT_EQ(expected, run->stdoutText());
  EXPECT_TRUE(run->running()) << "plovex ended while the descriptor query should still wait";

  stop(*mock);  // the service answers as it stops; plovex ends the line and exits
  EXPECT_EQ(0, run->waitExit());
  std::string all = run->stdoutText();
  EXPECT_EQ(0u, all.rfind(expected, 0)) << all;
  EXPECT_EQ("]\n", all.substr(all.size() - 2)) << all;
  EXPECT_EQ("", run->stderrText());
}

TEST_F(PlovexCliTest, NoDaemonGivesOnlyTheDiagnosticAndStatus20) {
  const std::string nowhere = dir_.file("nobody-listens.sock");
  for (const std::vector<std::string>& words : {std::vector<std::string>{},
                                                {"-h"},
                                                {"list"},
                                                {"check", "echo"},
                                                {"call", "echo", "1"},
                                                {"bogus"}}) {
    harness::ProgramResult result = plovexOn(nowhere, words);
    EXPECT_EQ("plovex: Unable to get default service manager!\n", result.err) << described(words);
    EXPECT_EQ("", result.out) << described(words);
    EXPECT_EQ(20, result.exitCode) << described(words);
  }
}

TEST_F(PlovexCliTest, ClosedStandardStreamsNeverReachTheDaemon) {
  ASSERT_NE(nullptr, startMock({"--service", "echo", "--descriptor", "IEcho"}));
  // Started with standard output or error closed, the connection must not take fd 1 or 2:
  // the results and diagnostics would otherwise be written into the daemon's socket.
  const struct {
    const char* redirect;
    std::vector<std::string> words;
    int exitCode;
  } CASES[] = {
      {">&-", {"list"}, 0},
      {">&-", {"check", "echo"}, 0},
      {"2>&-", {"call", "nosuch", "1"}, 10},
  };
  for (const auto& row : CASES) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  std::string("exec \"$0\" \"$@\" ") + row.redirect, plovexPath()};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    harness::ProgramResult result = harness::runProgram(argv, {"PLOVEX_SOCKET=" + socket_});
    EXPECT_EQ(row.exitCode, result.exitCode) << row.redirect << " " << described(row.words);
  }
  EXPECT_EQ("plovexd: listening on " + socket_ + "\n", daemon_->stderrText());
  EXPECT_EQ("Service echo: found\n", plovex({"check", "echo"}).out);
}

}  // namespace
}  // namespace plovex::e2e
