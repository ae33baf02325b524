// SPDX-License-Identifier: Apache-2.0
// One uid that multiplies the per-connection limits by its connections: handles, replies it
// does not read, frames it never finishes. The daemon holds it to its uid's totals (read back
// from --stats and VmRSS), serves root meanwhile, and gives the memory back once it has gone.
//
// The attacker's connections are made with this process's effective uid switched to nobody
// around connect(): the daemon takes a peer's credentials when it connects, so they are nobody's
// connections to it in every way. That needs root; without it the tests skip.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_protocol.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {

using harness::BodyBytes;

namespace {

using e2e::Received;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = false;
#else
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = true;
#endif

// What the allocator, the daemon's read buffer and its other connections may add.
constexpr int64_t SLACK = 4 << 20;

class UidTotalsTest : public e2e::DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "connecting as another uid needs root";
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  }

  /// A connection of uid nobody (or `uid`) that has said HELLO; null when it could not be made.
  std::unique_ptr<RawClient> openAsNobody(uid_t uid = NOBODY) {
    auto client = std::make_unique<RawClient>();
    if (setegid(uid) != 0 || seteuid(uid) != 0) return nullptr;
    bool opened = client->open(socket_);
    EXPECT_EQ(0, seteuid(0));
    EXPECT_EQ(0, setegid(0));
    return opened ? std::move(client) : nullptr;
  }

  /// One number of uid `uid`'s line in the stats report ("handles", "queued bytes", ...).
  static uint64_t uidFigure(RawClient& observer, uid_t uid, const std::string& what) {
    std::string report;
    if (observer.stats(report) != OK) return UINT64_MAX;
    size_t line = report.find("\nuid " + std::to_string(uid) + ": ");
    if (line == std::string::npos) return 0;
    size_t at = report.find(what + " ", line);
    if (at == std::string::npos || at > report.find('\n', line + 1)) return UINT64_MAX;
    return std::stoull(report.substr(at + what.size() + 1));
  }
};

