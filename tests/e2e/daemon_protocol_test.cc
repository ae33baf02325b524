// SPDX-License-Identifier: Apache-2.0
// plovexd end to end over raw sockets: the handshake, the manager's requests, routing of calls
// and replies with their object records, reference counting of handles, and what a closed
// connection leaves behind.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;
using harness::BodyBytesReader;

namespace {

constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;

BodyBytes int32Body(int32_t value) {
  BodyBytes body;
  body.writeInt32(value);
  return body;
}

int32_t firstInt32(const Received& received) {
  BodyBytesReader reader(received.data);
  int32_t value = 0;
  EXPECT_TRUE(reader.readInt32(value));
  return value;
}

using ProtocolTest = DaemonTest;

struct HelloCase {
  const char* what;
  uint32_t type;
  uint32_t magic;
  uint32_t version;
  bool welcomed;
};

TEST_F(ProtocolTest, HandshakeWelcomesOnlyAProperHello) {
  startDaemon();
  const HelloCase cases[] = {
      {"current hello", wire::HELLO, wire::HELLO_MAGIC, wire::PROTOCOL_VERSION, true},
      {"bad magic", wire::HELLO, 0x12345678, wire::PROTOCOL_VERSION, false},
      {"newer version", wire::HELLO, wire::HELLO_MAGIC, wire::PROTOCOL_VERSION + 1, false},
      {"version 0", wire::HELLO, wire::HELLO_MAGIC, 0, false},
      {"transact first", wire::TRANSACT, wire::HELLO_MAGIC, wire::PROTOCOL_VERSION, false},
      {"welcome from a client", wire::WELCOME, wire::HELLO_MAGIC, wire::PROTOCOL_VERSION, false},
  };
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client;
    ASSERT_TRUE(client.connect(socket_));
    uint8_t body[8];
    wire::store(body, c.magic);
    wire::store(body + 4, c.version);
    std::vector<uint8_t> frame;
    wire::appendRaw(frame, c.type, 0, body);
    ASSERT_TRUE(client.sendBytes(frame));
    wire::Frame answer;
    ASSERT_TRUE(client.readFrame(answer));
    if (c.welcomed) {
      EXPECT_EQ(wire::WELCOME, answer.header.type);
      uint32_t version = 0;
      EXPECT_EQ(OK, wire::parseWelcome(answer.body, version));
      EXPECT_EQ(wire::PROTOCOL_VERSION, version);
    } else {
      EXPECT_EQ(wire::REFUSED, answer.header.type);
      status_t status = OK;
      EXPECT_EQ(OK, wire::parseRefused(answer.body, status));
      EXPECT_EQ(BAD_VALUE, status);
      EXPECT_TRUE(client.waitClosed());
    }
  }
}

TEST_F(ProtocolTest, RegistersChecksAndListsSortedByUtf16Units) {
  startDaemon();
  auto service = client();
  auto other = client();
  // Unit order differs from code point order for the last two: U+1F600 is the surrogate pair
  // D83D DE00, which sorts before U+FFFD.
  const std::vector<std::u16string> names = {u"beta",   u"alpha",  u"Zed",
                                             u"\u00e4", u"\uFFFD", u"\U0001F600"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(OK, service->addService(names[i], localObject(100 + i)));
  }
  std::optional<std::vector<std::u16string>> listed = other->listServices();
  ASSERT_TRUE(listed.has_value());
  const std::vector<std::u16string> expected = {u"Zed",    u"alpha",      u"beta",
                                                u"\u00e4", u"\U0001F600", u"\uFFFD"};
  EXPECT_EQ(expected, *listed);

  // Another connection gets a handle; the owner gets its own object back; absence is null.
  std::optional<ObjectRecord> remote = other->checkService(u"alpha");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, remote->kind);
  EXPECT_NE(0u, remote->value);
  std::optional<ObjectRecord> own = service->checkService(u"alpha");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(ObjectRecord::LOCAL, own->kind);
  EXPECT_EQ(101u, own->value);
  std::optional<ObjectRecord> absent = other->checkService(u"gamma");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(ObjectRecord::NONE, absent->kind);
  EXPECT_EQ(0u, absent->value);

  // The same uid may replace its name; the name then leads to the new object.
  EXPECT_EQ(OK, service->addService(u"alpha", localObject(555)));
  own = service->checkService(u"alpha");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(555u, own->value);
}

