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

namespace plovex::bench {
namespace {

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The grace a stopped server has to end by itself before SIGKILL.
constexpr int STOP_GRACE_MS = 3000;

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
  stopServer(server);
  harness::ProcessOptions options;
  options.env = env;
  if (passFd >= 0) options.passFds.push_back({passFd, passFd});
  UniqueFd inputEnd;
  if (pipeInput) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    inputEnd.reset(ends[0]);
    server.input.reset(ends[1]);
    options.passFds.push_back({inputEnd.get(), 0});  // over the /dev/null it would get
  }
  std::string error;
  server.process = harness::Process::start(argv, options, &error);
  if (server.process == nullptr) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  server.pid = server.process->pid();
  server.quiet = quiet;
  return true;
}

bool waitForOutput(Server& server, int timeoutMs) {
  return server.process != nullptr &&
         harness::waitUntil([&] { return !server.process->stdoutText().empty(); }, timeoutMs);
}

bool readLine(Server& server, std::string& line, int timeoutMs) {
  line.clear();
  return server.process != nullptr && server.process->readLine(line, timeoutMs);
}

namespace {

// The first line on `fd`, without its "\n"; false at end of output or after `timeoutMs`.
bool readLineOf(int fd, std::string& line, int timeoutMs) {
  line.clear();
  const Deadline deadline = deadlineIn(std::chrono::milliseconds(timeoutMs));
  for (;;) {
    int left = pollTimeoutMs(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// What a server wrote to its standard error, on the bench's, once it ended.
void showStderr(Server& server) {
  if (server.quiet) return;
  std::string text = server.process->stderrText();
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

bool startUntilReady(const std::vector<std::string>& argv, const Environment& env, Server& server,
                     int timeoutMs, int passFd, int readyFd) {
  bool started = startServer(argv, env, server, false, passFd);
  if (passFd >= 0) close(passFd);
  std::string line;
  if (!started) return false;
  return (readyFd >= 0 ? readLineOf(readyFd, line, timeoutMs)
                       : readLine(server, line, timeoutMs)) &&
         line == "ready";
}

int waitServer(Server& server) {
  if (server.process == nullptr) return -1;
  // As long as the bench's longest run: the bench, not this wait, bounds the child.
  int status = server.process->waitExit(600000);
  showStderr(server);
  server = Server{};
  return status;
}

void stopServer(Server& server) {
  if (server.process == nullptr) return;
  if (server.process->running()) {
    server.process->signal(SIGTERM);
    server.process->waitExit(STOP_GRACE_MS);  // SIGKILL at the end of the grace
  }
  showStderr(server);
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
  if (output != Output::DEV_NULL && !openChannel(output, channel)) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::DEV_NULL)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, channel.childEnd, 1);
  if (!keepStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> environment = harness::childEnvironment(env);
  std::vector<char*> envp = pointersTo(environment);
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> args = pointersTo(argvCopy);
  pid_t pid = -1;
  double start = now();
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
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
      if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
      if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        open = drainAvailable(channel.benchEnd, run.bytesRead);
      if ((watched[1].revents & POLLIN) != 0) ended = true;
    }
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (open) drainAvailable(channel.benchEnd, run.bytesRead);
    if (pidFd >= 0) close(pidFd);
  }
  run.seconds = now() - start;
  run.exitStatus = harness::exitStatusOf(wstatus);
  if (output == Output::TERMINAL) close(channel.childEnd);
  if (channel.benchEnd >= 0) close(channel.benchEnd);
  return run;
}

long peakResidentKilobytes(pid_t pid) { return statusField(pid, "VmHWM"); }
long residentKilobytes(pid_t pid) { return statusField(pid, "VmRSS"); }

}  // namespace plovex::bench
