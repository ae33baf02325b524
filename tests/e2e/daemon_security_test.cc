// SPDX-License-Identifier: Apache-2.0
// plovexd against clients that may not do what they try: another uid taking a name, the
// policy file, statistics for non-root users, and malformed or hostile input, after which the
// daemon must serve on with no descriptor left behind.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;

namespace {

// Runs plovexd as a separate process and talks to it through raw clients, both from the test
// itself and from forked children that have dropped to another uid. A child opens its own
// connection and hands its findings back as a bit mask in its exit code, which the parent checks
// with one assertion. Malformed input comes from a table: small builders make the bytes of a row,
// and the test sends them on a fresh connection and checks the answer or the hang-up. The
// descriptor checks take a count once the long-lived clients are connected and wait for the daemon
// to return to it.
constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;

// Forks a child that switches to OTHER_UID and exits with what `body` returns. The child does
// nothing but raw socket calls and leaves by _exit, so the test framework's state stays here.
pid_t forkAsOtherUid(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The groups go first, while the child is still root: after setuid() it would lack the
    // privilege to change them and would keep root's.
    if (setgroups(0, nullptr) != 0 || setgid(OTHER_GID) != 0 || setuid(OTHER_UID) != 0) {
      // 200 lies outside the masks the bodies return (at most 126), so a failed switch cannot be
      // mistaken for a failed expectation.
      _exit(200);
    }
    // Only the low eight bits of the result reach the parent, so a mask must stay below 256: 256
    // itself would arrive as 0 and read as success.
    _exit(body());
  }
  return pid;
}

// The child's exit code, or -1 when it did not exit normally.
int waitChild(pid_t pid) {
  int status = 0;
  // A failed fork must not get as far as waitpid(), where -1 means any child and could reap an
  // unrelated one. Death by a signal also gives -1, so a crash is not confused with the 0 of
  // success.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Fixture for the tests that switch uid. The malformed-input tests below use DaemonTest directly,
// so they run without root as well.
class SecurityTest : public DaemonTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body. The effective
    // uid is checked because that is what gives the child the right to change its ids.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
    // The folder from mkdtemp is 0700; the other uid must reach the socket inside.
    chmod(dir_.path().c_str(), 0755);
  }
};

TEST_F(SecurityTest, AnotherUidCannotTakeOverANameAndIsStampedOnItsCalls) {
  startDaemon();
  auto rootService = client();
  ASSERT_EQ(OK, rootService->addService(u"system.clock", localObject(1)));

  // The child's result is a mask of the expectations that failed there (0: all held).
  pid_t child = forkAsOtherUid([this] {
    RawClient c;
    // The connection is made after the uid switch because a Unix socket's peer credentials are
    // those held at connect time; one inherited from the parent would still speak for root.
    if (!c.open(socket_)) return 1;
    int bad = 0;
    if (c.addService(u"system.clock", localObject(9)) != PERMISSION_DENIED) bad |= 2;
    if (c.addService(u"user.thing", localObject(9)) != OK) bad |= 4;
    std::optional<ObjectRecord> clock = c.checkService(u"system.clock");
    // The call below needs a handle, so the child stops here without one, keeping the bits
    // gathered so far: 2 and 8 together come back as 10.
    if (!clock || clock->kind != ObjectRecord::HANDLE) return bad | 8;
    Received reply;  // answered by the parent, which checks who called
    if (!c.call(static_cast<uint32_t>(clock->value), 1, BodyBytes{}, reply) || reply.status != 11) {
      bad |= 16;
    }
    std::string report;
    if (c.stats(report) != PERMISSION_DENIED) bad |= 32;
    return bad;
  });
  ASSERT_GT(child, 0);
  // The child sits in call() until this side answers, so the delivery has to be served before
  // waitChild(). The other order would leave both processes waiting on each other until the
  // child's deadline.
  Received delivery;
  ASSERT_TRUE(rootService->nextDelivery(delivery));
  EXPECT_EQ(OTHER_UID, delivery.deliver.uid);
  EXPECT_EQ(OTHER_GID, delivery.deliver.gid);
  EXPECT_EQ(child, delivery.deliver.pid);
  // 11 is not the OK that a Received starts with, so the child's check shows that this very reply
  // travelled back to it.
  rootService->reply(delivery.header.id, 11);
  EXPECT_EQ(0, waitChild(child));

  // The name still leads to root's object, and the refusal was logged once.
  std::optional<ObjectRecord> own = rootService->checkService(u"system.clock");
  ASSERT_TRUE(own.has_value());
  // An owner that looks up its own object gets it back as LOCAL with its own id. Had the child's
  // object 9 taken the name, root would see a HANDLE instead.
  EXPECT_EQ(ObjectRecord::LOCAL, own->kind);
  EXPECT_EQ(1u, own->value);
  EXPECT_TRUE(daemon_->waitForStderr("may not replace \"system.clock\""));
  // Root may take over the other uid's name.
  EXPECT_EQ(OK, rootService->addService(u"user.thing", localObject(2)));
}

