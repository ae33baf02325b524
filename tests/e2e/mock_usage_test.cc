// SPDX-License-Identifier: Apache-2.0
// plovex-mock's command line as a user meets it: help, version, usage errors, and the failures
// that stop it before it serves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "plovex_version.h"
#include "tests/e2e/mock_test_support.h"

namespace plovex::mocktest {
namespace {

// Runs plovex-mock to its end and hands back its output and exit code, for the command lines that
// make it stop by itself. The tests compare stdout and stderr whole, so an additional line fails
// them, and they tell the exit codes apart: 0 for help and version, 2 for a usage error, 1 for a
// failure found after the arguments were accepted. Where the mock is meant to serve, or must run
// as another user, the tests start it as a process on the shared daemon instead, and stop it
// before they end if it is serving.
harness::ProgramResult runMock(std::vector<std::string> args) {
  args.insert(args.begin(), harness::binaryPath("plovex-mock"));
  return harness::runProgram(args);
}

TEST(MockUsageTest, VersionAndHelp) {
  harness::ProgramResult version = runMock({"--version"});
  // PLOVEX_VERSION has to be a string literal, since it is joined to its neighbours when compiled.
  EXPECT_EQ("plovex-mock " PLOVEX_VERSION "\n", version.out);
  EXPECT_EQ("", version.err);
  EXPECT_EQ(0, version.exitCode);

  harness::ProgramResult help = runMock({"--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_EQ("", help.err);
  // The space in "--descriptor " matters: without it the search would be satisfied by
  // "--descriptor-status" even if the plain option were not described.
  for (const char* option :
       {"--socket", "--log", "--service", "--descriptor ", "--descriptor-status",
        "--descriptor-extra", "--descriptor-delay", "--reply echo", "--reply hex:", "--status",
        "--die-on-call", "--help", "--version", "plovex.IMock"}) {
    EXPECT_NE(std::string::npos, help.out.find(option)) << "--help does not mention " << option;
  }
}

TEST(MockUsageTest, UsageErrorsAreOneLineAndExitTwo) {
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  // The first row passes no arguments at all. In "hex:abc" the digits ab make a pair and c is left
  // over, so the whole value is refused.
  const Row rows[] = {
      {{}, "plovex-mock: no --service given (see plovex-mock --help)\n"},
      {{"--status", "1", "--service", "a"},
       "plovex-mock: --status must follow a --service (see plovex-mock --help)\n"},
      {{"--service", "a", "--descriptor-delay", "soon"},
       "plovex-mock: --descriptor-delay needs a decimal number of milliseconds, not 'soon' "
       "(see plovex-mock --help)\n"},
      {{"--service", "a", "--reply", "hex:abc"},
       "plovex-mock: --reply hex: needs whole pairs of hex digits, not 'abc' "
       "(see plovex-mock --help)\n"},
  };
  for (const Row& row : rows) {
    harness::ProgramResult result = runMock(row.args);
    EXPECT_EQ(row.err, result.err);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(2, result.exitCode) << row.err;
  }
}

TEST(MockUsageTest, NoManagerOrNoLogExitsOneBeforeReady) {
  // Neither the socket nor the subfolder named below exists in this folder.
  const std::string folder = SharedDaemon::instance().folder();
  // --socket wins over $PLOVEX_SOCKET, which names the live shared daemon here.
  harness::ProgramResult absent = runMock({"--socket", folder + "/none.sock", "--service", "a"});
  EXPECT_EQ("plovex-mock: cannot reach the service manager at " + folder + "/none.sock\n",
            absent.err);
  // Empty stdout shows that the mock gave up before printing its ready line.
  EXPECT_EQ("", absent.out);
  EXPECT_EQ(1, absent.exitCode);

  // No --socket here, so the mock takes the live daemon from the environment and the log is the
  // one thing that can fail. Opening a file does not create its parent folder, hence the system's
  // error text.
  harness::ProgramResult noLog = runMock({"--log", folder + "/missing/x.log", "--service", "a"});
  EXPECT_EQ(
      "plovex-mock: cannot open log " + folder + "/missing/x.log: No such file or directory\n",
      noLog.err);
  EXPECT_EQ("", noLog.out);
  EXPECT_EQ(1, noLog.exitCode);
}

TEST(MockUsageTest, SocketOptionReachesTheManager) {
  std::string error;
  // The harness is given a socket that nobody serves, so the mock can become ready only if the
  // option overrides it.
  auto mock = harness::startMock(
      SharedDaemon::instance().folder() + "/wrong.sock",
      {"--socket", SharedDaemon::instance().socket(), "--service", "via-option"}, &error);
  ASSERT_TRUE(mock != nullptr) << error;
  // This lookup goes through the test's own connection, which shows that the name was registered
  // on the shared daemon.
  EXPECT_TRUE(findRegistered("via-option") != nullptr);
  stopCleanly(*mock);
}

TEST(MockUsageTest, RefusedRegistrationNamesTheServiceAndStatus) {
  // Changing to another uid needs root; other users skip the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second uid";
  auto owner = startMock({"--service", "taken"});
  ASSERT_TRUE(owner != nullptr);

  // Another uid may reach the socket but not take over a name that root holds.
  ASSERT_EQ(0, chmod(SharedDaemon::instance().folder().c_str(), 0755));
  // Both uid and gid change, so the second mock does not keep root's group.
  harness::ProcessOptions options;
  options.uid = 65534;
  options.gid = 65534;
  std::string error;
  // Started directly because it needs these options and is expected to exit, not to become ready.
  auto intruder = harness::Process::start({harness::binaryPath("plovex-mock"), "--socket",
                                           SharedDaemon::instance().socket(), "--service", "taken"},
                                          options, &error);
  ASSERT_TRUE(intruder != nullptr) << error;
  EXPECT_EQ(1, intruder->waitExit());
  // The exit can be seen before the harness has read the last output: wait for the line.
  EXPECT_TRUE(intruder->waitForStderr("\n"));
  // No ready line may appear for a service that was refused.
  EXPECT_EQ("", intruder->stdoutText());
  EXPECT_EQ("plovex-mock: cannot register 'taken': status -1 (PERMISSION_DENIED)\n",
            intruder->stderrText());
  // The name still leads to the first owner.
  EXPECT_EQ(OK, call("taken", 1, Parcel()).status);
  // The owner must have stayed alive through the refused attempt to exit with 0 here.
  stopCleanly(*owner);
}

}  // namespace
}  // namespace plovex::mocktest