TEST_F(UidTotalsTest, HandlesOfOneUidStopAtItsTotalAndTheirMemoryComesBack) {
  constexpr uint64_t PER_UID = 65536;  // the defaults: 16384 a connection, 65536 a uid
  constexpr int HOLDERS = 8;           // could hold 8 x 16384 without the uid's total
  constexpr uint32_t RECORDS = 1024;   // the most in one parcel
  startDaemon();
  auto observer = client();
  auto rootService = client();
  ASSERT_EQ(OK, rootService->addService(u"root.svc", e2e::localObject(1)));
  const int64_t baseline = residentBytes(daemon_->pid());
  // What the daemon holds, apart from the pages of its program it touches on the way, taken
  // as it is measured after the uid has gone.
  const int64_t heldBefore = settledHeldBytes(daemon_->pid());

  // The holders publish an object each; the sender passes them parcels of its own objects,
  // each record a new handle in the holder's table.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < HOLDERS; ++i) {
    holders.push_back(openAsNobody());
    ASSERT_NE(nullptr, holders.back());
    ASSERT_EQ(OK, holders.back()->addService(u"holder" + std::u16string(1, u'0' + i),
                                             e2e::localObject(1)));
  }
  std::unique_ptr<RawClient> sender = openAsNobody();
  ASSERT_NE(nullptr, sender);
  uint64_t nextObject = 100;
  int passed = 0, refused = 0;
  for (int i = 0; i < HOLDERS; ++i) {
    uint32_t handle = lookUpHandle(*sender, u"holder" + std::u16string(1, u'0' + i));
    ASSERT_NE(0u, handle);
    for (uint32_t call = 0; call < 16384 / RECORDS; ++call) {
      BodyBytes parcel;
      for (uint32_t r = 0; r < RECORDS; ++r) parcel.writeRecord(e2e::localObject(nextObject++));
      uint32_t id = sender->transact(handle, 1, 0, parcel.data(), parcel.offsets());
      Received delivery, reply;
      // Either the holder gets the call (and answers) or the sender is answered at once.
      pollfd fds[2] = {{sender->fd(), POLLIN, 0}, {holders[i]->fd(), POLLIN, 0}};
      ASSERT_GT(::poll(fds, 2, harness::SAFETY_DEADLINE_MS), 0);
      if ((fds[1].revents & POLLIN) != 0 && holders[i]->nextDelivery(delivery)) {
        holders[i]->reply(delivery.header.id, OK);
      }
      ASSERT_TRUE(sender->waitReply(id, reply));
      if (reply.status == OK) ++passed;
      if (reply.status == LIMIT_EXCEEDED) ++refused;
    }
  }
  const uint64_t held = uidFigure(*observer, NOBODY, "handles");
  const int64_t peak = residentBytes(daemon_->pid());
  printFigure("uid totals: handles nobody asked for", std::to_string(nextObject - 100));
  printFigure("uid totals: handles nobody holds", std::to_string(held));
  printFigure("uid totals: daemon resident growth at the peak (bytes)",
              std::to_string(peak - baseline));
  EXPECT_LE(held, PER_UID);
  EXPECT_GT(refused, 0);
  EXPECT_GT(passed * RECORDS, PER_UID / 2);

  // Root is served as before: a new handle for it, and a call through it.
  std::optional<ObjectRecord> forRoot = observer->checkService(u"holder0");
  ASSERT_TRUE(forRoot.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, forRoot->kind);
  auto rootCaller = client();
  uint32_t rootHandle = lookUpHandle(*rootCaller, u"root.svc");
  ASSERT_NE(0u, rootHandle);

  // Once the uid has gone, its handles leave the accounting and the memory goes back: what the
  // daemon holds settles near where it was, however long a loaded machine takes to get there.
  holders.clear();
  sender.reset();
  EXPECT_TRUE(harness::waitUntil([&] {
    return uidFigure(*observer, NOBODY, "handles") == 0 &&
           uidFigure(*observer, NOBODY, "connections") == 0;
  }));
  int64_t after = -1;
  bool back = harness::waitUntil([&] {
    after = settledHeldBytes(daemon_->pid(), 1000);
    return after - heldBefore < SLACK;
  });
  printFigure("uid totals: daemon resident growth after the uid left (bytes)",
              std::to_string(after - heldBefore));
  if (RESIDENT_MEMORY_IS_THE_DAEMONS) {
    EXPECT_TRUE(back);
    EXPECT_LT(peak - baseline, static_cast<int64_t>(PER_UID) * 512 + SLACK);
  }
}

TEST_F(UidTotalsTest, RepliesOneUidLeavesUnreadStopAtItsTotal) {
  constexpr uint64_t PER_CONNECTION = 256u << 10;
  constexpr uint64_t PER_UID = 1u << 20;
  constexpr uint32_t DATA = 60u << 10;
  constexpr uint64_t LARGEST_FRAME =
      wire::HEADER_SIZE + sizeof(wire::DeliverHeader) + (64u << 10) + 4 * 64;
  constexpr int READERS = 16;  // could leave 16 x 256 KiB unread without the uid's total
  startDaemon({"--max-queued-bytes", std::to_string(PER_CONNECTION), "--max-queued-bytes-per-uid",
               std::to_string(PER_UID), "--max-transaction-data", std::to_string(64u << 10),
               "--max-objects", "64"});
  std::string error;
  std::unique_ptr<harness::Process> echo = startFaultService(socket_, {"echo"}, &error);
  ASSERT_NE(nullptr, echo) << error;
  auto observer = client();

  std::vector<std::unique_ptr<RawClient>> readers;
  std::vector<uint32_t> handles;
  for (int i = 0; i < READERS; ++i) {
    readers.push_back(openAsNobody());
    ASSERT_NE(nullptr, readers.back());
    handles.push_back(lookUpHandle(*readers.back(), u"echo"));
    ASSERT_NE(0u, handles.back());
  }
  std::vector<uint8_t> data(DATA, 0x5A);
  // Calls go out, a round at a time, until the daemon has dropped readers for what they left
  // unread; the bytes queued toward the uid are read back after each round.
  uint64_t peak = 0;
  int rounds = 0;
  bool dropped = harness::waitUntil([&] {
    for (int i = 0; i < READERS; ++i) readers[i]->transact(handles[i], FAULT_ECHO, 0, data);
    ++rounds;
    peak = std::max(peak, uidFigure(*observer, NOBODY, "queued bytes"));
    return daemon_->stderrText().find("stopped reading") != std::string::npos;
  });
  EXPECT_TRUE(harness::waitUntil([&] {
    std::optional<Accounting> totals = totalsNow(*observer);
    peak = std::max(peak, uidFigure(*observer, NOBODY, "queued bytes"));
    return totals && totals->pendingCalls == 0;
  }));
  EXPECT_TRUE(dropped);
  printFigure("uid totals: bytes of echo replies nobody asked for",
              std::to_string(uint64_t(rounds) * READERS * DATA));
  printFigure("uid totals: most bytes seen queued toward nobody's connections",
              std::to_string(peak));
  EXPECT_LE(peak, PER_UID + LARGEST_FRAME);

  // Root's calls to the same service go through meanwhile.
  auto rootCaller = client();
  uint32_t handle = lookUpHandle(*rootCaller, u"echo");
  BodyBytes request;
  request.writeInt32(7);
  Received reply;
  ASSERT_TRUE(rootCaller->call(handle, FAULT_ECHO, request, reply));
  EXPECT_EQ(OK, reply.status);
  EXPECT_TRUE(std::ranges::equal(request.data(), reply.data));
}