TEST_F(SecurityTest, PolicyDecidesWhatANonRootUidMayRegister) {
  std::string policy = dir_.file("policy");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it. The comments and the empty line are there to be skipped by the
  // parser.
  std::ofstream(policy) << "# who may register what\n"
                        << std::to_string(OTHER_UID) << " app.*   # a prefix\n\n"
                        << std::to_string(OTHER_UID) << " exact.name\n";
  startDaemon({"--policy", policy});

  pid_t child = forkAsOtherUid([this] {
    RawClient c;
    if (!c.open(socket_)) return 1;
    int bad = 0;
    if (c.addService(u"app.one", localObject(1)) != OK) bad |= 2;
    // The prefix with nothing after it matches too: the star may stand for no characters.
    if (c.addService(u"app.", localObject(1)) != OK) bad |= 4;
    if (c.addService(u"exact.name", localObject(1)) != OK) bad |= 8;
    // A rule without a star matches the whole name only, so one extra character is enough for a
    // refusal.
    if (c.addService(u"exact.name2", localObject(1)) != PERMISSION_DENIED) bad |= 16;
    // Shorter than the prefix "app.", so it must not match. The next name fits no rule at all,
    // which shows that a uid listed in the policy gets nothing beyond its rules.
    if (c.addService(u"ap", localObject(1)) != PERMISSION_DENIED) bad |= 32;
    if (c.addService(u"system.other", localObject(1)) != PERMISSION_DENIED) bad |= 64;
    return bad;
  });
  EXPECT_EQ(0, waitChild(child));
  EXPECT_TRUE(daemon_->waitForStderr("may not register \"system.other\" (policy)"));
  // Root is not bound by the policy.
  EXPECT_EQ(OK, client()->addService(u"system.other", localObject(1)));
}

TEST_F(SecurityTest, BadPolicyFileStopsTheDaemonWithTheLine) {
  std::string policy = dir_.file("policy");
  std::ofstream(policy) << "1000 ok.name\nnot-a-uid name\n";
  // The daemon is expected to exit by itself, so it is run to its end here instead of through
  // startDaemon(). Comparing all of stderr also rules out further output.
  harness::ProgramResult result = harness::runProgram(
      {harness::binaryPath("plovexd"), "--socket", dir_.file("s.sock"), "--policy", policy});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("plovexd: policy " + policy + " line 2: expected \"UID NAME\"\n", result.err);
}

// One malformed input after the handshake, and what the daemon must answer.
struct BadInputCase {
  const char* what;
  std::function<std::vector<uint8_t>(uint32_t handle)> bytes;  // handle: one the client holds
  bool closes;                                                 // the daemon drops the connection
  status_t status = OK;                                        // otherwise: the status of the REPLY
};

// Builds a TRANSACT whose sizes are derived from the vectors, so a row made with it can be wrong
// only in its handle, offsets or records. The id is 1, the one the test waits for.
std::vector<uint8_t> transactWith(uint32_t handle, std::vector<uint8_t> data,
                                  std::vector<uint32_t> offsets) {
  std::vector<uint8_t> out;
  wire::appendTransact(out, 1, handle, 1, 0, data, offsets);
  return out;
}

// One 16-byte record at offset 0. The cast lets a row use a kind outside the enum, such as 7, and
// the 64-bit value lets one pass 2^32 + 1, which would read as 1 if cut to 32 bits.
std::vector<uint8_t> record(uint32_t kind, uint64_t value) {
  std::vector<uint8_t> data(16, 0);
  wire::writeRecord(data.data(), 0, ObjectRecord{static_cast<ObjectRecord::Kind>(kind), 0, value});
  return data;
}