TEST_F(ProtocolTest, ListIsPagedSoNoReplyExceedsTheDataLimit) {
  const uint32_t maxData = 1024;
  startDaemon({"--max-transaction-data", std::to_string(maxData)});
  auto service = client();
  std::set<std::u16string> registered;
  for (int i = 0; i < 300; ++i) {
    std::string name = "service.number." + std::to_string(i * 7919 % 1000);
    std::u16string units(name.begin(), name.end());
    ASSERT_EQ(OK, service->addService(units, localObject(static_cast<uint64_t>(i) + 1)));
    registered.insert(units);
  }
  size_t pages = 0;
  std::optional<std::vector<std::u16string>> listed = client()->listServices(&pages);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(std::vector<std::u16string>(registered.begin(), registered.end()), *listed);
  EXPECT_GT(pages, 1u);

  // Each page by itself stays within the limit, and a start past the end is an empty page.
  Received reply;
  ASSERT_TRUE(service->call(0, wire::LIST_SERVICES, int32Body(0), reply));
  EXPECT_LE(reply.data.size(), maxData);
  ASSERT_TRUE(service->call(0, wire::LIST_SERVICES, int32Body(100000), reply));
  BodyBytesReader reader(reply.data);
  int32_t total = 0, count = -1;
  ASSERT_TRUE(reader.readInt32(total) && reader.readInt32(count));
  EXPECT_EQ(static_cast<int32_t>(registered.size()), total);
  EXPECT_EQ(0, count);
}

TEST_F(ProtocolTest, ManagerAnswersDescriptorQueryAndRefusesWhatItDoesNotKnow) {
  startDaemon();
  auto c = client();
  Received reply;
  ASSERT_TRUE(c->call(0, DESCRIPTOR_QUERY_CODE, BodyBytes{}, reply));
  EXPECT_EQ(OK, reply.status);
  BodyBytesReader reader(reply.data);
  std::u16string descriptor;
  ASSERT_TRUE(reader.readString16(descriptor));
  EXPECT_EQ(std::u16string(wire::MANAGER_DESCRIPTOR), descriptor);

  ASSERT_TRUE(c->call(0, 99, BodyBytes{}, reply));
  EXPECT_EQ(UNKNOWN_TRANSACTION, reply.status);
  ASSERT_TRUE(c->call(0, wire::CHECK_SERVICE, BodyBytes{}, reply));
  EXPECT_EQ(BAD_VALUE, reply.status);
  ASSERT_TRUE(c->call(0, wire::LIST_SERVICES, int32Body(-1), reply));
  EXPECT_EQ(BAD_VALUE, reply.status);
  // Registering the null reference, the manager itself, or an empty name.
  EXPECT_EQ(BAD_VALUE, c->addService(u"null", ObjectRecord{}));
  EXPECT_EQ(BAD_VALUE, c->addService(u"manager", handleRecord(0)));
  EXPECT_EQ(BAD_VALUE, c->addService(u"", localObject(1)));
  // A handle the client does not hold.
  EXPECT_EQ(BAD_PARCEL, c->addService(u"stolen", handleRecord(12345)));
}

// A Parcel reads the null string as the empty one; the manager takes it for no name at all:
// BAD_VALUE for every request that takes a name, even CHECK_SERVICE, which looks an empty name
// up (and finds nothing).
TEST_F(ProtocolTest, NullNameIsRefusedWhereAnEmptyNameIsLookedUp) {
  startDaemon();
  auto c = client();
  struct Case {
    const char* what;
    uint32_t code;
    bool nullName;
    status_t status;
  };
  const Case cases[] = {
      {"check, null", wire::CHECK_SERVICE, true, BAD_VALUE},
      {"check, empty", wire::CHECK_SERVICE, false, OK},
      {"add, null", wire::ADD_SERVICE, true, BAD_VALUE},
      {"add, empty", wire::ADD_SERVICE, false, BAD_VALUE},
      {"wait, null", wire::WAIT_FOR_SERVICE, true, BAD_VALUE},
      {"wait, empty", wire::WAIT_FOR_SERVICE, false, BAD_VALUE},
      {"remove, null", wire::REMOVE_SERVICE, true, BAD_VALUE},
      {"remove, empty", wire::REMOVE_SERVICE, false, BAD_VALUE},
  };
  for (const Case& k : cases) {
    BodyBytes request;
    if (k.nullName) {
      request.writeInt32(-1);
    } else {
      request.writeString16(u"");
    }
    if (k.code == wire::ADD_SERVICE) request.writeRecord(localObject(1));
    Received reply;
    ASSERT_TRUE(c->call(0, k.code, request, reply)) << k.what;
    EXPECT_EQ(k.status, reply.status) << k.what;
    if (k.status == OK) {
      ASSERT_EQ(1u, reply.offsets.size()) << k.what;
      EXPECT_EQ(uint32_t{ObjectRecord::NONE}, reply.record().kind) << k.what;
    }
  }
}

