// SPDX-License-Identifier: Apache-2.0
// plovexd at its limits (docs/limits.md) and under load: sizes, records, queues, pending calls,
// handles, names, and many clients that come, call, misbehave and die. Accounting must return
// to zero and the daemon must serve on; no test measures time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;

namespace {

using LimitsTest = DaemonTest;

BodyBytes bytesBody(size_t size) {
  BodyBytes body;
  for (size_t i = 0; i < size / 4; ++i) body.writeInt32(static_cast<int32_t>(i));
  return body;
}

// Asks for statistics until the report starts with `prefix` (the daemon settles closes in its
// own time); returns the last report.
std::string waitForStats(RawClient& observer, const std::string& prefix) {
  std::string report;
  for (int i = 0; i < 100000; ++i) {
    if (observer.stats(report) != OK || report.starts_with(prefix)) break;
  }
  return report;
}

TEST_F(LimitsTest, OneMebibyteTransactionPassesAndAnythingLargerIsTooLarge) {
  startDaemon();
  auto service = client();
  auto caller = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  auto handle = static_cast<uint32_t>(caller->checkService(u"svc")->value);
  const size_t limit = wire::DEFAULT_MAX_DATA;

  uint32_t id = caller->transact(handle, 1, 0, bytesBody(limit).data());
  Received delivery;
  ASSERT_TRUE(service->nextDelivery(delivery));
  EXPECT_EQ(limit, delivery.data.size());
  EXPECT_EQ(bytesBody(limit).data(), delivery.data);
  service->reply(delivery.header.id, OK, bytesBody(limit));
  Received reply;
  ASSERT_TRUE(caller->waitReply(id, reply));
  EXPECT_EQ(OK, reply.status);
  EXPECT_EQ(limit, reply.data.size());

  id = caller->transact(handle, 2, 0, bytesBody(limit + 4).data());
  ASSERT_TRUE(caller->waitReply(id, reply));
  EXPECT_EQ(TOO_LARGE, reply.status);

  // A reply over the limit reaches the caller as TOO_LARGE.
  id = caller->transact(handle, 3, 0);
  ASSERT_TRUE(service->nextDelivery(delivery));
  EXPECT_EQ(3u, delivery.deliver.code);  // the refused call never arrived
  service->reply(delivery.header.id, OK, bytesBody(limit + 4));
  ASSERT_TRUE(caller->waitReply(id, reply));
  EXPECT_EQ(TOO_LARGE, reply.status);

  // A frame far over the limit ends the connection, with one line saying so.
  std::vector<uint8_t> huge(12);
  wire::store(huge.data(), wire::FrameHeader{64u << 20, wire::TRANSACT, 9});
  ASSERT_TRUE(caller->sendBytes(huge));
  EXPECT_TRUE(caller->waitClosed());
  EXPECT_TRUE(daemon_->waitForStderr("sent a frame of 67108864 bytes, over the limit"));
  EXPECT_TRUE(service->checkService(u"svc").has_value());
}

TEST_F(LimitsTest, MoreRecordsThanAllowedIsTooLarge) {
  startDaemon({"--max-objects", "2"});
  auto c = client();
  for (size_t records : {2u, 3u}) {
    BodyBytes body;
    for (size_t i = 0; i < records; ++i) body.writeRecord(ObjectRecord{});
    Received reply;
    ASSERT_TRUE(c->call(0, 0x5F4E5446, body, reply));
    EXPECT_EQ(records <= 2 ? OK : TOO_LARGE, reply.status) << records;
  }
}

TEST_F(LimitsTest, CallsToAConnectionThatDoesNotReadFailWithWouldBlock) {
  startDaemon({"--max-queued-bytes", "65536"});
  auto slow = client();  // registers, then never reads again
  auto healthy = client();
  auto caller = client();
  ASSERT_EQ(OK, slow->addService(u"slow", localObject(1)));
  ASSERT_EQ(OK, healthy->addService(u"healthy", localObject(2)));
  auto slowHandle = static_cast<uint32_t>(caller->checkService(u"slow")->value);
  auto healthyHandle = static_cast<uint32_t>(caller->checkService(u"healthy")->value);

  // The socket buffers take some; past them and the daemon's queue the calls fail at once.
  // After each call a manager request makes a round trip: the daemon handles a connection's
  // frames in order, so a refusal of the call has arrived by the time the answer has.
  BodyBytes chunk = bytesBody(8192);
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    uint32_t id = caller->transact(slowHandle, 1, 0, chunk.data());
    Received reply;
    ASSERT_TRUE(caller->call(0, 0x5F4E5446, BodyBytes{}, reply));
    if (caller->waitReply(id, reply, 0)) {
      EXPECT_EQ(WOULD_BLOCK, reply.status);
      refused = true;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(daemon_->waitForStderr("is not reading"));
  EXPECT_TRUE(daemon_->waitForStderr("calls to it fail with WOULD_BLOCK"));

  // Everyone else is served as before.
  uint32_t id = caller->transact(healthyHandle, 2, 0);
  Received delivery;
  ASSERT_TRUE(healthy->nextDelivery(delivery));
  healthy->reply(delivery.header.id, 5);
  Received reply;
  ASSERT_TRUE(caller->waitReply(id, reply));
  EXPECT_EQ(5, reply.status);

  // When the slow one goes, every call waiting on it fails and the queue is forgotten.
  slow->close();
  const std::string settled =
      "total: connections 2, handles 2, names 1, pending calls 0, queued bytes 0\n";
  std::string report = waitForStats(*caller, settled);
  EXPECT_EQ(0u, report.find(settled)) << report;
}

TEST_F(LimitsTest, PendingCallsNamesAndHandlesEachStopAtTheirLimit) {
  startDaemon({"--max-pending-calls", "3", "--max-names-per-uid", "3", "--max-handles", "2"});
  auto service = client();
  auto caller = client();
  auto more = client();  // another connection of the same uid: its names count too

  EXPECT_EQ(OK, service->addService(u"one", localObject(1)));
  EXPECT_EQ(OK, service->addService(u"two", localObject(2)));
  EXPECT_EQ(OK, more->addService(u"extra", localObject(5)));
  EXPECT_EQ(LIMIT_EXCEEDED, service->addService(u"three", localObject(3)));
  EXPECT_EQ(LIMIT_EXCEEDED, more->addService(u"four", localObject(4)));
  EXPECT_EQ(OK, service->addService(u"two", localObject(22)));  // replacing costs nothing

  auto handle = static_cast<uint32_t>(caller->checkService(u"one")->value);
  caller->checkService(u"two");
  // The caller's table is full: a third node can be handed to it neither by the manager...
  BodyBytes request;
  request.writeString16(u"extra");
  Received reply;
  ASSERT_TRUE(caller->call(0, wire::CHECK_SERVICE, request, reply));
  EXPECT_EQ(LIMIT_EXCEEDED, reply.status);
  // ...nor inside a reply, while a node it already holds still may.
  for (uint64_t object : {99u, 1u}) {
    uint32_t id = caller->transact(handle, 1, 0);
    Received delivery;
    ASSERT_TRUE(service->nextDelivery(delivery));
    BodyBytes answer;
    answer.writeRecord(localObject(object));
    service->reply(delivery.header.id, OK, answer);
    ASSERT_TRUE(caller->waitReply(id, reply));
    EXPECT_EQ(object == 99u ? LIMIT_EXCEEDED : OK, reply.status) << object;
  }

  // Three calls may wait; the fourth is refused at once.
  std::vector<uint32_t> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(caller->transact(handle, 1, 0));
  uint32_t fourth = caller->transact(handle, 1, 0);
  ASSERT_TRUE(caller->waitReply(fourth, reply));
  EXPECT_EQ(LIMIT_EXCEEDED, reply.status);
  // One-way calls do not wait, so they are not counted.
  caller->transact(handle, 2, FLAG_ONE_WAY);
  for (int i = 0; i < 4; ++i) {
    Received delivery;
    ASSERT_TRUE(service->nextDelivery(delivery));
    if (delivery.deliver.flags == 0) service->reply(delivery.header.id, OK);
  }
  for (uint32_t w : waiting) {
    ASSERT_TRUE(caller->waitReply(w, reply));
    EXPECT_EQ(OK, reply.status);
  }
}

// The uid's line of the stats report from " pending calls" on, e.g. "pending calls 4,".
std::string pendingOfUid(RawClient& observer) {
  std::string report;
  if (observer.stats(report) != OK) return "";
  size_t line = report.find("\nuid ");
  size_t at = report.find("pending calls ", line);
  return at == std::string::npos ? "" : report.substr(at, report.find(',', at) - at + 1);
}

TEST_F(LimitsTest, WaitsForNamesCountAsPendingCallsOfTheirConnectionAndUidWithTheirBytes) {
  // Each short wait costs 128 + 2 x 2 bytes, a long one 128 + 2 x 1000 (docs/limits.md).
  startDaemon({"--max-pending-calls", "4", "--max-pending-calls-per-uid", "6",
               "--max-partial-bytes-per-uid", "8192"});
  auto service = client();
  auto observer = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  auto wait = [](RawClient& c, const std::u16string& name) {
    BodyBytes request;
    request.writeString16(name);
    return c.transact(0, wire::WAIT_FOR_SERVICE, 0, request.data(), request.offsets());
  };
  auto refused = [](RawClient& c, uint32_t id) {
    Received reply;
    return c.waitReply(id, reply) && reply.status == LIMIT_EXCEEDED;
  };
  struct Row {
    const char* what;
    size_t connection;
    std::u16string name;
    int parked;  // waits that pass before the next one is refused
  };
  const std::u16string LONG(1000, u'w');
  const Row rows[] = {
      {"one connection's pending calls", 0, u"w0", 4},
      {"its uid's pending calls", 1, u"w1", 2},
      {"its uid's bytes, after the first connection went", 2, LONG, 3},
  };
  std::vector<std::unique_ptr<RawClient>> waiters;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.connection == 2) {
      waiters[0]->close();  // its four waits go with it
      EXPECT_EQ("pending calls 2,", pendingOfUid(*observer));
    }
    waiters.push_back(client());
    RawClient& c = *waiters.back();
    for (int i = 0; i < row.parked; ++i) wait(c, row.name);
    EXPECT_TRUE(refused(c, wait(c, row.name)));
    // A two-way call counts with the waits: refused as well.
    if (row.connection == 0) {
      EXPECT_TRUE(refused(c, c.transact(handleFor(c, u"svc"), 1, 0)));
    }
  }
  EXPECT_EQ("pending calls 5,", pendingOfUid(*observer));
  EXPECT_TRUE(daemon_->waitForStderr("calls waiting, the most allowed; calls fail with"));
  EXPECT_TRUE(daemon_->waitForStderr("bytes of waits for names, the most allowed"));
  // The waits of the others are answered when the names come, and nothing stays counted.
  ASSERT_EQ(OK, service->addService(u"w1", localObject(2)));
  ASSERT_EQ(OK, service->addService(LONG, localObject(3)));
  for (size_t i = 1; i < waiters.size(); ++i) {
    for (int k = 0; k < rows[i].parked; ++k) {
      wire::Frame frame;
      ASSERT_TRUE(waiters[i]->readFrame(frame));
      EXPECT_EQ(wire::REPLY, frame.header.type);
    }
  }
  EXPECT_EQ("pending calls 0,", pendingOfUid(*observer));
}

