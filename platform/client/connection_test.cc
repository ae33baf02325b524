// SPDX-License-Identifier: Apache-2.0
#include "platform/client/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_object.h"
#include "platform/parcel_access.h"
#include "platform/service/incoming_dispatch.h"
#include "platform/service_manager.h"
#include "platform/text_output.h"
#include "platform/wire/unix_socket.h"
#include "testing/connection_peer.h"
#include "testing/daemon_end.h"
#include "testing/listening_socket.h"
#include "testing/scripted_connection_test.h"

namespace plovex {
namespace {

using testing::DaemonEnd;
using testing::parcelWithRecord;
using testing::recordAt;

Parcel parcelWithInt(int32_t value) {
  Parcel parcel;
  parcel.writeInt32(value);
  return parcel;
}

using ConnectionTest = testing::ScriptedConnectionTest;

TEST_F(ConnectionTest, SendsTheRequestAndReturnsTheCalleesStatusAndReply) {
  playDaemon([this] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    EXPECT_EQ(5u, header.handle);
    EXPECT_EQ(0x1234u, header.code);
    EXPECT_EQ(0u, header.flags);
    EXPECT_EQ(7, request.readInt32());
    ASSERT_EQ(std::vector<uint32_t>{4}, request.objectOffsets());
    EXPECT_EQ(ObjectRecord::NONE, recordAt(request, 4).kind);
    // Any status, not only the platform's own, reaches the caller unchanged.
    daemon_->sendReply(id, 42, parcelWithInt(99));
  });
  Parcel request = parcelWithInt(7);
  request.writeStrongBinder(nullptr);
  Parcel reply = parcelWithInt(-1);  // a reused reply parcel: its old content must go
  EXPECT_EQ(42, connection_->transact(5, 0x1234, request, &reply, 0));
  EXPECT_EQ(4u, reply.dataSize());
  EXPECT_EQ(99, reply.readInt32());
}

TEST_F(ConnectionTest, RepliesReachTheThreadWhoseIdTheyCarry) {
  // Both calls are read before either is answered, then answered in the other order: a
  // connection that matched replies by arrival would swap them.
  playDaemon([this] {
    uint32_t ids[2];
    uint32_t codes[2];
    for (int i = 0; i < 2; ++i) {
      wire::TransactHeader header{};
      Parcel request;
      ASSERT_TRUE(daemon_->readTransact(ids[i], header, request));
      codes[i] = header.code;
    }
    daemon_->sendReply(ids[1], OK, parcelWithInt(static_cast<int32_t>(codes[1]) * 10));
    daemon_->sendReply(ids[0], OK, parcelWithInt(static_cast<int32_t>(codes[0]) * 10));
  });
  auto call = [this](uint32_t code, int32_t* answer) {
    Parcel reply;
    EXPECT_EQ(OK, connection_->transact(1, code, Parcel(), &reply, 0));
    *answer = reply.readInt32();
  };
  int32_t first = 0;
  int32_t second = 0;
  std::thread a(call, 1, &first);
  std::thread b(call, 2, &second);
  a.join();
  b.join();
  EXPECT_EQ(10, first);
  EXPECT_EQ(20, second);
}

TEST_F(ConnectionTest, OneProxyPerHandleReleasesEveryDeliveryItAbsorbed) {
  const Parcel handleSeven = parcelWithRecord({ObjectRecord::HANDLE, 0, 7});
  playDaemon([this, &handleSeven] {
    auto answer = [&] {
      uint32_t id = 0;
      wire::TransactHeader header{};
      Parcel request;
      ASSERT_TRUE(daemon_->readTransact(id, header, request));
      daemon_->sendReply(id, OK, handleSeven);
    };
    auto expectRelease = [&](uint32_t count) {
      wire::Frame frame;
      uint32_t handle = 0;
      uint32_t released = 0;
      ASSERT_TRUE(daemon_->readFrame(frame));
      ASSERT_EQ(wire::RELEASE, frame.header.type);
      ASSERT_EQ(OK, wire::parseRelease(frame.body, handle, released));
      EXPECT_EQ(7u, handle);
      EXPECT_EQ(count, released);
    };
    answer();
    answer();
    expectRelease(2);  // queued when the proxy went, sent in front of the next call
    answer();
    expectRelease(1);
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    daemon_->sendReply(id, OK, Parcel());
  });
  auto fetch = [this] {
    Parcel reply;
    EXPECT_EQ(OK, connection_->transact(0, 2, Parcel(), &reply, 0));
    return reply.readStrongBinder();
  };
  sp<IBinder> first = fetch();
  sp<IBinder> again = fetch();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(2u, ConnectionTestPeer(*connection_).absorbedReferences(*first));
  EXPECT_EQ(ObjectRecord::HANDLE, first->objectRecord().kind);
  EXPECT_EQ(7u, first->objectRecord().value);
  first.clear();
  again.clear();  // the last sp: RELEASE(7, 2)
  sp<IBinder> fresh = fetch();
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(1u, ConnectionTestPeer(*connection_).absorbedReferences(*fresh));
  fresh.clear();  // RELEASE(7, 1), before the call that follows
  Parcel reply;
  EXPECT_EQ(OK, connection_->transact(0, 3, Parcel(), &reply, 0));
}

// A reply holding `count` handles, 100, 101, ..., each delivered once.
Parcel parcelWithHandles(uint32_t count) {
  std::vector<uint8_t> bytes(size_t{count} * wire::RECORD_SIZE);
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < count; ++i) {
    offsets.push_back(i * static_cast<uint32_t>(wire::RECORD_SIZE));
    wire::writeRecord(bytes.data(), offsets.back(), {ObjectRecord::HANDLE, 0, 100 + i});
  }
  Parcel parcel;
  ParcelAccess::setContent(parcel, bytes.data(), bytes.size(), offsets,
                           std::vector<sp<IBinder>>(count));
  return parcel;
}