TEST_F(UidTotalsTest, FramesOneUidNeverFinishesStopAtItsTotal) {
  constexpr uint64_t PER_UID = 2u << 20;
  constexpr int WRITERS = 16;
  constexpr size_t SENT = 1u << 20;  // of a body announced 2 MB long
  startDaemon({"--max-partial-bytes-per-uid", std::to_string(PER_UID)});
  auto observer = client();
  const int64_t baseline = residentBytes(daemon_->pid());

  std::vector<std::unique_ptr<RawClient>> writers;
  std::vector<uint8_t> start;
  wire::appendRaw(start, wire::TRANSACT, 1, std::vector<uint8_t>(2000000, 0));
  start.resize(SENT);
  for (int i = 0; i < WRITERS; ++i) {
    writers.push_back(openAsNobody());
    ASSERT_NE(nullptr, writers.back());
    writers.back()->sendBytes(start);  // fails once the daemon closed it: that is the point
  }
  EXPECT_TRUE(daemon_->waitForStderr("bytes of frames being read"));
  // The daemon read what came, and every connection still open holds its part.
  std::optional<ObjectRecord> none = observer->checkService(u"nothing");
  ASSERT_TRUE(none.has_value());
  const int64_t growth = residentBytes(daemon_->pid()) - baseline;
  printFigure("uid totals: bytes of unfinished frames nobody sent", std::to_string(WRITERS * SENT));
  printFigure("uid totals: daemon resident growth (bytes)", std::to_string(growth));
  if (RESIDENT_MEMORY_IS_THE_DAEMONS) {
    EXPECT_LT(growth, static_cast<int64_t>(PER_UID) + SLACK);
  }
  // A root client sends a whole large frame meanwhile and is answered.
  auto rootClient = client();
  BodyBytes big;
  big.writeString16(std::u16string(400000, u'n'));
  Received reply;
  ASSERT_TRUE(rootClient->call(0, wire::CHECK_SERVICE, big, reply));
  EXPECT_EQ(OK, reply.status);
}