TEST_F(ProtocolTest, CallIsDeliveredWithTheCallersIdentityAndTheReplyComesBack) {
  startDaemon();
  auto service = client();
  auto caller = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(77)));
  uint32_t handle = handleFor(*caller, u"svc");

  uint32_t id = caller->transact(handle, 5, 0, int32Body(42).data());
  Received delivery;
  ASSERT_TRUE(service->nextDelivery(delivery));
  EXPECT_EQ(77u, delivery.deliver.objectId);
  EXPECT_EQ(5u, delivery.deliver.code);
  EXPECT_EQ(0u, delivery.deliver.flags);
  EXPECT_EQ(geteuid(), delivery.deliver.uid);
  EXPECT_EQ(getegid(), delivery.deliver.gid);
  EXPECT_EQ(getpid(), delivery.deliver.pid);
  EXPECT_EQ(42, firstInt32(delivery));

  service->reply(delivery.header.id, -1234, int32Body(43));
  Received reply;
  ASSERT_TRUE(caller->waitReply(id, reply));
  EXPECT_EQ(-1234, reply.status);  // a service's own status passes unchanged
  EXPECT_EQ(43, firstInt32(reply));
}

TEST_F(ProtocolTest, OneWayCallGetsNoReplyAndAStrayReplyIsDropped) {
  startDaemon();
  auto service = client();
  auto caller = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  uint32_t handle = handleFor(*caller, u"svc");

  caller->transact(handle, 9, FLAG_ONE_WAY, int32Body(1).data());
  Received delivery;
  ASSERT_TRUE(service->nextDelivery(delivery));
  EXPECT_EQ(FLAG_ONE_WAY, delivery.deliver.flags);
  const uint32_t oneWay = delivery.header.id;
  service->reply(oneWay, OK);         // a one-way call's: not pending, dropped quietly
  service->reply(oneWay + 1000, OK);  // never delivered: dropped, with one log line

  uint32_t id = caller->transact(handle, 10, 0);
  ASSERT_TRUE(service->nextDelivery(delivery));
  EXPECT_EQ(10u, delivery.deliver.code);
  service->reply(delivery.header.id, 3);
  wire::Frame frame;
  ASSERT_TRUE(caller->readFrame(frame));  // the first frame the caller sees is this reply
  Received reply;
  ASSERT_TRUE(decodeReceived(frame, reply));
  EXPECT_EQ(id, reply.header.id);
  EXPECT_EQ(3, reply.status);
  EXPECT_TRUE(daemon_->waitForStderr("sent a REPLY for id " + std::to_string(oneWay + 1000) +
                                     ", which is not pending"));
  EXPECT_EQ(std::string::npos,
            daemon_->stderrText().find("REPLY for id " + std::to_string(oneWay) + ","));
}

// The report's first line, as far as the queued bytes.
std::string totalsOf(RawClient& observer) {
  std::string report;
  EXPECT_EQ(OK, observer.stats(report));
  return report.substr(0, report.find(", queued bytes"));
}

