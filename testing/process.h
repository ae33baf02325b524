// SPDX-License-Identifier: Apache-2.0
// A generic runner of child processes for tests: spawn with argv, environment and passed
// descriptors, output on pipes, a wait for the end through a pidfd, a kill by pid; and
// waitUntil, the one wait for a condition that has no descriptor to poll.
//
// Nothing here sleeps for a fixed time. Every wait has a generous safety deadline
// (SAFETY_DEADLINE_MS) that only a hung program ever reaches; reaching it is reported as a
// failure, never taken as success. A Process owns its child: if the test did not wait for it,
// the destructor sends SIGKILL to that pid and reaps it, so a failed assertion leaves no process
// behind. Output of a child is drained by a reader thread while it runs, so a child that logs a
// lot never blocks on a full pipe. The launchers of plovexd and plovex-mock are built on this in
// daemon_harness.h.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace plovex::harness {

/// Deadline of every wait of the harness. Long, because it is a guard against hangs, not a
/// timing.
constexpr int SAFETY_DEADLINE_MS = 30000;

/// Calls `condition` every 2 ms until it is true (true) or `timeoutMs` passed (false). For
/// states that have no descriptor to poll: a file's content, /proc, a daemon's statistics.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = SAFETY_DEADLINE_MS);

/// The environment of a child: this process's, with each NAME=VALUE of `set` replacing or
/// adding its NAME, and the names in `unset` removed.
std::vector<std::string> childEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset = {});

/// A status from waitpid as an exit status: the exit code, 128 + the signal number when a
/// signal ended the child, else -1.
int exitStatusOf(int waitStatus);

/// How to start a child besides its argv.
struct ProcessOptions {
  /// NAME=VALUE entries added to (or replacing in) this process's environment.
  std::vector<std::string> env;
  /// Names removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  /// Descriptors handed to the child: {fd in this process, fd number in the child}; at most 16.
  std::vector<std::pair<int, int>> passFds;
  /// Text written to the child's stdin (then closed); without it stdin is /dev/null.
  std::optional<std::string> stdinText;
  /// When set, the child switches to this gid and uid before exec (the test must be root).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

struct ProgramResult;

/// A running child with stdout and stderr on pipes.
class Process {
 public:
  /// Starts argv[0] (a path) with argv. Null, with the reason in `error`, when fork or exec
  /// failed.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {},
                                        std::string* error = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// The next line of stdout without its "\n". False at end of output or at the deadline.
  bool readLine(std::string& line, int deadlineMs = SAFETY_DEADLINE_MS);
  /// Waits until stderr holds `text` somewhere; false at end of output or at the deadline.
  bool waitForStderr(const std::string& text, int deadlineMs = SAFETY_DEADLINE_MS);
  /// Everything read from stderr so far.
  std::string stderrText();
  /// Everything read from stdout so far that readLine has not taken.
  std::string stdoutText();

  /// Sends a signal to the child's pid; false when it has already been reaped.
  bool signal(int signalNumber);
  /// Waits for the child to end: its exit code, 128 + the signal number when a signal ended
  /// it, or -1 at the deadline (the child is then killed).
  int waitExit(int deadlineMs = SAFETY_DEADLINE_MS);
  bool running() const { return !reaped_; }

 private:
  friend ProgramResult runProgram(const std::vector<std::string>&, const std::vector<std::string>&,
                                  const std::optional<std::string>&);
  Process() = default;
  void drainOutput();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  UniqueFd stdinFd_;
  UniqueFd stdoutFd_;
  UniqueFd stderrFd_;
  UniqueFd wakeRead_;  // a pipe whose write end stops the reader thread
  UniqueFd wakeWrite_;
  std::string stdinText_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outClosed_ = false;
  bool errClosed_ = false;
};

struct ProgramResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // as Process::waitExit
};

/// Starts argv as Process::start does and returns once the child printed the line "ready" (lines
/// before it are dropped). Null, with the reason in `error`, when it did not start, or ended or
/// reached the safety deadline first: the reason then holds its exit status and standard error.
std::unique_ptr<Process> startUntilReady(const std::vector<std::string>& argv,
                                         const ProcessOptions& options = {},
                                         std::string* error = nullptr);

/// Runs a program to its end and collects both output streams. `env` is NAME=VALUE entries added
/// to this process's environment; stdin is `stdinText`, or /dev/null without it.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         const std::optional<std::string>& stdinText = std::nullopt);

/// How many descriptors the process `pid` has open (entries of /proc/PID/fd), or -1.
int countOpenFds(pid_t pid);

}  // namespace plovex::harness
