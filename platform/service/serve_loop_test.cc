// SPDX-License-Identifier: Apache-2.0
// The serve loop against a daemon played by the test on a listening socket at $PLOVEX_SOCKET:
// the process-wide connection, reconnection and registering again, the bound of the one-way
// calls that wait for their turn, and a stop while they wait. Each test plays a daemon of its
// own: the fixtures put the process's connection and serve loop back as they were at start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_object.h"
#include "platform/service/serve_loop.h"
#include "platform/service_manager.h"
#include "testing/daemon_end.h"

namespace plovex {
namespace {

using testing::DaemonEnd;
using testing::parcelWithRecord;
using testing::recordAt;

class Named : public LocalObject {
 public:
  Named() : LocalObject(String16("test.INamed")) {}
};

// A listening socket in a fresh folder, named by $PLOVEX_SOCKET for this process.
class Listener {
 public:
  Listener() {
    ::snprintf(folder_, sizeof folder_, "/tmp/plovex-serve-XXXXXX");
    if (::mkdtemp(folder_) == nullptr) return;
    path_ = std::string(folder_) + "/plovexd.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ::setenv("PLOVEX_SOCKET", path_.c_str(), 1);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(folder_);
  }
  bool listening() const { return fd_ >= 0; }
  /// Makes a pending accept() return, and every later one.
  void stopAccepting() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  /// Accepts the next connection and welcomes it.
  std::unique_ptr<DaemonEnd> accept() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto end = std::make_unique<DaemonEnd>(fd);
    if (!end->expectHello()) return nullptr;
    end->sendWelcome();
    return end;
  }

 private:
  char folder_[64] = {};
  std::string path_;
  int fd_ = -1;
};

constexpr auto LONGEST_WAIT = std::chrono::minutes(1);  // reached only by a library that hangs

// The daemon's side of a test, run by `script` on a thread of its own that the owner joins,
// also when the test ends early: the thread is then released from its last wait
// (holdUntilReleased), and an accept still pending returns.
class DaemonThread {
 public:
  DaemonThread(Listener& listener, std::function<void(DaemonThread&)> script)
      : listener_(listener), thread_([this, script = std::move(script)] { script(*this); }) {}
  ~DaemonThread() {
    release();
    listener_.stopAccepting();
    thread_.join();
  }
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;

  /// What a script does last: keeps its connections open until the test releases it.
  void holdUntilReleased() { released_.wait_for(LONGEST_WAIT); }
  void release() {
    std::call_once(releaseOnce_, [this] { release_.set_value(); });
  }

 private:
  Listener& listener_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag releaseOnce_;
  std::thread thread_;  // last: it starts once the rest is made
};

// runServeLoop on a thread of its own, stopped and joined by its owner.
class ServeLoopThread {
 public:
  ServeLoopThread() : thread_([this] { result_ = runServeLoop(); }) {}
  ~ServeLoopThread() { stopAndJoin(); }
  ServeLoopThread(const ServeLoopThread&) = delete;
  ServeLoopThread& operator=(const ServeLoopThread&) = delete;

  /// Stops the loop and returns what it returned.
  status_t stopAndJoin() {
    if (thread_.joinable()) {
      stopServeLoop();
      thread_.join();
    }
    return result_;
  }

 private:
  status_t result_ = INVALID_OPERATION;  // until the loop returned
  std::thread thread_;
};

// True when `promise`'s value is set within LONGEST_WAIT.
bool arrives(std::promise<void>& promise) {
  return promise.get_future().wait_for(LONGEST_WAIT) == std::future_status::ready;
}

// Every test leaves the serve loop and the process's connection as a process starts with them.
class ServeLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(OK, resetServeLoop()); }
};

// Reads an ADD_SERVICE and answers it with `status`; the name and object id come back.
void answerAddService(DaemonEnd& daemon, String16& name, uint64_t& objectId, status_t status = OK) {
  uint32_t id = 0;
  wire::TransactHeader header{};
  Parcel request;
  ASSERT_TRUE(daemon.readTransact(id, header, request));
  ASSERT_EQ(0u, header.handle);
  ASSERT_EQ(wire::ADD_SERVICE, header.code);
  name = request.readString16();
  ASSERT_EQ(1u, request.objectOffsets().size());
  ObjectRecord record = recordAt(request, request.objectOffsets()[0]);
  ASSERT_EQ(ObjectRecord::LOCAL, record.kind);
  objectId = record.value;
  daemon.sendReply(id, status, Parcel());
}

