// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "testing/commands_test_support.h"
#include "testing/fake_binder.h"

namespace plovex {
namespace {

using testing::CommandLine;
using testing::EXPECTED_USAGE;
using testing::FakeBinder;

// Checks that `check` makes one look-up, prints one line and leaves the service alone. The fixture
// registers a plain and an accented name, and run() starts runCheck with optind on "check". The
// cases compare the printed line, which repeats the argument's bytes, with the String16 that
// reached the manager.
class CheckTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fake_->add("echo", makeShared<FakeBinder>("example.IEcho"));
    // Registered as UTF-16, so the UTF-8 argument is found only if it is decoded correctly.
    fake_->add(String16(u"caf\u00E9"), makeShared<FakeBinder>("example.ICafe"));
  }
  void run(CommandLine& line) {
    optind = 1;
    runCheck(line.argc(), line.argv(), manager_, status_);
  }
};

TEST_F(CheckTest, WithoutAServiceReportsAndPrintsUsage) {
  CommandLine line{"plovex", "check"};
  run(line);
  EXPECT_EQ("plovex: No service specified for check\n", err_.text());
  EXPECT_EQ((std::vector<std::string>{EXPECTED_USAGE}), out_.writes());
  EXPECT_EQ(10, status_);
  EXPECT_TRUE(fake_->lookups().empty());
}

// `words` needs at least the name, as the failure messages use words[0].
struct CheckCase {
  std::vector<std::string> words;
  std::string line;
  String16 lookedUp;
};

TEST_F(CheckTest, WritesOneLineForTheNameAsTyped) {
  const CheckCase cases[] = {
      {{"echo"}, "Service echo: found\n", String16(u"echo")},
      {{"nosuch"}, "Service nosuch: not found\n", String16(u"nosuch")},
      {{"echo", "more", "words"}, "Service echo: found\n", String16(u"echo")},
      {{"Echo"}, "Service Echo: not found\n", String16(u"Echo")},
      {{""}, "Service : not found\n", String16()},
      // The line shows the argument's bytes; the look-up decodes them.
      {{"caf\xC3\xA9"}, "Service caf\xC3\xA9: found\n", String16(u"caf\u00E9")},
  };
  for (const CheckCase& c : cases) {
    std::vector<std::string> words{"plovex", "check"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    CommandLine line(words);
    // err_ is not cleared, so it must stay empty across all cases.
    out_.clear();
    status_ = 0;
    size_t lookupsBefore = fake_->lookups().size();
    run(line);
    EXPECT_EQ(c.line, out_.text()) << c.words[0];
    EXPECT_EQ("", err_.text()) << c.words[0];
    // A service that is not found is no error: only the text differs.
    EXPECT_EQ(0, status_) << c.words[0];
    // Stops the test before back() could be called on an empty list.
    ASSERT_EQ(lookupsBefore + 1, fake_->lookups().size()) << c.words[0];
    EXPECT_EQ(c.lookedUp, fake_->lookups().back()) << c.words[0];
    EXPECT_EQ(2, optind) << "stays on the name";
  }
}

TEST_F(CheckTest, SendsNothingToTheServiceAndKeepsNoReference) {
  sp<FakeBinder> probe = makeShared<FakeBinder>("example.IProbe");
  fake_->add("probe", probe);
  CommandLine line{"plovex", "check", "probe"};
  run(line);
  EXPECT_EQ("Service probe: found\n", out_.text());
  // Unlike `call`, not even a descriptor query is sent.
  EXPECT_TRUE(probe->transactions().empty());
  // The two references are this test's and the manager's; the one runCheck received is gone.
  EXPECT_EQ(2, probe->getStrongCount());
  EXPECT_EQ((std::vector<int32_t>{2}), fake_->strongCountsAtCalls());
}

}  // namespace
}  // namespace plovex
