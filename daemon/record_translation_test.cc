// SPDX-License-Identifier: Apache-2.0
// The rewrite of object records between two connections, without sockets: each row of the
// table in docs/protocol.md ("References and handles"), the refusals, and that a refused
// parcel leaves no reference behind.
#include "daemon/record_translation.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <initializer_list>
#include <memory>
#include <vector>

namespace plovex::daemon::records {
namespace {

constexpr uint64_t PLENTY = 1000;

// Two connections of different uids, with no socket (fd -1): A writes, B receives.
struct Pair {
  UidUsage usageA, usageB;
  Connection a{1, -1, ucred{100, 1000, 1000}, 1 << 20, 64, 64, usageA};
  Connection b{2, -1, ucred{200, 2000, 2000}, 1 << 20, 64, 64, usageB};

  // B's handle for the node of A's object `objectId` (as a call from A to B would give it).
  uint32_t handleOfBFor(uint64_t objectId) {
    return b.acquireHandle(a.nodeFor(objectId), b.usage());
  }
};

// A parcel's data holding `records` one after the other, and their offsets.
struct Parcel {
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;
  explicit Parcel(std::initializer_list<ObjectRecord> records)
      : data(records.size() * wire::RECORD_SIZE) {
    uint32_t offset = 0;
    for (const ObjectRecord& record : records) {
      wire::writeRecord(data.data(), offset, record);
      offsets.push_back(offset);
      offset += wire::RECORD_SIZE;
    }
  }
  wire::Payload payload() const { return {data, offsets}; }
};

ObjectRecord local(uint64_t id, uint32_t flags = 0) { return {ObjectRecord::LOCAL, flags, id}; }
ObjectRecord handle(uint64_t h, uint32_t flags = 0) { return {ObjectRecord::HANDLE, flags, h}; }

std::vector<ObjectRecord> translated(Connection& from, Connection& to, const Parcel& parcel,
                                     status_t expected = OK) {
  std::vector<ObjectRecord> out;
  EXPECT_EQ(expected, translate(from, to, parcel.payload(), PLENTY, out));
  return out;
}

TEST(RecordTranslationTest, NoneStaysNone) {
  Pair p;
  std::vector<ObjectRecord> out = translated(p.a, p.b, Parcel{ObjectRecord{}});
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(ObjectRecord::NONE, out[0].kind);
  EXPECT_EQ(0u, out[0].value);
}

TEST(RecordTranslationTest, LocalBecomesTheReceiversHandleForTheSendersNode) {
  Pair p;
  std::vector<ObjectRecord> out = translated(p.a, p.b, Parcel{local(7, 0x5)});
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(ObjectRecord::HANDLE, out[0].kind);
  EXPECT_EQ(0x5u, out[0].flags) << "flags pass through";
  std::shared_ptr<Node> node = p.b.handles().lookup(static_cast<uint32_t>(out[0].value));
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(node, p.a.existingNode(7)) << "the node is made on first sight and is A's";
  EXPECT_EQ(1u, p.usageB.handles) << "the receiver's uid counts the handle";

  // Sent again: the same handle, one node.
  std::vector<ObjectRecord> again = translated(p.a, p.b, Parcel{local(7)});
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ(out[0].value, again[0].value);
  EXPECT_EQ(1u, p.b.handles().size());
}

TEST(RecordTranslationTest, LocalToItselfStaysLocal) {
  Pair p;
  std::vector<ObjectRecord> out = translated(p.a, p.a, Parcel{local(7)});
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(ObjectRecord::LOCAL, out[0].kind);
  EXPECT_EQ(7u, out[0].value);
  EXPECT_EQ(0u, p.a.handles().size());
}

TEST(RecordTranslationTest, AHeldHandleBecomesTheReceiversHandleOrItsOwnObject) {
  Pair p;
  UidUsage usageC;
  Connection c{3, -1, ucred{300, 3000, 3000}, 1 << 20, 64, 64, usageC};
  uint32_t held = p.handleOfBFor(9);

  // B passes A's object on to C: C gets its own handle for the same node.
  std::vector<ObjectRecord> toC = translated(p.b, c, Parcel{handle(held, 0x3)});
  ASSERT_EQ(1u, toC.size());
  EXPECT_EQ(ObjectRecord::HANDLE, toC[0].kind);
  EXPECT_EQ(0x3u, toC[0].flags);
  EXPECT_EQ(p.a.existingNode(9), c.handles().lookup(static_cast<uint32_t>(toC[0].value)));

  // B passes it back to its owner: A gets its own object.
  std::vector<ObjectRecord> toA = translated(p.b, p.a, Parcel{handle(held)});
  ASSERT_EQ(1u, toA.size());
  EXPECT_EQ(ObjectRecord::LOCAL, toA[0].kind);
  EXPECT_EQ(9u, toA[0].value);
  EXPECT_EQ(0u, p.a.handles().size());
}

TEST(RecordTranslationTest, HandleZeroIsTheManagerEverywhere) {
  Pair p;
  std::vector<ObjectRecord> out = translated(p.a, p.b, Parcel{handle(0, 0x1)});
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(ObjectRecord::HANDLE, out[0].kind);
  EXPECT_EQ(0u, out[0].value);
  EXPECT_EQ(0x1u, out[0].flags);
  EXPECT_EQ(0u, p.b.handles().size());
}

TEST(RecordTranslationTest, RefusalsTakeNoReferenceAndLeaveTheOutputAlone) {
  struct Case {
    const char* what;
    ObjectRecord bad;
    uint64_t maxHandlesPerUid;
    status_t expected;
  };
  const Case cases[] = {
      {"a handle the sender does not hold", handle(42), PLENTY, BAD_PARCEL},
      {"a handle beyond 32 bits", handle(uint64_t{1} << 32), PLENTY, BAD_PARCEL},
      {"no room for the new handles in the receiver's uid", local(8), 1, LIMIT_EXCEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    // A LOCAL record before the bad one: it must not have left a handle in B.
    Parcel parcel{local(7), c.bad};
    std::vector<ObjectRecord> out = {ObjectRecord{ObjectRecord::LOCAL, 0, 99}};
    EXPECT_EQ(c.expected, translate(p.a, p.b, parcel.payload(), c.maxHandlesPerUid, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(99u, out[0].value);
    EXPECT_EQ(0u, p.b.handles().size());
    EXPECT_EQ(0u, p.usageB.handles);
  }
}

TEST(RecordTranslationTest, RecordForGivesANullRecordWhenTheTableIsFull) {
  Pair p;
  ObjectRecord first = recordFor(p.b, p.a.nodeFor(1), 1);
  EXPECT_EQ(ObjectRecord::HANDLE, first.kind);
  ObjectRecord full = recordFor(p.b, p.a.nodeFor(2), 1);
  EXPECT_EQ(ObjectRecord::NONE, full.kind);
  // A handle it already holds is delivered again, full or not.
  ObjectRecord again = recordFor(p.b, p.a.existingNode(1), 1);
  EXPECT_EQ(first.value, again.value);
}

TEST(RecordTranslationTest, HandlesChargedToAPayerCountInItsTotalAndItsShareOfTheTable) {
  Pair p;
  // A's call puts three of A's objects in B's table: A pays, up to the table limit for A.
  Parcel three({local(1), local(2), local(3)});
  std::vector<ObjectRecord> out;
  ASSERT_EQ(OK, translate(p.a, p.b, three.payload(), PLENTY, out, &p.usageA));
  EXPECT_EQ(3u, p.usageA.handles);
  EXPECT_EQ(0u, p.usageB.handles);
  EXPECT_EQ(3u, p.b.handlesChargedTo(p.usageA));
  // B's own share of its table is untouched: it may still take its 64 handles.
  EXPECT_EQ(64u, handleRoom(p.b, PLENTY));
  EXPECT_EQ(61u, handleRoom(p.b, PLENTY, &p.usageA));
  // A's uid total holds too: one more would pass 3.
  Parcel fourth({local(4)});
  EXPECT_EQ(LIMIT_EXCEEDED, translate(p.a, p.b, fourth.payload(), 3, out, &p.usageA));

  // The charge goes with the handle, or with B's table.
  uint32_t freed = static_cast<uint32_t>(out[0].value);
  bool wasFreed = false;
  UidUsage* payer = nullptr;
  ASSERT_EQ(OK, p.b.releaseHandle(freed, 1, wasFreed, payer));
  EXPECT_TRUE(wasFreed);
  EXPECT_EQ(&p.usageA, payer);
  EXPECT_EQ(2u, p.usageA.handles);
  std::vector<UidUsage*> payers = p.b.clearHandles();
  EXPECT_EQ(std::vector<UidUsage*>{&p.usageA}, payers);
  EXPECT_EQ(0u, p.usageA.handles);
}

}  // namespace
}  // namespace plovex::daemon::records
