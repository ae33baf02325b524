// SPDX-License-Identifier: Apache-2.0
// Start-up mistakes that used to leave the daemon running in a state nobody asked for: a policy
// path that is a folder (no rules at all) and a --ready-fd that is not open (whoever waits for
// "ready" waits for good). Each stops the daemon at once, naming what is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/daemon_harness.h"

namespace plovex::fault {
namespace {

TEST(StartupTest, APolicyFolderOrAReadyFdNotOpenStopsTheDaemon) {
  harness::TempDir dir;
  const std::string folder = dir.file("policy.d");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--policy", folder}, 1, "plovexd: cannot read policy " + folder + ": it is a folder\n"},
      {{"--policy", dir.file("missing")}, 1, "plovexd: cannot read policy " + dir.file("missing")},
      {{"--ready-fd", "917"}, 2, "plovexd: --ready-fd 917 is not an open descriptor\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {harness::binaryPath("plovexd"), "--socket",
                                     dir.file("plovexd.sock")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<harness::Process> daemon = harness::Process::start(argv);
    ASSERT_NE(nullptr, daemon);
    EXPECT_EQ(c.status, daemon->waitExit(5000)) << c.message;  // -1: it kept running
    EXPECT_EQ(0u, daemon->stderrText().find(c.message)) << daemon->stderrText();
    struct stat info {};
    EXPECT_NE(0, ::stat(dir.file("plovexd.sock").c_str(), &info)) << "it listened";
  }
}

}  // namespace
}  // namespace plovex::fault
