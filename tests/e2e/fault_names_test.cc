// SPDX-License-Identifier: Apache-2.0
// Names as a hostile user would choose them: too long, or holding line ends, escape sequences,
// NUL or lone surrogates. The daemon refuses each with BAD_VALUE, keeps none of their bytes, and
// what it logs about the names it refuses stays one line each, escaped and cut.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/event/untrusted_text.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/fault_support.h"

namespace plovex::fault {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = false;
#else
constexpr bool RESIDENT_MEMORY_IS_THE_DAEMONS = true;
#endif

using NamesTest = e2e::DaemonTest;

TEST_F(NamesTest, LongNamesControlCharactersAndLoneSurrogatesAreRefused) {
  constexpr size_t MOST = 64;
  startDaemon({"--max-name-length", std::to_string(MOST)});
  auto service = client();
  struct Case {
    const char* what;
    std::u16string name;
    status_t status;
  };
  const Case cases[] = {
      {"at the length limit", std::u16string(MOST, u'a'), OK},
      {"one past it", std::u16string(MOST + 1, u'b'), BAD_VALUE},
      {"a line end", u"c\nplovexd: forged", BAD_VALUE},
      {"an escape sequence", u"d\x1b[2J", BAD_VALUE},
      {"NUL", std::u16string(u"e\0f", 3), BAD_VALUE},
      {"U+001F", u"g\x1f", BAD_VALUE},
      {"DEL", u"h\x7f", BAD_VALUE},
      {"a lone high surrogate", u"i\xD83D", BAD_VALUE},
      {"a lone low surrogate", u"j\xDE00k", BAD_VALUE},
      {"a surrogate pair and other letters", u"l\U0001F600\u00e9", OK},
  };
  std::vector<std::u16string> registered;
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, service->addService(c.name, e2e::localObject(1))) << c.what;
    if (c.status == OK) registered.push_back(c.name);
  }
  std::sort(registered.begin(), registered.end());
  std::optional<std::vector<std::u16string>> names = service->listServices();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(registered, *names);
}

TEST_F(NamesTest, NamesOfAMegabyteAreRefusedAndTheDaemonKeepsNoneOfThem) {
  constexpr int ATTEMPTS = 64;
  constexpr size_t UNITS = 500000;    // about 1 MB each, under the transaction limit
  constexpr int64_t SLACK = 8 << 20;  // read buffers of two largest frames, and the allocator's
  startDaemon();
  auto service = client();
  auto bystander = client();
  ASSERT_EQ(OK, service->addService(u"ordinary", e2e::localObject(1)));
  const int64_t before = residentBytes(daemon_->pid());
  int refused = 0;
  for (int i = 0; i < ATTEMPTS; ++i) {
    std::u16string name(UNITS, static_cast<char16_t>(u'A' + i % 26));
    name += std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
    refused += service->addService(name, e2e::localObject(2 + i)) == BAD_VALUE ? 1 : 0;
  }
  EXPECT_EQ(ATTEMPTS, refused);
  const int64_t growth = residentBytes(daemon_->pid()) - before;
  printFigure("names: bytes of names refused", std::to_string(ATTEMPTS * UNITS * 2));
  printFigure("names: daemon resident growth (bytes)", std::to_string(growth));
  if (RESIDENT_MEMORY_IS_THE_DAEMONS) {
    EXPECT_LT(growth, SLACK);
  }
  std::optional<std::vector<std::u16string>> names = bystander->listServices();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::vector<std::u16string>{u"ordinary"}, *names);
}

TEST_F(NamesTest, RefusedNamesCannotForgeLogLinesOrReachTheTerminal) {
  const bool root = geteuid() == 0;
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const std::string policy = dir_.file("policy");
  std::ofstream(policy) << "1 granted.*\n";  // nobody, and the test's own uid, get nothing
  startDaemon({"--verbose", "--policy", policy});
  const std::string forged = "plovexd: closing connection 16 (uid 0 pid 1): forged by nobody";
  const std::vector<std::string> names = {
      "x\n" + forged,  // refused as malformed
      "csi\xc2\x9b"
      "2J\xe2\x80\xae",  // C1 control, a bidirectional override
      "sep\xe2\x80\xa8"
      "x\xe2\x80\xa9\xe2\x81\xa7y\xe2\x81\xa9\xc2\x85",  // separators, isolates, NEL
      std::string(1000, 'y'),              // within the length limit, refused by policy
      "plain\\n" + std::string(300, 'z'),  // a backslash and a long tail
  };
  for (const std::string& name : names) {
    harness::ProcessOptions options;
    options.env.push_back("PLOVEX_SOCKET=" + socket_);
    if (root) {
      options.uid = NOBODY;
      options.gid = NOBODY;
    }
    std::unique_ptr<harness::Process> attacker =
        harness::Process::start({copyForOtherUid(dir_.path(), "fault-service"), name}, options);
    ASSERT_NE(nullptr, attacker);
    EXPECT_EQ(3, attacker->waitExit()) << attacker->stderrText();  // the name was refused
  }
  ASSERT_TRUE(daemon_->waitForStderr("may not register \"plain\\\\n"));
  std::istringstream log(daemon_->stderrText());
  std::string line;
  size_t lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
    for (const char* raw : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xae",
                            "\xe2\x81\xa7", "\xe2\x81\xa9"}) {
      EXPECT_EQ(std::string::npos, line.find(raw)) << line;
    }
    EXPECT_LT(line.size(), 2 * LOG_TEXT_MOST + 120) << line;
  }
  EXPECT_GE(lines, names.size());
  EXPECT_NE(std::string::npos, daemon_->stderrText().find("\\u009b2J"));
}

}  // namespace
}  // namespace plovex::fault
