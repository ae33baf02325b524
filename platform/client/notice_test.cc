// SPDX-License-Identifier: Apache-2.0
// Death notices and one-way order on a Connection whose daemon end the test plays.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/client/connection.h"
#include "platform/local_object.h"
#include "testing/connection_peer.h"
#include "testing/daemon_end.h"
#include "testing/scripted_connection_test.h"

namespace plovex {
namespace {

using testing::DaemonEnd;
using testing::recordAt;

// Exercises a Connection against a daemon end scripted by the test: death notices first, then the
// order of one-way calls. Each test hands playDaemon a script that reads requests and answers them
// in the order the test body makes them, so an extra or missing request breaks the script.
// Recipients record what they were told, and the body compares that after a plain transact has
// returned. The last test publishes a local object and lets several serving threads compete for
// the calls sent to it.
class Told : public DeathRecipient {
 public:
  void binderDied(const sp<IBinder>& who) override {
    std::lock_guard lock(mutex_);
    ++count_;
    who_ = who.get();
    thread_ = std::this_thread::get_id();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  const IBinder* who() {
    std::lock_guard lock(mutex_);
    return who_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  // Kept only to compare identity; a raw pointer holds no reference to the proxy.
  const IBinder* who_ = nullptr;
  std::thread::id thread_;
};

class NoticeTest : public testing::ScriptedConnectionTest {
 protected:
  // Reads a manager request for a death notice and answers it with `status`.
  void answerNoticeRequest(uint32_t code, int32_t handle, status_t status) {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    // Handle 0 marks a request to the manager; the object concerned travels in the parcel, as its
    // first int32.
    EXPECT_EQ(0u, header.handle);
    EXPECT_EQ(code, header.code);
    EXPECT_EQ(handle, request.readInt32());
    daemon_->sendReply(id, status, Parcel());
  }
  // Reads the test's plain call, sends `before` ahead of its reply.
  void answerCallAfter(const std::vector<uint8_t>& before) {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    // A nonzero handle tells the plain call from a manager request. If the second link in a test
    // asked the daemon again, that request would arrive here and fail.
    EXPECT_NE(0u, header.handle);
    // Sent ahead of the reply on the same socket, so the thread waiting in transact meets these
    // bytes before its answer. That is why the tests can check counts right after transact,
    // without sleeping.
    daemon_->send(before);
    daemon_->sendReply(id, OK, Parcel());
  }
};

TEST_F(NoticeTest, TheFirstLinkAsksTheNoticeTellsEachRecipientOnceOnTheWaitingThread) {
  sp<IBinder> proxy = ConnectionTestPeer(*connection_).proxyForHandle(4);
  sp<Told> first = makeShared<Told>();
  sp<Told> second = makeShared<Told>();
  playDaemon([this] {
    answerNoticeRequest(wire::REQUEST_DEATH_NOTICE, 4, OK);  // once, for both recipients
    std::vector<uint8_t> notices;
    wire::appendDeadBinder(notices, 9);  // a handle this process has no proxy for
    wire::appendDeadBinder(notices, 4);
    wire::appendDeadBinder(notices, 4);  // a second notice finds nobody left to tell
    answerCallAfter(notices);
  });
  ASSERT_EQ(OK, proxy->linkToDeath(first));
  ASSERT_EQ(OK, proxy->linkToDeath(second));
  // Calls handle 3, not the dying 4, so the call itself still succeeds while its wait takes in the
  // notices.
  ASSERT_EQ(OK, connection_->transact(3, 1, Parcel(), nullptr, 0));
  EXPECT_EQ(1, first->count());
  EXPECT_EQ(1, second->count());
  EXPECT_EQ(proxy.get(), first->who());
  EXPECT_EQ(std::this_thread::get_id(), first->thread());
  // Dead: known here, without asking the daemon again.
  EXPECT_EQ(DEAD_OBJECT, proxy->linkToDeath(makeShared<Told>()));
  // Telling the recipients also dropped them, so there is no link left to remove.
  EXPECT_EQ(NAME_NOT_FOUND, proxy->unlinkToDeath(first));
}

TEST_F(NoticeTest, UnlinkingTheLastClearsTheNoticeAndADeadNodeRefusesTheLink) {
  sp<IBinder> proxy = ConnectionTestPeer(*connection_).proxyForHandle(4);
  sp<IBinder> dead = ConnectionTestPeer(*connection_).proxyForHandle(5);
  sp<Told> first = makeShared<Told>();
  sp<Told> second = makeShared<Told>();
  sp<Told> late = makeShared<Told>();
  playDaemon([this] {
    answerNoticeRequest(wire::REQUEST_DEATH_NOTICE, 4, OK);
    answerNoticeRequest(wire::CLEAR_DEATH_NOTICE, 4, OK);  // only with the last one
    answerNoticeRequest(wire::REQUEST_DEATH_NOTICE, 5, DEAD_OBJECT);
    std::vector<uint8_t> notice;
    wire::appendDeadBinder(notice, 4);  // crossed the clearing on the wire
    answerCallAfter(notice);
  });
  ASSERT_EQ(OK, proxy->linkToDeath(first));
  ASSERT_EQ(OK, proxy->linkToDeath(second));
  // Sends nothing, as `second` is still linked; the script expects the clearing request only after
  // the next unlink.
  ASSERT_EQ(OK, proxy->unlinkToDeath(first));
  ASSERT_EQ(OK, proxy->unlinkToDeath(second));
  // The daemon's refusal comes back as the result of the link, and `late` must not stay behind as
  // a recipient.
  EXPECT_EQ(DEAD_OBJECT, dead->linkToDeath(late));
  ASSERT_EQ(OK, connection_->transact(3, 1, Parcel(), nullptr, 0));
  EXPECT_EQ(0, first->count());
  EXPECT_EQ(0, second->count());
  EXPECT_EQ(0, late->count());
}

TEST_F(NoticeTest, ALostConnectionTellsItsRecipientsOnce) {
  sp<IBinder> proxy = ConnectionTestPeer(*connection_).proxyForHandle(4);
  sp<Told> told = makeShared<Told>();
  playDaemon([this] {
    answerNoticeRequest(wire::REQUEST_DEATH_NOTICE, 4, OK);
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    // Closes with the call unanswered, so the waiting transact fails with DEAD_OBJECT and the loss
    // itself has to tell the recipient.
    daemon_->closeSocket();
  });
  ASSERT_EQ(OK, proxy->linkToDeath(told));
  EXPECT_EQ(DEAD_OBJECT, connection_->transact(3, 1, Parcel(), nullptr, 0));
  EXPECT_EQ(1, told->count());
  EXPECT_EQ(DEAD_OBJECT, connection_->transact(3, 1, Parcel(), nullptr, 0));
  // The failed call above and this explicit request are both further chances to tell; the count
  // must stay at 1.
  connection_->tellLostDeaths();
  EXPECT_EQ(1, told->count());
  EXPECT_EQ(DEAD_OBJECT, proxy->linkToDeath(told));
}

// Notes the order of the one-way calls it gets and how many ran at once.
class Sequence : public LocalObject {
 public:
  Sequence() : LocalObject(String16("test.ISequence")) {}
  // Returns a copy, so the daemon script can poll the size while calls are still being added.
  std::vector<uint32_t> codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  int mostAtOnce() const { return mostAtOnce_.load(); }

 protected:
  status_t onTransact(uint32_t code, const Parcel& /*request*/, Parcel* reply,
                      uint32_t /*flags*/) override {
    int atOnce = ++running_;
    int most = mostAtOnce_.load();
    // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends once
    // another thread has stored a value as large. Two overlapping calls would make `atOnce` 2 and
    // lift a maximum of 1 to 2.
    while (atOnce > most && !mostAtOnce_.compare_exchange_weak(most, atOnce)) {
    }
    // Holds the call open long enough for a wrongly parallel one to overlap and be counted.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(mutex_);
      // A one-way call has no reply parcel. One that came with a reply is noted as 0, which
      // matches no expected code, since those start at 1.
      codes_.push_back(reply == nullptr ? code : 0);
    }
    --running_;
    return OK;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> codes_;
  std::atomic<int> running_{0};
  std::atomic<int> mostAtOnce_{0};
};

TEST_F(NoticeTest, OneWayCallsToOneObjectRunInOrderOneAtATimeWhateverThreadReadsThem) {
  sp<Sequence> sequence = makeShared<Sequence>();
  constexpr uint32_t CALLS = 60;
  playDaemon([this, sequence] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    // The id under which the published object was written into the request; the deliveries below
    // address it by that.
    uint64_t objectId = recordAt(request, 0).value;
    daemon_->sendReply(id, OK, Parcel());
    for (uint32_t code = 1; code <= CALLS; ++code) {
      wire::DeliverHeader deliver{};
      deliver.objectId = objectId;
      deliver.code = code;
      deliver.flags = FLAG_ONE_WAY;
      daemon_->sendDeliver(100 + code, deliver, Parcel());
    }
    // Bounds the wait, so lost calls end in a failed size check instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sequence->codes().size() < CALLS && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    daemon_->closeSocket();  // ends the serving threads
  });
  Parcel publish;
  publish.writeStrongBinder(sequence);
  ASSERT_EQ(OK, connection_->transact(3, 1, publish, nullptr, 0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> serving;
  // `stop` stays false throughout; serve returns because the daemon end closes the socket.
  for (int i = 0; i < 3; ++i) serving.emplace_back([&] { connection_->serve(stop); });
  for (std::thread& thread : serving) thread.join();

  std::vector<uint32_t> codes = sequence->codes();
  // Must hold before the loop, which indexes `codes` up to CALLS - 1: code 1 at index 0, code 60
  // at index 59.
  ASSERT_EQ(CALLS, codes.size());
  for (uint32_t i = 0; i < CALLS; ++i) EXPECT_EQ(i + 1, codes[i]);
  EXPECT_EQ(1, sequence->mostAtOnce());
}

}  // namespace
}  // namespace plovex
