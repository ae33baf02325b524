// SPDX-License-Identifier: Apache-2.0
#include "platform/local_object.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace plovex {
namespace {

// Sends transactions straight to local objects and checks which of them reach onTransact and what
// the caller gets back. Counter logs each code it receives and whether a reply parcel came with
// it, so a test can compare that log with the returned status and the reply. Silent overrides
// nothing and so shows the base class's own answers. The last tests check object ids and the
// caller identity outside a transaction.
class Counter : public LocalObject {
 public:
  explicit Counter(bool ownDescriptorQuery = false)
      : LocalObject(String16("test.ICounter")), ownDescriptorQuery_(ownDescriptorQuery) {}
  std::vector<uint32_t> codes;
  std::vector<bool> hadReply;

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t /*flags*/) override {
    codes.push_back(code);
    hadReply.push_back(reply != nullptr);
    if (code == 1 && reply != nullptr) reply->writeInt32(request.readInt32() + 1);
    return code == 1 ? OK : -1000;
  }
  // When true, sendTransaction passes INTERFACE_DESCRIPTOR_CODE on to onTransact.
  bool handlesDescriptorQuery() const override { return ownDescriptorQuery_; }

 private:
  bool ownDescriptorQuery_;
};

class Silent : public LocalObject {
 public:
  Silent() : LocalObject(String16("test.ISilent")) {}
};

TEST(LocalObjectTest, AnswersTheDescriptorQueryItselfWhateverTheRequest) {
  sp<Counter> counter = makeShared<Counter>();
  Parcel request;
  request.writeInt32(12);  // not empty: the query is answered anyway
  Parcel reply;
  EXPECT_EQ(OK, counter->sendTransaction(INTERFACE_DESCRIPTOR_CODE, request, &reply));
  Parcel expected;
  expected.writeString16(String16("test.ICounter"));
  // Comparing whole buffers also catches extra bytes before or after the descriptor.
  EXPECT_EQ(std::vector<uint8_t>(expected.data(), expected.data() + expected.dataSize()),
            std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize()));
  EXPECT_TRUE(counter->codes.empty());
}

TEST(LocalObjectTest, HandsOtherCodesToOnTransactWithTheirStatus) {
  sp<Counter> counter = makeShared<Counter>();
  Parcel request;
  request.writeInt32(41);
  Parcel reply;
  EXPECT_EQ(OK, counter->sendTransaction(1, request, &reply));
  EXPECT_EQ(42, reply.readInt32());
  EXPECT_EQ(-1000, counter->sendTransaction(2, Parcel(), &reply));
  // One-way: the handler gets no reply to fill even when the caller passed one.
  EXPECT_EQ(-1000, counter->sendTransaction(3, Parcel(), &reply, FLAG_ONE_WAY));
  // The one-way call is logged already: it ran before sendTransaction returned, which is how its
  // -1000 could come back.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), counter->codes);
  EXPECT_EQ((std::vector<bool>{true, true, false}), counter->hadReply);

  sp<Silent> silent = makeShared<Silent>();
  EXPECT_EQ(UNKNOWN_TRANSACTION, silent->sendTransaction(1, Parcel(), &reply));
}

TEST(LocalObjectTest, AnObjectThatScriptsTheQueryReceivesIt) {
  sp<Counter> counter = makeShared<Counter>(true);
  Parcel reply;
  EXPECT_EQ(-1000, counter->sendTransaction(INTERFACE_DESCRIPTOR_CODE, Parcel(), &reply));
  EXPECT_EQ(std::vector<uint32_t>{INTERFACE_DESCRIPTOR_CODE}, counter->codes);
  // Counter writes a reply for code 1 only, so an empty parcel shows that the base class added no
  // descriptor.
  EXPECT_EQ(0u, reply.dataSize());
}

TEST(LocalObjectTest, IdsAreDistinctAndRecordsCarryThem) {
  sp<Silent> a = makeShared<Silent>();
  sp<Silent> b = makeShared<Silent>();
  // Both objects are still alive, so this says nothing about reuse of an id after destruction.
  EXPECT_NE(a->objectId(), b->objectId());
  EXPECT_EQ(ObjectRecord::LOCAL, a->objectRecord().kind);
  EXPECT_EQ(a->objectId(), a->objectRecord().value);
}

TEST(LocalObjectTest, OutsideATransactionTheCallerIsThisProcess) {
  CallerIdentity caller = LocalObject::callingIdentity();
  // These are the real ids, which can differ from the effective ones in a set-user-ID program.
  EXPECT_EQ(::getuid(), caller.uid);
  EXPECT_EQ(::getgid(), caller.gid);
  EXPECT_EQ(::getpid(), caller.pid);
}

}  // namespace
}  // namespace plovex
