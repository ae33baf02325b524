// SPDX-License-Identifier: Apache-2.0
// One uid that opens connections, sends nine LIST_SERVICES requests on each and hangs up, over
// and over, against a registry of ordinary names: a bystander's `plovex check` is answered, and
// answered right, every time while the attack goes on, and the daemon lives through it. The
// medians with and without the attack and their ratio are printed as figures, not asserted: how
// fast the bystander is served is measured by bench_attack (bench/attack), where a loaded
// machine cannot turn a slow run into a failed test.
//
// The attacker is a child of this process that switches to uid nobody (when the test runs as
// root) and loops on raw system calls with buffers built before the fork; it is killed by pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {

using harness::BodyBytes;

namespace {

constexpr int NAMES = 1000;
constexpr int REQUESTS_PER_CONNECTION = 9;
constexpr int CONNECTIONS_PER_BURST = 64;
constexpr int SAMPLES = 7;

// Never returns: connects, sends `attack`, hangs up, CONNECTIONS_PER_BURST at a time, until
// killed. Only system calls: the process it was forked from may hold locks in other threads.
[[noreturn]] void attackForever(const sockaddr_un& address, const std::vector<uint8_t>& attack) {
  int fds[CONNECTIONS_PER_BURST];
  for (;;) {
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)!::send(fd, attack.data(), attack.size(), MSG_NOSIGNAL);
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
}

using FairnessTest = e2e::DaemonTest;

TEST_F(FairnessTest, ListingFloodOfOneUidLeavesABystandersCheckAnswered) {
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  startDaemon();
  auto service = client();
  for (int i = 0; i < NAMES; ++i) {
    std::string name = "org.example.ordinary.service.number" + std::to_string(100000 + i);
    ASSERT_EQ(OK,
              service->addService(std::u16string(name.begin(), name.end()), e2e::localObject(1)));
  }

  auto checkMilliseconds = [&] {
    std::vector<double> times;
    for (int i = 0; i < SAMPLES; ++i) {
      Clock::time_point start = Clock::now();
      harness::ProgramResult result = harness::runProgram(
          {harness::binaryPath("plovex"), "check", "org.example.ordinary.service.number100500"},
          {"PLOVEX_SOCKET=" + socket_});
      times.push_back(millisecondsBetween(start, Clock::now()));
      EXPECT_EQ(0, result.exitCode) << result.err;
      EXPECT_EQ("Service org.example.ordinary.service.number100500: found\n", result.out);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double quiet = checkMilliseconds();

  std::vector<uint8_t> attack;
  wire::appendHello(attack);
  for (int i = 0; i < REQUESTS_PER_CONNECTION; ++i) {
    BodyBytes start;
    start.writeInt32(0);
    wire::appendTransact(attack, 1 + i, 0, wire::LIST_SERVICES, 0, start.data(), {});
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size());
  pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(1);
    attackForever(address, attack);
  }
  // The attack is under way once the daemon has taken many of its connections.
  std::optional<Accounting> totals;
  harness::waitUntil([&] { return (totals = totalsNow(*service)) && totals->connections > 20; },
                     2000);
  const double attacked = checkMilliseconds();
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);

  printFigure("fairness: bystander's check, median ms without the attack", std::to_string(quiet));
  printFigure("fairness: bystander's check, median ms under the attack", std::to_string(attacked));
  printFigure("fairness: ratio", std::to_string(attacked / quiet));
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace plovex::fault
