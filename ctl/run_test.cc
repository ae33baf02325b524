// SPDX-License-Identifier: Apache-2.0
// runCtl on fakes: what a run asks of the daemon, of services and of files, and what it says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/json_output.h"
#include "ctl/session.h"
#include "testing/fake_binder.h"
#include "testing/fake_service_manager.h"

namespace plovex::ctl {
namespace {

// Drives runCtl as a whole against a faked environment, then checks JSON text escaping directly.
// The connect fake reads daemon_ at each call, so a test can take the daemon away before a run,
// and it records the socket it was asked for. Both input fakes fail, with readFile recording the
// path first, so tests can assert which files were tried without any existing.
class CtlRunTest : public ::testing::Test {
 protected:
  CtlRunTest() {
    environment_.connect = [this](const std::string& socket) -> sp<ServiceManager> {
      connections_.push_back(socket);
      return daemon_ ? sp<ServiceManager>(manager_) : nullptr;
    };
    environment_.readStandardInput = [](std::string&, std::string& error) {
      error = "none";
      return false;
    };
    environment_.readFile = [this](const std::string& path, size_t, std::string&,
                                   std::string& error) {
      opened_.push_back(path);
      error = strerror(ENOENT);
      return false;
    };
    environment_.defaultInterfaceFolders = {"/installed"};
  }

  int run(std::vector<const char*> words) {
    words.insert(words.begin(), "plovexctl");
    // Output starts empty for each run, while connections_ and opened_ keep growing through a test
    // until it clears them.
    output_ = {};
    return runCtl(static_cast<int>(words.size()), words.data(), "/env.sock", environment_, output_);
  }

  bool daemon_ = true;
  sp<testing::FakeServiceManager> manager_ = makeShared<testing::FakeServiceManager>();
  CtlEnvironment environment_;
  CtlOutput output_;
  std::vector<std::string> connections_;
  std::vector<std::string> opened_;
};

TEST_F(CtlRunTest, HelpVersionAndUsageErrorsNeedNoDaemon) {
  daemon_ = false;
  EXPECT_EQ(0, run({"--help"}));
  EXPECT_EQ(0u, output_.out.find("usage: plovexctl "));
  EXPECT_EQ(0, run({"--version"}));
  EXPECT_EQ(2, run({"call", "x"}));
  EXPECT_EQ("plovexctl: call needs a method\n", output_.err);
  // Still empty after the three runs above, so none of them tried to connect.
  EXPECT_EQ(std::vector<std::string>{}, connections_);
  // The option wins over the "/env.sock" that run() passes as the environment's socket.
  EXPECT_EQ(7, run({"--socket", "/mine", "check", "x"}));
  EXPECT_EQ("plovexctl: no daemon answers at /mine\n", output_.err);
  EXPECT_EQ(std::vector<std::string>{"/mine"}, connections_);
}

TEST_F(CtlRunTest, ADescriptorIsLookedUpAsAFileOnlyWhenItIsAName) {
  const struct {
    const char* descriptor;
    std::vector<std::string> opened;
  } CASES[] = {
      {"test.IGood", {"/installed/test.IGood.json"}},
      {"../../etc/passwd", {}},
      {"/etc/passwd", {}},
      {"test.IGood/../x", {}},
      {"a..b", {}},
      {"", {}},
  };
  for (const auto& row : CASES) {
    // The rows share one fixture, so paths recorded for the row before must go.
    opened_.clear();
    // The service serves no description: UNKNOWN_TRANSACTION, the fake's answer to what it
    // has no script for.
    manager_->add("svc", makeShared<testing::FakeBinder>(row.descriptor));
    // The status is 4 in each row; what tells the rows apart is whether a path was tried.
    EXPECT_EQ(4, run({"call", "svc", "m"})) << row.descriptor << ": " << output_.err;
    EXPECT_EQ(row.opened, opened_) << row.descriptor;
    EXPECT_EQ(std::string::npos, output_.err.find('\x1b'));
  }
}

TEST(CtlJsonTest, TextThatATerminalMustNotGetRawIsEscaped) {
  const struct {
    const char* text;
    const char* json;
  } CASES[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "\"plain \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\t\x01\x1b\x7f", "\"\\n\\t\\u0001\\u001b\\u007f\""},
      {"\xc2\x9b \xe2\x80\xae \xe2\x80\xa8 \xef\xbb\xbf", "\"\\u009b \\u202e \\u2028 \\ufeff\""},
      {"\xff"
       "a\xc0\xaf"
       "b\xed\xa0\x80",
       "\"\\ufffda\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& row : CASES) {
    std::string out;
    appendJsonText(out, row.text);
    EXPECT_EQ(row.json, out) << row.text;
  }
}

}  // namespace
}  // namespace plovex::ctl