// A name registered for a handle belongs to the connection that registered it: it counts
// among that uid's names while the connection lives and goes when it closes, only that
// connection steps down from it, and it has one place in the line however many objects it
// was registered for.
TEST_F(UidTotalsTest, ANameRegisteredForAnotherUidsHandleIsTheRegistrantsAndGoesWithIt) {
  startDaemon();
  auto observer = client();
  auto rootService = client();
  ASSERT_EQ(OK, rootService->addService(u"root.svc", e2e::localObject(1)));
  ASSERT_EQ(OK, rootService->addService(u"root.other", e2e::localObject(2)));
  auto step = [](e2e::RawClient& c, const std::u16string& name) {
    BodyBytes request;
    request.writeString16(name);
    Received reply;
    return c.call(0, wire::REMOVE_SERVICE, request, reply) ? reply.status : NOT_CONNECTED;
  };
  std::unique_ptr<RawClient> nobody = openAsNobody();
  ASSERT_NE(nullptr, nobody);
  ObjectRecord svc{ObjectRecord::HANDLE, 0, lookUpHandle(*nobody, u"root.svc")};
  ObjectRecord other{ObjectRecord::HANDLE, 0, lookUpHandle(*nobody, u"root.other")};
  ASSERT_EQ(OK, nobody->addService(u"nobody.alias", svc));
  EXPECT_EQ(1u, uidFigure(*observer, NOBODY, "names"));
  // Root's connection owns the node, not the name: it cannot take nobody's place.
  EXPECT_EQ(PERMISSION_DENIED, step(*rootService, u"nobody.alias"));

  // Registered again for other objects, from the same connection: still one place, so one
  // step down empties the line.
  ASSERT_EQ(OK, nobody->addService(u"nobody.alias", other));
  ASSERT_EQ(OK, nobody->addService(u"nobody.alias", svc));
  ASSERT_EQ(OK, nobody->addService(u"nobody.alias", e2e::localObject(9)));
  EXPECT_EQ(OK, step(*nobody, u"nobody.alias"));
  std::optional<ObjectRecord> gone = observer->checkService(u"nobody.alias");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(ObjectRecord::NONE, gone->kind);
  EXPECT_EQ(0u, uidFigure(*observer, NOBODY, "names"));

  // What the connection registered goes when it closes, though the node lives on.
  ASSERT_EQ(OK, nobody->addService(u"nobody.alias", svc));
  nobody.reset();
  EXPECT_TRUE(harness::waitUntil([&] {
    std::optional<ObjectRecord> found = observer->checkService(u"nobody.alias");
    return found.has_value() && found->kind == ObjectRecord::NONE;
  }));
  EXPECT_EQ(0u, uidFigure(*observer, NOBODY, "names"));
  std::optional<ObjectRecord> still = observer->checkService(u"root.svc");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, still->kind);
}

// Read buffers that grew for one large frame go back down once it is answered: connections
// that each sent one and stay held every byte of it before.
TEST_F(UidTotalsTest, ReadBuffersShrinkBackAfterALargeFrame) {
  constexpr int SENDERS = 64;
  startDaemon();
  auto observer = client();
  const int64_t baseline = residentBytes(daemon_->pid());
  std::vector<uint8_t> large(2000000, 0);  // within the frame limit, over the data limit
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 0; i < SENDERS; ++i) {
    senders.push_back(openAsNobody());
    ASSERT_NE(nullptr, senders.back());
    uint32_t id = senders.back()->transact(1, 1, 0, large);
    Received reply;
    ASSERT_TRUE(senders.back()->waitReply(id, reply));
    EXPECT_EQ(TOO_LARGE, reply.status);
  }
  ASSERT_TRUE(observer->checkService(u"nothing").has_value());
  const int64_t growth = residentBytes(daemon_->pid()) - baseline;
  printFigure("uid totals: bytes of large frames sent by connections that stay",
              std::to_string(SENDERS * large.size()));
  printFigure("uid totals: daemon resident growth with them open (bytes)", std::to_string(growth));
  if (RESIDENT_MEMORY_IS_THE_DAEMONS) {
    EXPECT_LT(growth, static_cast<int64_t>(large.size()) * 4 + SLACK);
  }
}

