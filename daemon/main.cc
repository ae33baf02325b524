// SPDX-License-Identifier: Apache-2.0
// plovexd: parses the command line, sets up the socket, runs the event loop, speaks on stderr.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/event_loop.h"
#include "daemon/listen_socket.h"
#include "daemon/options.h"
#include "daemon/policy.h"
#include "daemon/router.h"
#include "daemon/stats_client.h"
#include "platform/unique_fd.h"
#include "platform/wire/wire.h"
#include "platform/write_all.h"
#include "plovex_version.h"

namespace {

using plovex::writeAll;

void logLine(std::string_view line) { writeAll(2, "plovexd: " + std::string(line) + "\n"); }

// Lets the daemon hold as many connections as the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0 to 2 closed at start would be handed to the listening socket, epoll or a
  // client, and the log would then go into one of them: hold them with /dev/null instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Buffers past 256 KiB (a large frame being read, a long queue) get pages of their own that
  // go back to the system when they are freed, instead of a heap that the allocator's moving
  // threshold would grow for them and keep.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  plovex::daemon::DaemonOptions options;
  std::string error;
  if (plovex::daemon::parseDaemonOptions(argc, argv, getenv(plovex::wire::SOCKET_VARIABLE), options,
                                         error) != plovex::OK) {
    logLine(error);
    return 2;
  }
  if (options.help) {
    writeAll(1, plovex::daemon::daemonUsage());
    return 0;
  }
  if (options.version) {
    writeAll(1, "plovexd " PLOVEX_VERSION "\n");
    return 0;
  }
  if (options.stats) {
    std::string report;
    const plovex::wire::StatsForm form =
        options.json ? plovex::wire::STATS_JSON : plovex::wire::STATS_TEXT;
    if (plovex::daemon::fetchStats(options.socketPath, form, report, error) != plovex::OK) {
      logLine(error);
      return 1;
    }
    writeAll(1, report);
    return 0;
  }

  // A descriptor that is not open would leave whoever waits for "ready" waiting for good.
  if (options.readyFd && fcntl(*options.readyFd, F_GETFD) < 0) {
    logLine("--ready-fd " + std::to_string(*options.readyFd) + " is not an open descriptor");
    return 2;
  }
  // Ours from here on: closed once "ready" is written, or at exit when the daemon fails first.
  plovex::UniqueFd readyFd;
  if (options.readyFd) readyFd.reset(*options.readyFd);

  std::unique_ptr<plovex::daemon::Policy> policy;
  if (!options.policyFile.empty()) {
    // A folder opens as a stream that reads nothing: it would give a policy with no rules.
    struct stat info {};
    if (stat(options.policyFile.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      logLine("cannot read policy " + options.policyFile + ": it is a folder");
      return 1;
    }
    std::ifstream file(options.policyFile);
    if (!file) {
      logLine("cannot read policy " + options.policyFile + ": " + strerror(errno));
      return 1;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad()) {
      logLine("cannot read policy " + options.policyFile + ": " + strerror(errno));
      return 1;
    }
    policy = std::make_unique<plovex::daemon::Policy>();
    size_t badLine = 0;
    if (plovex::daemon::Policy::parse(text.str(), *policy, badLine) != plovex::OK) {
      logLine("policy " + options.policyFile + " line " + std::to_string(badLine) +
              ": expected \"UID NAME\"");
      return 1;
    }
  }

  raiseDescriptorLimit();
  plovex::daemon::ListenSocket listening;
  if (!plovex::daemon::takeInheritedSocket(listening) &&
      plovex::daemon::openListenSocket(options.socketPath, listening, error) != plovex::OK) {
    logLine(error);
    return 1;
  }

  plovex::daemon::Router router(options.limits, policy.get(), geteuid(), logLine, options.verbose);
  plovex::daemon::EventLoop loop(router, options.limits, logLine);
  if (plovex::status_t status = loop.open(listening.fd.get()); status != plovex::OK) {
    logLine(std::string("cannot start the event loop: ") + strerror(-status));
    plovex::daemon::removeListenSocket(listening);
    return 1;
  }
  logLine("listening on " +
          (listening.inherited ? std::string("an inherited socket") : listening.path));
  if (readyFd.valid()) {
    writeAll(readyFd.get(), "ready\n");
    readyFd.reset();
  }
  if (plovex::daemon::notifyReady() != plovex::OK) {
    logLine("cannot notify $NOTIFY_SOCKET of readiness");
  }

  // The signal that ended it, or a negative errno when waiting for events failed.
  const int ended = loop.run();
  plovex::daemon::removeListenSocket(listening);
  if (ended < 0) {
    logLine("exiting: the event loop failed");
    return 1;
  }
  logLine(std::string("exiting on ") + strsignal(ended));
  return 0;
}
