// SPDX-License-Identifier: Apache-2.0
// A service killed while many calls wait on it: every two-way call gets exactly one reply
// (DEAD_OBJECT for the ones it never answered), its names go, and the daemon's accounting comes
// back to where it was before the service started.
//
// The callers are raw connections in this process, one reader thread each, so that a hundred
// calls per connection can be in flight at once; the service is fault-service, a real process
// on the library, killed with SIGKILL by pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {

using harness::BodyBytes;

namespace {

using e2e::decodeReceived;
using e2e::RawClient;
using e2e::Received;

constexpr int CLIENTS = 10;

// What one connection sent and what came back, by transaction id.
struct Ledger {
  std::map<uint32_t, std::vector<uint8_t>> sent;  // id -> request data
  std::map<uint32_t, status_t> answered;
  size_t duplicates = 0;
  size_t strangers = 0;  // replies to ids never sent
  size_t wrongData = 0;  // OK replies whose data is not the request's
  size_t okReplies = 0;
  size_t deadReplies = 0;
  size_t otherStatus = 0;

  // Books one REPLY frame.
  void book(const Received& reply) {
    uint32_t id = reply.header.id;
    auto request = sent.find(id);
    if (request == sent.end()) {
      ++strangers;
      return;
    }
    if (!answered.emplace(id, reply.status).second) {
      ++duplicates;
      return;
    }
    if (reply.status == OK) {
      ++okReplies;
      if (reply.data != request->second) ++wrongData;
    } else if (reply.status == DEAD_OBJECT) {
      ++deadReplies;
    } else {
      ++otherStatus;
    }
  }
  size_t unanswered() const { return sent.size() - answered.size(); }
};

// Sends a manager request and reads until its reply, booking every REPLY before it: a duplicate
// queued before the barrier shows up in the ledger. False when the barrier's reply never came.
bool readThroughBarrier(RawClient& client, Ledger& ledger) {
  BodyBytes request;
  request.writeString16(u"barrier");
  uint32_t barrier = client.transact(0, wire::CHECK_SERVICE, 0, request.data(), request.offsets());
  wire::Frame frame;
  while (client.readFrame(frame)) {
    Received received;
    if (!decodeReceived(frame, received) || frame.header.type != wire::REPLY) return false;
    if (frame.header.id == barrier) return true;
    ledger.book(received);
  }
  return false;
}

std::vector<uint8_t> requestData(int client, uint32_t sequence) {
  BodyBytes body;
  body.writeInt32(client);
  body.writeInt32(static_cast<int32_t>(sequence));
  return body.data();
}

class DeathTest : public e2e::DaemonTest {
 protected:
  void SetUp() override {
    startDaemon();
    observer_ = client();
    for (int i = 0; i < CLIENTS; ++i) clients_.push_back(client());
  }

