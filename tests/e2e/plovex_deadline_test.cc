// SPDX-License-Identifier: Apache-2.0
// The built plovex against a service that never answers its descriptor query, with a short call
// deadline from PLOVEX_CALL_TIMEOUT_MS: list writes that line with an empty descriptor and goes
// on, call finds the service absent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/plovex_test_support.h"

namespace plovex::e2e {
namespace {

class PlovexDeadlineTest : public PlovexTest {
 protected:
  void SetUp() override {
    PlovexTest::SetUp();
    // Each in its own process: the stuck one's serving thread stays in the delay.
    ASSERT_NE(nullptr, startMock({"--service", "aaa.stall", "--descriptor-delay", "600000"}));
    ASSERT_NE(nullptr, startMock({"--service", "bbb", "--descriptor", "demo.IB"}));
  }

  harness::ProgramResult plovexWithin(const std::string& ms,
                                      const std::vector<std::string>& words) {
    std::vector<std::string> argv{plovexPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return harness::runProgram(argv, {"PLOVEX_SOCKET=" + socket_, "PLOVEX_CALL_TIMEOUT_MS=" + ms});
  }
};

TEST_F(PlovexDeadlineTest, ListWritesAStuckServiceWithAnEmptyDescriptorAndGoesOn) {
  // Twice: the second run finds the stuck service still busy with the first one's query.
  for (int run = 0; run < 2; ++run) {
    harness::ProgramResult result = plovexWithin("300", {"list"});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("Found 2 services:\n0\taaa.stall: []\n1\tbbb: [demo.IB]\n", result.out);
    EXPECT_EQ("", result.err);
  }
}

TEST_F(PlovexDeadlineTest, CallToAStuckServiceFindsItAbsent) {
  harness::ProgramResult result = plovexWithin("300", {"call", "aaa.stall", "1", "i32", "7"});
  EXPECT_EQ(10, result.exitCode);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("plovex: Service aaa.stall does not exist\n", result.err);
  // The same call to the answering service, with the deadline that did not suffice above.
  result = plovexWithin("300", {"call", "bbb", "1"});
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("Result: Parcel(0 bytes)\n", result.out);
}

}  // namespace
}  // namespace plovex::e2e
