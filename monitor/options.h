// SPDX-License-Identifier: Apache-2.0
// plovex-monitor's command line: parsed into MonitorOptions by a function that reads nothing
// but argv and the value of $PLOVEX_SOCKET it is given, so its table of cases is a unit test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace plovex::monitor {

enum class Format { TEXT, JSON, PCAP };

struct MonitorOptions {
  std::string socketPath;             // --socket, else $PLOVEX_SOCKET, else the default
  std::vector<std::string> services;  // --service, any of them
  std::vector<int32_t> pids;          // --pid, caller or callee, any of them
  std::vector<uint32_t> uids;         // --uid, the caller's, any of them
  std::vector<uint32_t> codes;        // --code, any of them
  Format format = Format::TEXT;
  std::string pcapFile;                       // --pcap FILE; "-" is standard output
  std::optional<uint32_t> snapLength;         // --snaplen: bytes of each parcel; unset: all of it
  std::optional<uint64_t> count;              // --count: stop after this many events shown
  std::vector<std::string> interfaceFolders;  // --interfaces, in order; empty: the default
  std::optional<int> readyFd;  // --ready-fd: "ready\n" written there, then closed, once attached
  bool help = false;
  bool version = false;
};

/// OK, or BAD_VALUE with a one-line reason in `error`. `options` changes only on OK.
status_t parseMonitorOptions(int argc, const char* const* argv, const char* environmentSocket,
                             MonitorOptions& options, std::string& error);

/// The --help text.
const char* monitorUsage();

}  // namespace plovex::monitor
