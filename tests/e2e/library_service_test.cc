// SPDX-License-Identifier: Apache-2.0
// What a real service needs from the library, against a real plovexd: death notices, waiting
// for a name, names that come back, a thread pool, one-way calls. This test process is the
// client (and holds a pool of its own where notices or callbacks need serving);
// library-test-program plays the services. After each test the daemon's accounting is back
// where it was before it (plovexd --stats).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "testing/daemon_harness.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/library_test_protocol.h"

namespace plovex {
namespace {

using namespace library_test;
using fault::Accounting;

// Counts what it is told.
class Recorder : public DeathRecipient {
 public:
  void binderDied(const sp<IBinder>& who) override {
    std::lock_guard lock(mutex_);
    ++told_;
    who_ = who.get();
  }
  int told() {
    std::lock_guard lock(mutex_);
    return told_;
  }
  const IBinder* who() {
    std::lock_guard lock(mutex_);
    return who_;
  }

 private:
  std::mutex mutex_;
  int told_ = 0;
  const IBinder* who_ = nullptr;
};

class LibraryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = harness::startDaemon(dir_.path(), {}, &error);
    ASSERT_NE(nullptr, daemon_) << error;
    ::setenv("PLOVEX_SOCKET", socket().c_str(), 1);
    manager_ = defaultServiceManager();
    ASSERT_NE(nullptr, manager_);
    baseline_ = totals();
    ASSERT_TRUE(baseline_.has_value());
  }

  void TearDown() override {
    if (poolStarted_) {
      stopServeLoop();
      EXPECT_EQ(OK, joinThreadPool());
    }
    for (auto& service : services_) {
      if (service->running()) service->signal(SIGKILL);
      service->waitExit();
    }
    // Every proxy this test held is gone by now; a look-up carries their releases out.
    manager_->findService(String16("flush"));
    std::optional<Accounting> now;
    EXPECT_TRUE(harness::waitUntil([&] {
      now = totals();
      return now == baseline_;
    })) << "before: "
        << fault::describe(*baseline_)
        << "\nafter: " << (now ? fault::describe(*now) : std::string("no report"));
  }

  std::string socket() const { return harness::daemonSocketPath(dir_.path()); }
  std::optional<Accounting> totals() {
    std::optional<std::string> report = fault::runStatsCommand(socket());
    return report ? fault::parseTotals(*report) : std::nullopt;
  }

  /// Starts library-test-program serving `names` (on a pool of `threads`, 0: the serve loop)
  /// and waits for its "ready".
  harness::Process* startService(const std::vector<std::string>& names, int threads = 0) {
    std::vector<std::string> argv = {harness::binaryPath("library-test-program")};
    if (threads > 0) {
      argv.push_back("serve-pool");
      argv.push_back(std::to_string(threads));
    } else {
      argv.push_back("serve");
    }
    argv.insert(argv.end(), names.begin(), names.end());
    std::string error;
    std::unique_ptr<harness::Process> service = harness::startServing(socket(), argv, &error);
    EXPECT_NE(nullptr, service) << error;
    if (service == nullptr) return nullptr;
    services_.push_back(std::move(service));
    return services_.back().get();
  }

  void startOwnPool(size_t threads) {
    ASSERT_EQ(OK, startThreadPool(threads));
    poolStarted_ = true;
  }

  sp<IBinder> find(const char* name) { return manager_->findService(String16(name)); }

  static int32_t serverPid(const sp<IBinder>& service) {
    Parcel reply;
    if (service == nullptr) return -1;
    return service->sendTransaction(SERVER_PID, Parcel(), &reply) == OK ? reply.readInt32() : -1;
  }

  harness::TempDir dir_;
  std::unique_ptr<harness::Process> daemon_;
  std::vector<std::unique_ptr<harness::Process>> services_;
  sp<ServiceManager> manager_;
  std::optional<Accounting> baseline_;
  bool poolStarted_ = false;
};

// --- death notices ------------------------------------------------------------------------------

