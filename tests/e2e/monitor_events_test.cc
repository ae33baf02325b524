// SPDX-License-Identifier: Apache-2.0
// The events plovexd sends a monitor, read frame by frame from a raw connection: a scripted
// scenario (register, check, list, calls with and without replies, a callee that dies with a
// call waiting, calls the daemon refuses, connections closing) must give exactly the expected
// sequence of events and fields.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/event/event.h"
#include "testing/body_bytes.h"
#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;

namespace {

// A raw connection that asked to be a monitor, and reads its events.
class RawMonitor {
 public:
  // Sends the monitor request to handle 0 and succeeds only when the daemon answers it with OK.
  // The default of -1 leaves parcels uncut: the scripted scenario gets all 40 bytes of its 40-byte
  // parcels. A length of 6 keeps the first 6 bytes.
  bool start(const std::string& socket, int32_t snapLength = -1) {
    if (!client_.open(socket)) return false;
    BodyBytes request;
    request.writeInt32(snapLength);
    Received reply;
    return client_.call(0, wire::MONITOR, request, reply) && reply.status == OK;
  }
  // Reads frames until an event turns up. False means that the connection gave no more frames or
  // that the event did not parse; a malformed event is not skipped.
  bool next(wire::Event& event) {
    wire::Frame frame;
    while (client_.readFrame(frame)) {
      // Other frame types, such as a late REPLY, are dropped here, so a test that wants one must
      // read the frames itself through client().
      if (frame.header.type == wire::EVENT) return wire::parseEvent(frame.body, event) == OK;
    }
    return false;
  }
  RawClient& client() { return client_; }

 private:
  RawClient client_;
};

// Two digits a byte, high half first, in memory order: the int32 5 comes out as "05000000".
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Events as one line of the fields a test can know, connections named by the test.
class EventLog {
 public:
  // Labels outlive their connection. An event that comes after a DISCONNECT, like the ABORTED of
  // c2->c3, can still be named, and no number is given out twice.
  void name(uint64_t connection, std::string label) { labels_[connection] = std::move(label); }
  std::string line(const wire::Event& e) {
    const wire::EventHeader& h = e.header;
    if (h.kind == wire::EVENT_CONNECT) {
      // The number comes from the labels so far: with c1 and c2 known, the next connection is c3.
      std::string label = "c" + std::to_string(labels_.size() + 1);
      name(h.callerConnection, label);
      return "CONNECT " + label;
    }
    std::string text = std::string(wire::eventKindName(h.kind)) + " " + label(h.callerConnection);
    // Zero stands for no callee. Requests to the manager and the call to a handle not held
    // therefore show the caller alone.
    if (h.calleeConnection != 0) text += "->" + label(h.calleeConnection);
    text += " handle=" + std::to_string(h.handle) + " code=" + std::to_string(h.code) +
            " flags=" + std::to_string(h.flags) + " status=" + std::to_string(h.status) +
            " target=" + joined(e.targetNames) + " callerNames=" + joined(e.callerNames) +
            " size=" + std::to_string(h.dataSize) + " objects=" + std::to_string(h.objectCount);
    if (h.kind == wire::EVENT_MANAGER) {
      text += " start=" + std::to_string(h.start) + " count=" + std::to_string(h.count) +
              " total=" + std::to_string(h.total);
    }
    // Left out when nothing was captured, so the expected lines with size=0 end at their objects
    // field.
    if (!e.data.empty()) text += " data=" + hex(e.data);
    return text;
  }
  // An unlabelled connection shows as "?" and its id, which makes a mismatch readable in the
  // failure output.
  std::string label(uint64_t connection) const {
    auto found = labels_.find(connection);
    return found == labels_.end() ? "?" + std::to_string(connection) : found->second;
  }