TEST_F(ProtocolTest, CancelForgetsTheCallAndTheLateReplyIsDroppedQuietly) {
  startDaemon();
  auto service = client();
  auto caller = client();
  auto observer = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  uint32_t handle = handleFor(*caller, u"svc");
  const std::string baseline = totalsOf(*observer);

  // Two calls wait on the service; the caller gives up on the first one only.
  uint32_t abandoned = caller->transact(handle, 1, 0);
  uint32_t kept = caller->transact(handle, 2, 0);
  Received first, second;
  ASSERT_TRUE(service->nextDelivery(first));
  ASSERT_TRUE(service->nextDelivery(second));
  EXPECT_NE(std::string::npos, totalsOf(*observer).find("pending calls 2")) << baseline;
  caller->cancel(abandoned);
  caller->cancel(abandoned);                                           // no longer pending: ignored
  caller->cancel(9999);                                                // never sent: ignored
  std::optional<ObjectRecord> barrier = caller->checkService(u"svc");  // CANCELs were read
  ASSERT_TRUE(barrier.has_value());
  EXPECT_NE(std::string::npos, totalsOf(*observer).find("pending calls 1"));

  // The late reply to the abandoned call goes nowhere; the kept call is answered as usual.
  service->reply(first.header.id, OK, int32Body(1));
  service->reply(second.header.id, OK, int32Body(2));
  wire::Frame frame;
  ASSERT_TRUE(caller->readFrame(frame));
  Received reply;
  ASSERT_TRUE(decodeReceived(frame, reply));
  EXPECT_EQ(kept, reply.header.id);
  EXPECT_EQ(2, firstInt32(reply));
  // A CANCEL that crosses its reply on the wire changes nothing either.
  uint32_t crossed = caller->transact(handle, 3, 0);
  ASSERT_TRUE(service->nextDelivery(first));
  service->reply(first.header.id, OK, int32Body(3));
  ASSERT_TRUE(caller->waitReply(crossed, reply));
  caller->cancel(crossed);
  ASSERT_TRUE(caller->checkService(u"svc").has_value());
  EXPECT_EQ(baseline, totalsOf(*observer));
  // The service's connection is in order: its next call is delivered and answered.
  uint32_t last = caller->transact(handle, 4, 0);
  ASSERT_TRUE(service->nextDelivery(first));
  service->reply(first.header.id, OK, int32Body(4));
  ASSERT_TRUE(caller->waitReply(last, reply));
  EXPECT_EQ(4, firstInt32(reply));
  EXPECT_EQ(std::string::npos, daemon_->stderrText().find("not pending")) << daemon_->stderrText();

  // A CANCEL with a body is malformed: the connection is closed, like a bad RELEASE.
  std::vector<uint8_t> bad;
  const uint8_t extra[4] = {1, 2, 3, 4};
  wire::appendRaw(bad, wire::CANCEL, kept, extra);
  caller->sendBytes(bad);
  EXPECT_TRUE(caller->waitClosed());
  EXPECT_TRUE(daemon_->waitForStderr("sent a malformed CANCEL"));
  EXPECT_TRUE(daemon_->running());
}

TEST_F(ProtocolTest, NestedCallBackIntoTheCallerCompletes) {
  startDaemon();
  auto a = client();
  auto b = client();
  ASSERT_EQ(OK, a->addService(u"a", localObject(1)));
  ASSERT_EQ(OK, b->addService(u"b", localObject(2)));
  uint32_t aToB = handleFor(*a, u"b");
  uint32_t bToA = handleFor(*b, u"a");

  uint32_t outer = a->transact(aToB, 1, 0);
  Received atB;
  ASSERT_TRUE(b->nextDelivery(atB));
  uint32_t inner = b->transact(bToA, 2, 0);  // B calls back into A before answering
  Received atA;
  ASSERT_TRUE(a->nextDelivery(atA));
  EXPECT_EQ(2u, atA.deliver.code);
  a->reply(atA.header.id, 20);
  Received innerReply;
  ASSERT_TRUE(b->waitReply(inner, innerReply));
  EXPECT_EQ(20, innerReply.status);
  b->reply(atB.header.id, 10);
  Received outerReply;
  ASSERT_TRUE(a->waitReply(outer, outerReply));
  EXPECT_EQ(10, outerReply.status);
}