// Reads `count` RELEASE frames: how much each handle was released by.
std::map<uint32_t, uint32_t> readReleases(DaemonEnd& daemon, uint32_t count) {
  std::map<uint32_t, uint32_t> released;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t handle = 0;
    uint32_t by = 0;
    if (!daemon.readRelease(handle, by)) break;
    released[handle] += by;
  }
  return released;
}

std::map<uint32_t, uint32_t> eachOnce(uint32_t count) {
  std::map<uint32_t, uint32_t> expected;
  for (uint32_t i = 0; i < count; ++i) expected[100 + i] = 1;
  return expected;
}

TEST_F(ConnectionTest, DroppedProxiesAreReleasedBeforeTheReaderBlocks) {
  // No call follows the drop: the serve loop must send the queued releases before it waits,
  // or the daemon would hold the references for as long as the process serves.
  playDaemon([this] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    daemon_->sendReply(id, OK, parcelWithHandles(3));
    EXPECT_EQ(eachOnce(3), readReleases(*daemon_, 3));
    daemon_->closeSocket();  // ends serve()
  });
  Parcel reply;
  ASSERT_EQ(OK, connection_->transact(0, 2, Parcel(), &reply, 0));
  reply.clear();
  std::atomic<bool> stop{false};
  EXPECT_EQ(DEAD_OBJECT, connection_->serve(stop));
}

TEST_F(ConnectionTest, ReleasesBeyondTheQueuesRoomGoOutAtOnceTheRestOnDisconnect) {
  const uint32_t count = 1000;  // far more than one batch
  playDaemon([this, count] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    daemon_->sendReply(id, OK, parcelWithHandles(count));
  });
  Parcel reply;
  ASSERT_EQ(OK, connection_->transact(0, 2, Parcel(), &reply, 0));
  daemonThread_.join();
  reply.clear();
  // No call and no reader: only a bounded queue has sent anything yet.
  EXPECT_GT(daemon_->bytesWaiting(), 0u);
  connection_->disconnect();
  EXPECT_EQ(eachOnce(count), readReleases(*daemon_, count));
  wire::Frame extra;
  EXPECT_FALSE(daemon_->readFrame(extra)) << "frame of type " << extra.header.type;
}