  std::unique_ptr<RawClient> observer_;
  std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_F(DeathTest, KilledServiceFailsEveryCallInFlightAndLeavesNoTrace) {
  constexpr int CALLS_PER_CLIENT = 100;
  std::optional<std::string> baseline = runStatsCommand(socket_);
  ASSERT_TRUE(baseline.has_value());

  std::string error;
  std::unique_ptr<harness::Process> service =
      startFaultService(socket_, {"victim", "victim.alias"}, &error);
  ASSERT_NE(nullptr, service) << error;

  std::vector<uint32_t> handles;
  std::vector<Ledger> ledgers(CLIENTS);
  for (int c = 0; c < CLIENTS; ++c) {
    uint32_t handle = lookUpHandle(*clients_[c], u"victim");
    ASSERT_NE(0u, handle);
    handles.push_back(handle);
    for (uint32_t s = 0; s < CALLS_PER_CLIENT; ++s) {
      std::vector<uint8_t> data = requestData(c, s);
      uint32_t id = clients_[c]->transact(handle, FAULT_HOLD, 0, data);
      ledgers[c].sent[id] = data;
    }
  }
  // In flight: the daemon holds every call as waiting for the service's reply.
  const uint64_t inFlight = uint64_t{CLIENTS} * CALLS_PER_CLIENT;
  std::optional<Accounting> totals;
  ASSERT_TRUE(harness::waitUntil([&] {
    totals = totalsNow(*observer_);
    return totals && totals->pendingCalls == inFlight;
  })) << (totals ? describe(*totals) : "no stats");

  std::atomic<bool> killed{false};
  Clock::time_point killTime;
  std::vector<Clock::time_point> lastReply(CLIENTS);
  std::vector<int> barrierOk(CLIENTS, 0);  // not vector<bool>: one element per thread
  std::vector<std::thread> readers;
  for (int c = 0; c < CLIENTS; ++c) {
    readers.emplace_back([&, c] {
      Ledger& ledger = ledgers[c];
      wire::Frame frame;
      // Generous: a guard against a hang, not a timing (the figure below is the timing).
      while (ledger.unanswered() > 0 && clients_[c]->readFrame(frame, 10000)) {
        Received received;
        if (!decodeReceived(frame, received) || frame.header.type != wire::REPLY) break;
        if (!killed.load()) ++ledger.strangers;  // nothing may answer before the kill
        ledger.book(received);
        lastReply[c] = Clock::now();
      }
      barrierOk[c] = readThroughBarrier(*clients_[c], ledger);
    });
  }
  killTime = Clock::now();
  killed = true;
  ASSERT_TRUE(service->signal(SIGKILL));
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(128 + SIGKILL, service->waitExit());

  Clock::time_point lastOfAll = killTime;
  for (int c = 0; c < CLIENTS; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const Ledger& ledger = ledgers[c];
    EXPECT_TRUE(barrierOk[c]);
    EXPECT_EQ(0u, ledger.unanswered());
    EXPECT_EQ(size_t{CALLS_PER_CLIENT}, ledger.deadReplies);
    EXPECT_EQ(0u, ledger.okReplies + ledger.otherStatus + ledger.duplicates + ledger.strangers);
    if (lastReply[c] > lastOfAll) lastOfAll = lastReply[c];
  }
  printFigure("death: calls in flight", std::to_string(inFlight));
  printFigure("death: ms from SIGKILL to the last DEAD_OBJECT",
              std::to_string(millisecondsBetween(killTime, lastOfAll)));

  for (const char16_t* name : {u"victim", u"victim.alias"}) {
    std::optional<ObjectRecord> gone = clients_[0]->checkService(name);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(ObjectRecord::NONE, gone->kind);
  }
  // Each client lets go of its handle to the dead node, as the library does when the last
  // reference goes; then nothing of the service is left in the accounting.
  for (int c = 0; c < CLIENTS; ++c) clients_[c]->release(handles[c], 1);
  std::optional<std::string> after;
  EXPECT_TRUE(harness::waitUntil([&] {
    after = runStatsCommand(socket_);
    return after == baseline;
  })) << "baseline:\n"
      << *baseline << "after:\n"
      << after.value_or("(no report)");
}

TEST_F(DeathTest, EveryTwoWayCallGetsExactlyOneReplyAcrossTheKill) {
  // Each client keeps this many calls in flight, and after its first DEAD_OBJECT sends this
  // many more (they meet the dead node).
  constexpr size_t WINDOW = 32;
  constexpr size_t AFTER_DEATH = 16;
  constexpr size_t ANSWERED_BEFORE_KILL = 2000;

  std::string error;
  std::unique_ptr<harness::Process> service = startFaultService(socket_, {"echo"}, &error);
  ASSERT_NE(nullptr, service) << error;

  std::atomic<size_t> answeredOk{0};
  std::vector<Ledger> ledgers(CLIENTS);
  std::vector<int> finished(CLIENTS, 0);  // not vector<bool>: one element per thread
  std::vector<std::thread> callers;
  for (int c = 0; c < CLIENTS; ++c) {
    uint32_t handle = lookUpHandle(*clients_[c], u"echo");
    ASSERT_NE(0u, handle);
    callers.emplace_back([&, c, handle] {
      RawClient& client = *clients_[c];
      Ledger& ledger = ledgers[c];
      uint32_t sequence = 0;
      size_t sentAfterDeath = 0;
      auto send = [&] {
        std::vector<uint8_t> data = requestData(c, sequence++);
        ledger.sent[client.transact(handle, FAULT_ECHO, 0, data)] = data;
        if (ledger.deadReplies > 0) ++sentAfterDeath;
      };
      for (size_t i = 0; i < WINDOW; ++i) send();
      wire::Frame frame;
      while (ledger.unanswered() > 0 && client.readFrame(frame)) {
        Received received;
        if (!decodeReceived(frame, received) || frame.header.type != wire::REPLY) break;
        size_t okBefore = ledger.okReplies;
        ledger.book(received);
        answeredOk += ledger.okReplies - okBefore;
        if (ledger.deadReplies == 0 || sentAfterDeath < AFTER_DEATH) send();
      }
      finished[c] = readThroughBarrier(client, ledger) && ledger.unanswered() == 0;
    });
  }
  ASSERT_TRUE(harness::waitUntil([&] { return answeredOk.load() >= ANSWERED_BEFORE_KILL; }));
  ASSERT_TRUE(service->signal(SIGKILL));
  for (std::thread& caller : callers) caller.join();

  size_t sent = 0, ok = 0, dead = 0;
  for (int c = 0; c < CLIENTS; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const Ledger& ledger = ledgers[c];
    EXPECT_TRUE(finished[c]);
    EXPECT_EQ(ledger.sent.size(), ledger.answered.size());
    EXPECT_EQ(0u, ledger.duplicates);
    EXPECT_EQ(0u, ledger.strangers);
    EXPECT_EQ(0u, ledger.wrongData);
    EXPECT_EQ(0u, ledger.otherStatus);
    EXPECT_LE(AFTER_DEATH, ledger.deadReplies);
    sent += ledger.sent.size();
    ok += ledger.okReplies;
    dead += ledger.deadReplies;
  }
  EXPECT_EQ(sent, ok + dead);
  printFigure("exactly-once: two-way calls sent", std::to_string(sent));
  printFigure("exactly-once: answered by the service", std::to_string(ok));
  printFigure("exactly-once: failed with DEAD_OBJECT", std::to_string(dead));

  std::optional<Accounting> totals;
  EXPECT_TRUE(harness::waitUntil([&] {
    totals = totalsNow(*observer_);
    return totals && totals->pendingCalls == 0 && totals->names == 0;
  })) << (totals ? describe(*totals) : "no stats");
}

TEST_F(DeathTest, ServiceThatDiesInTheMiddleOfAReplyFailsEachWaitingCallOnce) {
  auto service = client();
  ASSERT_EQ(OK, service->addService(u"brittle", e2e::localObject(1)));
  RawClient& caller = *clients_[0];
  uint32_t handle = lookUpHandle(caller, u"brittle");
  ASSERT_NE(0u, handle);
  Ledger ledger;
  for (uint32_t s = 0; s < 3; ++s) {
    std::vector<uint8_t> data = requestData(0, s);
    ledger.sent[caller.transact(handle, FAULT_ECHO, 0, data)] = data;
  }
  std::vector<Received> deliveries(3);
  for (Received& delivery : deliveries) ASSERT_TRUE(service->nextDelivery(delivery));

  // The first is answered in full, the second only in part, and then the service is gone.
  BodyBytes echo;
  echo.writeInt32(0);
  echo.writeInt32(0);
  service->reply(deliveries[0].header.id, OK, echo);
  std::vector<uint8_t> cut;
  wire::appendReply(cut, deliveries[1].header.id, OK, echo.data());
  cut.resize(cut.size() - 5);
  ASSERT_TRUE(service->sendBytes(cut));
  service->close();

  wire::Frame frame;
  while (ledger.unanswered() > 0 && caller.readFrame(frame)) {
    Received received;
    ASSERT_TRUE(decodeReceived(frame, received));
    ledger.book(received);
  }
  ASSERT_TRUE(readThroughBarrier(caller, ledger));
  EXPECT_EQ(0u, ledger.unanswered());
  EXPECT_EQ(1u, ledger.okReplies);
  EXPECT_EQ(0u, ledger.wrongData);
  EXPECT_EQ(2u, ledger.deadReplies);
  EXPECT_EQ(0u, ledger.duplicates + ledger.strangers + ledger.otherStatus);
}

}  // namespace
}  // namespace plovex::fault