TEST_F(ProtocolTest, ReferencePassedOnThroughAnotherConnectionStaysUsable) {
  startDaemon();
  auto owner = client();
  auto middle = client();
  auto last = client();
  ASSERT_EQ(OK, owner->addService(u"owner", localObject(5)));
  ASSERT_EQ(OK, last->addService(u"last", localObject(6)));
  uint32_t middleHandle = handleFor(*middle, u"owner");
  uint32_t middleToLast = handleFor(*middle, u"last");

  // middle -> last: a call whose request holds middle's handle for owner's object.
  BodyBytes request;
  request.writeInt32(7);
  request.writeRecord(handleRecord(middleHandle));
  uint32_t id = middle->transact(middleToLast, 1, 0, request.data(), request.offsets());
  Received atLast;
  ASSERT_TRUE(last->nextDelivery(atLast));
  ObjectRecord passed = atLast.record(0);
  ASSERT_EQ(ObjectRecord::HANDLE, passed.kind);

  // last uses its own handle: the call reaches owner's object 5.
  uint32_t useId = last->transact(static_cast<uint32_t>(passed.value), 8, 0);
  Received atOwner;
  ASSERT_TRUE(owner->nextDelivery(atOwner));
  EXPECT_EQ(5u, atOwner.deliver.objectId);
  EXPECT_EQ(8u, atOwner.deliver.code);
  owner->reply(atOwner.header.id, 0);
  Received used;
  ASSERT_TRUE(last->waitReply(useId, used));
  EXPECT_EQ(OK, used.status);

  // last answers with a fresh object of its own and with owner's reference: middle gets a
  // handle for the first, the same handle it already had for the second.
  BodyBytes answer;
  answer.writeRecord(localObject(60));
  answer.writeRecord(passed);
  last->reply(atLast.header.id, OK, answer);
  Received reply;
  ASSERT_TRUE(middle->waitReply(id, reply));
  ASSERT_EQ(2u, reply.offsets.size());
  EXPECT_EQ(ObjectRecord::HANDLE, reply.record(0).kind);
  EXPECT_EQ(handleRecord(middleHandle).value, reply.record(1).value);

  // Sent back to its owner, a reference arrives as the owner's own object.
  uint32_t middleToOwner = middleHandle;
  BodyBytes back;
  back.writeRecord(handleRecord(middleHandle));
  middle->transact(middleToOwner, 9, FLAG_ONE_WAY, back.data(), back.offsets());
  ASSERT_TRUE(owner->nextDelivery(atOwner));
  EXPECT_EQ(ObjectRecord::LOCAL, atOwner.record(0).kind);
  EXPECT_EQ(5u, atOwner.record(0).value);
}

TEST_F(ProtocolTest, HandleLivesUntilEveryDeliveryIsReleased) {
  startDaemon();
  auto service = client();
  auto c = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  uint32_t first = handleFor(*c, u"svc");
  uint32_t second = handleFor(*c, u"svc");
  ASSERT_EQ(first, second);  // one handle per node, delivered twice

  c->release(first, 1);
  uint32_t id = c->transact(first, 1, 0);
  Received delivery;
  ASSERT_TRUE(service->nextDelivery(delivery));
  service->reply(delivery.header.id, OK);
  Received reply;
  ASSERT_TRUE(c->waitReply(id, reply));
  EXPECT_EQ(OK, reply.status);

  c->release(first, 1);
  id = c->transact(first, 1, 0);
  ASSERT_TRUE(c->waitReply(id, reply));
  EXPECT_EQ(BAD_VALUE, reply.status);  // no longer held

  // A new delivery makes a new handle number: a late call on the old one cannot reach it.
  uint32_t third = handleFor(*c, u"svc");
  EXPECT_NE(first, third);
}

TEST_F(ProtocolTest, ClosedConnectionFailsWaitingCallsRemovesNamesAndReleasesAccounting) {
  startDaemon();
  auto service = client();
  auto caller = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  ASSERT_EQ(OK, service->addService(u"svc2", localObject(2)));
  uint32_t handle = handleFor(*caller, u"svc");
  uint32_t first = caller->transact(handle, 1, 0);
  uint32_t second = caller->transact(handle, 2, 0);
  Received delivery;
  ASSERT_TRUE(service->nextDelivery(delivery));
  ASSERT_TRUE(service->nextDelivery(delivery));

  service->close();
  Received reply;
  ASSERT_TRUE(caller->waitReply(first, reply));
  EXPECT_EQ(DEAD_OBJECT, reply.status);
  ASSERT_TRUE(caller->waitReply(second, reply));
  EXPECT_EQ(DEAD_OBJECT, reply.status);
  std::optional<ObjectRecord> gone = caller->checkService(u"svc");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(ObjectRecord::NONE, gone->kind);
  std::optional<std::vector<std::u16string>> names = caller->listServices();
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  uint32_t late = caller->transact(handle, 3, 0);
  ASSERT_TRUE(caller->waitReply(late, reply));
  EXPECT_EQ(DEAD_OBJECT, reply.status);

  // A caller that goes while its call waits: the late reply is dropped and nothing is left.
  auto service2 = client();
  ASSERT_EQ(OK, service2->addService(u"svc", localObject(1)));
  uint32_t handle2 = handleFor(*caller, u"svc");
  caller->transact(handle2, 1, 0);
  ASSERT_TRUE(service2->nextDelivery(delivery));
  caller->close();
  service2->close();
  std::string report;
  auto observer = client();
  // The daemon settles the two closes in its own time: ask until only the observer is left.
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(OK, observer->stats(report));
    if (report.starts_with("total: connections 1,")) break;
  }
  EXPECT_EQ(0u, report.find("total: connections 1, handles 0, names 0, pending calls 0, "))
      << report;
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace plovex::e2e