// Points descriptors 1 and 2 at one pipe, so that what arrives shows the order across both.
class CapturedStandardStreams {
 public:
  CapturedStandardStreams() : savedOut_(::dup(1)), savedErr_(::dup(2)) {
    EXPECT_EQ(0, ::pipe2(pipe_, O_NONBLOCK));
    ::dup2(pipe_[1], 1);
    ::dup2(pipe_[1], 2);
    ::close(pipe_[1]);
  }
  ~CapturedStandardStreams() {
    restore();
    ::close(pipe_[0]);
  }
  // What has arrived so far, without waiting.
  std::string arrived() {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
  void restore() {
    if (savedOut_ < 0) return;
    flushStandardStreams();
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

 private:
  int savedOut_;
  int savedErr_;
  int pipe_[2];
};

TEST_F(ConnectionTest, WhatWasWrittenIsOutWhileACallWaitsForItsReply) {
  CapturedStandardStreams captured;
  const std::string expected = "0\twarning name: [";
  std::string seenBeforeReply;
  playDaemon([&] {
    uint32_t outer = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(outer, header, request));
    // No reply until the text has arrived (bounded only against a hang): the waiting call
    // must write it out by itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seenBeforeReply.size() < expected.size() &&
           std::chrono::steady_clock::now() < deadline) {
      seenBeforeReply += captured.arrived();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    daemon_->sendReply(outer, OK, Parcel());
  });
  aout << "0\t";
  aerr << "warning ";
  aout << "name: [";  // a partial line, as `list` leaves it before the descriptor query
  EXPECT_EQ(OK, connection_->transact(1, 1, Parcel(), nullptr, 0));
  daemonThread_.join();
  captured.restore();
  EXPECT_EQ(expected, seenBeforeReply);
}

class Recorder : public LocalObject {
 public:
  struct Seen {
    uint32_t code;
    bool hadReply;
    CallerIdentity caller;
    std::thread::id thread;
  };
  Recorder() : LocalObject(String16("test.IRecorder")) {}
  std::vector<Seen> seen;

 protected:
  status_t onTransact(uint32_t code, const Parcel& /*request*/, Parcel* reply,
                      uint32_t /*flags*/) override {
    seen.push_back({code, reply != nullptr, callingIdentity(), std::this_thread::get_id()});
    if (reply != nullptr) reply->writeInt32(static_cast<int32_t>(code) + 100);
    return OK;
  }
};

wire::DeliverHeader deliverTo(uint64_t objectId, uint32_t code, uint32_t flags = 0) {
  wire::DeliverHeader header{};
  header.objectId = objectId;
  header.code = code;
  header.flags = flags;
  header.uid = 1234;
  header.gid = 55;
  header.pid = 999;
  return header;
}

TEST_F(ConnectionTest, CallsIntoThisProcessRunOnTheWaitingThreadWithTheirCaller) {
  sp<Recorder> recorder = makeShared<Recorder>();
  playDaemon([this] {
    uint32_t outer = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(outer, header, request));
    // The request published the object: its record names the id to deliver to.
    ObjectRecord record = recordAt(request, 0);
    ASSERT_EQ(ObjectRecord::LOCAL, record.kind);

    daemon_->sendDeliver(60, deliverTo(record.value, 5, FLAG_ONE_WAY), Parcel());
    daemon_->sendDeliver(61, deliverTo(record.value, INTERFACE_DESCRIPTOR_CODE), Parcel());
    daemon_->sendDeliver(62, deliverTo(record.value, 6), Parcel());
    // The one-way call is answered with nothing: the first REPLY is the descriptor's.
    uint32_t id = 0;
    status_t status = 0;
    Parcel answer;
    ASSERT_TRUE(daemon_->readReply(id, status, answer));
    EXPECT_EQ(61u, id);
    EXPECT_EQ(OK, status);
    EXPECT_EQ(String16("test.IRecorder"), answer.readString16());
    ASSERT_TRUE(daemon_->readReply(id, status, answer));
    EXPECT_EQ(62u, id);
    EXPECT_EQ(106, answer.readInt32());
    daemon_->sendReply(outer, OK, Parcel());
  });
  Parcel request;
  request.writeStrongBinder(recorder);
  ASSERT_EQ(OK, connection_->transact(3, 9, request, nullptr, 0));

