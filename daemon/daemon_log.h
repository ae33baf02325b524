// SPDX-License-Identifier: Apache-2.0
// Where the daemon's units write their log lines: the important ones always, the routine ones
// (connections, registrations, refused calls) only with --verbose. The units never print; the
// function they were given does (daemon/main.cc). Text that came from a peer is escaped
// (escapeForLog) before it is part of a line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/connection.h"

namespace plovex::daemon {

using LogFunction = std::function<void(std::string_view line)>;

class DaemonLog {
 public:
  DaemonLog(LogFunction write, bool verbose) : write_(std::move(write)), verbose_(verbose) {}

  void important(std::string_view line) const {
    if (write_) write_(line);
  }
  void routine(std::string_view line) const {
    if (verbose_) important(line);
  }
  bool verbose() const { return verbose_; }

 private:
  LogFunction write_;
  bool verbose_;
};

/// How a log line names a connection: "connection ID (uid U pid P)".
inline std::string describeConnection(const Connection& connection) {
  return "connection " + std::to_string(connection.id()) + " (uid " +
         std::to_string(connection.peer().uid) + " pid " + std::to_string(connection.peer().pid) +
         ")";
}

}  // namespace plovex::daemon
