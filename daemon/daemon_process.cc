// SPDX-License-Identifier: Apache-2.0
#include "daemon/daemon_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/policy_file.h"
#include "daemon/stats_client.h"
#include "platform/write_all.h"

namespace plovex::daemon {
namespace {

// Lets the daemon hold as many connections as the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

bool prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) return false;
  }
  signal(SIGPIPE, SIG_IGN);
  // Buffers past 256 KiB (a large frame being read) get pages of their own that go back to the
  // system when they are freed, instead of a heap that the allocator's moving threshold would
  // grow for them and keep.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return true;
}

void logLine(std::string_view line) { writeAll(2, "plovexd: " + std::string(line) + "\n"); }

std::optional<int> answerWithoutServing(const DaemonOptions& options) {
  if (!options.checkPolicy.empty()) return checkPolicyFile(options.checkPolicy);
  if (!options.stats) return std::nullopt;
  std::string report, error;
  const wire::StatsForm form = options.json ? wire::STATS_JSON : wire::STATS_TEXT;
  if (fetchStats(options.socketPath, form, report, error) != OK) {
    logLine(error);
    return 1;
  }
  writeAll(1, report);
  return 0;
}

int DaemonProcess::setUp(const DaemonOptions& options) {
  // A descriptor that is not open would leave whoever waits for "ready" waiting for good.
  if (options.readyFd && fcntl(*options.readyFd, F_GETFD) < 0) {
    logLine("--ready-fd " + std::to_string(*options.readyFd) + " is not an open descriptor");
    return 2;
  }
  // Ours from here on: closed once "ready" is written, or at exit when the daemon fails first.
  if (options.readyFd) readyFd_.reset(*options.readyFd);

  if (!options.policyFile.empty()) {
    policy_ = std::make_unique<Policy>();
    std::string error;
    if (readPolicyFile(options.policyFile, *policy_, error) != OK) {
      logLine(error);
      return 1;
    }
  }

  raiseDescriptorLimit();
  std::string error;
  if (!takeInheritedSocket(listening_) &&
      openListenSocket(options.socketPath, listening_, error) != OK) {
    logLine(error);
    return 1;
  }
  router_ =
      std::make_unique<Router>(options.limits, policy_.get(), geteuid(), logLine, options.verbose);
  loop_ = std::make_unique<EventLoop>(*router_, options.limits, logLine);
  if (status_t status = loop_->open(listening_.fd.get()); status != OK) {
    logLine(std::string("cannot start the event loop: ") + strerror(-status));
    removeListenSocket(listening_);
    return 1;
  }
  return 0;
}

int DaemonProcess::run() {
  logLine("listening on " +
          (listening_.inherited ? std::string("an inherited socket") : listening_.path));
  if (readyFd_.valid()) {
    writeAll(readyFd_.get(), "ready\n");
    readyFd_.reset();
  }
  if (notifyReady() != OK) logLine("cannot notify $NOTIFY_SOCKET of readiness");

  // The signal that ended it, or a negative errno when waiting for events failed.
  const int ended = loop_->run();
  removeListenSocket(listening_);
  if (ended < 0) {
    logLine("exiting: the event loop failed");
    return 1;
  }
  logLine(std::string("exiting on ") + strsignal(ended));
  return 0;
}

}  // namespace plovex::daemon