  // The descriptor query never reached onTransact.
  ASSERT_EQ(2u, recorder->seen.size());
  EXPECT_EQ(5u, recorder->seen[0].code);
  EXPECT_FALSE(recorder->seen[0].hadReply);
  EXPECT_EQ(6u, recorder->seen[1].code);
  EXPECT_TRUE(recorder->seen[1].hadReply);
  for (const Recorder::Seen& seen : recorder->seen) {
    EXPECT_EQ(std::this_thread::get_id(), seen.thread);
    EXPECT_EQ(1234u, seen.caller.uid);
    EXPECT_EQ(55u, seen.caller.gid);
    EXPECT_EQ(999, seen.caller.pid);
  }
  EXPECT_EQ(::getuid(), LocalObject::callingIdentity().uid);
  EXPECT_EQ(::getpid(), LocalObject::callingIdentity().pid);
}

TEST_F(ConnectionTest, WithoutTheServiceHalfCallsAreUnknownTransactions) {
  sp<Recorder> recorder = makeShared<Recorder>();  // installs the handler ...
  Connection::setDeliverHandler(nullptr);          // ... which a pure client does not have
  playDaemon([this] {
    uint32_t outer = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(outer, header, request));
    daemon_->sendDeliver(70, deliverTo(recordAt(request, 0).value, 6), Parcel());
    uint32_t id = 0;
    status_t status = 0;
    Parcel answer;
    ASSERT_TRUE(daemon_->readReply(id, status, answer));
    EXPECT_EQ(70u, id);
    EXPECT_EQ(UNKNOWN_TRANSACTION, status);
    daemon_->sendReply(outer, OK, Parcel());
  });
  Parcel request;
  request.writeStrongBinder(recorder);
  EXPECT_EQ(OK, connection_->transact(3, 9, request, nullptr, 0));
  IncomingDispatch::install();
  EXPECT_TRUE(recorder->seen.empty());
}

// Answers its descriptor query itself, as a scripted service does.
class OwnDescriptor : public LocalObject {
 public:
  OwnDescriptor() : LocalObject(String16("test.IOwn")) {}

 protected:
  bool handlesDescriptorQuery() const override { return true; }
};

// Hands out a new object in the reply of every call.
class Factory : public LocalObject {
 public:
  Factory() : LocalObject(String16("test.IFactory")) {}
  sp<Recorder> made;

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    made = makeShared<Recorder>();
    return reply->writeStrongBinder(made);
  }
};

// What writeString16 writes for `text`: the answer a DESCRIBE carries.
std::vector<uint8_t> string16Bytes(const char* text) {
  Parcel parcel;
  parcel.writeString16(String16(text));
  return {parcel.data(), parcel.data() + parcel.dataSize()};
}