// Asks the object for its descriptor, as a caller elsewhere would; the answer shows it is served.
String16 queryDescriptor(DaemonEnd& daemon, uint64_t objectId, uint32_t deliverId) {
  wire::DeliverHeader header{};
  header.objectId = objectId;
  header.code = INTERFACE_DESCRIPTOR_CODE;
  daemon.sendDeliver(deliverId, header, Parcel());
  uint32_t id = 0;
  status_t status = 0;
  Parcel reply;
  if (!daemon.readReply(id, status, reply) || id != deliverId || status != OK) return String16();
  return reply.readString16();
}

TEST_F(ServeLoopTest, WithoutAManagerItReturnsNotConnected) {
  ::setenv("PLOVEX_SOCKET", "/nonexistent/plovexd.sock", 1);
  EXPECT_EQ(NOT_CONNECTED, runServeLoop());
}

TEST_F(ServeLoopTest, APoolTakesOneToSixtyFourThreadsAndNeedsAManager) {
  ::setenv("PLOVEX_SOCKET", "/nonexistent/plovexd.sock", 1);
  EXPECT_EQ(BAD_VALUE, startThreadPool(0));
  EXPECT_EQ(BAD_VALUE, startThreadPool(65));
  EXPECT_EQ(NOT_CONNECTED, startThreadPool(2));
  EXPECT_EQ(INVALID_OPERATION, joinThreadPool());  // none was started
}

TEST_F(ServeLoopTest, ReconnectsRegistersAgainAndStops) {
  Listener listener;
  ASSERT_TRUE(listener.listening());
  sp<Named> object = makeShared<Named>();
  std::promise<void> servedAgain;

  DaemonThread daemon(listener, [&](DaemonThread& self) {
    std::unique_ptr<DaemonEnd> first = listener.accept();
    ASSERT_NE(nullptr, first);
    String16 name;
    uint64_t firstId = 0;
    answerAddService(*first, name, firstId);
    EXPECT_EQ(String16("named"), name);
    EXPECT_EQ(String16("test.INamed"), queryDescriptor(*first, firstId, 1));
    first->closeSocket();  // the daemon goes away while the loop serves

    std::unique_ptr<DaemonEnd> second = listener.accept();
    ASSERT_NE(nullptr, second);
    uint64_t secondId = 0;
    answerAddService(*second, name, secondId);
    EXPECT_EQ(String16("named"), name);
    EXPECT_EQ(firstId, secondId);
    EXPECT_EQ(String16("test.INamed"), queryDescriptor(*second, secondId, 2));
    servedAgain.set_value();
    // Keeps the second connection open until the test has looked at the manager.
    self.holdUntilReleased();
  });

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(OK, manager->addService(String16("named"), object));
  ServeLoopThread served;
  ASSERT_TRUE(arrives(servedAgain));
  EXPECT_EQ(OK, served.stopAndJoin());

  sp<ServiceManager> after = defaultServiceManager();
  ASSERT_NE(nullptr, after);
  EXPECT_NE(manager.get(), after.get());
  // The old manager belongs to the lost connection.
  EXPECT_EQ(DEAD_OBJECT, manager->addService(String16("other"), object));
}

std::vector<std::pair<String16, status_t>> g_lostNames;  // what the hook below was told
void recordLostName(const String16& name, status_t status) {
  g_lostNames.push_back({name, status});
}

TEST_F(ServeLoopTest, ANameTakenMeanwhileIsToldToTheHookAndTheOthersAreServed) {
  Listener listener;
  ASSERT_TRUE(listener.listening());
  sp<Named> object = makeShared<Named>();
  g_lostNames.clear();
  setLostNameHook(&recordLostName);
  std::promise<void> servedAgain;

  DaemonThread daemon(listener, [&](DaemonThread& self) {
    std::unique_ptr<DaemonEnd> first = listener.accept();
    ASSERT_NE(nullptr, first);
    String16 name;
    uint64_t objectId = 0;
    answerAddService(*first, name, objectId);
    answerAddService(*first, name, objectId);
    first->closeSocket();

    // After the restart another process holds "taken".
    std::unique_ptr<DaemonEnd> second = listener.accept();
    ASSERT_NE(nullptr, second);
    answerAddService(*second, name, objectId);
    EXPECT_EQ(String16("kept"), name);
    answerAddService(*second, name, objectId, PERMISSION_DENIED);
    EXPECT_EQ(String16("taken"), name);
    EXPECT_EQ(String16("test.INamed"), queryDescriptor(*second, objectId, 3));
    servedAgain.set_value();
    self.holdUntilReleased();
  });

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(OK, manager->addService(String16("kept"), object));
  ASSERT_EQ(OK, manager->addService(String16("taken"), object));
  manager.clear();
  ServeLoopThread served;
  ASSERT_TRUE(arrives(servedAgain));
  EXPECT_EQ(OK, served.stopAndJoin());
  ASSERT_EQ(1u, g_lostNames.size());
  EXPECT_EQ(String16("taken"), g_lostNames[0].first);
  EXPECT_EQ(PERMISSION_DENIED, g_lostNames[0].second);
}

