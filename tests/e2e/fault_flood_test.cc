// SPDX-License-Identifier: Apache-2.0
// Connection floods: one uid past its connection limit is refused while another uid connects
// and calls; connections that never finish their HELLO are closed at the handshake timeout
// while the ones that did are kept; and a daemon out of descriptors closes new connections at
// once instead of leaving them waiting, then recovers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {
namespace {

using e2e::RawClient;

using FloodTest = e2e::DaemonTest;

// How a connection attempt ended.
enum class Outcome { WELCOMED, REFUSED_AT_LIMIT, OTHER };

Outcome connectOnce(RawClient& client, const std::string& socket) {
  if (!client.connect(socket)) return Outcome::OTHER;
  std::vector<uint8_t> hello;
  wire::appendHello(hello);
  client.sendBytes(hello);  // may fail: a refused connection can be closed already
  wire::Frame frame;
  if (!client.readFrame(frame)) return Outcome::OTHER;
  if (frame.header.type == wire::WELCOME) return Outcome::WELCOMED;
  status_t status = OK;
  if (frame.header.type == wire::REFUSED && wire::parseRefused(frame.body, status) == OK &&
      status == LIMIT_EXCEEDED && client.waitClosed()) {
    return Outcome::REFUSED_AT_LIMIT;
  }
  return Outcome::OTHER;
}

TEST_F(FloodTest, OneUidPastItsLimitIsRefusedWhileAnotherUidConnectsAndCalls) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  constexpr uint32_t PER_UID = 24;
  constexpr int PAST_THE_LIMIT = 200;
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  startDaemon({"--max-connections-per-uid", std::to_string(PER_UID)});
  std::string error;
  std::unique_ptr<harness::Process> service = startFaultService(socket_, {"echo"}, &error);
  ASSERT_NE(nullptr, service) << error;

  // This uid takes every connection it may have...
  std::vector<std::unique_ptr<RawClient>> flood;
  Outcome last = Outcome::WELCOMED;
  while (last == Outcome::WELCOMED && flood.size() <= PER_UID) {
    flood.push_back(std::make_unique<RawClient>());
    last = connectOnce(*flood.back(), socket_);
  }
  ASSERT_EQ(Outcome::REFUSED_AT_LIMIT, last);
  flood.pop_back();
  // ...the service holds one of them.
  EXPECT_EQ(size_t{PER_UID} - 1, flood.size());

  // Every attempt past the limit is refused, and another uid is served meanwhile.
  harness::ProcessOptions asNobody;
  asNobody.uid = NOBODY;
  asNobody.gid = NOBODY;
  asNobody.env.push_back("PLOVEX_SOCKET=" + socket_);
  std::unique_ptr<harness::Process> other = harness::Process::start(
      {copyForOtherUid(dir_.path(), "plovex"), "call", "echo", "1", "i32", "7"}, asNobody);
  ASSERT_NE(nullptr, other);
  int refused = 0;
  for (int i = 0; i < PAST_THE_LIMIT; ++i) {
    RawClient attempt;
    if (connectOnce(attempt, socket_) == Outcome::REFUSED_AT_LIMIT) ++refused;
  }
  std::string line;
  EXPECT_TRUE(other->readLine(line)) << other->stderrText();
  EXPECT_EQ(0u, line.rfind("Result: Parcel(", 0)) << line;
  EXPECT_EQ(0, other->waitExit());
  EXPECT_EQ(PAST_THE_LIMIT, refused);
  printFigure("flood: connections of one uid refused past its limit",
              std::to_string(refused) + " of " + std::to_string(PAST_THE_LIMIT));

  // Nothing leaked into the count: one closed connection makes room for exactly one.
  flood.pop_back();
  RawClient again;
  EXPECT_TRUE(harness::waitUntil([&] { return connectOnce(again, socket_) == Outcome::WELCOMED; }));
  RawClient oneTooMany;
  EXPECT_EQ(Outcome::REFUSED_AT_LIMIT, connectOnce(oneTooMany, socket_));
  EXPECT_TRUE(daemon_->running());
}