 private:
  std::map<uint64_t, std::string> labels_;
};

class MonitorEventsTest : public DaemonTest {};

// The monitor attaches before any other client, so every later connection shows up as a CONNECT.
// The order in which the clients are made fixes the names c1, c2 and c3; adding or moving one
// changes the expected lines.
TEST_F(MonitorEventsTest, ScriptedScenarioGivesExactlyItsEventsInOrder) {
  startDaemon();
  RawMonitor monitor;
  ASSERT_TRUE(monitor.start(socket_));

  auto service = client();  // c1
  ASSERT_EQ(OK, service->addService(u"svc.echo", localObject(1)));
  auto caller = client();  // c2
  std::optional<ObjectRecord> echo = caller->checkService(u"svc.echo");
  ASSERT_TRUE(echo && echo->kind == ObjectRecord::HANDLE);
  const auto handle = static_cast<uint32_t>(echo->value);
  ASSERT_TRUE(caller->listServices());

  // A call with arguments, answered with status 3 and a reply parcel.
  BodyBytes args;
  args.writeInt32(5);
  uint32_t id = caller->transact(handle, 7, 0, args.data());
  Received delivery;
  // The reply needs the delivery's id, which may differ from the id that the caller waits on.
  ASSERT_TRUE(service->nextDelivery(delivery));
  BodyBytes answer;
  answer.writeInt32(-1);
  service->reply(delivery.header.id, 3, answer);
  Received reply;
  ASSERT_TRUE(caller->waitReply(id, reply));
  // A one-way call.
  caller->transact(handle, 8, FLAG_ONE_WAY, args.data());
  // A one-way call has no reply to wait for. Waiting for its delivery makes sure the daemon has
  // handled it before c3 connects on another socket, which keeps the two events in order.
  ASSERT_TRUE(service->nextDelivery(delivery));

  // A callee that dies with a call waiting.
  auto dying = client();  // c3
  ASSERT_EQ(OK, dying->addService(u"svc.dying", localObject(4)));
  std::optional<ObjectRecord> dyingRecord = caller->checkService(u"svc.dying");
  ASSERT_TRUE(dyingRecord && dyingRecord->kind == ObjectRecord::HANDLE);
  const auto dyingHandle = static_cast<uint32_t>(dyingRecord->value);
  id = caller->transact(dyingHandle, 9, 0);
  // The call must have reached the callee before the close. Otherwise the daemon could see the
  // close first and refuse the call, and there would be no ABORTED event.
  ASSERT_TRUE(dying->nextDelivery(delivery));
  dying->close();
  ASSERT_TRUE(caller->waitReply(id, reply));
  EXPECT_EQ(DEAD_OBJECT, reply.status);

  // Calls the daemon answers itself: a handle not held, then the dead node.
  id = caller->transact(99, 1, 0);
  ASSERT_TRUE(caller->waitReply(id, reply));
  // The caller still holds this handle, so the daemon knows whose node it was: the event names c3
  // as callee and carries -32, where handle 99 gives no callee and -22.
  id = caller->transact(dyingHandle, 1, 0);
  ASSERT_TRUE(caller->waitReply(id, reply));
  // Gives the last expected event. The service stays open, so no DISCONNECT of c1 is expected.
  caller->close();

  const std::string h = std::to_string(handle), d = std::to_string(dyingHandle);
  // The parcel of the first MANAGER line adds up to 40 bytes: 4 for the length 8, 16 for
  // "svc.echo" in UTF-16, 2 for the terminator, 2 of padding and 16 for the object record.
  // "svc.dying" takes 4 + 18 + 2 and needs no padding, so it comes to 40 too.
  const std::vector<std::string> expected = {
      "CONNECT c1",
      "MANAGER c1 handle=0 code=1 flags=0 status=0 target=svc.echo callerNames=svc.echo size=40 "
      "objects=1 start=0 count=0 total=0 "
      "data=080000007300760063002e006500630068006f000000000001000000000000000100000000000000",
      "CONNECT c2",
      "MANAGER c2 handle=0 code=2 flags=0 status=0 target=svc.echo callerNames= size=24 "
      "objects=0 start=0 count=1 total=0 "
      "data=080000007300760063002e006500630068006f0000000000",
      "MANAGER c2 handle=0 code=3 flags=0 status=0 target= callerNames= size=4 objects=0 "
      "start=0 count=1 total=1 data=00000000",
      "CALL c2->c1 handle=" + h +
          " code=7 flags=0 status=0 target=svc.echo callerNames= size=4 "
          "objects=0 data=05000000",
      "REPLY c2->c1 handle=" + h +
          " code=7 flags=0 status=3 target=svc.echo callerNames= "
          "size=4 objects=0 data=ffffffff",
      "CALL c2->c1 handle=" + h +
          " code=8 flags=1 status=0 target=svc.echo callerNames= size=4 "
          "objects=0 data=05000000",
      "CONNECT c3",
      "MANAGER c3 handle=0 code=1 flags=0 status=0 target=svc.dying callerNames=svc.dying "
      "size=40 objects=1 start=0 count=0 total=0 data=090000007300760063002e00640079006900"
      "6e006700000001000000000000000400000000000000",
      "MANAGER c2 handle=0 code=2 flags=0 status=0 target=svc.dying callerNames= size=24 "
      "objects=0 start=0 count=1 total=0 "
      "data=090000007300760063002e00640079006900"
      "6e0067000000",
      "CALL c2->c3 handle=" + d +
          " code=9 flags=0 status=0 target=svc.dying callerNames= "
          "size=0 objects=0",
      "DISCONNECT c3 handle=0 code=0 flags=0 status=0 target=svc.dying callerNames= size=0 "
      "objects=0",
      "ABORTED c2->c3 handle=" + d +
          " code=9 flags=0 status=-32 target=svc.dying callerNames= "
          "size=0 objects=0",
      "REFUSED c2 handle=99 code=1 flags=0 status=-22 target= callerNames= size=0 objects=0",
      "REFUSED c2->c3 handle=" + d +
          " code=1 flags=0 status=-32 target= callerNames= size=0 "
          "objects=0",
      "DISCONNECT c2 handle=0 code=0 flags=0 status=0 target= callerNames= size=0 objects=0",
  };
  EventLog log;
  std::vector<std::string> seen;
  uint64_t lastTime = 0;
  // Stops at the expected count because the monitor's connection stays open and has no end to read
  // up to.
  while (seen.size() < expected.size()) {
    wire::Event event;
    ASSERT_TRUE(monitor.next(event)) << "after " << seen.size() << " events";
    // A dropped event would shift every later line, so this is checked before the sequence is
    // compared.
    EXPECT_EQ(0u, event.header.dropped);
    // Equal times are allowed; only going backwards fails.
    EXPECT_GE(event.header.timeNs, lastTime);
    lastTime = event.header.timeNs;
    // This process is both caller and callee, so both pids are its own.
    if (event.header.kind == wire::EVENT_CALL || event.header.kind == wire::EVENT_REPLY) {
      EXPECT_EQ(getpid(), event.header.callerPid);
      EXPECT_EQ(getuid(), event.header.callerUid);
      EXPECT_EQ(getpid(), event.header.calleePid);
    }
    if (event.header.kind == wire::EVENT_REPLY) {
      EXPECT_GT(event.header.latencyNs, 0u);
    }
    seen.push_back(log.line(event));
  }
  EXPECT_EQ(expected, seen);
}

TEST_F(MonitorEventsTest, SnapLengthCutsTheParcelButKeepsItsSize) {
  startDaemon();
  RawMonitor monitor;
  ASSERT_TRUE(monitor.start(socket_, 6));
  auto service = client();
  ASSERT_EQ(OK, service->addService(u"svc.cut", localObject(1)));
  wire::Event event;
  ASSERT_TRUE(monitor.next(event));  // CONNECT
  ASSERT_TRUE(monitor.next(event));
  EXPECT_EQ(wire::EVENT_MANAGER, event.header.kind);
  // The full size, not the captured one: 4 for the length, 14 for seven UTF-16 units, 2 for the
  // terminator and 16 for the object record.
  EXPECT_EQ(36u, event.header.dataSize);
  // Six bytes hold the length 7 and the first UTF-16 unit, 's'.
  EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 's', 0}), event.data);
}