// --- one-way calls that wait for their turn ---------------------------------------------------

// Records the sequence number each one-way call carries as it runs; the call numbered 0 holds
// the object until the test opens the gate, so that the calls after it wait for their turn.
class Sink : public LocalObject {
 public:
  Sink() : LocalObject(String16("test.ISink")) {}

  void openGate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  /// Waits until `count` calls have run; false after a minute.
  bool waitForRuns(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return runs_.size() >= count; });
  }
  std::vector<int32_t> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  /// Before the first call holds the object: a look-up of its own, whose reply comes after
  /// calls the test sends meanwhile (the nested-call rule: the wait reads past them).
  std::atomic<bool> callOutFirst{false};
  std::atomic<int> callOutStatus{1};

 protected:
  status_t onTransact(uint32_t, const Parcel& request, Parcel*, uint32_t flags) override {
    if ((flags & FLAG_ONE_WAY) == 0) return UNKNOWN_TRANSACTION;
    int32_t sequence = request.readInt32();
    if (sequence == 0 && callOutFirst.load()) {
      sp<ServiceManager> manager = defaultServiceManager();
      sp<IBinder> found = manager != nullptr ? manager->findService(String16("absent")) : nullptr;
      callOutStatus = manager != nullptr && found == nullptr ? OK : UNKNOWN_ERROR_FOR_TEST;
    }
    std::unique_lock lock(mutex_);
    runs_.push_back(sequence);
    changed_.notify_all();
    if (sequence == 0) changed_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
    return OK;
  }

 private:
  static constexpr int UNKNOWN_ERROR_FOR_TEST = -1000;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<int32_t> runs_;
};

void sendOneWay(DaemonEnd& daemon, uint64_t objectId, uint32_t deliverId, int32_t sequence,
                size_t size) {
  wire::DeliverHeader header{};
  header.objectId = objectId;
  header.code = 1;
  header.flags = FLAG_ONE_WAY;
  Parcel request;
  request.writeInt32(sequence);
  std::vector<uint8_t> filler(size > 4 ? size - 4 : 0, 0x5a);
  request.writeRaw(filler.data(), filler.size());
  daemon.sendDeliver(deliverId, header, request);
}

struct OneWayQueueCase {
  const char* name;
  size_t callsLimit;  // 0: the default
  size_t bytesLimit;  // 0: the default
  size_t callSize;
  int32_t sent;       // behind the one that holds the object
  bool callOutFirst;  // the holding call waits for a reply of its own meanwhile
  int32_t waiting;    // how many of them may wait: the others are dropped
};

// Shown by name in the test's listing, not as its bytes (which hold a pointer).
void PrintTo(const OneWayQueueCase& row, std::ostream* out) { *out << row.name; }

// The counts follow from the limits: a call of 64 KiB costs a little more than its data, so a
// bound of 256 KiB takes 3 of them and the default 8 MiB takes 127.
const OneWayQueueCase ONE_WAY_QUEUE_CASES[] = {
    {"BoundByCount", 4, 0, 16, 10, false, 4},
    {"BoundByBytes", 0, 256 * 1024, 64 * 1024, 10, false, 3},
    {"TheDefaultBoundsAFlood", 0, 0, 64 * 1024, 200, false, 127},
    {"AWaitForAReplyReadsPastTheDroppedCalls", 2, 0, 16, 10, true, 2},
};

class OneWayQueueTest : public ::testing::TestWithParam<OneWayQueueCase> {
 protected:
  void TearDown() override { EXPECT_EQ(OK, resetServeLoop()); }
};

// The thread pool, stopped and joined by its owner also when a test ends early.
class PoolRun {
 public:
  ~PoolRun() { stopAndJoin(); }
  status_t start(size_t threads) {
    status_t status = startThreadPool(threads);
    started_ = status == OK;
    return status;
  }
  /// Stops the pool and returns what joinThreadPool returned.
  status_t stopAndJoin() {
    if (!started_) return INVALID_OPERATION;
    started_ = false;
    stopServeLoop();
    return joinThreadPool();
  }

 private:
  bool started_ = false;
};