TEST_F(ConnectionTest, AnObjectIsDescribedOnceRightAfterTheFrameThatFirstCarriesIt) {
  sp<Recorder> plain = makeShared<Recorder>();
  sp<OwnDescriptor> own = makeShared<OwnDescriptor>();
  sp<Factory> factory = makeShared<Factory>();
  playDaemon([&] {
    // The first call carries all three (the plain one twice): one DESCRIBE each for the plain
    // one and the factory, after the TRANSACT; none for the one that answers the query itself.
    wire::Frame frame;
    ASSERT_TRUE(daemon_->readAnyFrame(frame));
    ASSERT_EQ(wire::TRANSACT, frame.header.type);
    const uint32_t first = frame.header.id;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> described;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(daemon_->readAnyFrame(frame));
      ASSERT_EQ(wire::DESCRIBE, frame.header.type);
      uint64_t objectId = 0;
      std::span<const uint8_t> answer;
      uint32_t units = 0;
      ASSERT_EQ(OK, wire::parseDescribe(frame.body, objectId, answer, units));
      described.push_back({objectId, {answer.begin(), answer.end()}});
    }
    EXPECT_EQ(plain->objectId(), described[0].first);
    EXPECT_EQ(string16Bytes("test.IRecorder"), described[0].second);
    EXPECT_EQ(factory->objectId(), described[1].first);
    EXPECT_EQ(string16Bytes("test.IFactory"), described[1].second);
    daemon_->sendReply(first, OK, Parcel());

    // The second carries the plain one again: nothing more to tell. A call to the factory
    // meanwhile answers with a new object, told after the REPLY that carries it.
    ASSERT_TRUE(daemon_->readAnyFrame(frame));
    ASSERT_EQ(wire::TRANSACT, frame.header.type);
    const uint32_t second = frame.header.id;
    daemon_->sendDeliver(80, deliverTo(factory->objectId(), 1), Parcel());
    ASSERT_TRUE(daemon_->readAnyFrame(frame));
    ASSERT_EQ(wire::REPLY, frame.header.type);
    EXPECT_EQ(80u, frame.header.id);
    ASSERT_TRUE(daemon_->readAnyFrame(frame));
    ASSERT_EQ(wire::DESCRIBE, frame.header.type);
    uint64_t objectId = 0;
    std::span<const uint8_t> answer;
    uint32_t units = 0;
    ASSERT_EQ(OK, wire::parseDescribe(frame.body, objectId, answer, units));
    ASSERT_NE(nullptr, factory->made);
    EXPECT_EQ(factory->made->objectId(), objectId);
    daemon_->sendReply(second, OK, Parcel());

    // The third carries nothing; it comes right after the second's reply.
    ASSERT_TRUE(daemon_->readAnyFrame(frame));
    EXPECT_EQ(wire::TRANSACT, frame.header.type);
    daemon_->sendReply(frame.header.id, OK, Parcel());
  });
  Parcel request;
  request.writeStrongBinder(plain);
  request.writeStrongBinder(own);
  request.writeStrongBinder(plain);
  request.writeStrongBinder(factory);
  ASSERT_EQ(OK, connection_->transact(3, 9, request, nullptr, 0));
  Parcel again;
  again.writeStrongBinder(plain);
  ASSERT_EQ(OK, connection_->transact(3, 9, again, nullptr, 0));
  ASSERT_EQ(OK, connection_->transact(3, 9, Parcel(), nullptr, 0));
}

// Counts its destructions; answers every call OK.
class Session : public LocalObject {
 public:
  explicit Session(std::atomic<int>& gone) : LocalObject(String16("test.ISession")), gone_(gone) {}
  ~Session() override { ++gone_; }

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }

 private:
  std::atomic<int>& gone_;
};

