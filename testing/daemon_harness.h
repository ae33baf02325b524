// SPDX-License-Identifier: Apache-2.0
// Helpers for tests that run the real programs: a temporary folder, plovexd and plovex-mock
// started and waited for (on the process runner of process.h, which this header includes).
//
// Nothing here sleeps for a fixed time: the daemon's readiness is a poll() on its ready pipe,
// the mock's its "ready" line, each bounded by SAFETY_DEADLINE_MS.
//
// Every executable of the build is in one folder, binaryPath() finds it: "plovex",
// "plovex-mock", "plovexd".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace plovex::harness {

/// The path of an executable of this build ("plovexd", "plovex", "plovex-mock").
std::string binaryPath(const std::string& name);

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// The socket path startDaemon uses in `dir`: dir + "/plovexd.sock".
std::string daemonSocketPath(const std::string& dir);

/// Starts plovexd --socket DIR/plovexd.sock --ready-fd N [extraArgs] and returns once it says it
/// is listening. Null, with the reason (and the daemon's stderr) in `error`, when it did not get
/// ready.
std::unique_ptr<Process> startDaemon(const std::string& dir,
                                     const std::vector<std::string>& extraArgs = {},
                                     std::string* error = nullptr,
                                     const ProcessOptions& options = {});

/// Starts argv with PLOVEX_SOCKET=socket added to `options` and returns once it printed its
/// "ready" line (startUntilReady): a service, or any program of the platform, on that daemon.
/// Null, with the reason in `error`, otherwise.
std::unique_ptr<Process> startServing(const std::string& socket,
                                      const std::vector<std::string>& argv,
                                      std::string* error = nullptr, ProcessOptions options = {});

/// Starts plovex-mock [args] with PLOVEX_SOCKET=socket and returns once it printed its "ready"
/// line. Null, with the reason in `error`, otherwise.
std::unique_ptr<Process> startMock(const std::string& socket,
                                   const std::vector<std::string>& args = {},
                                   std::string* error = nullptr);

}  // namespace plovex::harness