// A forked process that serves "svc": answers code 1 with OK, leaves code 2 waiting forever.
pid_t forkService(const std::string& socket) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  RawClient service;
  if (!service.open(socket) || service.addService(u"svc", localObject(1)) != OK) _exit(1);
  for (;;) {
    Received delivery;
    if (!service.nextDelivery(delivery, 1000000)) _exit(0);
    if (delivery.deliver.code == 1) service.reply(delivery.header.id, OK);
  }
}

TEST_F(LimitsTest, TenClientsOfAHundredCallsKilledWhileWaitingLeaveNothingBehind) {
  startDaemon();
  auto observer = client();
  pid_t service = forkService(socket_);
  ASSERT_GT(service, 0);
  for (int i = 0; i < 100000; ++i) {
    std::optional<ObjectRecord> svc = observer->checkService(u"svc");
    if (svc && svc->kind == ObjectRecord::HANDLE) {
      observer->release(static_cast<uint32_t>(svc->value), 1);
      break;
    }
  }

  int progress[2];
  ASSERT_EQ(0, pipe(progress));
  std::vector<pid_t> callers;
  for (int c = 0; c < 10; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      close(progress[0]);
      RawClient caller;
      if (!caller.open(socket_)) _exit(1);
      std::optional<ObjectRecord> svc = caller.checkService(u"svc");
      if (!svc || svc->kind != ObjectRecord::HANDLE) _exit(2);
      auto handle = static_cast<uint32_t>(svc->value);
      char done = 'y';
      for (int i = 0; i < 100; ++i) {
        Received reply;
        if (!caller.call(handle, 1, bytesBody(64), reply) || reply.status != OK) done = 'n';
      }
      caller.transact(handle, 2, 0);  // a call that waits until this process is killed
      (void)!write(progress[1], &done, 1);
      pause();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    callers.push_back(pid);
  }
  close(progress[1]);
  for (size_t i = 0; i < callers.size(); ++i) {
    char done = 0;
    ASSERT_EQ(1, read(progress[0], &done, 1));
    EXPECT_EQ('y', done);
  }
  close(progress[0]);
  std::string busy;
  ASSERT_EQ(OK, observer->stats(busy));
  EXPECT_EQ(0u, busy.find("total: connections 12, handles 10, names 1, pending calls 10,")) << busy;

  for (pid_t pid : callers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::string report = waitForStats(*observer, "total: connections 2,");
  EXPECT_EQ(0u, report.find("total: connections 2, handles 0, names 1, pending calls 0, "))
      << report;

  kill(service, SIGKILL);
  waitpid(service, nullptr, 0);
  report = waitForStats(*observer, "total: connections 1,");
  EXPECT_EQ(0u, report.find("total: connections 1, handles 0, names 0, pending calls 0, "))
      << report;
}

TEST_F(LimitsTest, FloodOfConnectionsPastThePerUidLimitIsRefusedAndRecovers) {
  startDaemon({"--max-connections-per-uid", "100"});
  auto observer = client();
  const int baseline = harness::countOpenFds(daemon_->pid());
  std::vector<std::unique_ptr<RawClient>> open;
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    auto c = std::make_unique<RawClient>();
    if (c->open(socket_)) {
      open.push_back(std::move(c));
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(99u, open.size());  // the observer is the hundredth
  EXPECT_EQ(51, refused);
  open.clear();
  EXPECT_TRUE(waitForFdCount(daemon_->pid(), baseline));
  EXPECT_TRUE(client()->checkService(u"x").has_value());
}

TEST_F(LimitsTest, TenThousandBadConnectionsLeaveTheDaemonAsItWas) {
  startDaemon();
  auto service = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  const int baseline = harness::countOpenFds(daemon_->pid());
  std::vector<uint8_t> garbage(12, 0xFF);  // a header announcing 4 GiB
  for (int i = 0; i < 10000; ++i) {
    RawClient c;
    ASSERT_TRUE(c.connect(socket_));
    c.sendBytes(garbage);
  }
  EXPECT_TRUE(waitForFdCount(daemon_->pid(), baseline));
  auto after = client();
  std::optional<ObjectRecord> svc = after->checkService(u"svc");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, svc->kind);
}

TEST_F(LimitsTest, ChurnOfRegisteringClientsLeavesNoNamesOrHandles) {
  startDaemon();
  auto observer = client();
  for (int i = 0; i < 300; ++i) {
    RawClient c;
    ASSERT_TRUE(c.open(socket_));
    std::string name = "churn." + std::to_string(i);
    ASSERT_EQ(OK, c.addService(std::u16string(name.begin(), name.end()), localObject(1)));
    std::optional<ObjectRecord> seen =
        observer->checkService(std::u16string(name.begin(), name.end()));
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(ObjectRecord::HANDLE, seen->kind);
    observer->release(static_cast<uint32_t>(seen->value), 1);
  }
  std::string report = waitForStats(*observer, "total: connections 1, handles 0, names 0,");
  EXPECT_EQ(0u, report.find("total: connections 1, handles 0, names 0, pending calls 0, "))
      << report;
  std::optional<std::vector<std::u16string>> names = observer->listServices();
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace plovex::e2e