// The daemon settles records as its nodes go (OBJECT_RELEASED); a record it had not read when
// it let a node go keeps the object, and makes a new node, which is told the descriptor again.
TEST_F(ConnectionTest, AnObjectGoesOnlyOnceTheDaemonHasSettledEveryRecordOfItSent) {
  std::atomic<int> gone{0};
  sp<Session> session = makeShared<Session>(gone);
  const uint64_t id = session->objectId();
  auto released = [this](uint64_t objectId, uint32_t count) {
    std::vector<uint8_t> frame;
    wire::appendObjectReleased(frame, objectId, count);
    daemon_->send(frame);
  };
  auto countDescribed = [this, id] {
    size_t count = 0;
    for (const DaemonEnd::Described& described : daemon_->described())
      count += described.objectId == id;
    return count;
  };
  playDaemon([&] {
    uint32_t probe = 0, replyId = 0;
    wire::TransactHeader header{};
    Parcel request, reply;
    status_t status = OK;
    ASSERT_TRUE(daemon_->readTransact(probe, header, request));
    ASSERT_EQ(2u, request.objectOffsets().size());
    ASSERT_TRUE(daemon_->readTransact(probe, header, request));
    ASSERT_EQ(1u, request.objectOffsets().size());
    // The node went after the first frame, whose two records it settles; the third crossed.
    released(id, 2);
    ASSERT_TRUE(daemon_->readTransact(probe, header, request));
    // A call through the handle that the third record made is served.
    daemon_->sendDeliver(50, deliverTo(id, 1), Parcel());
    ASSERT_TRUE(daemon_->readReply(replyId, status, reply));
    EXPECT_EQ(50u, replyId);
    EXPECT_EQ(OK, status);
    daemon_->sendReply(probe, OK, Parcel());

    // Sent again: described again, for the node the crossing record made.
    ASSERT_TRUE(daemon_->readTransact(probe, header, request));
    EXPECT_EQ(1u, header.flags & FLAG_ONE_WAY);
    ASSERT_TRUE(daemon_->readTransact(probe, header, request));
    EXPECT_EQ(2u, countDescribed());
    released(id, 2);  // the crossing one and this one: none left on its way
    daemon_->sendReply(probe, OK, Parcel());

    ASSERT_TRUE(daemon_->readTransact(probe, header, request));
    daemon_->sendDeliver(51, deliverTo(id, 1), Parcel());
    ASSERT_TRUE(daemon_->readReply(replyId, status, reply));
    EXPECT_EQ(51u, replyId);
    EXPECT_EQ(DEAD_OBJECT, status);
    daemon_->sendReply(probe, OK, Parcel());
  });
  Parcel twice;
  twice.writeStrongBinder(session);
  twice.writeStrongBinder(session);
  ASSERT_EQ(OK, connection_->transact(3, 9, twice, nullptr, FLAG_ONE_WAY));
  Parcel once;
  once.writeStrongBinder(session);
  ASSERT_EQ(OK, connection_->transact(3, 9, once, nullptr, FLAG_ONE_WAY));
  ASSERT_EQ(OK, connection_->transact(3, 10, Parcel(), nullptr, 0));

  ASSERT_EQ(OK, connection_->transact(3, 9, once, nullptr, FLAG_ONE_WAY));
  once.clear();
  twice.clear();
  session.clear();  // held by the connection alone now
  EXPECT_EQ(0, gone.load());
  ASSERT_EQ(OK, connection_->transact(3, 10, Parcel(), nullptr, 0));
  EXPECT_EQ(1, gone.load());
  ASSERT_EQ(OK, connection_->transact(3, 10, Parcel(), nullptr, 0));
}

TEST_F(ConnectionTest, ALostConnectionFailsWaitingAndLaterCallsAndItsProxies) {
  sp<IBinder> proxy = ConnectionTestPeer(*connection_).proxyForHandle(4);
  playDaemon([this] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    daemon_->closeSocket();  // the daemon is gone while the call waits
  });
  EXPECT_EQ(DEAD_OBJECT, connection_->transact(1, 1, Parcel(), nullptr, 0));
  EXPECT_FALSE(connection_->isAlive());
  EXPECT_EQ(DEAD_OBJECT, connection_->transact(1, 1, Parcel(), nullptr, 0));
  EXPECT_EQ(DEAD_OBJECT, proxy->sendTransaction(1, Parcel(), nullptr));

  // Its handle means nothing on another connection: a request holding it is not sent.
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  DaemonEnd other(fds[1]);
  other.sendWelcome();
  sp<Connection> next = Connection::fromSocket(fds[0]);
  ASSERT_NE(nullptr, next);
  Parcel request;
  request.writeStrongBinder(proxy);
  EXPECT_EQ(DEAD_OBJECT, next->transact(0, 1, request, nullptr, FLAG_ONE_WAY));
  EXPECT_TRUE(next->isAlive());
}

