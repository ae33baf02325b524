// SPDX-License-Identifier: Apache-2.0
// Child processes for the bench: the servers under test (started once, waited for by a line
// they print, stopped by pid), which are the test harness's processes (testing/process.h), and
// the timed runs (started, waited for, timed), which are the bench's own. Peak memory of a
// short run is not taken here: see bench_peak_memory.
//
// Timed runs use posix_spawn, which on Linux starts the child without copying the parent's
// address space, and read the child's output on the bench's thread, so the time measured is
// that of the program, not of a fork of the bench or of a reader thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "testing/process.h"

namespace plovex::bench {

/// NAME=VALUE entries added to (or replacing in) the environment of a child.
using Environment = std::vector<std::string>;

/// A server under test: a child with its standard output and error on pipes.
struct Server {
  std::unique_ptr<harness::Process> process;
  pid_t pid = -1;
  UniqueFd input;      // the write end of its standard input, when started with pipeInput
  bool quiet = false;  // its standard error is not shown
};

/// Starts argv with `env` added, its standard input on a pipe (`input`) when `pipeInput`, else
/// /dev/null. `passFd`, when not -1, stays open in the child under the same number. Its
/// standard error is shown on the bench's when it ends, unless `quiet`. False, with pid -1,
/// when the program could not be started.
bool startServer(const std::vector<std::string>& argv, const Environment& env, Server& server,
                 bool pipeInput = false, int passFd = -1, bool quiet = false);

/// True once the server wrote anything to its standard output; false after `timeoutMs`.
bool waitForOutput(Server& server, int timeoutMs);

/// The next line of the server's standard output, without its "\n"; false at its end or after
/// `timeoutMs`.
bool readLine(Server& server, std::string& line, int timeoutMs);

/// startServer(), then waits up to `timeoutMs` for the line "ready": on the child's standard
/// output, or on `readyFd` when it is not -1. `passFd` is closed here once the child has it.
/// False when the program could not be started or said anything else first.
bool startUntilReady(const std::vector<std::string>& argv, const Environment& env, Server& server,
                     int timeoutMs, int passFd = -1, int readyFd = -1);

/// Waits for the child to end by itself; its exit status as in Run.
int waitServer(Server& server);

/// SIGTERM, then SIGKILL after a grace period; reaps the child.
void stopServer(Server& server);

/// The result of one timed run.
struct Run {
  double seconds = 0;    // from just before the spawn to the reaping of the child
  int exitStatus = -1;   // exit code, or 128 + signal
  size_t bytesRead = 0;  // of its standard output, through a pipe or a terminal
};

/// Where a timed child's standard output goes.
enum class Output {
  DEV_NULL,  // /dev/null
  PIPE,      // a pipe that the bench reads, as `plovex list | grep` would
  TERMINAL,  // a pseudo-terminal whose other end the bench reads, as a terminal window does
};

/// Runs argv to its end with `env` added, stdin on /dev/null, stdout as `output` says and
/// stderr on /dev/null unless `keepStderr`. With a pipe or a terminal the bench reads every byte
/// as it comes; the run ends when the child is reaped and all it wrote has been read.
Run runTimed(const std::vector<std::string>& argv, const Environment& env,
             Output output = Output::DEV_NULL, bool keepStderr = false);

/// VmHWM of a live process, in kilobytes, or -1.
long peakResidentKilobytes(pid_t pid);
/// VmRSS of a live process, in kilobytes, or -1.
long residentKilobytes(pid_t pid);

/// A monotonic clock in seconds.
double now();

}  // namespace plovex::bench
