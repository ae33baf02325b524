// SPDX-License-Identifier: Apache-2.0
#include "testing/daemon_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace plovex::harness {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Only joins the two parts, so a wrong name shows up later, when Process::start fails to exec it.
std::string binaryPath(const std::string& name) { return std::string(PLOVEX_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land directly under the root.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/plovex-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // On failure path_ stays empty and nothing is thrown. file("a") would then give "/a", so a test
  // should check path() first.
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string daemonSocketPath(const std::string& dir) { return dir + "/plovexd.sock"; }

std::unique_ptr<Process> startDaemon(const std::string& dir,
                                     const std::vector<std::string>& extraArgs, std::string* error,
                                     const ProcessOptions& baseOptions) {
  int readyEnds[2];
  // With O_CLOEXEC neither end leaks into other children; only the passFds entry below hands the
  // write end to the daemon.
  if (pipe2(readyEnds, O_CLOEXEC) != 0) {
    if (error != nullptr) *error = "pipe";
    return nullptr;
  }
  UniqueFd readyRead(readyEnds[0]);
  UniqueFd readyWrite(readyEnds[1]);
  std::string socket = daemonSocketPath(dir);
  std::vector<std::string> argv = {binaryPath("plovexd"), "--socket", socket, "--ready-fd",
                                   std::to_string(readyWrite.get())};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  ProcessOptions options = baseOptions;
  // Source and target are the same number because argv already names it. The child's dup3 onto
  // that number leaves it open across exec.
  options.passFds.push_back({readyWrite.get(), readyWrite.get()});
  options.env.push_back("PLOVEX_SOCKET=" + socket);
  std::unique_ptr<Process> daemon = Process::start(argv, options, error);
  // The parent's copy must go, or the read below would see no end of file when the daemon dies
  // early, and the wait would last until the deadline.
  readyWrite.reset();
  if (!daemon) return nullptr;

  std::string said;
  auto deadline = Clock::now() + std::chrono::milliseconds(SAFETY_DEADLINE_MS);
  // The pipe may deliver the line in pieces, such as "rea" then "dy\n", so the chunks are gathered
  // until a newline shows up.
  while (said.find('\n') == std::string::npos) {
    pollfd p{readyRead.get(), POLLIN, 0};
    int left = pollTimeoutMs(deadline);
    if (left == 0 || poll(&p, 1, left) == 0) break;
    char chunk[64];
    ssize_t n = read(readyRead.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed before a full line came, for instance because the
    // daemon exited.
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
  }
  readyRead.reset();
  // The whole text must match: a timeout, an early end or extra bytes after the newline all count
  // as not ready.
  if (said != "ready\n") {
    if (error != nullptr) {
      // Waiting first lets the reader thread collect the daemon's last stderr. A daemon still
      // running after 2000 ms is killed and reported as -1. Without `error` this is skipped, and
      // the Process destructor does the killing.
      int code = daemon->waitExit(2000);
      *error =
          "plovexd did not get ready (exit " + std::to_string(code) + "): " + daemon->stderrText();
    }
    return nullptr;
  }
  return daemon;
}

std::unique_ptr<Process> startServing(const std::string& socket,
                                      const std::vector<std::string>& argv, std::string* error,
                                      ProcessOptions options) {
  // `options` is a by-value copy, so the caller's own environment list does not grow.
  options.env.push_back("PLOVEX_SOCKET=" + socket);
  return startUntilReady(argv, options, error);
}

std::unique_ptr<Process> startMock(const std::string& socket, const std::vector<std::string>& args,
                                   std::string* error) {
  std::vector<std::string> argv = {binaryPath("plovex-mock")};
  argv.insert(argv.end(), args.begin(), args.end());
  return startServing(socket, argv, error);
}

}  // namespace plovex::harness
