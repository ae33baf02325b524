// SPDX-License-Identifier: Apache-2.0
// Start-up mistakes that used to leave the daemon running in a state nobody asked for: a policy
// path that is a folder (no rules at all), a FIFO (a start that waits for a writer), and a
// --ready-fd that is not open (whoever waits for "ready" waits for good). Each stops the daemon
// at once, naming what is wrong. --check-policy says the same of a file without starting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/daemon_harness.h"

namespace plovex::fault {
namespace {

TEST(StartupTest, APolicyFolderOrAReadyFdNotOpenStopsTheDaemon) {
  harness::TempDir dir;
  const std::string folder = dir.file("policy.d");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  const std::string fifo = dir.file("policy.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--policy", folder}, 1, "plovexd: cannot read policy " + folder + ": it is a folder\n"},
      {{"--policy", dir.file("missing")}, 1, "plovexd: cannot read policy " + dir.file("missing")},
      {{"--policy", fifo},
       1,
       "plovexd: cannot read policy " + fifo + ": it is not a regular file\n"},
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

TEST(StartupTest, CheckPolicySaysWhetherAFileIsValidAndWhatItAllows) {
  harness::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
    return dir.file(name);
  };
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  struct Case {
    std::string path;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {file("good", "# the media user\n1000 media.player\n1000 media.codec.*\n1001 *\n"), 0,
       "policy " + dir.file("good") +
           " is valid: 3 rules\n"
           "  uid 1000 may register \"media.player\"\n"
           "  uid 1000 may register the names that start with \"media.codec.\"\n"
           "  uid 1001 may register any name\n"
           "  root may register any name\n",
       ""},
      {file("empty", "# nobody but root\n\n"), 0,
       "policy " + dir.file("empty") +
           " is valid: 0 rules; only root may register names\n  root may register any name\n",
       ""},
      // A name that would turn the terminal's text around is shown escaped.
      {file("turned", "7 a\xe2\x80\xae\"b\n"), 0,
       "policy " + dir.file("turned") +
           " is valid: 1 rule\n  uid 7 may register \"a\\u202e\\\"b\"\n  root may register any "
           "name\n",
       ""},
      {file("shape", "1000 ok\nnot-a-uid name\n"), 1, "",
       "plovexd: policy " + dir.file("shape") + " line 2: expected \"UID NAME\"\n"},
      {file("control", "\n1000 bad\x1bname\n"), 1, "",
       "plovexd: policy " + dir.file("control") + " line 2: the name holds a control character\n"},
      {file("latin1", "1000 caf\xe9\n"), 1, "",
       "plovexd: policy " + dir.file("latin1") + " line 1: the name is not UTF-8\n"},
      {fifo, 1, "", "plovexd: cannot read policy " + fifo + ": it is not a regular file\n"},
      {dir.path(), 1, "", "plovexd: cannot read policy " + dir.path() + ": it is a folder\n"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<harness::Process> check =
        harness::Process::start({harness::binaryPath("plovexd"), "--check-policy", c.path});
    ASSERT_NE(nullptr, check);
    EXPECT_EQ(c.status, check->waitExit(5000)) << c.path;  // -1: it waited on the file
    EXPECT_EQ(c.out, check->stdoutText()) << c.path;
    EXPECT_EQ(c.err, check->stderrText()) << c.path;
  }
}

}  // namespace
}  // namespace plovex::fault
