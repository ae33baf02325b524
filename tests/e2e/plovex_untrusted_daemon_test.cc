// SPDX-License-Identifier: Apache-2.0
// The built plovex and `plovexd --stats` against a daemon that cannot be trusted (the fake
// daemon of testing/): an announced total is not a promise, and no wait outlasts its deadline
// whatever arrives meanwhile. Short call deadlines come from PLOVEX_CALL_TIMEOUT_MS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/daemon_harness.h"
#include "testing/fake_daemon.h"

namespace plovex {
namespace {

using harness::FakeDaemon;
using Misbehaviour = FakeDaemon::Misbehaviour;

struct UntrustedCase {
  const char* name;
  Misbehaviour misbehaviour;
  std::vector<std::string> words;
  std::string out;
  std::string err;
  int exitCode;
  bool cancels;  // the call that timed out was cancelled
};

const UntrustedCase UNTRUSTED_CASES[] = {
    {"HugeTotalListsWhatArrived",
     Misbehaviour::HUGE_TOTAL,
     {"list"},
     "Found 1 services:\n0\talpha: []\n",
     "",
     0,
     false},
    {"PagesThatNeverDeliverEndTheList",
     Misbehaviour::SHORT_PAGES,
     {"list"},
     "Found 2 services:\n0\talpha: []\n1\tbeta: []\n",
     "",
     0,
     false},
    {"ListWithNoReply", Misbehaviour::NO_REPLY, {"list"}, "Found 0 services:\n", "", 0, true},
    {"CheckWithNoReply",
     Misbehaviour::NO_REPLY,
     {"check", "x"},
     "Service x: not found\n",
     "",
     0,
     true},
    {"CheckWithRepliesToOtherIds",
     Misbehaviour::WRONG_IDS,
     {"check", "x"},
     "Service x: not found\n",
     "",
     0,
     true},
    {"CheckFedUnrelatedFrames",
     Misbehaviour::UNRELATED_FRAMES,
     {"check", "x"},
     "Service x: not found\n",
     "",
     0,
     true},
    {"NoWelcomeIsNoManager",
     Misbehaviour::SILENT,
     {"check", "x"},
     "",
     "plovex: Unable to get default service manager!\n",
     20,
     false},
};

void PrintTo(const UntrustedCase& row, std::ostream* out) { *out << row.name; }

class UntrustedDaemonTest : public ::testing::TestWithParam<UntrustedCase> {
 protected:
  harness::TempDir dir_;
};

TEST_P(UntrustedDaemonTest, PlovexEndsWithWhatArrivedInTime) {
  const UntrustedCase& row = GetParam();
  std::string socket = dir_.file("fake.sock");
  FakeDaemon daemon(socket, row.misbehaviour);
  ASSERT_TRUE(daemon.listening());
  std::vector<std::string> argv{harness::binaryPath("plovex")};
  argv.insert(argv.end(), row.words.begin(), row.words.end());
  harness::ProgramResult result =
      harness::runProgram(argv, {"PLOVEX_SOCKET=" + socket, "PLOVEX_CALL_TIMEOUT_MS=300"});
  EXPECT_EQ(row.exitCode, result.exitCode);
  EXPECT_EQ(row.out, result.out);
  EXPECT_EQ(row.err, result.err);
  if (row.cancels) {
    ASSERT_TRUE(daemon.waitForClosedConnections(1));
    EXPECT_GE(daemon.cancels(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UntrustedDaemonTest, ::testing::ValuesIn(UNTRUSTED_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(UntrustedDaemonStatsTest, FramesThatAreNotTheAnswerDoNotKeepStatsWaiting) {
  // --stats waits 10 s for its report from the moment it connects; the flood of other
  // replies and calls that never stops must not restart that wait.
  harness::TempDir dir;
  std::string socket = dir.file("fake.sock");
  FakeDaemon daemon(socket, Misbehaviour::UNRELATED_FRAMES);
  ASSERT_TRUE(daemon.listening());
  harness::ProgramResult result =
      harness::runProgram({harness::binaryPath("plovexd"), "--stats", "--socket", socket});
  EXPECT_NE(0, result.exitCode);
  EXPECT_NE(-1, result.exitCode) << "still waiting at the harness's safety deadline";
  EXPECT_NE(std::string::npos, result.err.find("did not answer within 10 s")) << result.err;
  EXPECT_EQ("", result.out);
}

}  // namespace
}  // namespace plovex