TEST_F(FloodTest, SilentConnectionsAreClosedAtTheHandshakeTimeoutAndOthersKept) {
  constexpr int TIMEOUT_MS = 200;
  constexpr int SILENT = 50;
  startDaemon({"--handshake-timeout-ms", std::to_string(TIMEOUT_MS)});
  auto greeted = client();

  std::vector<uint8_t> hello;
  wire::appendHello(hello);
  Clock::time_point opened = Clock::now();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < SILENT; ++i) {
    silent.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(silent.back()->connect(socket_));
    // Half of them start a HELLO and never finish it.
    if (i % 2 == 1) silent.back()->sendBytes(std::span(hello).first(1 + i % (hello.size() - 1)));
  }
  int closed = 0;
  for (auto& connection : silent) closed += connection->waitClosed() ? 1 : 0;
  Clock::time_point allClosed = Clock::now();
  EXPECT_EQ(SILENT, closed);
  printFigure("handshake timeout: set (ms)", std::to_string(TIMEOUT_MS));
  printFigure("handshake timeout: ms until the last of " + std::to_string(SILENT) +
                  " silent connections was closed",
              std::to_string(millisecondsBetween(opened, allClosed)));

  // The greeted connection outlived them all and is served.
  std::optional<ObjectRecord> none = greeted->checkService(u"nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ObjectRecord::NONE, none->kind);
  std::optional<Accounting> totals;
  EXPECT_TRUE(harness::waitUntil([&] {
    totals = totalsNow(*greeted);
    return totals && totals->connections == 1;
  })) << (totals ? describe(*totals) : "no stats");
  EXPECT_TRUE(daemon_->waitForStderr("no HELLO within " + std::to_string(TIMEOUT_MS) + " ms"));
}

TEST_F(FloodTest, SilentConnectionsHoldTheirUidsSlotsOnlyUntilTheTimeout) {
  constexpr uint32_t PER_UID = 8;
  startDaemon(
      {"--max-connections-per-uid", std::to_string(PER_UID), "--handshake-timeout-ms", "200"});
  std::vector<std::unique_ptr<RawClient>> silent;
  for (uint32_t i = 0; i < PER_UID; ++i) {
    silent.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(silent.back()->connect(socket_));
  }
  // The silent ones count: the uid is at its limit...
  RawClient refused;
  EXPECT_EQ(Outcome::REFUSED_AT_LIMIT, connectOnce(refused, socket_));
  // ...until the timeout closes them and gives the slots back.
  for (auto& connection : silent) EXPECT_TRUE(connection->waitClosed());
  std::vector<std::unique_ptr<RawClient>> greeted;
  for (uint32_t i = 0; i < PER_UID; ++i) {
    greeted.push_back(std::make_unique<RawClient>());
    RawClient& next = *greeted.back();
    EXPECT_TRUE(harness::waitUntil([&] { return connectOnce(next, socket_) == Outcome::WELCOMED; }))
        << "connection " << i;
  }
  std::optional<Accounting> totals = totalsNow(*greeted.front());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(uint64_t{PER_UID}, totals->connections);
}

TEST_F(FloodTest, OutOfDescriptorsNewConnectionsAreClosedAndTheDaemonRecovers) {
  constexpr int ROOM = 16;
  constexpr int ATTEMPTS = 64;
  startDaemon();
  const pid_t pid = daemon_->pid();
  // One round trip first: the daemon closes its readiness pipe after saying it is ready.
  auto observer = client();
  ASSERT_TRUE(totalsNow(*observer).has_value());
  const int fdsBefore = harness::countOpenFds(pid);
  ASSERT_GT(fdsBefore, 0);
  rlimit original{};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, nullptr, &original));
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(fdsBefore + ROOM);
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &tight, nullptr));

  // Every attempt ends, welcomed or closed; none hangs in the listen queue.
  std::vector<std::unique_ptr<RawClient>> clients;
  int welcomed = 0, closed = 0;
  for (int i = 0; i < ATTEMPTS; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    Outcome outcome = connectOnce(*clients.back(), socket_);
    welcomed += outcome == Outcome::WELCOMED ? 1 : 0;
    closed += outcome == Outcome::OTHER && clients.back()->waitClosed() ? 1 : 0;
  }
  printFigure("out of descriptors: connections welcomed / closed at once",
              std::to_string(welcomed) + " / " + std::to_string(closed) + " of " +
                  std::to_string(ATTEMPTS) + " with room for " + std::to_string(ROOM));
  EXPECT_EQ(ATTEMPTS, welcomed + closed);
  EXPECT_GT(welcomed, 0);
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(daemon_->waitForStderr("out of file descriptors"));
  // The welcomed ones are served meanwhile.
  for (auto& c : clients) {
    if (c->fd() < 0) continue;
    std::optional<Accounting> totals = totalsNow(*c);
    if (!totals) continue;  // one of the closed ones
    EXPECT_EQ(static_cast<uint64_t>(welcomed) + 1, totals->connections);
    break;
  }

  clients.clear();
  EXPECT_TRUE(e2e::waitForFdCount(pid, fdsBefore))
      << "before " << fdsBefore << ", now " << harness::countOpenFds(pid);
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &original, nullptr));
  auto after = client();
  std::optional<ObjectRecord> none = after->checkService(u"nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ObjectRecord::NONE, none->kind);
}

}  // namespace
}  // namespace plovex::fault
