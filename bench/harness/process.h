// SPDX-License-Identifier: Apache-2.0
// Child processes for the bench: the servers under test (started once, waited for by a line
// they print, stopped by pid) and the timed runs (started, waited for, timed). Peak memory of a
// short run is not taken here: see bench_peak_memory.
//
// Timed runs use posix_spawn, which on Linux starts the child without copying the parent's
// address space, so the time measured is that of the program, not of a fork of the bench.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace plovex::bench {

/// NAME=VALUE entries added to (or replacing in) the environment of a child.
using Environment = std::vector<std::string>;

/// A server under test. Its standard output is a pipe; standard error is the bench's.
struct Server {
  pid_t pid = -1;
  int output = -1;   // read end of the child's standard output
  int input = -1;    // write end of the child's standard input, or -1
  std::string name;  // for messages
};

/// Starts argv with `env` added, its stdout on a pipe and, when `pipeInput`, its stdin on one
/// (otherwise /dev/null). `passFd`, when not -1, stays open in the child under the same number.
/// With `quiet` its standard error goes to /dev/null. False, with pid -1, when the program
/// could not be started.
bool startServer(const std::vector<std::string>& argv, const Environment& env, Server& server,
                 bool pipeInput = false, int passFd = -1, bool quiet = false);

/// Reads `fd` until a line arrives; false at end of output or after `timeoutMs`. The line is
/// returned without its "\n".
bool readLine(int fd, std::string& line, int timeoutMs);

/// startServer(), then waits up to `timeoutMs` for the line "ready": on the child's standard
/// output, or on `readyFd` when it is not -1. `passFd` is closed here once the child has it.
/// False when the program could not be started or said anything else first.
bool startUntilReady(const std::vector<std::string>& argv, const Environment& env, Server& server,
                     int timeoutMs, int passFd = -1, int readyFd = -1);

/// Waits for the child to end by itself and closes its pipes; its exit status as in Run.
int waitServer(Server& server);

/// SIGTERM, then SIGKILL after a grace period; reaps the child and closes its pipes.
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