// Objects a uid sends to a service that is busy are charged to that uid, not the service's:
// nobody fills its own total with handles in root's table, and root's own look-ups and other
// uids' calls to the same service pass as before.
TEST_F(UidTotalsTest, HandlesACallMakesInAServicesTableAreChargedToTheCaller) {
  constexpr uint64_t PER_CONNECTION = 16384;  // what one payer may have in one table
  constexpr uint32_t RECORDS = 1024;
  constexpr uid_t OTHER = 2;  // a third uid
  startDaemon();
  auto observer = client();
  auto busy = client();  // root's single-threaded service, busy: it reads nothing for now
  ASSERT_EQ(OK, busy->addService(u"root.busy", e2e::localObject(1)));
  std::unique_ptr<RawClient> nobody = openAsNobody();
  ASSERT_NE(nullptr, nobody);
  uint32_t handle = lookUpHandle(*nobody, u"root.busy");
  ASSERT_NE(0u, handle);
  uint64_t nextObject = 100;
  for (uint64_t call = 0; call < PER_CONNECTION / RECORDS + 4; ++call) {
    BodyBytes parcel;
    for (uint32_t r = 0; r < RECORDS; ++r) parcel.writeRecord(e2e::localObject(nextObject++));
    nobody->transact(handle, 1, FLAG_ONE_WAY, parcel.data(), parcel.offsets());
  }
  // Past its share of the table, nobody's own two-way call carrying one more object is refused.
  BodyBytes one;
  one.writeRecord(e2e::localObject(nextObject++));
  Received reply;
  uint32_t refused = nobody->transact(handle, 2, 0, one.data(), one.offsets());
  ASSERT_TRUE(nobody->waitReply(refused, reply));
  EXPECT_EQ(LIMIT_EXCEEDED, reply.status);
  // Nobody is charged for them, and for its own handle of the service.
  EXPECT_EQ(PER_CONNECTION + 1, uidFigure(*observer, NOBODY, "handles"));
  EXPECT_LT(uidFigure(*observer, 0, "handles"), 16u);

  // Root looks up its own name, and another uid's call with an object reaches the service.
  std::optional<ObjectRecord> own = observer->checkService(u"root.busy");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, own->kind);
  auto rootCaller = client();
  EXPECT_NE(0u, lookUpHandle(*rootCaller, u"root.busy"));
  std::unique_ptr<RawClient> other = openAsNobody(OTHER);
  ASSERT_NE(nullptr, other);
  uint32_t otherHandle = lookUpHandle(*other, u"root.busy");
  uint32_t passes = other->transact(otherHandle, 3, 0, one.data(), one.offsets());
  Received delivery;
  bool delivered = false;
  while (!delivered && busy->nextDelivery(delivery)) delivered = delivery.deliver.code == 3;
  ASSERT_TRUE(delivered);
  busy->reply(delivery.header.id, OK);
  ASSERT_TRUE(other->waitReply(passes, reply));
  EXPECT_EQ(OK, reply.status);

  // The charge lasts while root's table holds the handles, after nobody has gone, and goes
  // with them.
  nobody.reset();
  EXPECT_TRUE(harness::waitUntil([&] { return uidFigure(*observer, NOBODY, "connections") == 0; }));
  EXPECT_EQ(PER_CONNECTION, uidFigure(*observer, NOBODY, "handles"));
  busy.reset();
  EXPECT_TRUE(harness::waitUntil([&] { return uidFigure(*observer, NOBODY, "handles") == 0; }));
}