TEST_F(LibraryServiceTest, ARecipientIsToldOnceWhenItsServiceIsKilledAndNotAfterUnlinking) {
  startOwnPool(1);  // the notice is read and told on this pool's thread
  harness::Process* service = startService({"doomed"});
  ASSERT_NE(nullptr, service);
  sp<IBinder> doomed = find("doomed");
  ASSERT_NE(nullptr, doomed);
  sp<Recorder> linked = makeShared<Recorder>();
  sp<Recorder> unlinked = makeShared<Recorder>();
  ASSERT_EQ(OK, doomed->linkToDeath(linked));
  ASSERT_EQ(OK, doomed->linkToDeath(linked));  // once is once
  ASSERT_EQ(OK, doomed->linkToDeath(unlinked));
  ASSERT_EQ(OK, doomed->unlinkToDeath(unlinked));
  EXPECT_EQ(NAME_NOT_FOUND, doomed->unlinkToDeath(unlinked));
  EXPECT_EQ(BAD_VALUE, doomed->linkToDeath(nullptr));

  ASSERT_TRUE(service->signal(SIGKILL));
  service->waitExit();
  EXPECT_TRUE(harness::waitUntil([&] { return linked->told() > 0; }));
  EXPECT_EQ(doomed.get(), linked->who());

  // Dead now: nothing more links, and what was told is no longer linked.
  sp<Recorder> late = makeShared<Recorder>();
  EXPECT_EQ(DEAD_OBJECT, doomed->linkToDeath(late));
  EXPECT_EQ(NAME_NOT_FOUND, doomed->unlinkToDeath(linked));
  // A round trip through the daemon after the notice: anything else it sent has arrived.
  Parcel reply;
  EXPECT_EQ(DEAD_OBJECT, doomed->sendTransaction(ECHO, Parcel(), &reply));
  find("flush");
  EXPECT_EQ(1, linked->told());
  EXPECT_EQ(0, unlinked->told());
  EXPECT_EQ(0, late->told());
}

TEST_F(LibraryServiceTest, WithoutAPoolTheNoticeIsToldOnTheHoldersNextWait) {
  harness::Process* first = startService({"first"});
  harness::Process* second = startService({"second"});
  ASSERT_TRUE(first != nullptr && second != nullptr);
  sp<IBinder> firstService = find("first");
  sp<IBinder> secondService = find("second");
  sp<Recorder> onFirst = makeShared<Recorder>();
  sp<Recorder> onSecond = makeShared<Recorder>();
  ASSERT_EQ(OK, firstService->linkToDeath(onFirst));
  ASSERT_EQ(OK, secondService->linkToDeath(onSecond));

  // Only the node that died is told of, and only when this thread waits again.
  ASSERT_TRUE(first->signal(SIGKILL));
  first->waitExit();
  EXPECT_EQ(0, onFirst->told());
  EXPECT_TRUE(harness::waitUntil([&] {
    find("anything");  // a wait: the notice is read and told on this thread
    return onFirst->told() > 0;
  }));
  EXPECT_EQ(1, onFirst->told());
  EXPECT_EQ(0, onSecond->told());
  EXPECT_EQ(OK, secondService->unlinkToDeath(onSecond));
}

TEST_F(LibraryServiceTest, ObjectsOfThisProcessDoNotLinkToDeath) {
  class Local : public LocalObject {
   public:
    Local() : LocalObject(String16("test.ILocal")) {}
  };
  sp<IBinder> local = makeShared<Local>();
  sp<Recorder> recipient = makeShared<Recorder>();
  EXPECT_EQ(INVALID_OPERATION, local->linkToDeath(recipient));
  EXPECT_EQ(INVALID_OPERATION, local->unlinkToDeath(recipient));
}

// --- waiting for a service ----------------------------------------------------------------------

TEST_F(LibraryServiceTest, AWaiterIsReleasedWhenTheNameAppearsAndNullAtItsTimeout) {
  std::future<sp<IBinder>> waiting = std::async(std::launch::async, [this] {
    return manager_->waitForService(String16("late"), harness::SAFETY_DEADLINE_MS);
  });
  // The daemon holds the wait as a pending call: nothing polls.
  ASSERT_TRUE(harness::waitUntil([&] {
    std::optional<Accounting> now = totals();
    return now && now->pendingCalls == baseline_->pendingCalls + 1;
  }));
  EXPECT_EQ(nullptr, find("late"));  // look-ups still answer at once

  harness::Process* service = startService({"late"});
  ASSERT_NE(nullptr, service);
  sp<IBinder> late = waiting.get();
  ASSERT_NE(nullptr, late);
  EXPECT_EQ(service->pid(), serverPid(late));
  // Registered already: answered from the registry, with no new registration to wait for (a
  // deadline of 1 ms can run out on a loaded machine before any reply arrives).
  EXPECT_EQ(late.get(),
            manager_->waitForService(String16("late"), harness::SAFETY_DEADLINE_MS).get());

  // Never registered: null at the timeout, and the daemon has forgotten the wait (TearDown).
  EXPECT_EQ(nullptr, manager_->waitForService(String16("never"), 100));
  EXPECT_EQ(nullptr, manager_->waitForService(String16("never"), -1));
}