std::vector<uint8_t> header(uint32_t size, uint32_t type) {
  std::vector<uint8_t> out(12);
  wire::store(out.data(), wire::FrameHeader{size, type, 1});
  return out;
}

// Announces dataSize and offsetCount as given but appends actualData zero bytes, while the frame's
// own length stays right; only the inner sizes disagree. With 0x40000001 offsets of 4 bytes each,
// the product is 0x100000004, which wraps to 4 in 32 bits and would match the 4 bytes really
// there.
std::vector<uint8_t> transactHeaderOnly(uint32_t handle, uint32_t dataSize, uint32_t offsetCount,
                                        size_t actualData) {
  std::vector<uint8_t> body(sizeof(wire::TransactHeader) + actualData, 0);
  wire::store(body.data(), wire::TransactHeader{handle, 1, 0, dataSize, offsetCount});
  std::vector<uint8_t> out;
  wire::appendRaw(out, wire::TRANSACT, 1, body);
  return out;
}

// The rows that close break the framing or the protocol itself. Those that get a status are
// TRANSACTs with a complete header, so there is an id to reply to and the stream is still in step
// for the next frame.
const BadInputCase BAD_INPUTS[] = {
    {"text instead of frames",
     [](uint32_t) {
       // Read as a frame header, the letters "GET " fall into the size field, which makes a length
       // of over 500 million on a little-endian machine.
       std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
       return std::vector<uint8_t>(text.begin(), text.end());
     },
     true},
    {"huge announced length", [](uint32_t) { return header(0xFFFFFFFF, wire::TRANSACT); }, true},
    {"transact shorter than its header",
     [](uint32_t) {
       std::vector<uint8_t> out;
       wire::appendRaw(out, wire::TRANSACT, 1, std::vector<uint8_t>(8, 0));
       return out;
     },
     true},
    {"unknown frame type",
     [](uint32_t) {
       std::vector<uint8_t> out;
       wire::appendRaw(out, 99, 1, {});
       return out;
     },
     true},
    {"a DELIVER from a client",
     [](uint32_t) {
       std::vector<uint8_t> out;
       wire::appendDeliver(out, 1, wire::DeliverHeader{}, {}, {});
       return out;
     },
     true},
    {"a second HELLO",
     [](uint32_t) {
       std::vector<uint8_t> out;
       wire::appendHello(out);
       return out;
     },
     true},
    {"malformed RELEASE",
     [](uint32_t) {
       // A RELEASE names a handle and a count, and four bytes have room for only one of them.
       std::vector<uint8_t> out;
       wire::appendRaw(out, wire::RELEASE, 1, std::vector<uint8_t>(4, 0));
       return out;
     },
     true},
    {"truncated REPLY",
     [](uint32_t) {
       std::vector<uint8_t> out;
       wire::appendRaw(out, wire::REPLY, 1, std::vector<uint8_t>(4, 0));
       return out;
     },
     true},
    {"dataSize beyond the frame", [](uint32_t h) { return transactHeaderOnly(h, 64, 0, 16); },
     false, BAD_PARCEL},
    {"dataSize short of the frame", [](uint32_t h) { return transactHeaderOnly(h, 8, 0, 16); },
     false, BAD_PARCEL},
    {"offsetCount beyond the frame", [](uint32_t h) { return transactHeaderOnly(h, 16, 3, 16); },
     false, BAD_PARCEL},
    {"dataSize of 2^32-1", [](uint32_t h) { return transactHeaderOnly(h, 0xFFFFFFFF, 0, 16); },
     false, TOO_LARGE},
    {"offsetCount whose size wraps",
     [](uint32_t h) { return transactHeaderOnly(h, 0, 0x40000001, 4); }, false, TOO_LARGE},
    {"offset outside the data", [](uint32_t h) { return transactWith(h, record(0, 0), {4}); },
     false, BAD_PARCEL},
    {"unaligned offset",
     [](uint32_t h) {
       // Twenty bytes leave room for a 16-byte record at offset 2 (it ends at 18), so the
       // alignment is the only thing wrong.
       std::vector<uint8_t> data(20, 0);
       return transactWith(h, data, {2});
     },
     false, BAD_PARCEL},
    {"overlapping offsets",
     [](uint32_t h) {
       // Both records fit, ending at 16 and 24, but they share bytes 8 to 15.
       return transactWith(h, std::vector<uint8_t>(32, 0), {0, 8});
     },
     false, BAD_PARCEL},
    {"decreasing offsets",
     [](uint32_t h) {
       // The two records fill the 32 bytes without overlapping; only their order is wrong.
       return transactWith(h, std::vector<uint8_t>(32, 0), {16, 0});
     },
     false, BAD_PARCEL},
    {"unknown record kind", [](uint32_t h) { return transactWith(h, record(7, 1), {0}); }, false,
     BAD_PARCEL},
    {"handle record not held", [](uint32_t h) { return transactWith(h, record(2, 999), {0}); },
     false, BAD_PARCEL},
    {"handle record past 32 bits",
     [](uint32_t h) { return transactWith(h, record(2, (uint64_t{1} << 32) + 1), {0}); }, false,
     BAD_PARCEL},
    {"call to a handle not held", [](uint32_t) { return transactWith(4242, {}, {}); }, false,
     BAD_VALUE},
};