// Calls one uid queues toward another uid's services that do not read are the caller's to pay
// for: nobody fills root's slow services until its calls get WOULD_BLOCK, and root (which
// pays nothing for them) keeps every connection, its reports and look-ups, and a third uid's
// call to root's quick service passes. Nobody's charge lasts while its calls wait there, after
// it has gone, and goes when they are read.
TEST_F(UidTotalsTest, CallsQueuedTowardAnotherUidsSlowServicesAreTheCallersToPayFor) {
  constexpr uint64_t PER_CONNECTION = 256u << 10;
  constexpr uint64_t PER_UID = 512u << 10;
  constexpr uint32_t DATA = 60u << 10;
  constexpr int SLOW = 8;  // could hold 8 x 256 KiB of nobody's calls, past root's total
  constexpr uid_t OTHER = 2;
  startDaemon({"--max-queued-bytes", std::to_string(PER_CONNECTION), "--max-queued-bytes-per-uid",
               std::to_string(PER_UID), "--max-transaction-data", std::to_string(64u << 10),
               "--max-objects", "64"});
  std::string error;
  std::unique_ptr<harness::Process> echo = startFaultService(socket_, {"echo"}, &error);
  ASSERT_NE(nullptr, echo) << error;
  auto observer = client();
  std::vector<std::unique_ptr<RawClient>> slow;  // root's services, busy: they read nothing
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(client());
    ASSERT_EQ(OK,
              slow.back()->addService(u"slow" + std::u16string(1, u'0' + i), e2e::localObject(1)));
  }
  std::unique_ptr<RawClient> nobody = openAsNobody();
  ASSERT_NE(nullptr, nobody);
  std::vector<uint8_t> data(DATA, 0x5A);
  int refused = 0;
  uint64_t sent = 0;
  for (int i = 0; i < SLOW; ++i) {
    uint32_t handle = lookUpHandle(*nobody, u"slow" + std::u16string(1, u'0' + i));
    ASSERT_NE(0u, handle);
    // A manager round trip after each call: the refusal of the call, if any, is in by then.
    for (int call = 0; call < 200; ++call) {
      uint32_t id = nobody->transact(handle, 1, 0, data);
      Received reply;
      ASSERT_TRUE(nobody->call(0, 0x5F4E5446, BodyBytes{}, reply));
      if (nobody->waitReply(id, reply, 0)) {
        EXPECT_EQ(WOULD_BLOCK, reply.status);
        ++refused;
        break;
      }
      sent += DATA;
    }
  }
  EXPECT_EQ(SLOW, refused);
  const uint64_t nobodyQueued = uidFigure(*observer, NOBODY, "queued bytes");
  const uint64_t rootQueued = uidFigure(*observer, 0, "queued bytes");
  printFigure("uid totals: bytes of calls nobody sent toward root's slow services",
              std::to_string(sent));
  printFigure("uid totals: queued bytes nobody pays for", std::to_string(nobodyQueued));
  printFigure("uid totals: queued bytes root pays for", std::to_string(rootQueued));
  // What nobody may have waiting toward root's connections is one connection's queue.
  EXPECT_GT(nobodyQueued, 0u);
  EXPECT_LE(nobodyQueued, PER_CONNECTION);
  EXPECT_LT(rootQueued, PER_CONNECTION);

  // Root is served as before, and a third uid's call to root's quick service passes.
  std::optional<std::string> report = runStatsCommand(socket_);
  ASSERT_TRUE(report.has_value());
  std::optional<ObjectRecord> found = observer->checkService(u"echo");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, found->kind);
  std::unique_ptr<RawClient> other = openAsNobody(OTHER);
  ASSERT_NE(nullptr, other);
  uint32_t echoHandle = lookUpHandle(*other, u"echo");
  for (size_t size : {size_t{4}, size_t{DATA}}) {
    BodyBytes request;
    for (size_t i = 0; i < size / 4; ++i) request.writeInt32(7);
    Received reply;
    ASSERT_TRUE(other->call(echoHandle, FAULT_ECHO, request, reply));
    EXPECT_EQ(OK, reply.status) << size << " bytes";
    EXPECT_EQ(size, reply.data.size());
  }

  // Nobody goes: its calls still wait toward root's services, at its charge, until read.
  nobody.reset();
  EXPECT_TRUE(harness::waitUntil([&] { return uidFigure(*observer, NOBODY, "connections") == 0; }));
  EXPECT_EQ(nobodyQueued, uidFigure(*observer, NOBODY, "queued bytes"));
  Received delivery;
  for (auto& service : slow) {
    while (service->nextDelivery(delivery, 200)) {
    }
  }
  EXPECT_TRUE(harness::waitUntil([&] {
    std::string text;
    return observer->stats(text) == OK &&
           text.find("\nuid " + std::to_string(NOBODY) + ": ") == std::string::npos;
  }));
  // No connection of root's was closed on the way.
  const std::string log = daemon_->stderrText();
  for (size_t at = log.find("closing connection"); at != std::string::npos;
       at = log.find("closing connection", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(std::string::npos, line.find("(uid 0 ")) << line;
  }
}

