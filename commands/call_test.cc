// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "testing/commands_test_support.h"
#include "testing/fake_binder.h"

namespace plovex {
namespace {

using testing::Bytes;
using testing::CommandLine;
using testing::EXPECTED_USAGE;
using testing::FakeBinder;
using testing::RecordingOutput;

// Runs the whole `call` command against fake services and checks what reaches the service, what is
// printed and which references remain. CallTest registers one service, "echo", and run() passes a
// command line to runCall as the driver of the command would. A service that is found first
// receives the descriptor query, under the code QUERY, and then, if its descriptor is usable, the
// call itself. Tests therefore either strip the first recorded transaction with calls() or pick
// the two out by position.
constexpr uint32_t QUERY = 0x5F4E5446;

class CallTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // An override replaces the base's SetUp, so the base's part runs only through this call.
    CommandTest::SetUp();
    echo_->setDescriptor("example.IEcho");
    Parcel reply;
    reply.writeInt32(42);
    // Only code 3 gets an answer here; a test that needs another reply or status sets it for its
    // own code.
    echo_->setAnswer(3, OK, reply);
    fake_->add("echo", echo_);
  }

  void run(std::vector<std::string> arguments) {
    std::vector<std::string> words{"plovex", "call"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    CommandLine line(words);
    // Index 1 is "call" itself, which runCall steps past.
    optind = 1;
    runCall(line.argc(), line.argv(), manager_, status_);
  }

  /// "Result: ", the reply as the platform prints it, the line end.
  static std::string resultLine(const Parcel& reply) {
    // The expected text comes from Parcel's own print, so these tests don't depend on how a reply
    // is laid out.
    RecordingOutput printed;
    reply.print(printed, 0);
    return "Result: " + printed.text() + "\n";
  }

  /// The transactions after the descriptor query.
  std::vector<FakeBinder::Transaction> calls() const {
    // A copy, so that erasing the query leaves the fake's record whole and calls() can be used
    // repeatedly in one test.
    std::vector<FakeBinder::Transaction> sent = echo_->transactions();
    // ASSERT_ macros can't be used in a function that returns a value; the if below guards the
    // empty case instead.
    EXPECT_FALSE(sent.empty());
    if (!sent.empty()) {
      EXPECT_EQ(QUERY, sent[0].code);
      sent.erase(sent.begin());
    }
    return sent;
  }

  // This reference and the manager's make up the strong count of 2 that the tests expect outside a
  // call.
  sp<FakeBinder> echo_ = makeShared<FakeBinder>();
  const Bytes token_ = Bytes().str(u"example.IEcho");
};

TEST_F(CallTest, MissingServiceOrCodeReportsAndPrintsUsageWithoutLookUp) {
  const struct {
    std::vector<std::string> arguments;
    const char* diagnostic;
  } cases[] = {
      {{}, "plovex: No service specified for call\n"},
      {{"echo"}, "plovex: No code specified for call\n"},
  };
  for (const auto& c : cases) {
    out_.clear();
    err_.clear();
    status_ = 0;
    run(c.arguments);
    EXPECT_EQ(c.diagnostic, err_.text());
    EXPECT_EQ((std::vector<std::string>{EXPECTED_USAGE}), out_.writes());
    EXPECT_EQ(10, status_);
  }
  // Checked once after the loop, since the record would hold a look-up made by either case.
  EXPECT_TRUE(fake_->lookups().empty());
  EXPECT_TRUE(echo_->transactions().empty());
}

TEST_F(CallTest, SendsTheTokenAloneAndPrintsTheReply) {
  run({"echo", "3"});
  // Kept in a variable because calls() returns a temporary, and `sent` below refers to one of its
  // elements.
  std::vector<FakeBinder::Transaction> sentCalls = calls();
  ASSERT_EQ(1u, sentCalls.size());
  const FakeBinder::Transaction& sent = sentCalls[0];
  EXPECT_EQ(3u, sent.code);
  EXPECT_EQ(0u, sent.flags);
  EXPECT_EQ(token_.bytes(), sent.request);

  Parcel reply;
  reply.writeInt32(42);
  EXPECT_EQ(resultLine(reply), out_.text());
  // Printing the reply may take several writes, so only the first and the last are fixed.
  EXPECT_EQ("Result: ", out_.writes().front());
  EXPECT_EQ("\n", out_.writes().back());
  EXPECT_EQ("", err_.text());
  EXPECT_EQ(0, status_);
}

TEST_F(CallTest, AppendsTheArgumentsAfterTheToken) {
  run({"echo", "3", "i32", "7", "s16", "hi", "null"});
  ASSERT_EQ(1u, calls().size());
  EXPECT_EQ(Bytes().str(u"example.IEcho").i32(7).str(u"hi").nullBinder().bytes(),
            calls()[0].request);
  EXPECT_EQ(0, status_);
}

TEST_F(CallTest, ConvertsCodeWithAtoi) {
  const struct {
    const char* code;
    uint32_t sent;
  } cases[] = {
      {"3", 3},
      {"abc", 0},
      {"12abc", 12},
      {"0x10", 0},
      {"+7", 7},
      {"  7", 7},
      {"-1", 0xFFFFFFFFu},
      {"1598968902", QUERY},
      {"2147483648", 0x80000000u},            // low 32 bits of the long
      {"99999999999999999999", 0xFFFFFFFFu},  // strtol clamps to LONG_MAX first
  };
  for (const auto& c : cases) {
    // The fake's record grows from case to case; the two new entries start at `before`. Position
    // tells them apart even for "1598968902", where the call carries the same code as the query.
    size_t before = echo_->transactions().size();
    run({"echo", c.code});
    ASSERT_EQ(before + 2, echo_->transactions().size()) << c.code;
    EXPECT_EQ(QUERY, echo_->transactions()[before].code) << c.code;
    EXPECT_EQ(c.sent, echo_->transactions()[before + 1].code) << c.code;
  }
  // No case resets status_, so a single check covers them all.
  EXPECT_EQ(0, status_);
}

TEST_F(CallTest, ServiceThatDoesNotExistGetsNoCall) {
  // Three ways to the same message: "nosuch" is not registered, "failing" has its descriptor query
  // fail, and "empty" answers with an empty descriptor.
  sp<FakeBinder> failing = makeShared<FakeBinder>();
  failing->setDescriptor("example.IFailing", DEAD_OBJECT);
  fake_->add("failing", failing);
  sp<FakeBinder> empty = makeShared<FakeBinder>("");
  fake_->add("empty", empty);

  for (const char* name : {"nosuch", "failing", "empty"}) {
    out_.clear();
    err_.clear();
    status_ = 0;
    // "abc" is no number, yet the look-up must still happen, because CODE is converted after it.
    run({name, "abc", "i32", "7"});
    EXPECT_EQ(std::string("plovex: Service ") + name + " does not exist\n", err_.text());
    EXPECT_EQ((std::vector<std::string>{"plovex: Service ", name, " does not exist", "\n"}),
              err_.writes());
    EXPECT_EQ("", out_.text()) << name;
    EXPECT_EQ(10, status_) << name;
  }
  EXPECT_EQ(3u, fake_->lookups().size());
  for (FakeBinder* binder : {failing.get(), empty.get()}) {
    // One transaction means that the query was sent and the call was not.
    ASSERT_EQ(1u, binder->transactions().size());
    EXPECT_EQ(QUERY, binder->transactions()[0].code);
    // Back to the test's and the manager's references: the early return releases runCall's own
    // too.
    EXPECT_EQ(2, binder->getStrongCount());
  }
}

TEST_F(CallTest, StatusOfTheCallChangesNothing) {
  Parcel reply;
  reply.writeInt32(-7);
  // The reply is filled although the status is an error, to show that it is printed all the same.
  echo_->setAnswer(5, DEAD_OBJECT, reply);
  run({"echo", "5"});
  EXPECT_EQ(resultLine(reply), out_.text());
  EXPECT_EQ("", err_.text());
  EXPECT_EQ(0, status_);
}

TEST_F(CallTest, ArgumentErrorStillSendsThenPrintsResultAndUsage) {
  std::string errorsAtCall;
  // Captures the diagnostics at the moment of the call, which proves they are written before
  // sending. The hook also runs for the query, hence the test on the code.
  echo_->onTransaction = [&](uint32_t code) {
    if (code != QUERY) errorsAtCall = err_.text();
  };
  run({"echo", "3", "i32", "1", "i32"});
  EXPECT_EQ("plovex: no integer supplied for 'i32'\n", errorsAtCall);
  ASSERT_EQ(1u, calls().size());
  // The first i32 stays in the request; the second, without an operand, adds nothing.
  EXPECT_EQ(Bytes().str(u"example.IEcho").i32(1).bytes(), calls()[0].request);

  Parcel reply;
  reply.writeInt32(42);
  EXPECT_EQ(resultLine(reply) + EXPECTED_USAGE, out_.text());
  EXPECT_EQ(EXPECTED_USAGE, out_.writes().back());
  EXPECT_EQ(10, status_);
}

TEST_F(CallTest, QueriesBeforeCallingAndReleasesEverything) {
  // A list rather than one number, so that an unexpected second call would show.
  std::vector<int32_t> countsAtCall;
  echo_->onTransaction = [&](uint32_t code) {
    if (code != QUERY) countsAtCall.push_back(echo_->getStrongCount());
  };
  run({"echo", "3"});
  // During the call: the test's, the manager's and runCall's own; the query's copy is gone.
  EXPECT_EQ((std::vector<int32_t>{3}), countsAtCall);
  EXPECT_EQ(2, echo_->getStrongCount());
  // runCall takes the manager by reference and so adds no count of its own.
  EXPECT_EQ((std::vector<int32_t>{2}), fake_->strongCountsAtCalls());
}

}  // namespace
}  // namespace plovex
