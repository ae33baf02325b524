// SPDX-License-Identifier: Apache-2.0
// Churn: for PLOVEX_CHURN_SECONDS (default 60 under the sanitizers, 10 otherwise), over and
// over, a service process starts and registers, is called through the library and through a
// raw connection, is killed with calls in flight, and its name is registered again by the next
// one; every few seconds the manager itself restarts, and a service that lives through the whole
// run connects and registers again. Every round must end with the daemon's accounting back
// where it started; the daemon (within each of its lives) and the long-lived service must keep
// their memory flat after a warm-up, measured from /proc, and all must end cleanly (under the
// sanitizers: with no report).
//
// scripts/soak runs this test for longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {
namespace {

using e2e::RawClient;
using e2e::Received;

constexpr int HELD_CALLS = 8;
constexpr std::chrono::seconds RESTART_PERIOD{3};
// A leak of a few hundred bytes a round shows as megabytes over a run; allocator noise does not.
// The sanitizer's allocator grows its own books slowly whatever the program does; there,
// LeakSanitizer at each process's exit is the sharper check.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t FLAT_SLACK = 4 << 20;
#else
constexpr int64_t FLAT_SLACK = 1 << 20;
#endif

// The sanitizer build is where the churn earns its minute (CI runs the suite once that way);
// in the plain build a short run keeps the suite as quick as its other tests.
#if defined(__SANITIZE_ADDRESS__)
constexpr int DEFAULT_SECONDS = 60;
#else
constexpr int DEFAULT_SECONDS = 10;
#endif

int churnSeconds() {
  const char* text = std::getenv("PLOVEX_CHURN_SECONDS");
  int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : DEFAULT_SECONDS;
}

// Under AddressSanitizer freed memory waits in a quarantine before it is reused, which looks
// like growth; the processes measured here run without one.
harness::ProcessOptions measuredProcessOptions() {
  harness::ProcessOptions options;
  std::string asan = "quarantine_size_mb=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = inherited + (":" + asan);
  options.env.push_back("ASAN_OPTIONS=" + asan);
  return options;
}

bool reportsSanitizerFinding(const std::string& text) {
  return text.find("ERROR: AddressSanitizer") != std::string::npos ||
         text.find("ERROR: LeakSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

// One ECHO through the library: true when the reply is the request.
status_t echoThroughLibrary(const sp<IBinder>& service, int32_t value) {
  Parcel request, reply;
  request.writeInt32(value);
  status_t status = service->sendTransaction(FAULT_ECHO, request, &reply);
  if (status != OK) return status;
  return reply.readInt32() == value && reply.dataSize() == 4 ? OK : BAD_PARCEL;
}

class ChurnTest : public e2e::DaemonTest {
 protected:
  void SetUp() override {
    // It runs beside the rest of the suite: at a lower priority, with every process it starts,
    // so that it takes only the processor time the other tests leave.
    errno = 0;
    if (::nice(10) == -1 && errno != 0) std::perror("nice");
    std::string error;
    daemon_ = harness::startDaemon(dir_.path(), {}, &error, measuredProcessOptions());
    ASSERT_TRUE(daemon_ != nullptr) << error;
    socket_ = harness::daemonSocketPath(dir_.path());
    ::setenv("PLOVEX_SOCKET", socket_.c_str(), 1);
  }
};

TEST_F(ChurnTest, RegisterCallKillAndReconnectKeepsAccountingAndMemoryFlat) {
  const int seconds = churnSeconds();
  std::string error;
  // Lives through the whole run; called every round.
  std::vector<std::string> argv = {harness::binaryPath("fault-service"), "steady"};
  std::unique_ptr<harness::Process> steady =
      harness::startServing(socket_, argv, &error, measuredProcessOptions());
  ASSERT_NE(nullptr, steady) << error;

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  sp<IBinder> steadyService = manager->findService(String16("steady"));
  ASSERT_NE(nullptr, steadyService);
  auto raw = client();
  auto observer = client();
  std::optional<Accounting> baseline = totalsNow(*observer);
  ASSERT_TRUE(baseline.has_value());

  // Every RESTART_PERIOD the manager is restarted: the long-lived service connects again and
  // registers its name again; the old references fail with DEAD_OBJECT, a new look-up works.
  auto restartDaemon = [&] {
    raw.reset();
    observer.reset();
    ASSERT_TRUE(daemon_->signal(SIGTERM));
    ASSERT_EQ(0, daemon_->waitExit());
    ASSERT_FALSE(reportsSanitizerFinding(daemon_->stderrText())) << daemon_->stderrText();
    std::string why;
    daemon_ = harness::startDaemon(dir_.path(), {}, &why, measuredProcessOptions());
    ASSERT_NE(nullptr, daemon_) << why;
    ASSERT_EQ(DEAD_OBJECT, echoThroughLibrary(steadyService, 1));
    sp<IBinder> again;
    ASSERT_TRUE(harness::waitUntil([&] {
      manager = defaultServiceManager();
      again = manager != nullptr ? manager->findService(String16("steady")) : nullptr;
      return again != nullptr;
    }));
    steadyService = again;
    ASSERT_EQ(OK, echoThroughLibrary(steadyService, 2));
    raw = client();
    observer = client();
    baseline = totalsNow(*observer);
    ASSERT_TRUE(baseline.has_value());
  };

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  const Clock::time_point warmedUp = start + std::chrono::seconds(seconds) / 5;
  Clock::time_point daemonStarted = start;
  // The daemon's memory is compared within each of its lives: halfway through, and at its
  // end. The long-lived service's over the whole run.
  int64_t daemonWarm = -1, steadyWarm = -1, worstDaemonGrowth = 0;
  int rounds = 0, restarts = 0;
  auto endOfDaemonLife = [&] {
    if (daemonWarm < 0) return;
    worstDaemonGrowth = std::max(worstDaemonGrowth, residentBytes(daemon_->pid()) - daemonWarm);
    daemonWarm = -1;
  };
  while (Clock::now() < end) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    std::unique_ptr<harness::Process> service = startFaultService(socket_, {"churn"}, &error);
    ASSERT_NE(nullptr, service) << error;

    sp<IBinder> churn = manager->findService(String16("churn"));
    ASSERT_NE(nullptr, churn);
    for (int32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(OK, echoThroughLibrary(churn, rounds * 4 + i));
      ASSERT_EQ(OK, echoThroughLibrary(steadyService, i));
    }

    // Calls in flight at the kill: the first one parks the service.
    uint32_t handle = lookUpHandle(*raw, u"churn");
    ASSERT_NE(0u, handle);
    std::vector<uint32_t> held;
    for (int i = 0; i < HELD_CALLS; ++i) held.push_back(raw->transact(handle, FAULT_HOLD, 0));
    std::string line;
    ASSERT_TRUE(service->readLine(line));
    ASSERT_EQ("holding", line);
    ASSERT_TRUE(service->signal(SIGKILL));
    for (uint32_t id : held) {
      Received reply;
      ASSERT_TRUE(raw->waitReply(id, reply));
      ASSERT_EQ(DEAD_OBJECT, reply.status);
    }
    ASSERT_EQ(128 + SIGKILL, service->waitExit());
    EXPECT_EQ(DEAD_OBJECT, echoThroughLibrary(churn, 0));

    // Everyone lets go; the round leaves nothing behind. (The library may send the release of
    // a dropped reference with its next transaction: the look-up is one.)
    churn.clear();
    raw->release(handle, 1);
    ASSERT_EQ(nullptr, manager->findService(String16("churn")));
    std::optional<Accounting> now;
    ASSERT_TRUE(harness::waitUntil([&] {
      now = totalsNow(*observer);
      return now == baseline;
    })) << "baseline: "
        << describe(*baseline) << "\nnow: " << (now ? describe(*now) : "none");

    ++rounds;
    Clock::time_point t = Clock::now();
    if (daemonWarm < 0 && t >= daemonStarted + RESTART_PERIOD / 2) {
      daemonWarm = residentBytes(daemon_->pid());
    }
    if (steadyWarm < 0 && t >= warmedUp) steadyWarm = residentBytes(steady->pid());
    if (t >= daemonStarted + RESTART_PERIOD && t + RESTART_PERIOD / 2 < end) {
      endOfDaemonLife();
      restartDaemon();
      if (HasFatalFailure()) return;
      daemonStarted = Clock::now();
      ++restarts;
    }
  }
  endOfDaemonLife();
  const int64_t steadyEnd = residentBytes(steady->pid());
  printFigure("churn: rounds in " + std::to_string(seconds) + " s", std::to_string(rounds));
  printFigure("churn: manager restarts", std::to_string(restarts));
  printFigure("churn: most daemon RSS growth within one life after warm-up (bytes)",
              std::to_string(worstDaemonGrowth));
  printFigure("churn: long-lived service RSS after warm-up / at the end (bytes)",
              std::to_string(steadyWarm) + " / " + std::to_string(steadyEnd));
  ASSERT_GT(steadyWarm, 0);
  EXPECT_LE(worstDaemonGrowth, FLAT_SLACK);
  EXPECT_LE(steadyEnd - steadyWarm, FLAT_SLACK);

  // Both end cleanly: a sanitizer finding would show in the exit code or on stderr.
  steadyService.clear();
  manager.clear();
  ASSERT_TRUE(steady->signal(SIGTERM));
  EXPECT_EQ(0, steady->waitExit());
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  EXPECT_EQ(0, daemon_->waitExit());
  EXPECT_FALSE(reportsSanitizerFinding(steady->stderrText())) << steady->stderrText();
  EXPECT_FALSE(reportsSanitizerFinding(daemon_->stderrText())) << daemon_->stderrText();
}

}  // namespace
}  // namespace plovex::fault