TEST_F(LibraryServiceTest, AWaitEndsWithTheWaitersConnection) {
  // Another process waits, and is killed while it waits: the daemon drops its wait.
  std::vector<std::string> argv = {harness::binaryPath("library-test-program"), "wait", "absent"};
  harness::ProcessOptions options;
  options.env.push_back("PLOVEX_SOCKET=" + socket());
  std::unique_ptr<harness::Process> waiter = harness::Process::start(argv, options);
  ASSERT_NE(nullptr, waiter);
  ASSERT_TRUE(harness::waitUntil([&] {
    std::optional<Accounting> now = totals();
    return now && now->pendingCalls == baseline_->pendingCalls + 1;
  }));
  ASSERT_TRUE(waiter->signal(SIGKILL));
  waiter->waitExit();
  // And a registration afterwards finds nobody to answer.
  harness::Process* service = startService({"absent"});
  ASSERT_NE(nullptr, service);
}

// --- names that come back -----------------------------------------------------------------------

TEST_F(LibraryServiceTest, ANameReturnsToItsEarlierHolderWhenTheNewerGoes) {
  harness::Process* earlier = startService({"shared"});
  harness::Process* newer = startService({"shared"});
  ASSERT_TRUE(earlier != nullptr && newer != nullptr);
  EXPECT_EQ(newer->pid(), serverPid(find("shared")));

  ASSERT_TRUE(newer->signal(SIGKILL));
  newer->waitExit();
  EXPECT_TRUE(harness::waitUntil([&] { return serverPid(find("shared")) == earlier->pid(); }));

  // The earlier one goes too: now the name is gone.
  ASSERT_TRUE(earlier->signal(SIGKILL));
  earlier->waitExit();
  EXPECT_TRUE(harness::waitUntil([&] { return find("shared") == nullptr; }));
}

TEST_F(LibraryServiceTest, AHolderStepsDownAndTheNameGoesBackOrAway) {
  class Local : public LocalObject {
   public:
    Local() : LocalObject(String16("test.ILocal")) {}
  };
  harness::Process* earlier = startService({"shared"});
  ASSERT_NE(nullptr, earlier);
  sp<IBinder> mine = makeShared<Local>();
  ASSERT_EQ(OK, manager_->addService(String16("shared"), mine));
  ASSERT_EQ(OK, manager_->addService(String16("only.mine"), mine));
  EXPECT_EQ(mine.get(), find("shared").get());

  EXPECT_EQ(OK, manager_->removeService(String16("shared")));
  EXPECT_EQ(earlier->pid(), serverPid(find("shared")));
  // Not in its line any more, and never in that of a name nobody holds.
  EXPECT_EQ(PERMISSION_DENIED, manager_->removeService(String16("shared")));
  EXPECT_EQ(NAME_NOT_FOUND, manager_->removeService(String16("nobody.holds.this")));

  EXPECT_EQ(OK, manager_->removeService(String16("only.mine")));
  EXPECT_EQ(nullptr, find("only.mine"));
}

// --- the thread pool ----------------------------------------------------------------------------

struct Interval {
  int64_t start = 0;
  int64_t end = 0;
};

// Makes `calls` SLOW calls of `ms` (`together`: see SLOW) to `service` at once, from as many
// threads.
std::vector<Interval> slowCallsAtOnce(const sp<IBinder>& service, int calls, int ms, int together) {
  std::vector<std::future<Interval>> running;
  for (int i = 0; i < calls; ++i) {
    running.push_back(std::async(std::launch::async, [&service, ms, together] {
      Parcel request;
      request.writeInt32(ms);
      request.writeInt32(together);
      Parcel reply;
      if (service->sendTransaction(SLOW, request, &reply) != OK) return Interval{};
      Interval interval;
      interval.start = reply.readInt64();
      interval.end = reply.readInt64();
      return interval;
    }));
  }
  std::vector<Interval> intervals;
  for (auto& call : running) intervals.push_back(call.get());
  return intervals;
}

TEST_F(LibraryServiceTest, SlowCallsToAFourThreadServiceRunAtOnce) {
  ASSERT_NE(nullptr, startService({"pooled"}, 4));
  ASSERT_NE(nullptr, startService({"single"}));

  // All four overlap: the last to start started before the first to end had ended. Each ends
  // as soon as all four run (or after 5 s, when they never do).
  std::vector<Interval> pooled = slowCallsAtOnce(find("pooled"), 4, 5000, 4);
  int64_t lastStart = 0;
  int64_t firstEnd = INT64_MAX;
  for (const Interval& call : pooled) {
    ASSERT_GT(call.end, call.start);
    lastStart = std::max(lastStart, call.start);
    firstEnd = std::min(firstEnd, call.end);
  }
  EXPECT_LT(lastStart, firstEnd);

  // On the serve loop alone, no two overlap.
  std::vector<Interval> single = slowCallsAtOnce(find("single"), 4, 50, 0);
  std::sort(single.begin(), single.end(),
            [](const Interval& a, const Interval& b) { return a.start < b.start; });
  for (size_t i = 1; i < single.size(); ++i) EXPECT_GE(single[i].start, single[i - 1].end);
}

