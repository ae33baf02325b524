// SPDX-License-Identifier: Apache-2.0
// What one run of plovexctl works with, apart from its command line: the way to the daemon,
// standard input, the default folders of descriptions, and the text it writes. The program
// (main.cc) fills it from the process; unit tests fill it with fakes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/service_manager_interface.h"
#include "platform/strong_pointer.h"

namespace plovex::ctl {

/// The most bytes read from standard input (--json-args -) or from a file (@FILE).
constexpr size_t MOST_INPUT_BYTES = 1 << 20;

struct CtlEnvironment {
  /// The manager at `socket`, or null when nothing answers there. Asked at most once a run,
  /// and only by the verbs that need the daemon.
  std::function<sp<ServiceManager>(const std::string& socket)> connect;
  /// All of standard input, at most MOST_INPUT_BYTES; false with the reason in `error`.
  std::function<bool(std::string& text, std::string& error)> readStandardInput;
  /// The whole regular file at `path`, at most `most` bytes; false with the reason.
  std::function<bool(const std::string& path, size_t most, std::string& text, std::string& error)>
      readFile;
  /// The folders of installed descriptions when --interfaces is not given.
  std::vector<std::string> defaultInterfaceFolders;
};

/// What a run wrote: standard output and standard error, written out by the caller.
struct CtlOutput {
  std::string out;
  std::string err;
};

/// Runs one command line; returns the exit status (ctl/exit_status.h).
int runCtl(int argc, const char* const* argv, const char* environmentSocket,
           const CtlEnvironment& environment, CtlOutput& output);

}  // namespace plovex::ctl
