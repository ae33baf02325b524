// SPDX-License-Identifier: Apache-2.0
// plovexd's life as a program: where it listens, what it does with a socket file that is in
// use or stale, readiness (--ready-fd, NOTIFY_SOCKET), an inherited listening socket, signals,
// the handshake deadline, connection limits, and its client mode --stats.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {
namespace {

using LifecycleTest = DaemonTest;

// A socket bound at `path` (listening when `listening`); -1 on failure.
int bindAt(const std::string& path, int type, bool listening) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                       (path[0] == '@' ? 0 : 1));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives on `fd` until a line end, end of file or the safety deadline.
std::string readUntilNewline(int fd) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, harness::SAFETY_DEADLINE_MS) <= 0) break;
    char chunk[64];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

TEST_F(LifecycleTest, SecondDaemonOnALiveSocketFailsWithOneLine) {
  startDaemon();
  harness::ProgramResult second =
      harness::runProgram({harness::binaryPath("plovexd"), "--socket", socket_});
  EXPECT_EQ(1, second.exitCode);
  EXPECT_EQ("plovexd: socket " + socket_ + " is in use by a running daemon\n", second.err);
  EXPECT_TRUE(client()->checkService(u"x").has_value());  // the first one serves on
}

TEST_F(LifecycleTest, StaleSocketFileIsReplacedButOtherFilesAreNot) {
  socket_ = harness::daemonSocketPath(dir_.path());
  int stale = bindAt(socket_, SOCK_STREAM, false);
  ASSERT_GE(stale, 0);
  close(stale);  // the file stays, nothing accepts on it
  startDaemon();
  EXPECT_TRUE(client()->checkService(u"x").has_value());

  std::string regular = dir_.file("not-a-socket");
  std::ofstream(regular) << "data";
  harness::ProgramResult result =
      harness::runProgram({harness::binaryPath("plovexd"), "--socket", regular});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("plovexd: " + regular + " exists and is not a socket\n", result.err);
}

TEST_F(LifecycleTest, MakesTheFolderAndAWorldWritableSocket) {
  std::string folder = dir_.file("run/plovex");
  std::string socket = folder + "/plovexd.sock";
  // A restrictive umask, as a service manager may set, must not narrow the folders: every
  // local user needs to reach the socket.
  mode_t previous = umask(077);
  startDaemon({"--socket", socket});
  umask(previous);
  struct stat info {};
  for (const std::string& made : {dir_.file("run"), folder}) {
    ASSERT_EQ(0, stat(made.c_str(), &info)) << made;
    EXPECT_EQ(0755u, info.st_mode & 07777) << made;
  }
  ASSERT_EQ(0, stat(socket.c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(0666u, info.st_mode & 0777);
  RawClient c;
  EXPECT_TRUE(c.open(socket));
}

TEST_F(LifecycleTest, SocketComesFromTheEnvironmentWithoutAnOption) {
  std::string socket = dir_.file("from-env.sock");
  int ready[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  harness::ProcessOptions options;
  options.env = {"PLOVEX_SOCKET=" + socket};
  options.passFds = {{ready[1], ready[1]}};
  auto daemon = harness::Process::start(
      {harness::binaryPath("plovexd"), "--ready-fd", std::to_string(ready[1])}, options);
  close(ready[1]);
  ASSERT_TRUE(daemon != nullptr);
  EXPECT_EQ("ready\n", readUntilNewline(ready[0]));
  close(ready[0]);
  RawClient c;
  EXPECT_TRUE(c.open(socket));
}

TEST_F(LifecycleTest, TermAndIntExitCleanlyAndRemoveTheSocket) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    startDaemon();
    auto c = client();  // an open connection does not hold the daemon up
    ASSERT_TRUE(exists(socket_));
    ASSERT_TRUE(daemon_->signal(signalNumber));
    EXPECT_EQ(0, daemon_->waitExit());
    EXPECT_FALSE(exists(socket_));
    // Without --verbose, one line when it starts serving and one when it stops.
    EXPECT_EQ("plovexd: listening on " + socket_ + "\nplovexd: exiting on " +
                  strsignal(signalNumber) + "\n",
              daemon_->stderrText());
  }
}

TEST_F(LifecycleTest, InheritedListeningSocketIsUsedAndLeftInPlace) {
  socket_ = dir_.file("activated.sock");
  int listening = bindAt(socket_, SOCK_STREAM, true);
  ASSERT_GE(listening, 0);
  std::string notify = dir_.file("notify");
  int notifyFd = bindAt(notify, SOCK_DGRAM, false);
  ASSERT_GE(notifyFd, 0);

  // LISTEN_PID must be the daemon's own pid: the shell sets it to its pid, then execs.
  harness::ProcessOptions options;
  options.passFds = {{listening, 3}};
  options.env = {"NOTIFY_SOCKET=" + notify};
  auto daemon = harness::Process::start(
      {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1; export LISTEN_PID LISTEN_FDS; exec \"$0\"",
       harness::binaryPath("plovexd")},
      options);
  close(listening);
  ASSERT_TRUE(daemon != nullptr);

  pollfd p{notifyFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, harness::SAFETY_DEADLINE_MS));
  char message[64] = {};
  ssize_t n = recv(notifyFd, message, sizeof message - 1, 0);
  close(notifyFd);
  EXPECT_EQ("READY=1", std::string(message, n > 0 ? static_cast<size_t>(n) : 0));

  RawClient c;
  ASSERT_TRUE(c.open(socket_));
  EXPECT_EQ(OK, c.addService(u"activated", localObject(1)));
  c.close();
  ASSERT_TRUE(daemon->signal(SIGTERM));
  EXPECT_EQ(0, daemon->waitExit());
  EXPECT_TRUE(exists(socket_));  // the socket belongs to whoever handed it over
}