TEST_F(DaemonTest, BadInputIsRefusedAndTheDaemonServesOnWithNoDescriptorLeft) {
  startDaemon();
  auto service = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  auto observer = client();
  // Taken with both long-lived connections open, so anything above it later belongs to a bad
  // client.
  const int baseline = harness::countOpenFds(daemon_->pid());
  ASSERT_GT(baseline, 0);

  for (const BadInputCase& c : BAD_INPUTS) {
    SCOPED_TRACE(c.what);
    {
      auto bad = client();
      std::optional<ObjectRecord> svc = bad->checkService(u"svc");
      // The row gets a handle this client really holds, so a refusal comes from the malformed part
      // and not from the target.
      ASSERT_TRUE(svc && svc->kind == ObjectRecord::HANDLE);
      ASSERT_TRUE(bad->sendBytes(c.bytes(static_cast<uint32_t>(svc->value))));
      if (c.closes) {
        EXPECT_TRUE(bad->waitClosed());
      } else {
        Received reply;
        ASSERT_TRUE(bad->waitReply(1, reply));
        EXPECT_EQ(c.status, reply.status);
      }
      // Nothing of a refused call reached the service.
      Received none;
      // A deadline of 0 looks without waiting. The reply or the hang-up has been seen by now, so
      // the daemon is done with the frame.
      EXPECT_FALSE(service->nextDelivery(none, 0));
    }
    // Outside the inner block on purpose: the bad client's own connection has to be gone before
    // the count can return to the baseline.
    EXPECT_TRUE(waitForFdCount(daemon_->pid(), baseline));
    std::optional<ObjectRecord> still = observer->checkService(u"svc");
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(ObjectRecord::HANDLE, still->kind);
  }
  EXPECT_TRUE(daemon_->running());
}

TEST_F(DaemonTest, BadRepliesReachTheCallerAsFailuresAndTheCalleeServesOn) {
  // The limit is lowered so that a reply of 8192 bytes is enough to exceed it.
  startDaemon({"--max-transaction-data", "4096"});
  auto service = client();
  auto caller = client();
  ASSERT_EQ(OK, service->addService(u"svc", localObject(1)));
  auto handle = static_cast<uint32_t>(caller->checkService(u"svc")->value);

  struct BadReply {
    const char* what;
    std::vector<uint8_t> body;  // the REPLY's body as the callee sends it
    status_t callerGets;
  };
  // The sizes in the header are independent of the bytes that follow. The status is OK, so a
  // failure the caller sees was put there by the daemon.
  auto replyBody = [](uint32_t dataSize, uint32_t offsetCount, std::vector<uint8_t> rest) {
    std::vector<uint8_t> body(sizeof(wire::ReplyHeader));
    wire::store(body.data(), wire::ReplyHeader{OK, dataSize, offsetCount});
    body.insert(body.end(), rest.begin(), rest.end());
    return body;
  };
  std::vector<uint8_t> notHeld = record(ObjectRecord::HANDLE, 999);
  // These four bytes are the single offset, 0. With 16 bytes of data and one offset the sizes add
  // up, which leaves the unheld handle as the only fault.
  notHeld.insert(notHeld.end(), {0, 0, 0, 0});
  const BadReply cases[] = {
      {"a handle the callee does not hold", replyBody(16, 1, notHeld), BAD_PARCEL},
      {"sizes that do not add up", replyBody(64, 0, std::vector<uint8_t>(8, 0)), BAD_PARCEL},
      {"data over the limit", replyBody(8192, 0, std::vector<uint8_t>(8192, 0)), TOO_LARGE},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = caller->transact(handle, 1, 0);
    Received delivery;
    ASSERT_TRUE(service->nextDelivery(delivery));
    std::vector<uint8_t> frame;
    // The callee answers with the id of its delivery, while the caller waits for the id of its own
    // TRANSACT; the two need not be equal.
    wire::appendRaw(frame, wire::REPLY, delivery.header.id, c.body);
    ASSERT_TRUE(service->sendBytes(frame));
    Received reply;
    ASSERT_TRUE(caller->waitReply(id, reply));
    EXPECT_EQ(c.callerGets, reply.status);
  }
  EXPECT_TRUE(daemon_->waitForStderr("sent a bad REPLY"));
  // The callee is still connected and its name still answers.
  EXPECT_EQ(ObjectRecord::LOCAL, service->checkService(u"svc")->kind);
}

