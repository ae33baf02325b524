// SPDX-License-Identifier: Apache-2.0
#include "daemon/router.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "daemon/body_codec.h"
#include "platform/event/event.h"
#include "platform/utf.h"
#include "testing/router_harness.h"

namespace plovex::daemon {
namespace {

using harness::RouterHarness;

// Drives the router through RouterHarness as a set of peers with chosen credentials, then checks
// the replies and monitor events that come back to each of them. Every test keeps one order:
// transact gives the id of a call, pump must succeed before frames are looked at, and finish comes
// last. Handle 0 reaches the manager; a test that calls the service itself first registers "svc"
// and has CLIENT look it up, which gives it handle 1. Tests that count events clear the watching
// peer's frames after the set-up, so that only the traffic under test is left.
constexpr uid_t DAEMON_UID = 4242;
// Indexes into the vector that threePeers returns, and so into the harness's peers; the two must
// keep the same order.
constexpr size_t ROOT = 0, SERVICE = 1, CLIENT = 2;

// Low enough for a case to pass a limit with a few bytes: 257 bytes of data or three records are
// already too many. The other limits keep their defaults.
Limits smallLimits() {
  Limits limits;
  limits.maxTransactionData = 256;
  limits.maxObjects = 2;
  return limits;
}

// A ucred is pid, uid, gid. SERVICE and CLIENT need different uids, as the cases about a name or a
// right of another uid rest on it, and none of the three has DAEMON_UID.
std::vector<ucred> threePeers() {
  return {ucred{100, 0, 0}, ucred{101, 1000, 1000}, ucred{102, 1001, 1001}};
}

struct Reply {
  status_t status = OK;
  std::vector<uint8_t> data;
};

// The reply to `id` of peer `p`; fails the test when none came.
Reply replyOf(RouterHarness& h, size_t p, uint32_t id) {
  std::optional<wire::Frame> frame = h.replyTo(p, id);
  EXPECT_TRUE(frame.has_value()) << "no reply to call " << id;
  // A gtest ASSERT cannot be used in a function that returns a value, so the failure is noted
  // above and this return keeps the empty optional from being read. NOT_CONNECTED makes a caller
  // that expects OK fail too.
  if (!frame) return Reply{NOT_CONNECTED, {}};
  wire::ReplyHeader header{};
  wire::Payload payload;
  EXPECT_EQ(OK, wire::parseReply(frame->body, header, payload));
  return Reply{header.status, std::vector<uint8_t>(payload.data.begin(), payload.data.end())};
}

// The whole request of a look-up, a wait or a step down, and the first part of a registration.
BodyWriter named(std::u16string_view name) {
  BodyWriter body;
  body.writeString16(name);
  return body;
}

// The name goes first and the record after it. Callers pass offsets() along with data(), since the
// records of a body are listed apart from its bytes.
BodyWriter registration(std::u16string_view name, uint64_t objectId) {
  BodyWriter body = named(name);
  body.writeRecord(ObjectRecord{ObjectRecord::LOCAL, 0, objectId});
  return body;
}

BodyWriter int32Body(int32_t value, std::optional<int32_t> more = std::nullopt) {
  BodyWriter body;
  body.writeInt32(value);
  if (more) body.writeInt32(*more);
  return body;
}

// The SERVICE peer registers "svc" (its object 7).
void registerService(RouterHarness& h) {
  // A failed ASSERT in here leaves this helper only; the calling test runs on.
  BodyWriter body = registration(u"svc", 7);
  uint32_t id = h.transact(SERVICE, 0, wire::ADD_SERVICE, 0, body.data(), body.offsets());
  ASSERT_TRUE(h.pump());
  ASSERT_EQ(OK, replyOf(h, SERVICE, id).status);
}

// One request to handle 0: `from` is the index of the sending peer and `status` the one its reply
// must carry. `what` is printed when a check fails.
struct ManagerCase {
  const char* what;
  size_t from;
  uint32_t code;
  BodyWriter body;
  status_t status;
};

TEST(RouterTest, ManagerRequestsAreAnsweredWithTheirStatus) {
  BodyWriter unlisted = named(u"svc");  // a name with no record after it
  const ManagerCase cases[] = {
      {"a look-up of a name nobody holds", CLIENT, wire::CHECK_SERVICE, named(u"none"), OK},
      {"a look-up with no name", CLIENT, wire::CHECK_SERVICE, BodyWriter{}, BAD_VALUE},
      {"a listing from a negative index", CLIENT, wire::LIST_SERVICES, int32Body(-1), BAD_VALUE},
      {"a listing past the end", CLIENT, wire::LIST_SERVICES, int32Body(5), OK},
      {"statistics for another uid", CLIENT, wire::GET_STATS, BodyWriter{}, PERMISSION_DENIED},
      {"statistics for root", ROOT, wire::GET_STATS, BodyWriter{}, OK},
      {"statistics in an unknown form", ROOT, wire::GET_STATS, int32Body(7), BAD_VALUE},
      {"statistics with data after the form", ROOT, wire::GET_STATS, int32Body(1, 0), BAD_VALUE},
      {"an empty name registered", SERVICE, wire::ADD_SERVICE, registration(u"", 1), BAD_VALUE},
      {"a name with a line end", SERVICE, wire::ADD_SERVICE, registration(u"a\nb", 1), BAD_VALUE},
      {"a name with no record listed", SERVICE, wire::ADD_SERVICE, unlisted, BAD_PARCEL},
      {"a name taken from another uid", CLIENT, wire::ADD_SERVICE, registration(u"svc", 1),
       PERMISSION_DENIED},
      {"a step down by a connection not in line", CLIENT, wire::REMOVE_SERVICE, named(u"svc"),
       PERMISSION_DENIED},
      {"a step down from a name nobody holds", CLIENT, wire::REMOVE_SERVICE, named(u"none"),
       NAME_NOT_FOUND},
      {"a wait for a name that cannot be one", CLIENT, wire::WAIT_FOR_SERVICE, named(u"a\x1b"),
       BAD_VALUE},
      {"a death notice for handle 0", CLIENT, wire::REQUEST_DEATH_NOTICE, int32Body(0), BAD_VALUE},
      {"a death notice for a handle not held", CLIENT, wire::REQUEST_DEATH_NOTICE, int32Body(9),
       BAD_VALUE},
      {"monitoring by another uid", CLIENT, wire::MONITOR, int32Body(-1), PERMISSION_DENIED},
      {"monitoring with a snap length below -1", ROOT, wire::MONITOR, int32Body(-2), BAD_VALUE},
      {"an unknown code", CLIENT, 77, BodyWriter{}, UNKNOWN_TRANSACTION},
  };
  for (const ManagerCase& c : cases) {
    RouterHarness h(smallLimits(), nullptr, DAEMON_UID, threePeers());
    registerService(h);
    uint32_t id = h.transact(c.from, 0, c.code, 0, c.body.data(), c.body.offsets());
    ASSERT_TRUE(h.pump()) << c.what;
    EXPECT_EQ(c.status, replyOf(h, c.from, id).status) << c.what;
    EXPECT_TRUE(h.finish()) << c.what;
  }
}

// A call from CLIENT to `handle`. Data and offsets are plain vectors rather than a BodyWriter, so
// a case can list records that do not fit its data.
struct CallCase {
  const char* what;
  uint32_t handle;
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;
  status_t status;
};

TEST(RouterTest, CallsThatCannotGoAreRefusedAndTheMonitorSeesTheStatus) {
  // Each case breaks one rule: 257 bytes against a limit of 256; three offsets that lie within 48
  // bytes, against a limit of two records; a record at byte 8 of 16, with only 8 bytes left for
  // it.
  const CallCase cases[] = {
      {"a handle not held", 9, {}, {}, BAD_VALUE},
      {"more data than the limit", 1, std::vector<uint8_t>(257), {}, TOO_LARGE},
      {"more records than the limit", 1, std::vector<uint8_t>(48), {0, 16, 32}, TOO_LARGE},
      {"a record past the data", 1, std::vector<uint8_t>(16), {8}, BAD_PARCEL},
  };
  for (const CallCase& c : cases) {
    RouterHarness h(smallLimits(), nullptr, DAEMON_UID, threePeers());
    registerService(h);
    uint32_t monitor = h.transact(ROOT, 0, wire::MONITOR, 0, int32Body(-1).data());
    // Gives CLIENT handle 1, which all cases but the first call. Without it they would meet a
    // handle not held instead of the limit they are about.
    uint32_t lookUp = h.transact(CLIENT, 0, wire::CHECK_SERVICE, 0, named(u"svc").data());
    ASSERT_TRUE(h.pump());
    ASSERT_EQ(OK, replyOf(h, ROOT, monitor).status);
    ASSERT_EQ(OK, replyOf(h, CLIENT, lookUp).status);
    // Drops the monitor's own reply and the events of the set-up. From here each frame at ROOT
    // must parse as an event, and exactly one is expected.
    h.peer(ROOT).frames.clear();

    uint32_t id = h.transact(CLIENT, c.handle, 1, 0, c.data, c.offsets);
    ASSERT_TRUE(h.pump()) << c.what;
    EXPECT_EQ(c.status, replyOf(h, CLIENT, id).status) << c.what;
    std::vector<wire::Event> events;
    for (const wire::Frame& frame : h.peer(ROOT).frames) {
      wire::Event event;
      ASSERT_EQ(OK, wire::parseEvent(frame.body, event)) << c.what;
      events.push_back(event);
    }
    ASSERT_EQ(1u, events.size()) << c.what;
    EXPECT_EQ(uint32_t{wire::EVENT_REFUSED}, events[0].header.kind) << c.what;
    EXPECT_EQ(c.status, events[0].header.status) << c.what;
    EXPECT_EQ(id, events[0].header.transactionId) << c.what;
    EXPECT_TRUE(h.finish()) << c.what;
  }
}

TEST(RouterTest, TheManagersEventTellsWhatTheAnswerFoundAndTheStatusOnlyOfAReplySent) {
  RouterHarness h(smallLimits(), nullptr, DAEMON_UID, threePeers());
  registerService(h);
  BodyWriter second = registration(u"svc2", 8);
  h.transact(SERVICE, 0, wire::ADD_SERVICE, 0, second.data(), second.offsets());
  h.transact(ROOT, 0, wire::MONITOR, 0, int32Body(-1).data());
  ASSERT_TRUE(h.pump());
  h.peer(ROOT).frames.clear();

  struct Expected {
    uint32_t code, flags;
    BodyWriter body;
    status_t status;
    uint32_t start, count, total;
    std::vector<std::string> target;
  };
  const Expected requests[] = {
      {wire::CHECK_SERVICE, 0, named(u"svc"), OK, 0, 1, 0, {"svc"}},
      {wire::CHECK_SERVICE, 0, named(u"none"), OK, 0, 0, 0, {"none"}},
      {wire::LIST_SERVICES, 0, int32Body(1), OK, 1, 1, 2, {}},
      {wire::LIST_SERVICES, 0, int32Body(-3), BAD_VALUE, 0, 0, 0, {}},
      {wire::LIST_SERVICE_HOLDERS, 0, int32Body(1), OK, 1, 1, 2, {}},
      // One-way: no reply goes, and the event says OK whatever the manager made of it.
      {wire::ADD_SERVICE, FLAG_ONE_WAY, registration(u"", 1), OK, 0, 0, 0, {""}},
      {wire::CHECK_SERVICE, FLAG_ONE_WAY, named(u"svc"), OK, 0, 0, 0, {"svc"}},
      {wire::WAIT_FOR_SERVICE, 0, named(u"later"), OK, 0, 0, 0, {"later"}},
  };
  for (const Expected& request : requests) {
    h.transact(CLIENT, 0, request.code, request.flags, request.body.data(), request.body.offsets());
  }
  ASSERT_TRUE(h.pump());
  std::vector<wire::Event> events;
  for (const wire::Frame& frame : h.peer(ROOT).frames) {
    wire::Event event;
    ASSERT_EQ(OK, wire::parseEvent(frame.body, event));
    events.push_back(event);
  }
  ASSERT_EQ(std::size(requests), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const wire::EventHeader& event = events[i].header;
    EXPECT_EQ(uint32_t{wire::EVENT_MANAGER}, event.kind) << i;
    EXPECT_EQ(requests[i].code, event.code) << i;
    EXPECT_EQ(requests[i].status, event.status) << i;
    EXPECT_EQ(requests[i].start, event.start) << i;
    EXPECT_EQ(requests[i].count, event.count) << i;
    EXPECT_EQ(requests[i].total, event.total) << i;
    EXPECT_EQ(requests[i].target, events[i].targetNames) << i;
  }
  EXPECT_TRUE(h.finish());
}

struct Holder {
  std::u16string name, descriptor;
  int32_t pid = 0, uid = 0;
  std::u16string processName;
  bool operator==(const Holder&) const = default;
};

std::vector<Holder> listHolders(RouterHarness& h, size_t p) {
  uint32_t id = h.transact(p, 0, wire::LIST_SERVICE_HOLDERS, 0, int32Body(0).data());
  EXPECT_TRUE(h.pump());
  Reply reply = replyOf(h, p, id);
  EXPECT_EQ(OK, reply.status);
  BodyReader reader(reply.data);
  int32_t total = 0, count = 0;
  EXPECT_TRUE(reader.readInt32(total) && reader.readInt32(count));
  EXPECT_EQ(total, count);
  std::vector<Holder> holders(static_cast<size_t>(std::max(count, 0)));
  for (Holder& holder : holders) {
    EXPECT_TRUE(reader.readString16(holder.name) && reader.readString16(holder.descriptor) &&
                reader.readInt32(holder.pid) && reader.readInt32(holder.uid) &&
                reader.readString16(holder.processName));
  }
  return holders;
}

TEST(RouterTest, HoldersShowEveryonePidAndUidAndTheProcessNameOnlyToItsUidAndObservers) {
  std::vector<ucred> peers = threePeers();
  peers.push_back(ucred{103, DAEMON_UID, DAEMON_UID});
  constexpr size_t DAEMON_PEER = 3;
  RouterHarness h(smallLimits(), nullptr, DAEMON_UID, peers);
  std::vector<pid_t> reads;
  h.router().manager().setProcessNameReader([&](pid_t pid) {
    reads.push_back(pid);
    return u"proc-" + utf8ToUtf16(std::to_string(pid));
  });
  registerService(h);
  // The service tells its object's descriptor; root registers an object of its own, untold.
  BodyWriter descriptor = named(u"demo.IEcho");
  std::vector<uint8_t> frame;
  wire::appendDescribe(frame, 7, descriptor.data());
  h.write(SERVICE, frame);
  BodyWriter rootName = registration(u"root.svc", 3);
  h.transact(ROOT, 0, wire::ADD_SERVICE, 0, rootName.data(), rootName.offsets());
  ASSERT_TRUE(h.pump());

  const Holder rootSeen{u"root.svc", u"", 100, 0, u"proc-100"};
  const Holder serviceSeen{u"svc", u"demo.IEcho", 101, 1000, u"proc-101"};
  auto hidden = [](Holder holder) {
    holder.processName.clear();
    return holder;
  };
  struct Case {
    const char* what;
    size_t asker;
    std::vector<Holder> seen;
  };
  const Case cases[] = {
      {"root sees every process name", ROOT, {rootSeen, serviceSeen}},
      {"the daemon's uid sees every process name", DAEMON_PEER, {rootSeen, serviceSeen}},
      {"a uid sees its own process's name only", SERVICE, {hidden(rootSeen), serviceSeen}},
      {"another uid sees pids and uids only", CLIENT, {hidden(rootSeen), hidden(serviceSeen)}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.seen, listHolders(h, c.asker)) << c.what;
  // Each process's name was read once, when first shown.
  EXPECT_EQ((std::vector<pid_t>{100, 101}), reads);
  EXPECT_TRUE(h.finish());
}

TEST(RouterTest, AMonitorMadeWhileAnotherWatchesSeesItsOwnRequestAndTheFirstDoesNot) {
  std::vector<ucred> peers = threePeers();
  // A second peer that may monitor without being root: it has the daemon's own uid.
  peers.push_back(ucred{103, DAEMON_UID, DAEMON_UID});
  constexpr size_t SECOND = 3;
  RouterHarness h(smallLimits(), nullptr, DAEMON_UID, peers);
  uint32_t first = h.transact(ROOT, 0, wire::MONITOR, 0, int32Body(-1).data());
  ASSERT_TRUE(h.pump());
  ASSERT_EQ(OK, replyOf(h, ROOT, first).status);
  // Nobody watched as the first monitor came: no event of its request.
  for (const wire::Frame& frame : h.peer(ROOT).frames) EXPECT_NE(wire::EVENT, frame.header.type);
  h.peer(ROOT).frames.clear();
  h.peer(SECOND).frames.clear();

  uint32_t second = h.transact(SECOND, 0, wire::MONITOR, 0, int32Body(0).data());
  ASSERT_TRUE(h.pump());
  for (size_t p : {ROOT, SECOND}) {
    const std::vector<wire::Frame>& frames = h.peer(p).frames;
    // The second monitor's reply comes before its first event.
    size_t at = p == SECOND ? 1 : 0;
    if (p == SECOND) {
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(wire::REPLY, frames[0].header.type);
      EXPECT_EQ(second, frames[0].header.id);
    }
    // ROOT must hold one frame, the event; SECOND two, its reply and then the event. Stopping here
    // on any other count keeps frames[at] within bounds.
    ASSERT_EQ(at + 1, frames.size()) << p;
    wire::Event event;
    ASSERT_EQ(OK, wire::parseEvent(frames[at].body, event));
    EXPECT_EQ(uint32_t{wire::MONITOR}, event.header.code);
    EXPECT_EQ(second, event.header.transactionId);
  }
  EXPECT_TRUE(h.finish());
}

TEST(RouterTest, ACalleeThatGoesFailsItsWaitingCallsAndTheMonitorTimesEachOnce) {
  RouterHarness h(smallLimits(), nullptr, DAEMON_UID, threePeers());
  registerService(h);
  // Keeps both calls pending after the pump, so that the hang-up finds them waiting.
  h.peer(SERVICE).answersCalls = false;
  uint32_t lookUp = h.transact(CLIENT, 0, wire::CHECK_SERVICE, 0, named(u"svc").data());
  h.transact(ROOT, 0, wire::MONITOR, 0, int32Body(-1).data());
  ASSERT_TRUE(h.pump());
  ASSERT_EQ(OK, replyOf(h, CLIENT, lookUp).status);
  uint32_t calls[] = {h.transact(CLIENT, 1, 1, 0, {}), h.transact(CLIENT, 1, 2, 0, {})};
  ASSERT_TRUE(h.pump());
  h.peer(ROOT).frames.clear();

  // The service hangs up with both calls waiting on it.
  close(h.peer(SERVICE).fd);
  // The number was given back by close and may soon name another file, so the harness must not go
  // on using it.
  h.peer(SERVICE).fd = -1;
  ASSERT_TRUE(h.pump());
  for (uint32_t id : calls) EXPECT_EQ(DEAD_OBJECT, replyOf(h, CLIENT, id).status) << id;
  // Ids are gathered rather than counted: a call reported twice or not at all makes the final
  // comparison fail.
  std::vector<uint32_t> aborted;
  for (const wire::Frame& frame : h.peer(ROOT).frames) {
    wire::Event event;
    ASSERT_EQ(OK, wire::parseEvent(frame.body, event));
    if (event.header.kind != wire::EVENT_ABORTED) continue;
    aborted.push_back(event.header.transactionId);
    EXPECT_EQ(1u, event.header.handle);  // from the delivery the monitor remembered
    EXPECT_EQ(std::vector<std::string>{"svc"}, event.targetNames);
  }
  // Makes the comparison independent of the order in which the waiting calls are failed.
  std::sort(aborted.begin(), aborted.end());
  EXPECT_EQ(std::vector<uint32_t>(std::begin(calls), std::end(calls)), aborted);
  EXPECT_TRUE(h.finish());
}

}  // namespace
}  // namespace plovex::daemon