// A daemon that stops reading must not hold a sender forever: a call's frame that finds no room
// by the call's deadline leaves a stream that cannot go on (part of it went out), so the
// connection counts as lost, for this call and every later one.
TEST_F(ConnectionTest, AFrameTheDaemonNeverReadsLosesTheConnectionAtTheCallsDeadline) {
  std::vector<uint8_t> data(8u << 20, 0x5a);  // far past what a socket buffer holds
  Parcel request;
  request.writeRaw(data.data(), data.size());
  {
    CallTimeoutScope quick(200);
    EXPECT_EQ(DEAD_OBJECT, connection_->transact(1, 1, request, nullptr, 0));
  }
  EXPECT_FALSE(connection_->isAlive());
  EXPECT_EQ(DEAD_OBJECT, connection_->transact(1, 1, Parcel(), nullptr, FLAG_ONE_WAY));
}

// A daemon that accepts nobody (stopped, or its backlog filled by others) must not hold a
// client in connect forever: connecting ends at the call's deadline, as an unanswered HELLO does.
TEST(ConnectTest, ADaemonThatAcceptsNobodyFailsTheConnectAtTheCallsDeadline) {
  harness::ListeningSocket listening(0);
  ASSERT_TRUE(listening.valid());
  std::vector<UniqueFd> held;  // connections nobody accepts, until the backlog is full
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd;
    if (wire::connectUnixSocket(listening.path(), deadlineIn(std::chrono::milliseconds(50)), fd) !=
        OK) {
      break;
    }
    held.push_back(std::move(fd));
  }
  ASSERT_FALSE(held.empty());
  CallTimeoutScope quick(200);
  EXPECT_EQ(nullptr, Connection::connectTo(listening.path().c_str()));
}

struct BrokenReplyCase {
  const char* name;
  std::vector<uint8_t> (*frame)(uint32_t id);
  status_t expected;
  bool staysAlive;
};

std::vector<uint8_t> replyWithRecord(uint32_t id, ObjectRecord record, uint32_t offset) {
  std::vector<uint8_t> data(20, 0);
  wire::writeRecord(data.data(), 0, record);
  std::vector<uint8_t> out;
  std::vector<uint32_t> offsets{offset};
  wire::appendReply(out, id, OK, data, offsets);
  return out;
}

const BrokenReplyCase BROKEN_REPLIES[] = {
    {"RecordPastTheEnd",
     [](uint32_t id) {
       return replyWithRecord(id, {ObjectRecord::HANDLE, 0, 1}, 8);
     },
     BAD_PARCEL, true},
    {"UnknownRecordKind",
     [](uint32_t id) {
       return replyWithRecord(id, {9, 0, 1}, 0);
     },
     BAD_PARCEL, true},
    {"HandleBeyond32Bits",
     [](uint32_t id) {
       return replyWithRecord(id, {ObjectRecord::HANDLE, 0, 1ull << 32}, 0);
     },
     BAD_PARCEL, true},
    {"ShortHeader",
     [](uint32_t id) {
       std::vector<uint8_t> out;
       std::vector<uint8_t> body(6, 0);
       wire::appendRaw(out, wire::REPLY, id, body);
       return out;
     },
     BAD_PARCEL, true},
    {"FrameOfAnotherKind",
     [](uint32_t) {
       std::vector<uint8_t> out;
       wire::appendWelcome(out);
       return out;
     },
     DEAD_OBJECT, false},
    {"HugeAnnouncedBody",
     [](uint32_t id) {
       std::vector<uint8_t> out;
       wire::FrameHeader header{0xFFFFFFF0u, wire::REPLY, id};
       out.resize(sizeof header);
       wire::store(out.data(), header);
       return out;
     },
     DEAD_OBJECT, false},
};

void PrintTo(const BrokenReplyCase& row, std::ostream* out) { *out << row.name; }

class BrokenReplyTest : public ConnectionTest,
                        public ::testing::WithParamInterface<BrokenReplyCase> {};