TEST_F(LifecycleTest, ReadinessGoesToAnAbstractNotifySocket) {
  std::string name = "@plovex-test-notify-" + std::to_string(getpid());
  int notifyFd = bindAt(name, SOCK_DGRAM, false);
  ASSERT_GE(notifyFd, 0);
  std::string error;
  harness::ProcessOptions options;
  options.env = {"NOTIFY_SOCKET=" + name};
  daemon_ = harness::startDaemon(dir_.path(), {}, &error, options);
  ASSERT_TRUE(daemon_ != nullptr) << error;
  pollfd p{notifyFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, harness::SAFETY_DEADLINE_MS));
  char message[64] = {};
  ssize_t n = recv(notifyFd, message, sizeof message - 1, 0);
  close(notifyFd);
  EXPECT_EQ("READY=1", std::string(message, n > 0 ? static_cast<size_t>(n) : 0));
}

TEST_F(LifecycleTest, SilentConnectionIsClosedAtTheHandshakeDeadline) {
  startDaemon({"--handshake-timeout-ms", "50"});
  auto talker = client();
  RawClient silent;
  ASSERT_TRUE(silent.connect(socket_));
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(daemon_->waitForStderr("no HELLO within 50 ms"));
  // The deadline has passed for both; the one that said HELLO is still served.
  EXPECT_EQ(OK, talker->addService(u"talker", localObject(1)));
}

TEST_F(LifecycleTest, ConnectionsOverALimitAreRefusedWithLimitExceeded) {
  for (const char* option : {"--max-connections-per-uid", "--max-connections"}) {
    SCOPED_TRACE(option);
    startDaemon({option, "2"});
    auto first = client();
    auto second = client();
    RawClient third;
    ASSERT_TRUE(third.connect(socket_));
    std::vector<uint8_t> hello;
    wire::appendHello(hello);
    third.sendBytes(hello);  // may fail: the refusal can come before the HELLO is read
    wire::Frame answer;
    ASSERT_TRUE(third.readFrame(answer));
    EXPECT_EQ(wire::REFUSED, answer.header.type);
    status_t status = OK;
    EXPECT_EQ(OK, wire::parseRefused(answer.body, status));
    EXPECT_EQ(LIMIT_EXCEEDED, status);
    EXPECT_TRUE(daemon_->waitForStderr("connection limit reached"));

    // Once one goes, there is room again (the daemon notices the close in its own time).
    first->close();
    EXPECT_TRUE(harness::waitUntil([&] {
      RawClient again;
      return again.open(socket_);
    }));
    daemon_.reset();
  }
}

TEST_F(LifecycleTest, StatsModePrintsTheReportOrSaysWhyNot) {
  startDaemon();
  auto service = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  harness::ProgramResult result =
      harness::runProgram({harness::binaryPath("plovexd"), "--stats", "--socket", socket_});
  EXPECT_EQ(0, result.exitCode) << result.err;
  // The --stats client itself is one of the connections counted.
  EXPECT_EQ(0u, result.out.find("total: connections 2, handles 0, names 1, pending calls 0, "))
      << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\nuid " + std::to_string(geteuid()) +
                                               ": connections 2, handles 0, names 1,"))
      << result.out;
  EXPECT_EQ("", result.err);

  result = harness::runProgram(
      {harness::binaryPath("plovexd"), "--stats", "--socket", dir_.file("nothing.sock")});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ(0u, result.err.find("plovexd: no daemon at " + dir_.file("nothing.sock") + ": "))
      << result.err;
  EXPECT_EQ("", result.out);
}

TEST_F(LifecycleTest, CommandLineErrorsHelpAndVersion) {
  const std::string plovexd = harness::binaryPath("plovexd");
  harness::ProgramResult help = harness::runProgram({plovexd, "--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_EQ(0u, help.out.find("usage: plovexd [--socket PATH]"));
  harness::ProgramResult version = harness::runProgram({plovexd, "--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(0u, version.out.find("plovexd "));

  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"--bogus"}, "plovexd: unknown option --bogus (see --help)\n"},
      {{"--socket"}, "plovexd: option --socket needs a value\n"},
      {{"--max-connections", "0"},
       "plovexd: --max-connections needs a number from 1 to 4294967295, not \"0\"\n"},
      {{"--ready-fd", "x"}, "plovexd: --ready-fd needs a descriptor number, not \"x\"\n"},
  };
  for (const auto& [args, message] : errors) {
    std::vector<std::string> argv = {plovexd};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::ProgramResult result = harness::runProgram(argv);
    EXPECT_EQ(2, result.exitCode) << args[0];
    EXPECT_EQ(message, result.err);
  }
}

}  // namespace
}  // namespace plovex::e2e
