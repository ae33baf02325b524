// SPDX-License-Identifier: Apache-2.0
#include "bench/harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/deadline.h"

// Starts child programs with posix_spawn, either as servers that live on behind pipes or as timed
// runs followed to their end. Both ways build the environment and argument arrays first, then
// redirect the child's standard streams through file actions. A server goes from startServer or
// startUntilReady to exactly one ending, waitServer or stopServer, which reaps it, closes its
// pipes and resets the Server. runTimed does everything in one call, reading the output while the
// child runs. The parent closes its copies of the child's pipe ends, because end of output shows
// only when no writer is left.
extern char** environ;

namespace plovex::bench {
namespace {

// The environment of a child: ours, with each NAME=VALUE of `env` replacing its NAME.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const Environment& env) {
    for (char** e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (const std::string& entry : env) {
        size_t equals = entry.find('=');
        // The comparison includes the equals sign, so only a whole name matches: for "PATH=/x"
        // five characters are compared, and an inherited "PATHEXT=..." is kept.
        if (std::strncmp(*e, entry.c_str(), equals + 1) == 0) replaced = true;
      }
      if (!replaced) entries_.push_back(*e);
    }
    for (const std::string& entry : env) entries_.push_back(entry);
    // Pointers are taken only once entries_ is complete, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The pointers borrow the strings of `argv`, which must outlive the spawn. The closing null is
// what marks the end of the list for posix_spawn.
std::vector<char*> argumentPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell's convention for signals: a child ended by SIGKILL, number 9, gives 137.
int exitStatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Finds the line "FIELD:" in the process's status file and returns its number, or -1 when the file
// or the field is missing. For "VmRSS:   1234 kB" the result is 1234, as strtol skips the blanks
// and stops before the unit.
long statusField(pid_t pid, const char* field) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char line[256];
  long value = -1;
  size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // Requiring the colon keeps a field from matching a longer one that starts with the same
    // letters.
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return value;
}

}  // namespace

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool startServer(const std::vector<std::string>& argv, const Environment& env, Server& server,
                 bool pipeInput, int passFd, bool quiet) {
  // Clearing the whole record first means that a failed start leaves pid and both descriptors at
  // -1. `argv` must hold at least the program.
  server = Server{};
  server.name = argv[0];
  int out[2];
  int in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of every child; the dup2 copy on a standard stream does not
  // carry the flag and survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipeInput && pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (pipeInput)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (passFd >= 0) {
    // dup2 onto itself does not clear close-on-exec, so go through a spare number.
    posix_spawn_file_actions_adddup2(&actions, passFd, 1000);
    posix_spawn_file_actions_adddup2(&actions, 1000, passFd);
    posix_spawn_file_actions_addclose(&actions, 1000);
  }
  ChildEnvironment childEnv(env);
  std::vector<char*> args = argumentPointers(argv);
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), childEnv.get());
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept this write end, reading the server's output would never reach its end after
  // the server exits.
  close(out[1]);
  if (pipeInput) close(in[0]);
  if (r != 0) {
    close(out[0]);
    if (pipeInput) close(in[1]);
    return false;
  }
  server.pid = pid;
  server.output = out[0];
  server.input = pipeInput ? in[1] : -1;
  return true;
}