TEST_F(DaemonTest, TruncatedFramesAndHangUpsLeaveNothingBehind) {
  startDaemon();
  auto observer = client();
  const int baseline = harness::countOpenFds(daemon_->pid());
  const std::vector<std::vector<uint8_t>> prefixes = {
      {},                      // connect and hang up
      {0x08, 0x00},            // half a header, no HELLO yet
      header(8, wire::HELLO),  // a header without its body
  };
  for (const auto& bytes : prefixes) {
    RawClient c;
    ASSERT_TRUE(c.connect(socket_));
    ASSERT_TRUE(c.sendBytes(bytes));
    c.close();
    EXPECT_TRUE(waitForFdCount(daemon_->pid(), baseline));
  }
  // After the handshake: a TRANSACT cut in the middle of its body.
  {
    auto c = client();
    std::vector<uint8_t> frame = transactWith(0, std::vector<uint8_t>(64, 0), {});
    // The cut falls within the 64 bytes of data, so the header arrives whole and the daemon is
    // still expecting ten bytes when the client goes away at the end of the block.
    frame.resize(frame.size() - 10);
    ASSERT_TRUE(c->sendBytes(frame));
  }
  EXPECT_TRUE(waitForFdCount(daemon_->pid(), baseline));
  // An absent name still yields a record, of kind NONE, so having a value means only that the
  // daemon answered.
  EXPECT_TRUE(observer->checkService(u"anything").has_value());
}

TEST_F(DaemonTest, DescriptorsSentAreClosedAndTheConnectionRefused) {
  startDaemon();
  auto observer = client();
  const int baseline = harness::countOpenFds(daemon_->pid());
  auto c = client();
  // Waits until the daemon's side of this connection is counted, so the later return to the
  // baseline really shows it closing.
  ASSERT_TRUE(waitForFdCount(daemon_->pid(), baseline + 1));

  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  std::vector<uint8_t> frame;
  wire::appendTransact(frame, 1, 0, wire::CHECK_SERVICE, 0, {}, {});
  ASSERT_TRUE(c->sendWithDescriptors(frame, pipeFds));
  // SCM_RIGHTS gives the receiver its own duplicates, so closing these ends does not touch what
  // the daemon got.
  close(pipeFds[0]);
  close(pipeFds[1]);

  wire::Frame answer;
  // The refusal has to be read before waitClosed(), which drops whatever arrives.
  ASSERT_TRUE(c->readFrame(answer));
  EXPECT_EQ(wire::REFUSED, answer.header.type);
  status_t status = OK;
  EXPECT_EQ(OK, wire::parseRefused(answer.body, status));
  EXPECT_EQ(FDS_NOT_ALLOWED, status);
  EXPECT_TRUE(c->waitClosed());
  // Both descriptors that arrived were closed with the connection.
  EXPECT_TRUE(waitForFdCount(daemon_->pid(), baseline));
  EXPECT_TRUE(observer->checkService(u"anything").has_value());
}

}  // namespace
}  // namespace plovex::e2e