// An object of this test process that the service calls back; it calls the service again. It
// looks the service up each time: a published object lives as long as the connection, and a
// proxy kept in it would keep the handle as long.
class CallsBack : public LocalObject {
 public:
  CallsBack() : LocalObject(String16("test.ICallsBack")) {}

 protected:
  status_t onTransact(uint32_t /*code*/, const Parcel& /*request*/, Parcel* reply,
                      uint32_t /*flags*/) override {
    sp<IBinder> service = defaultServiceManager()->findService(String16("nested"));
    if (service == nullptr) return NAME_NOT_FOUND;
    Parcel echo;
    echo.writeInt32(static_cast<int32_t>(callingIdentity().pid));
    Parcel answer;
    status_t status = service->sendTransaction(ECHO, echo, &answer);
    reply->writeInt32(status == OK ? answer.readInt32() : status);
    return OK;
  }
};

TEST_F(LibraryServiceTest, NestedCallsCompleteFromEveryThreadOfBothPools) {
  harness::Process* service = startService({"nested"}, 2);
  ASSERT_NE(nullptr, service);
  startOwnPool(2);
  sp<IBinder> nested = find("nested");
  ASSERT_NE(nullptr, nested);
  sp<CallsBack> callback = makeShared<CallsBack>();

  // Six callers at once, more than either pool has threads: this process calls the service,
  // which calls back here, and the callback calls the service again before anyone answers.
  constexpr int CALLERS = 6;
  constexpr int ROUNDS = 20;
  std::vector<std::future<int>> failures;
  for (int t = 0; t < CALLERS; ++t) {
    failures.push_back(std::async(std::launch::async, [&] {
      int failed = 0;
      for (int round = 0; round < ROUNDS; ++round) {
        Parcel request;
        request.writeStrongBinder(callback);
        request.writeUint32(1);
        Parcel reply;
        if (nested->sendTransaction(FORWARD, request, &reply) != OK || reply.readInt32() != OK ||
            reply.readInt32() != service->pid()) {
          ++failed;
        }
      }
      return failed;
    }));
  }
  for (auto& result : failures) EXPECT_EQ(0, result.get());
}

// --- one-way calls ------------------------------------------------------------------------------

TEST_F(LibraryServiceTest, OneWayCallsKeepTheirOrderOnAPoolAndTheCallerDoesNotWait) {
  ASSERT_NE(nullptr, startService({"notes"}, 4));
  sp<IBinder> notes = find("notes");
  ASSERT_NE(nullptr, notes);
  constexpr int32_t CALLS = 10000;
  for (int32_t i = 0; i < CALLS; ++i) {
    Parcel note;
    note.writeInt32(7);
    note.writeInt32(i);
    ASSERT_EQ(OK, notes->sendTransaction(NOTE, note, nullptr, FLAG_ONE_WAY));
  }
  Parcel key;
  key.writeInt32(7);
  int32_t received = 0, outOfOrder = -1, mostAtOnce = -1;
  // A two-way call may run beside the one-way calls still queued: ask until all are in.
  EXPECT_TRUE(harness::waitUntil([&] {
    Parcel reply;
    if (notes->sendTransaction(NOTES, key, &reply) != OK) return false;
    received = reply.readInt32();
    outOfOrder = reply.readInt32();
    mostAtOnce = reply.readInt32();
    return received == CALLS;
  }));
  EXPECT_EQ(CALLS, received);
  EXPECT_EQ(0, outOfOrder);
  EXPECT_EQ(1, mostAtOnce);

  // One that never ends does not hold the caller, nor the service's other threads.
  harness::Process* blocking = services_.back().get();
  ASSERT_EQ(OK, notes->sendTransaction(BLOCK, Parcel(), nullptr, FLAG_ONE_WAY));
  std::string line;
  ASSERT_TRUE(blocking->readLine(line));
  EXPECT_EQ("blocked", line);
  EXPECT_EQ(blocking->pid(), serverPid(notes));
}

}  // namespace
}  // namespace plovex