// A uid at its total of queued bytes loses the connections that leave their replies unread, and
// never one that reads: toward that one, a reply that would pass the total is answered
// WOULD_BLOCK instead, and its later calls are served once the total has room again.
TEST_F(UidTotalsTest, AUidAtItsQueuedTotalNeverLosesAConnectionThatReads) {
  constexpr uint64_t PER_UID = 256u << 10;
  constexpr uint32_t DATA = 60u << 10;
  constexpr uint64_t REPLY = wire::HEADER_SIZE + sizeof(wire::ReplyHeader) + (64u << 10);
  constexpr uint64_t HARD = PER_UID + wire::HEADER_SIZE + sizeof(wire::DeliverHeader) +
                            (64u << 10) + 4 * 64;  // the total and one largest frame
  startDaemon({"--max-queued-bytes", std::to_string(PER_UID), "--max-queued-bytes-per-uid",
               std::to_string(PER_UID), "--max-transaction-data", std::to_string(64u << 10),
               "--max-objects", "64"});
  std::string error;
  std::unique_ptr<harness::Process> echo = startFaultService(socket_, {"echo"}, &error);
  ASSERT_NE(nullptr, echo) << error;
  auto observer = client();
  auto held = client();  // root's services that answer when the test says
  auto answerer = client();
  ASSERT_EQ(OK, held->addService(u"root.held", e2e::localObject(1)));
  ASSERT_EQ(OK, answerer->addService(u"root.answer", e2e::localObject(1)));
  // Nobody's connection that reads every reply, and one that leaves them unread.
  std::unique_ptr<RawClient> reader = openAsNobody(), unread = openAsNobody();
  ASSERT_TRUE(reader && unread);
  uint32_t readerHeld = lookUpHandle(*reader, u"root.held");
  uint32_t readerEcho = lookUpHandle(*reader, u"echo");
  uint32_t unreadAnswer = lookUpHandle(*unread, u"root.answer");
  uint32_t unreadEcho = lookUpHandle(*unread, u"echo");
  ASSERT_TRUE(readerHeld != 0 && readerEcho != 0 && unreadAnswer != 0 && unreadEcho != 0);
  const uint32_t waiting = reader->transact(readerHeld, 1, 0);
  Received delivery;
  ASSERT_TRUE(held->nextDelivery(delivery));

  // The unread replies fill the socket, then nobody's total, until the reader's large reply
  // cannot fit beside them. Each is waited for: the reader's call is then the one pending.
  BodyBytes answer;
  for (size_t i = 0; i < DATA / 4; ++i) answer.writeInt32(2);
  uint64_t queued = 0;
  for (int call = 0; call < 40 && queued + REPLY <= HARD; ++call) {
    unread->transact(unreadAnswer, 1, 0);
    Received asked;
    ASSERT_TRUE(answerer->nextDelivery(asked));
    answerer->reply(asked.header.id, OK, answer);
    ASSERT_TRUE(
        harness::waitUntil([&] { return uidFigure(*observer, NOBODY, "pending calls") == 1; }));
    queued = uidFigure(*observer, NOBODY, "queued bytes");
  }
  ASSERT_GT(queued + REPLY, HARD);

  BodyBytes large;
  for (size_t i = 0; i < (64u << 10) / 4; ++i) large.writeInt32(1);
  held->reply(delivery.header.id, OK, large);
  Received reply;
  ASSERT_TRUE(reader->waitReply(waiting, reply));
  EXPECT_EQ(WOULD_BLOCK, reply.status);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_TRUE(daemon_->waitForStderr("is answered WOULD_BLOCK instead"));

  // The one that does not read goes at its next call; the reader is served as before.
  unread->transact(unreadEcho, FAULT_ECHO, 0, answer.data());
  EXPECT_TRUE(daemon_->waitForStderr("stopped reading"));
  EXPECT_TRUE(harness::waitUntil(
      [&] { return reader->call(readerEcho, FAULT_ECHO, large, reply) && reply.status == OK; }));
  EXPECT_EQ(large.data().size(), reply.data.size());
}

}  // namespace
}  // namespace plovex::fault
