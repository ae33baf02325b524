// SPDX-License-Identifier: Apache-2.0
#include "daemon/process_name.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace plovex::daemon {
namespace {

// A folder laid out as /proc is, with what each process's comm is made of.
class ProcessNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/plovex-proc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Makes the process's folder but not comm itself, so each test decides whether that is a file, a
  // pipe, a folder or a link. Calling it again for the same pid is harmless.
  std::filesystem::path folderOf(pid_t pid) {
    std::filesystem::path folder = root_ / std::to_string(pid);
    std::filesystem::create_directory(folder);
    return folder / "comm";
  }
  void writeComm(pid_t pid, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test reads it.
    std::ofstream(folderOf(pid), std::ios::binary) << bytes;
  }

  std::filesystem::path root_;
};

TEST_F(ProcessNameTest, ReadsTheNameWithoutItsLineEndAndNeverTrustsTheBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string name;
  };
  const Case cases[] = {
      {"a name as the kernel writes it", "echo-service\n", u"echo-service"},
      {"no line end", "echo", u"echo"},
      {"an empty file", "", u""},
      {"a byte that is not UTF-8",
       "a\xff"
       "b\n",
       u"a\uFFFD"
       u"b"},
      {"an escape sequence, kept for the reader to escape", "\x1b[2J\n", u"\x1b[2J"},
      {"more than is read", std::string(200, 'x'), std::u16string(MAX_PROCESS_NAME_BYTES, u'x')},
  };
  pid_t pid = 10;
  for (const Case& c : cases) {
    writeComm(++pid, c.bytes);
    EXPECT_EQ(c.name, readProcessName(pid, root_.string())) << c.what;
  }
}

TEST_F(ProcessNameTest, AnythingButARegularFileGivesNoName) {
  // Each would block or mislead a reader that opened it as it came.
  ASSERT_EQ(0, mkfifo(folderOf(21).c_str(), 0600));
  std::filesystem::create_directory(folderOf(22));
  // A regular file that could be read by itself, so 24 gives no name only because it is a link. 25
  // has no folder at all, and 0 and -1 are not process ids.
  writeComm(23, "target\n");
  std::filesystem::create_symlink(folderOf(23), folderOf(24));
  for (pid_t pid : {21, 22, 24, 25, 0, -1}) {
    EXPECT_EQ(u"", readProcessName(pid, root_.string())) << "pid " << pid;
  }
}

TEST(ProcessNameOfThisProcessTest, IsTheNameItGaveItself) {
  char before[17] = {};
  ASSERT_EQ(0, prctl(PR_GET_NAME, before));
  // Fifteen characters, the most the kernel keeps. prctl names the calling thread while
  // /proc/PID/comm shows the main one, so the test relies on running in the main thread.
  ASSERT_EQ(0, prctl(PR_SET_NAME, "plovex-name-tst"));
  std::u16string name = readProcessName(getpid());
  // Put back before the check, so a failure does not leave the process renamed.
  prctl(PR_SET_NAME, before);
  EXPECT_EQ(u"plovex-name-tst", name);
}

}  // namespace
}  // namespace plovex::daemon
