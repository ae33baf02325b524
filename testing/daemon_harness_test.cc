// SPDX-License-Identifier: Apache-2.0
#include "testing/daemon_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace plovex::harness {
namespace {

TEST(HarnessTest, RunProgramCollectsLargeOutputOnBothStreamsAndTheExitCode) {
  // Each stream gets more than a pipe holds, interleaved, while stdin is being fed: a harness
  // that read the streams one after the other would deadlock here.
  ProgramResult result = runProgram(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 2000 ]; do echo out-line-$i-......................................; "
       "echo err-line-$i-......................................>&2; i=$((i+1)); done; "
       "cat; echo \"$GREETING\"; exit 3"},
      {"GREETING=hello from the environment"}, std::string("from stdin\n"));
  EXPECT_EQ(3, result.exitCode);
  EXPECT_EQ(0u, result.out.find("out-line-0-"));
  EXPECT_NE(std::string::npos, result.out.find("out-line-1999-"));
  EXPECT_NE(std::string::npos, result.err.find("err-line-1999-"));
  EXPECT_NE(std::string::npos, result.out.find("from stdin\nhello from the environment\n"));
  EXPECT_GT(result.out.size(), 100000u);

  ProgramResult missing = runProgram({"/nonexistent/program"});
  EXPECT_EQ(-1, missing.exitCode);
  EXPECT_NE(std::string::npos, missing.err.find("cannot run /nonexistent/program"));
}

TEST(HarnessTest, ProcessReadsLinesReportsSignalsAndIsKilledWhenDropped) {
  std::unique_ptr<Process> p =
      Process::start({"/bin/sh", "-c", "echo first; echo second; exec sleep 1000"});
  ASSERT_TRUE(p != nullptr);
  std::string line;
  ASSERT_TRUE(p->readLine(line));
  EXPECT_EQ("first", line);
  ASSERT_TRUE(p->readLine(line));
  EXPECT_EQ("second", line);
  EXPECT_FALSE(p->readLine(line, 10));  // nothing more yet: the short deadline passes
  ASSERT_TRUE(p->signal(SIGTERM));
  EXPECT_EQ(128 + SIGTERM, p->waitExit());
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(p->signal(SIGTERM));  // reaped: no signal to a pid that may be reused

  pid_t pid;
  {
    std::unique_ptr<Process> dropped = Process::start({"/bin/sleep", "1000"});
    ASSERT_TRUE(dropped != nullptr);
    pid = dropped->pid();
  }
  EXPECT_NE(0, kill(pid, 0));  // killed and reaped by the destructor
}

TEST(HarnessTest, TempDirIsRemovedWithItsContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    std::ofstream(dir.file("a")) << "x";
    mkdir(dir.file("sub").c_str(), 0755);
    std::ofstream(dir.file("sub/b")) << "y";
  }
  struct stat info {};
  EXPECT_NE(0, stat(path.c_str(), &info));
}

}  // namespace
}  // namespace plovex::harness
