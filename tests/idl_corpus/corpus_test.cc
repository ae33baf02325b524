// SPDX-License-Identifier: Apache-2.0
// The generated code of the files of this folder, each something the generator once got
// wrong: built with every warning of the project as an error (and the sanitizers in their
// builds), and each interface called in-process through its Proxy and Service, so that what
// compiles also encodes and decodes.
#include <gtest/gtest.h>

#include "cycle_b.h"
// The other headers after the cycle's second file.
#include "cycle_a.h"
#include "list_cycle_backward.h"
#include "list_cycle_forward.h"
#include "odd_text.h"
#include "platform/status.h"
#include "platform/strong_pointer.h"

namespace corpus {

a::Root rootWithOneBranch();  // cycle_a_first.cc

namespace {

using ::plovex::OK;
using ::plovex::status_t;
using ::plovex::String16;

class Forward : public forward::IForward::Service {
 public:
  status_t echo(const forward::A& a, forward::A& back) override {
    back = a;
    return OK;
  }
};

class Backward : public backward::IBackward::Service {
 public:
  status_t echo(const backward::B& b, backward::B& back) override {
    back = b;
    return OK;
  }
};

class Roots : public a::IRoots::Service {
 public:
  status_t grow(const b::Branch& branch, a::Root& root) override {
    root.branches.push_back(branch);
    return OK;
  }
};

class Branches : public b::IBranches::Service {
 public:
  status_t cut(const a::Root& root, b::Branch& branch) override {
    branch.root = root;
    branch.name = String16("cut");
    return OK;
  }
};

class LongNames : public odd::ILongNames::Service {
 public:
  status_t aMethodWhoseNameIsRatherLongForOneLine(
      const std::vector<std::vector<std::optional<String16>>>& first, const odd::Empty&,
      const std::vector<uint8_t>& third, std::vector<odd::Empty>& result,
      int64_t& another) override {
    result.assign(first.size(), odd::Empty{});
    another = static_cast<int64_t>(third.size());
    return OK;
  }
  status_t nothing() override { return OK; }
  status_t fire() override {
    ++fired;
    return OK;
  }
  int fired = 0;
};

TEST(GeneratedCorpusTest, RecordsThatHoldEachOtherThroughAListRoundTrip) {
  forward::A a{{forward::B{forward::A{{}}, 1}, forward::B{forward::A{{forward::B{{}, 3}}}, 2}}};
  forward::A aBack;
  ASSERT_EQ(OK, forward::IForward::Proxy(::plovex::makeShared<Forward>()).echo(a, aBack));
  EXPECT_TRUE(a == aBack);
  backward::B b{backward::A{{backward::B{{}, 5}}}, 6};
  backward::B bBack;
  ASSERT_EQ(OK, backward::IBackward::Proxy(::plovex::makeShared<Backward>()).echo(b, bBack));
  EXPECT_TRUE(b == bBack);
}

TEST(GeneratedCorpusTest, FilesThatImportEachOtherRoundTrip) {
  a::Root root = rootWithOneBranch();
  b::Branch branch;
  ASSERT_EQ(OK, b::IBranches::Proxy(::plovex::makeShared<Branches>()).cut(root, branch));
  EXPECT_TRUE(branch.root == root);
  a::Root grown;
  ASSERT_EQ(OK, a::IRoots::Proxy(::plovex::makeShared<Roots>()).grow(branch, grown));
  ASSERT_EQ(1u, grown.branches.size());
  EXPECT_TRUE(grown.branches[0] == branch);
}

// Constants keep their values and types at the ends of their ranges.
static_assert(odd::IConstants::LEAST == INT64_MIN);
static_assert(odd::IConstants::MOST == INT64_MAX);
static_assert(odd::IConstants::ALL == UINT32_MAX);
static_assert(odd::IConstants::NEGATIVE == INT32_MIN);
static_assert(odd::IConstants::ON);

TEST(GeneratedCorpusTest, AStringConstantKeepsItsBytes) {
  EXPECT_STREQ("caf\xC3\xA9 ?\?= ?\?/ 'x' */", odd::IConstants::TEXT);
}

TEST(GeneratedCorpusTest, EmptyRecordsAndLongSignaturesRoundTrip) {
  ::plovex::sp<LongNames> service = ::plovex::makeShared<LongNames>();
  odd::ILongNames::Proxy proxy(service);
  std::vector<odd::Empty> result;
  int64_t another = 0;
  ASSERT_EQ(OK, proxy.aMethodWhoseNameIsRatherLongForOneLine({{}, {std::nullopt}}, odd::Empty{},
                                                             {1, 2, 3}, result, another));
  EXPECT_EQ(2u, result.size());
  EXPECT_EQ(3, another);
  EXPECT_EQ(OK, proxy.nothing());
  EXPECT_EQ(OK, proxy.fire());
  EXPECT_EQ(1, service->fired);
}

}  // namespace
}  // namespace corpus