// Reads one byte at a time so that nothing after the newline is taken from the descriptor; a later
// reader still finds it. The deadline covers the whole line, not each byte.
bool readLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  const Deadline deadline = deadlineIn(std::chrono::milliseconds(timeoutMs));
  for (;;) {
    int left = pollTimeoutMs(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (poll(&p, 1, left) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// On false after a successful spawn the child may still be running and `server` still describes
// it, so the caller has to stop it.
bool startUntilReady(const std::vector<std::string>& argv, const Environment& env, Server& server,
                     int timeoutMs, int passFd, int readyFd) {
  bool started = startServer(argv, env, server, false, passFd);
  // Closed whether or not the start worked. When passFd is the write end of the pipe behind
  // readyFd, this lets readLine see end of output if the child dies before it is ready.
  if (passFd >= 0) close(passFd);
  std::string line;
  return started && readLine(readyFd >= 0 ? readyFd : server.output, line, timeoutMs) &&
         line == "ready";
}

// Returns -1 when there is no child. The pipes stay open until the child has ended, so it must
// finish without waiting for its input to close.
int waitServer(Server& server) {
  int wstatus = 0;
  int status = -1;
  if (server.pid > 0) {
    while (waitpid(server.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status = exitStatusOf(wstatus);
  }
  if (server.output >= 0) close(server.output);
  if (server.input >= 0) close(server.input);
  server = Server{};
  return status;
}

// Also fine for a Server that was never started: pid and descriptors are then -1 and each step is
// skipped.
void stopServer(Server& server) {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    int wstatus = 0;
    // Up to 300 checks, 10 ms apart, give the child about three seconds. Once it is reaped, pid
    // becomes -1, so SIGKILL cannot hit another process that got the same number.
    for (int i = 0; i < 300; ++i) {
      if (waitpid(server.pid, &wstatus, WNOHANG) == server.pid) {
        server.pid = -1;
        break;
      }
      // A bounded grace period for the child to finish its own shutdown.
      timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
    if (server.pid > 0) {
      kill(server.pid, SIGKILL);
      waitpid(server.pid, &wstatus, 0);
    }
  }
  if (server.output >= 0) close(server.output);
  if (server.input >= 0) close(server.input);
  server = Server{};
}

namespace {

// The end of a pipe or a terminal that the child writes to, and the end the bench reads.
struct OutputChannel {
  int childEnd = -1;
  int benchEnd = -1;
};

bool openChannel(Output output, OutputChannel& channel) {
  if (output == Output::PIPE) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    channel = {ends[1], ends[0]};
    return true;
  }
  // A terminal in its default mode (line discipline on, "\n" shown as "\r\n"), as a user's is.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  // The other end of a pseudo-terminal can be opened only after grantpt and unlockpt. ptsname
  // returns a shared buffer, so the name is used at once.
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    close(master);
    return false;
  }
  channel = {slave, master};
  return true;
}

// Reads what is there without blocking; false at end of output (or a terminal's EIO).
bool drainAvailable(int fd, size_t& total) {
  // The descriptor must be non-blocking, or the last read would wait instead of reporting EAGAIN.
  // `total` is added to, so several calls sum up one run's output.
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

Run runTimed(const std::vector<std::string>& argv, const Environment& env, Output output,
             bool keepStderr) {
  Run run;
  OutputChannel channel;
  // A run that cannot be set up or spawned returns the defaults, with exitStatus -1.
  if (output != Output::DEV_NULL && !openChannel(output, channel)) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::DEV_NULL)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, channel.childEnd, 1);
  if (!keepStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildEnvironment childEnv(env);
  std::vector<char*> args = argumentPointers(argv);
  pid_t pid = -1;
  // The clock starts after the file actions, environment and arguments are built, so that this
  // preparation is not counted.
  double start = now();
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), childEnv.get());
  posix_spawn_file_actions_destroy(&actions);
  // A pipe's writer end is closed here, so that the child's exit ends the output. A terminal's
  // stays open until the child is reaped: with no writer left, its reader would get EIO.
  if (output == Output::PIPE) close(channel.childEnd);
  if (r != 0) {
    if (output == Output::TERMINAL) close(channel.childEnd);
    if (channel.benchEnd >= 0) close(channel.benchEnd);
    return run;
  }
  int wstatus = 0;
  if (output == Output::DEV_NULL) {
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Read as the output comes, until the child has ended and everything it wrote is read.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    fcntl(channel.benchEnd, F_SETFL, O_NONBLOCK);
    bool open = true;
    bool ended = pidFd < 0;
    while (open && !ended) {
      pollfd watched[2] = {{channel.benchEnd, POLLIN, 0}, {pidFd, POLLIN, 0}};
      // An interrupted poll leaves both revents at zero, so the round does nothing and the loop
      // polls again.
      if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
      if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        open = drainAvailable(channel.benchEnd, run.bytesRead);
      if ((watched[1].revents & POLLIN) != 0) ended = true;
    }
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Bytes written between the last read and the exit may still be buffered. Reading them after
    // the reaping, with a terminal's child end still open, makes the count complete.
    if (open) drainAvailable(channel.benchEnd, run.bytesRead);
    if (pidFd >= 0) close(pidFd);
  }
  // Taken after the last drain, so the time covers reading the output as well as running the
  // program.
  run.seconds = now() - start;
  run.exitStatus = exitStatusOf(wstatus);
  if (output == Output::TERMINAL) close(channel.childEnd);
  if (channel.benchEnd >= 0) close(channel.benchEnd);
  return run;
}

long peakResidentKilobytes(pid_t pid) { return statusField(pid, "VmHWM"); }
long residentKilobytes(pid_t pid) { return statusField(pid, "VmRSS"); }

}  // namespace plovex::bench
