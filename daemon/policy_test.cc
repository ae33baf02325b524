// SPDX-License-Identifier: Apache-2.0
#include "daemon/policy.h"

#include <gtest/gtest.h>

namespace plovex::daemon {
namespace {

// Drives Policy through in-memory texts: parse() fills it from lines of a uid and a name pattern,
// and allows() then answers for one uid and name. Uid 0 is allowed without a rule; other uids need
// one that matches.
struct AllowCase {
  uid_t uid;
  const char16_t* name;
  bool allowed;
};

TEST(PolicyTest, ExactNamesPrefixesAndRoot) {
  Policy policy;
  size_t badLine = 0;
  ASSERT_EQ(OK, Policy::parse("# services of the media user\n"
                              "1000 media.player\n"
                              "  1000\tmedia.codec.*   # every codec\n"
                              "\n"
                              "1001 *\n"
                              "1002 caf\xc3\xa9\n",
                              policy, badLine));
  // Six lines give four rules: the comment line and the blank one add none.
  EXPECT_EQ(4u, policy.ruleCount());
  // The star matches zero or more units after the dot, so "media.codec." passes while
  // "media.codec", which lacks the dot, does not.
  const AllowCase cases[] = {
      {1000, u"media.player", true},    {1000, u"media.player2", false},
      {1000, u"media.codec.", true},    {1000, u"media.codec.h264", true},
      {1000, u"media.codec", false},    {1000, u"other", false},
      {1001, u"anything at all", true}, {1001, u"", true},
      {1002, u"caf\u00e9", true},       {1002, u"cafe", false},
      {1003, u"media.player", false},   {0, u"whatever.root.wants", true},
  };
  for (const AllowCase& c : cases) {
    EXPECT_EQ(c.allowed, policy.allows(c.uid, c.name)) << c.uid;
  }
}

TEST(PolicyTest, EmptyPolicyAllowsOnlyRoot) {
  Policy policy;
  size_t badLine = 0;
  ASSERT_EQ(OK, Policy::parse("# nothing\n\n", policy, badLine));
  EXPECT_FALSE(policy.allows(1000, u"a"));
  EXPECT_TRUE(policy.allows(0, u"a"));
}

TEST(PolicyTest, BadLinesAreNamedByNumber) {
  const std::pair<const char*, size_t> cases[] = {
      {"1000\n", 1},          {"1000 a\nuser b\n", 2}, {"1000 a b\n", 1},
      {"-1 a\n", 1},          {"4294967295 a\n", 1},  // (uid_t)-1 is no uid
      {"99999999999 a\n", 1}, {"\n# ok\n12x a\n", 3},
  };
  for (const auto& [text, line] : cases) {
    Policy policy;
    size_t badLine = 0;
    // Seeds one rule, so that a refused text that cleared the policy would show in the count.
    ASSERT_EQ(OK, Policy::parse("5 kept\n", policy, badLine));
    EXPECT_EQ(BAD_VALUE, Policy::parse(text, policy, badLine)) << text;
    EXPECT_EQ(line, badLine) << text;
    EXPECT_EQ(1u, policy.ruleCount());  // a failed parse leaves the policy as it was
  }
}

}  // namespace
}  // namespace plovex::daemon