TEST_F(MonitorEventsTest, OnlyRootOrTheDaemonsUidMayMonitor) {
  // Running as root makes the daemon's own uid 0 as well, so uid 65534 matches neither of the
  // users allowed.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  startDaemon();
  chmod(dir_.path().c_str(), 0755);  // the other uid must reach the socket in the 0700 folder
  // The request from a connection of uid 65534, sent with setpriv by plovex-monitor.
  harness::ProgramResult result =
      harness::runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           harness::binaryPath("plovex-monitor"), "--socket", socket_});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("plovex-monitor: permission denied: only root and the daemon's own user may monitor\n",
            result.err);
  EXPECT_EQ("", result.out);
  EXPECT_TRUE(daemon_->waitForStderr("uid 65534 may not monitor"));
  std::string report;
  auto root = client();
  ASSERT_EQ(OK, root->stats(report));
  // The refused connection must leave no trace as a monitor in the statistics.
  EXPECT_EQ(std::string::npos, report.find("monitor")) << report;
}

TEST_F(MonitorEventsTest, AMonitorAFullQueueBehindThatAsksAgainIsNotClosedOnlyItsEventsDropped) {
  // A monitor's queue may hold far more than a caller's replies may: being behind on events is
  // not being behind on replies.
  startDaemon({"--max-monitor-queued-bytes", "1048576", "--max-queued-bytes", "65536"});
  RawMonitor monitor;
  ASSERT_TRUE(monitor.start(socket_));
  auto busy = client();
  auto observer = client();
  BodyBytes request;
  request.writeString16(std::u16string(30000, u'q'));  // each event carries 60 KB of it
  std::string report = ", dropped 0,";
  // Nothing reads the monitor's connection in this loop, so its events pile up. Each round adds 8
  // events of about 60,000 bytes, 480,000 in all, against a queue of 1,048,576; the socket buffers
  // take some first, hence a loop until the report shows a drop. The starting text lets the first
  // round run.
  for (int i = 0; i < 1000 && report.find(", dropped 0,") != std::string::npos; ++i) {
    Received reply;
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(busy->call(0, wire::CHECK_SERVICE, request, reply));
    ASSERT_EQ(OK, observer->stats(report));
  }
  // Tells a real drop from a loop that merely ran out of its 1000 rounds.
  ASSERT_EQ(std::string::npos, report.find(", dropped 0,")) << report;

  BodyBytes again;
  again.writeInt32(-1);
  // Only sends: waiting for the answer here would read the queued events and end the very state
  // under test.
  uint32_t id = monitor.client().transact(0, wire::MONITOR, 0, again.data(), again.offsets());
  ASSERT_EQ(OK, observer->stats(report));
  EXPECT_NE(std::string::npos, report.find("monitors: 1\n")) << report;
  // It reads at last: its events, the answer to its request among them, and it goes on.
  bool answered = false;
  wire::Frame frame;
  // Reads raw frames because next() would throw the REPLY away. The id picks out the answer to
  // this request; a closed connection ends the loop with answered still false.
  while (!answered && monitor.client().readFrame(frame)) {
    answered = frame.header.type == wire::REPLY && frame.header.id == id;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(std::string::npos, daemon_->stderrText().find("stopped reading"))
      << daemon_->stderrText();
  // Nothing is registered as "after"; the look-up only has to be answered, and it gives the
  // monitor a fresh event to read.
  ASSERT_TRUE(busy->checkService(u"after").has_value());
  wire::Event event;
  ASSERT_TRUE(monitor.next(event));
  ASSERT_EQ(OK, observer->stats(report));
  EXPECT_NE(std::string::npos, report.find("monitors: 1\n")) << report;
}

}  // namespace
}  // namespace plovex::e2e
