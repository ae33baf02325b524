// SPDX-License-Identifier: Apache-2.0
// plovexd's command line.
#pragma once

#include <optional>
#include <string>

#include "daemon/limits.h"
#include "platform/status.h"
#include "platform/wire/wire.h"

namespace plovex::daemon {

struct DaemonOptions {
  std::string socketPath;      // --socket, else $PLOVEX_SOCKET, else wire::DEFAULT_SOCKET_PATH
  std::optional<int> readyFd;  // --ready-fd
  std::string policyFile;      // --policy
  std::string checkPolicy;     // --check-policy: say whether that file is valid, and exit
  bool stats = false;          // --stats: ask the running daemon, print, exit
  bool json = false;           // --json, with --stats: the JSON document instead of the text
  bool verbose = false;
  bool help = false;
  bool version = false;
  Limits limits;
};

/// Parses argv (without reading anything else but `environmentSocket`, the value of
/// $PLOVEX_SOCKET or null). OK, or BAD_VALUE with a one-line reason in `error`.
status_t parseDaemonOptions(int argc, const char* const* argv, const char* environmentSocket,
                            DaemonOptions& options, std::string& error);

/// The --help text.
std::string daemonUsage();

}  // namespace plovex::daemon
