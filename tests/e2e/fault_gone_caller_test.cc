// SPDX-License-Identifier: Apache-2.0
// Callers that go while their calls wait on a service that reads its deliveries and never
// answers: the daemon forgets each call when its caller closes, so round after round of them
// leaves its resident memory where it was, --stats back at the baseline, and the service's
// later answers to those calls go nowhere without a log line.
#include <gtest/gtest.h>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {
namespace {

using e2e::Received;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = false;
#else
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = true;
#endif

constexpr int ROUNDS = 300;
constexpr uint32_t CALLS_PER_ROUND = 1024;  // the daemon's default most calls waiting
// What the allocator and the daemon's buffers may keep between measurements; the calls of all
// rounds, were they kept, take several times this.
constexpr int64_t SLACK = 4 << 20;

using GoneCallerTest = e2e::DaemonTest;

TEST_F(GoneCallerTest, CallsOfACallerThatClosedAreForgottenAndTheirMemoryComesBack) {
  startDaemon();
  auto service = client();
  auto observer = client();
  ASSERT_EQ(OK, service->addService(u"mute", e2e::localObject(1)));
  std::optional<Accounting> baseline = totalsNow(*observer);
  ASSERT_TRUE(baseline.has_value());

  std::vector<uint32_t> lastDeliveries;
  auto round = [&] {
    RawClient caller;
    if (!caller.open(socket_)) return false;
    uint32_t handle = lookUpHandle(caller, u"mute");
    if (handle == 0) return false;
    std::vector<uint8_t> calls;
    for (uint32_t i = 0; i < CALLS_PER_ROUND; ++i) {
      wire::appendTransact(calls, 100 + i, handle, 1, 0, {}, {});
    }
    if (!caller.sendBytes(calls)) return false;
    lastDeliveries.clear();
    for (uint32_t i = 0; i < CALLS_PER_ROUND; ++i) {
      Received delivery;
      if (!service->nextDelivery(delivery)) return false;
      lastDeliveries.push_back(delivery.header.id);
    }
    return true;  // the caller closes here, every call still waiting
  };

  ASSERT_TRUE(round());  // the first round sizes the buffers that later rounds reuse
  ASSERT_TRUE(harness::waitUntil([&] { return totalsNow(*observer) == baseline; }));
  const int64_t before = residentBytes(daemon_->pid());
  ASSERT_GT(before, 0);
  for (int i = 1; i < ROUNDS; ++i) ASSERT_TRUE(round()) << "round " << i;
  std::optional<Accounting> after;
  EXPECT_TRUE(harness::waitUntil([&] { return (after = totalsNow(*observer)) == baseline; }))
      << (after ? describe(*after) : "no report") << " vs " << describe(*baseline);
  const int64_t growth = residentBytes(daemon_->pid()) - before;
  printFigure("gone callers: calls left waiting by closed callers",
              std::to_string(ROUNDS * CALLS_PER_ROUND));
  printFigure("gone callers: daemon resident growth (bytes)", std::to_string(growth));
  if (RESIDENT_MEMORY_IS_THE_DAEMONS) {
    EXPECT_LT(growth, SLACK);
  }

  // The answers that come now are dropped without a word, and the service is still served.
  for (uint32_t id : lastDeliveries) service->reply(id, OK);
  EXPECT_TRUE(service->checkService(u"mute").has_value());
  RawClient caller;
  ASSERT_TRUE(caller.open(socket_));
  uint32_t id = caller.transact(lookUpHandle(caller, u"mute"), 1, 0);
  Received delivery, reply;
  ASSERT_TRUE(service->nextDelivery(delivery));
  service->reply(delivery.header.id, 5);
  ASSERT_TRUE(caller.waitReply(id, reply));
  EXPECT_EQ(5, reply.status);
  EXPECT_EQ(std::string::npos, daemon_->stderrText().find("not pending")) << daemon_->stderrText();
}

}  // namespace
}  // namespace plovex::fault