// Calls past the bound are dropped as they are read; those within it run after the one that
// held the object, in order, and nothing else runs: a last call sent once they ran comes next.
TEST_P(OneWayQueueTest, CallsPastTheBoundAreDroppedTheOthersRunInOrder) {
  const OneWayQueueCase& row = GetParam();
  Listener listener;
  ASSERT_TRUE(listener.listening());
  sp<Sink> sink = makeShared<Sink>();
  sink->callOutFirst = row.callOutFirst;
  setOneWayQueueLimits(row.callsLimit, row.bytesLimit);
  const uint64_t droppedBefore = droppedOneWayCalls();
  std::promise<void> allRead;
  std::promise<void> sendLast;

  DaemonThread daemon(listener, [&](DaemonThread& self) {
    std::unique_ptr<DaemonEnd> end = listener.accept();
    ASSERT_NE(nullptr, end);
    String16 name;
    uint64_t objectId = 0;
    answerAddService(*end, name, objectId);
    sendOneWay(*end, objectId, 1, 0, 4);
    uint32_t lookUp = 0;
    if (row.callOutFirst) {
      // The holding call's look-up: answered only after the calls behind it are sent.
      wire::TransactHeader header{};
      Parcel request;
      ASSERT_TRUE(end->readTransact(lookUp, header, request));
      ASSERT_EQ(wire::CHECK_SERVICE, header.code);
    } else {
      ASSERT_TRUE(sink->waitForRuns(1));
    }
    for (int32_t i = 1; i <= row.sent; ++i) {
      sendOneWay(*end, objectId, static_cast<uint32_t>(1 + i), i, row.callSize);
    }
    if (row.callOutFirst) end->sendReply(lookUp, OK, parcelWithRecord(ObjectRecord{}));
    // Its reply comes once every call before it has been read.
    EXPECT_EQ(String16("test.ISink"), queryDescriptor(*end, objectId, 1000));
    allRead.set_value();
    if (!arrives(sendLast)) return;
    sendOneWay(*end, objectId, 1001, 9999, 4);
    self.holdUntilReleased();
  });

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(OK, manager->addService(String16("sink"), sink));
  manager.clear();
  PoolRun pool;
  ASSERT_EQ(OK, pool.start(4));
  EXPECT_EQ(INVALID_OPERATION, resetServeLoop());  // not while the pool runs
  ASSERT_TRUE(arrives(allRead));
  EXPECT_EQ(static_cast<uint64_t>(row.sent - row.waiting), droppedOneWayCalls() - droppedBefore);
  sink->openGate();
  EXPECT_TRUE(sink->waitForRuns(1 + static_cast<size_t>(row.waiting)));
  sendLast.set_value();
  EXPECT_TRUE(sink->waitForRuns(2 + static_cast<size_t>(row.waiting)));
  EXPECT_EQ(OK, pool.stopAndJoin());

  std::vector<int32_t> expected;
  for (int32_t i = 0; i <= row.waiting; ++i) expected.push_back(i);
  expected.push_back(9999);
  EXPECT_EQ(expected, sink->runs());
  if (row.callOutFirst) {
    EXPECT_EQ(OK, sink->callOutStatus.load());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OneWayQueueTest, ::testing::ValuesIn(ONE_WAY_QUEUE_CASES),
                         [](const ::testing::TestParamInfo<OneWayQueueCase>& row) {
                           return std::string(row.param.name);
                         });

// The pool returns within the handler that runs when the stop comes: the calls waiting behind
// it are dropped, not run.
TEST_F(ServeLoopTest, AStopDropsTheOneWayCallsStillWaiting) {
  Listener listener;
  ASSERT_TRUE(listener.listening());
  sp<Sink> sink = makeShared<Sink>();
  const uint64_t droppedBefore = droppedOneWayCalls();
  std::promise<void> allRead;

  DaemonThread daemon(listener, [&](DaemonThread& self) {
    std::unique_ptr<DaemonEnd> end = listener.accept();
    ASSERT_NE(nullptr, end);
    String16 name;
    uint64_t objectId = 0;
    answerAddService(*end, name, objectId);
    sendOneWay(*end, objectId, 1, 0, 4);
    ASSERT_TRUE(sink->waitForRuns(1));
    for (int32_t i = 1; i <= 50; ++i) sendOneWay(*end, objectId, 1 + i, i, 1024);
    EXPECT_EQ(String16("test.ISink"), queryDescriptor(*end, objectId, 100));
    allRead.set_value();
    self.holdUntilReleased();
  });

  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(OK, manager->addService(String16("sink"), sink));
  manager.clear();
  ASSERT_EQ(OK, startThreadPool(4));
  if (!arrives(allRead)) ADD_FAILURE() << "the daemon's calls were not all read";
  stopServeLoop();
  sink->openGate();
  EXPECT_EQ(OK, joinThreadPool());
  EXPECT_EQ(std::vector<int32_t>{0}, sink->runs());
  EXPECT_EQ(50u, droppedOneWayCalls() - droppedBefore);
}

}  // namespace
}  // namespace plovex
