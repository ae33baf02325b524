// SPDX-License-Identifier: Apache-2.0
#include "app/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/commands_test_support.h"
#include "testing/fake_binder.h"

namespace plovex {
namespace {

using testing::CommandLine;
using testing::EXPECTED_USAGE;
using testing::FakeBinder;

// Drives runMain in-process with a fake manager that holds one service, "echo", and checks exit
// status, captured output and which manager calls were made. Each test passes words to run(),
// which builds an argv, clears both captured streams, restarts getopt and checks the manager's
// reference counts. The streams then show only the latest run, while the fake's call counters add
// up over the whole test. The null-manager test builds its own command line, because run() passes
// the fake.
class EntryTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fake_->add("echo", makeShared<FakeBinder>("example.IEcho"));
  }

  /// Runs `plovex WORDS...` on the fake manager and checks that the run released the one
  /// reference it was given: only the fixture's two remain.
  int run(std::vector<std::string> arguments) {
    std::vector<std::string> words{"plovex"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    CommandLine line(words);
    out_.clear();
    err_.clear();
    optind = 0;  // a fresh getopt scan
    int status = runMain(line.argc(), line.argv(), sp<ServiceManager>(fake_));
    EXPECT_EQ(2, fake_->getStrongCount());
    // Three is the fixture's two references plus the run's own; a command that kept its own copy
    // of the pointer during a manager call would make it 4.
    for (int32_t count : fake_->strongCountsAtCalls()) EXPECT_EQ(3, count);
    return status;
  }

  // Quotes each word so that an empty one still shows in a failure message; no words give an empty
  // string.
  static std::string named(const std::vector<std::string>& words) {
    std::string name;
    for (const std::string& word : words) name += "'" + word + "' ";
    return name;
  }
};

TEST_F(EntryTest, UsageRequestsPrintTheUsageOnceAndRunNothing) {
  // "--" alone leaves optind equal to argc, so it counts as no command word. In the cases with a
  // command after the option, usage wins and the command is not run.
  const std::vector<std::string> cases[] = {
      {},
      {"-h"},
      {"-?"},
      {"-h?"},
      {"-h", "-h"},
      {"-h", "list"},
      {"-?", "check", "x"},
      {"--"},
      {"-x"},
      {"-hx", "call", "echo", "3"},
  };
  for (const std::vector<std::string>& words : cases) {
    EXPECT_EQ(0, run(words)) << named(words);
    EXPECT_EQ((std::vector<std::string>{EXPECTED_USAGE}), out_.writes()) << named(words);
    EXPECT_EQ("", err_.text()) << named(words);  // getopt's own message goes to fd 2
  }
  EXPECT_EQ(0, fake_->listCalls());
  EXPECT_TRUE(fake_->lookups().empty());
}

TEST_F(EntryTest, UnknownCommandWordIsReportedAsTyped) {
  // getopt does not treat "-" or "" as options, so both arrive as command words.
  for (const char* word : {"CHECK", "lis", "checks", "-", "", "list2"}) {
    EXPECT_EQ(10, run({word, "list"})) << word;
    EXPECT_EQ((std::vector<std::string>{"plovex: Unknown command ", word, "\n"}), err_.writes());
    EXPECT_EQ((std::vector<std::string>{EXPECTED_USAGE}), out_.writes()) << word;
  }
  EXPECT_EQ(0, fake_->listCalls());
}

TEST_F(EntryTest, DispatchesOnTheWordAfterTheOptions) {
  EXPECT_EQ(0, run({"list", "-h"}));
  EXPECT_EQ("Found 1 services:\n0\techo: [example.IEcho]\n", out_.text());

  EXPECT_EQ(0, run({"--", "list"}));
  EXPECT_EQ("Found 1 services:\n0\techo: [example.IEcho]\n", out_.text());

  EXPECT_EQ(0, run({"check", "echo"}));
  EXPECT_EQ("Service echo: found\n", out_.text());

  EXPECT_EQ(10, run({"check"}));
  EXPECT_EQ("plovex: No service specified for check\n", err_.text());

  EXPECT_EQ(10, run({"call", "nosuch", "3"}));
  EXPECT_EQ("plovex: Service nosuch does not exist\n", err_.text());
  EXPECT_EQ("", out_.text());

  EXPECT_EQ(10, run({"call", "echo", "3", "i32"}));
  EXPECT_EQ("plovex: no integer supplied for 'i32'\n", err_.text());

  // A command's own arguments may begin with "-": options end at the command word.
  EXPECT_EQ(0, run({"call", "echo", "-1", "i32", "-5"}));
  EXPECT_EQ("", err_.text());
  // This tells the runs apart: if getopt had reordered, "-1" would count as an unknown option and
  // print the usage, still with status 0 and nothing in err_.
  EXPECT_EQ("Result: ", out_.writes().front());
  // Counts the two list runs above; the check and call runs add none.
  EXPECT_EQ(2, fake_->listCalls());
}

TEST_F(EntryTest, NoManagerGivesOnlyTheDiagnosticAndStatus20) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"-h"}, {"list"}, {"bogus"}}) {
    std::vector<std::string> all{"plovex"};
    all.insert(all.end(), words.begin(), words.end());
    CommandLine line(all);
    out_.clear();
    err_.clear();
    optind = 0;
    // Status 20 holds even for "-h" and "bogus", which would otherwise give 0 and 10, because the
    // null test comes before getopt.
    EXPECT_EQ(20, runMain(line.argc(), line.argv(), nullptr)) << named(words);
    EXPECT_EQ((std::vector<std::string>{"plovex: Unable to get default service manager!", "\n"}),
              err_.writes());
    EXPECT_EQ("", out_.text()) << named(words);
  }
}

}  // namespace
}  // namespace plovex
