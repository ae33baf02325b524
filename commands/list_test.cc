// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/status.h"
#include "testing/commands_test_support.h"
#include "testing/fake_binder.h"

namespace plovex {
namespace {

using testing::CommandLine;
using testing::FakeBinder;

class ListTest : public testing::CommandTest {
 protected:
  void runListOf(CommandLine& line) {
    // optind is a global, so it is set before each run to where main leaves it, on the command
    // word, here words[1].
    optind = 1;
    runList(line.argc(), line.argv(), manager_, status_);
  }
  void run() {
    CommandLine line{"plovex", "list"};
    runListOf(line);
  }
};

TEST_F(ListTest, EmptyListGivesTheHeaderAlone) {
  run();
  EXPECT_EQ("Found 0 services:\n", out_.text());
  // Each piece passed to << arrives as a write of its own, and so does the newline of endl. Even
  // the bare header is therefore four writes.
  EXPECT_EQ((std::vector<std::string>{"Found ", "0", " services:", "\n"}), out_.writes());
  EXPECT_EQ("", err_.text());
  EXPECT_EQ(0, status_);
}

TEST_F(ListTest, OneServiceKeepsThePluralHeader) {
  fake_->add("echo", makeShared<FakeBinder>("example.IEcho"));
  run();
  EXPECT_EQ("Found 1 services:\n0\techo: [example.IEcho]\n", out_.text());
  // The seven writes after the header show that a line is not gathered first and written whole.
  // That is what lets the name appear while its descriptor is still being asked for.
  EXPECT_EQ((std::vector<std::string>{"Found ", "1", " services:", "\n", "0", "\t", "echo", ": [",
                                      "example.IEcho", "]", "\n"}),
            out_.writes());
}

TEST_F(ListTest, NumbersServicesInTheManagersOrder) {
  fake_->add("zeta", makeShared<FakeBinder>("IZeta"));
  fake_->add("alpha", makeShared<FakeBinder>("IAlpha"));
  fake_->add("mid", makeShared<FakeBinder>("IMid"));
  run();
  EXPECT_EQ("Found 3 services:\n0\tzeta: [IZeta]\n1\talpha: [IAlpha]\n2\tmid: [IMid]\n",
            out_.text());
  EXPECT_EQ(0, status_);
}

// Covers an error status, an empty descriptor and an unanswered query. queryInterfaceDescriptor
// turns each into the empty string, so runList cannot tell them apart and neither reports them nor
// changes the status.
TEST_F(ListTest, ServiceWithoutAnAnswerGetsEmptyBrackets) {
  sp<FakeBinder> failing = makeShared<FakeBinder>();
  failing->setDescriptor("example.IHidden", DEAD_OBJECT);
  fake_->add("failing", failing);
  fake_->add("empty", makeShared<FakeBinder>(""));
  fake_->add("silent", makeShared<FakeBinder>());  // answers UNKNOWN_TRANSACTION
  run();
  EXPECT_EQ("Found 3 services:\n0\tfailing: []\n1\tempty: []\n2\tsilent: []\n", out_.text());
  EXPECT_EQ("", err_.text());
  EXPECT_EQ(0, status_);
}

TEST_F(ListTest, NameGoneAtItsLookUpGetsEmptyBracketsAndNoQuery) {
  sp<FakeBinder> echo = makeShared<FakeBinder>("example.IEcho");
  fake_->add("echo", echo);
  // The listing names a service that is not registered, as when one disappears between the listing
  // and its look-up. The null binder then gives empty brackets without a transaction, and the line
  // still takes number 0, so echo stays number 1.
  fake_->setListing({String16(u"gone"), String16(u"echo")});
  run();
  EXPECT_EQ("Found 2 services:\n0\tgone: []\n1\techo: [example.IEcho]\n", out_.text());
  EXPECT_EQ((std::vector<String16>{String16(u"gone"), String16(u"echo")}), fake_->lookups());
  EXPECT_EQ(1u, echo->transactions().size());
}

TEST_F(ListTest, NarrowsNonAsciiNamesAndDescriptors) {
  fake_->add(String16(u"gr\u00FC\u00DFe"), makeShared<FakeBinder>("I\xC3\xA9t\xF0\x9F\x98\x80"));
  run();
  EXPECT_EQ("Found 1 services:\n0\tgrrre: [IIttt]\n", out_.text());
}

TEST_F(ListTest, WordsAfterListChangeNothing) {
  fake_->add("echo", makeShared<FakeBinder>("example.IEcho"));
  // -h is an option of plovex itself. runList parses nothing, so it prints no usage text and
  // leaves optind at 1.
  CommandLine line{"plovex", "list", "-h", "more", ""};
  runListOf(line);
  EXPECT_EQ("Found 1 services:\n0\techo: [example.IEcho]\n", out_.text());
  EXPECT_EQ(1, optind);
  EXPECT_EQ(0, status_);
}

TEST_F(ListTest, WritesEachLineUpToTheBracketBeforeTheQueryAndLooksUpFirst) {
  sp<FakeBinder> alpha = makeShared<FakeBinder>("IAlpha");
  sp<FakeBinder> beta = makeShared<FakeBinder>("IBeta");
  fake_->add("alpha", alpha);
  fake_->add("beta", beta);
  std::vector<std::string> atLookUp;
  std::vector<std::string> atQuery;
  // The hooks copy the output so far at the moment of each call, which turns the order of writes,
  // look-ups and queries into text that can be compared.
  fake_->onFindService = [&](const String16&) { atLookUp.push_back(out_.text()); };
  alpha->onTransaction = [&](uint32_t) { atQuery.push_back(out_.text()); };
  beta->onTransaction = [&](uint32_t) { atQuery.push_back(out_.text()); };
  run();
  EXPECT_EQ(
      (std::vector<std::string>{"Found 2 services:\n", "Found 2 services:\n0\talpha: [IAlpha]\n"}),
      atLookUp);
  EXPECT_EQ((std::vector<std::string>{"Found 2 services:\n0\talpha: [",
                                      "Found 2 services:\n0\talpha: [IAlpha]\n1\tbeta: ["}),
            atQuery);
}

TEST_F(ListTest, HoldsOneServiceAtATimeAndNoReferenceAfterwards) {
  sp<FakeBinder> alpha = makeShared<FakeBinder>("IAlpha");
  sp<FakeBinder> beta = makeShared<FakeBinder>("IBeta");
  fake_->add("alpha", alpha);
  fake_->add("beta", beta);
  const int32_t alphaAtRest = alpha->getStrongCount();  // the test's and the manager's
  const int32_t managerAtRest = fake_->getStrongCount();
  // Sampled inside beta's transaction, because a leftover reference to alpha would show only while
  // the loop is still running. If runList collected its binders before printing, this count would
  // be higher than alphaAtRest.
  std::vector<int32_t> alphaWhileBetaRan;
  beta->onTransaction = [&](uint32_t) { alphaWhileBetaRan.push_back(alpha->getStrongCount()); };
  run();
  // By the time beta is asked, nothing of the command holds alpha any more.
  EXPECT_EQ(std::vector<int32_t>{alphaAtRest}, alphaWhileBetaRan);
  // Afterwards the command holds nothing: no service and no extra reference to the manager.
  EXPECT_EQ(alphaAtRest, alpha->getStrongCount());
  // beta has the same two holders as alpha, so one resting count serves for both. The hook
  // captures by reference and adds none.
  EXPECT_EQ(alphaAtRest, beta->getStrongCount());
  EXPECT_EQ(managerAtRest, fake_->getStrongCount());
}

}  // namespace
}  // namespace plovex