TEST_P(BrokenReplyTest, FailsTheCallAndDropsTheConnectionOnlyWhenTheStreamIsBroken) {
  const BrokenReplyCase& row = GetParam();
  playDaemon([this, &row] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    daemon_->send(row.frame(id));
  });
  Parcel reply;
  EXPECT_EQ(row.expected, connection_->transact(1, 1, Parcel(), &reply, 0));
  EXPECT_EQ(row.staysAlive, connection_->isAlive());
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenReplyTest, ::testing::ValuesIn(BROKEN_REPLIES),
                         [](const auto& row) { return std::string(row.param.name); });

// Handshakes: what the daemon end answers to HELLO, and whether a connection results.
struct HandshakeCase {
  const char* name;
  std::vector<uint8_t> (*answer)();
  bool connects;
};

const HandshakeCase HANDSHAKES[] = {
    {"Welcome",
     [] {
       std::vector<uint8_t> out;
       wire::appendWelcome(out);
       return out;
     },
     true},
    {"Refused",
     [] {
       std::vector<uint8_t> out;
       wire::appendRefused(out, PERMISSION_DENIED);
       return out;
     },
     false},
    {"OtherVersion",
     [] {
       std::vector<uint8_t> out;
       wire::appendWelcome(out, wire::PROTOCOL_VERSION + 1);
       return out;
     },
     false},
    {"WelcomeTooShort",
     [] {
       std::vector<uint8_t> out;
       std::vector<uint8_t> body(2, 0);
       wire::appendRaw(out, wire::WELCOME, 0, body);
       return out;
     },
     false},
    {"SilenceThenClose", [] { return std::vector<uint8_t>(); }, false},
};

void PrintTo(const HandshakeCase& row, std::ostream* out) { *out << row.name; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, ConnectsOnlyOnWelcomeOfThisVersion) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  DaemonEnd daemon(fds[1]);
  daemon.send(GetParam().answer());
  ::shutdown(fds[1], SHUT_WR);  // nothing more comes: the handshake cannot wait for it
  sp<Connection> connection = Connection::fromSocket(fds[0]);
  EXPECT_EQ(GetParam().connects, connection != nullptr);
  EXPECT_TRUE(daemon.expectHello());
}

INSTANTIATE_TEST_SUITE_P(Rows, HandshakeTest, ::testing::ValuesIn(HANDSHAKES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ConnectTest, NullAtOnceWhenNothingListens) {
  char folder[] = "/tmp/plovex-connect-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  std::string missing = std::string(folder) + "/missing.sock";
  // A socket file whose listener is gone: connect is refused.
  std::string stale = std::string(folder) + "/stale.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ::close(listener);

  EXPECT_EQ(nullptr, Connection::connectTo(missing.c_str()));
  EXPECT_EQ(nullptr, Connection::connectTo(stale.c_str()));
  ::setenv("PLOVEX_SOCKET", stale.c_str(), 1);
  EXPECT_EQ(nullptr, defaultServiceManager());
  ::unlink(stale.c_str());
  ::rmdir(folder);
}

TEST(ConnectTest, TheSocketSetForTheProcessComesBeforeTheEnvironmentAndLeavesItAsItWas) {
  ::setenv("PLOVEX_SOCKET", "/nonexistent/from-the-environment.sock", 1);
  setManagerSocket("/nonexistent/chosen.sock");
  EXPECT_EQ("/nonexistent/chosen.sock", managerSocket());
  EXPECT_EQ(nullptr, defaultServiceManager());
  EXPECT_STREQ("/nonexistent/from-the-environment.sock", std::getenv("PLOVEX_SOCKET"));
  EXPECT_EQ("", connectedManagerSocket());
  disconnectManager();  // nothing to end: nothing happens
  setManagerSocket("");
  EXPECT_EQ("/nonexistent/from-the-environment.sock", managerSocket());
  ::unsetenv("PLOVEX_SOCKET");
  setManagerSocket(nullptr);
  EXPECT_EQ(systemManagerSocket(), managerSocket());
}

}  // namespace
}  // namespace plovex
