// SPDX-License-Identifier: Apache-2.0
// plovexd as a process: what it answers without serving (--stats, --check-policy), and the
// daemon set up from its options (the standard descriptors, the policy, the listening socket,
// the router and its event loop) and then run until a signal ends it. main.cc only chooses.
#pragma once

#include <memory>
#include <optional>

#include "daemon/event_loop.h"
#include "daemon/listen_socket.h"
#include "daemon/options.h"
#include "daemon/policy.h"
#include "daemon/router.h"
#include "platform/unique_fd.h"

namespace plovex::daemon {

/// What the process needs whatever it does: descriptors 0 to 2 held with /dev/null when they
/// are closed at start (they would be handed to the listening socket, epoll or a client, and
/// the log would go into one of them), SIGPIPE ignored, large buffers in pages of their own.
/// False when that failed.
bool prepareProcess();

/// Writes "plovexd: LINE" on standard error: the daemon's log.
void logLine(std::string_view line);

/// The answer of a mode that does not serve (--stats, --check-policy): its exit status, or
/// nullopt when `options` ask for the daemon itself.
std::optional<int> answerWithoutServing(const DaemonOptions& options);

class DaemonProcess {
 public:
  /// Everything the daemon needs before it serves: 0, or the exit status when it cannot start
  /// (it said why on standard error).
  int setUp(const DaemonOptions& options);
  /// Serves until a signal ends it, then removes its socket; the exit status.
  int run();

 private:
  UniqueFd readyFd_;
  std::unique_ptr<Policy> policy_;
  ListenSocket listening_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<EventLoop> loop_;
};

}  // namespace plovex::daemon
