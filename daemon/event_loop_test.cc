// SPDX-License-Identifier: Apache-2.0
#include "daemon/event_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace plovex::daemon {
namespace {

// The descriptor of this process's epoll instance, found by what /proc says it is; -1 if none.
int findEpollDescriptor() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(folder)) {
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[64] = {};
    // readlink adds no terminating null, so the zeroed buffer with one byte held back supplies it.
    // The entries "." and ".." are not links and fail here, so stoi only sees numbers.
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:[eventpoll]") {
      found = std::stoi(entry->d_name);
    }
  }
  closedir(folder);
  return found;
}

TEST(EventLoopTest, AFailedWaitForEventsEndsTheLoopWithTheFailureAndALineNotASignal) {
  sigset_t before;
  // A null set changes nothing and only reads the mask: open() blocks SIGTERM and SIGINT, and the
  // last line undoes that for later tests.
  sigprocmask(SIG_SETMASK, nullptr, &before);
  std::vector<std::string> lines;
  Limits limits;
  Router router(limits, nullptr, geteuid(), nullptr, false);
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC));
  {
    EventLoop loop(router, limits, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(OK, loop.open(pipeFds[0]));
    // The loop's epoll descriptor now stands for something epoll_wait refuses.
    int epollFd = findEpollDescriptor();
    ASSERT_GE(epollFd, 0);
    // dup3 puts the pipe's write end under the number the loop still owns, so the loop closes that
    // copy and the test closes pipeFds[1] itself.
    ASSERT_EQ(epollFd, dup3(pipeFds[1], epollFd, O_CLOEXEC));
    EXPECT_EQ(-EINVAL, loop.run());
  }
  // Only the loop writes to this vector, as the router was given a null log function.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("the event loop failed: epoll_wait: Invalid argument", lines[0]);
  close(pipeFds[0]);
  close(pipeFds[1]);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace plovex::daemon
