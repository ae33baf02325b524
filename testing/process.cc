// SPDX-License-Identifier: Apache-2.0
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "platform/deadline.h"

extern char** environ;

namespace plovex::harness {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a pipe made with O_CLOEXEC.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
  }
};

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Child side between fork and exec. Only raw system calls: in the child of a process with
// several threads even the async-signal-safe functions may not be safe when a sanitizer
// runtime wraps them, since its wrappers take locks that another thread of the parent may have
// held at the fork. Nothing here returns: the child execs or ends with 127, its errno on the
// status pipe.
[[noreturn]] void execChild(int stdinFd, int stdoutFd, int stderrFd, int statusFd,
                            const std::vector<std::pair<int, int>>& passFds,
                            const ProcessOptions& options, char* const* argv, char* const* envp) {
  auto fail = [statusFd](long result) {
    if (result >= 0) return;
    int e = errno;
    syscall(SYS_write, statusFd, &e, sizeof e);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
  };
  // The kernel's signal set and action, as rt_sigprocmask and rt_sigaction take them.
  constexpr size_t KERNEL_SIGSET_BYTES = 8;
  uint64_t noSignals = 0;
  fail(syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, KERNEL_SIGSET_BYTES));
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } defaultAction{SIG_DFL, 0, nullptr, 0};
  fail(syscall(SYS_rt_sigaction, SIGPIPE, &defaultAction, nullptr, KERNEL_SIGSET_BYTES));

  // dup3 rather than dup2, which some architectures lack. A pipe that already sits on its
  // target (this process was started with that descriptor closed) only loses O_CLOEXEC.
  auto place = [&fail](int from, int to) {
    fail(from == to ? syscall(SYS_fcntl, from, F_SETFD, 0) : syscall(SYS_dup3, from, to, 0));
  };
  place(stdinFd, 0);
  place(stdoutFd, 1);
  place(stderrFd, 2);
  // Two steps, so that one mapping's target cannot clobber another's source: first every
  // source moves out of the way, then each lands on its target (dup3 without O_CLOEXEC leaves
  // the target open across exec).
  constexpr size_t MOST_FDS = 16;
  long moved[MOST_FDS];
  size_t count = passFds.size() < MOST_FDS ? passFds.size() : MOST_FDS;
  for (size_t i = 0; i < count; ++i) {
    moved[i] = syscall(SYS_fcntl, passFds[i].first, F_DUPFD_CLOEXEC, 100);
    fail(moved[i]);
  }
  for (size_t i = 0; i < count; ++i) fail(syscall(SYS_dup3, moved[i], passFds[i].second, 0));
  if (options.gid) {
    fail(syscall(SYS_setgroups, 0, nullptr));
    fail(syscall(SYS_setgid, *options.gid));
  }
  if (options.uid) fail(syscall(SYS_setuid, *options.uid));
  fail(syscall(SYS_execve, argv[0], argv, envp));
  syscall(SYS_exit_group, 127);  // execve returns only with an error, which fail reported
  __builtin_unreachable();
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string name = nameOf(text);
    bool drop = false;
    for (const std::string& u : unset) drop = drop || u == name;
    for (const std::string& s : set) drop = drop || nameOf(s) == name;
    if (!drop) result.push_back(text);
  }
  for (const std::string& s : set) result.push_back(s);
  return result;
}

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    int left = pollTimeoutMs(deadline);
    if (left == 0) return false;
    poll(nullptr, 0, left < 2 ? left : 2);
  }
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argvIn,
                                        const ProcessOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Process> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (argvIn.empty()) return fail("empty argv");

  std::vector<std::string> argvCopy = argvIn;
  std::vector<std::string> envCopy = childEnvironment(options.env, options.unsetEnv);
  std::vector<char*> argv = pointersTo(argvCopy);
  std::vector<char*> envp = pointersTo(envCopy);

  Pipe in, out, err, status, wake;
  if (options.stdinText) {
    if (!in.open()) return fail("pipe");
  } else {
    in.read.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (!out.open() || !err.open() || !wake.open()) return fail("pipe");

  // A child that neither execs nor fails within EXEC_DEADLINE_MS is stuck between fork and
  // exec (a sanitizer runtime's lock copied while held): it is killed and a fresh one forked.
  constexpr int EXEC_DEADLINE_MS = 10000;
  constexpr int MOST_ATTEMPTS = 3;
  pid_t pid = -1;
  int execErrno = 0;
  ssize_t n = 0;
  for (int attempt = 1;; ++attempt) {
    if (!status.open()) return fail("pipe");
    pid = fork();
    if (pid < 0) return fail(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
      execChild(in.read.get(), out.write.get(), err.write.get(), status.write.get(),
                options.passFds, options, argv.data(), envp.data());
    }
    status.write.reset();
    // The status pipe closes at exec; an errno arrives on it when exec failed.
    pollfd watched{status.read.get(), POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(EXEC_DEADLINE_MS);
    int ready;
    do {
      ready = poll(&watched, 1, pollTimeoutMs(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      do {
        n = read(status.read.get(), &execErrno, sizeof execErrno);
      } while (n < 0 && errno == EINTR);
      status.read.reset();
      break;
    }
    status.read.reset();
    kill(pid, SIGKILL);
    int ignored;
    waitpid(pid, &ignored, 0);
    if (attempt == MOST_ATTEMPTS) {
      return fail(argvIn[0] + " did not reach exec in " + std::to_string(MOST_ATTEMPTS) +
                  " tries of " + std::to_string(EXEC_DEADLINE_MS) + " ms");
    }
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();

  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->stdoutFd_ = std::move(out.read);
  process->stderrFd_ = std::move(err.read);
  process->stdinFd_ = std::move(in.write);
  process->wakeRead_ = std::move(wake.read);
  process->wakeWrite_ = std::move(wake.write);
  if (options.stdinText) {
    process->stdinText_ = *options.stdinText;
    fcntl(process->stdinFd_.get(), F_SETFL, O_NONBLOCK);
  }
  if (n > 0) {
    process->waitExit();
    return fail("cannot run " + argvIn[0] + ": " + strerror(execErrno));
  }

  Process* self = process.get();
  process->reader_ = std::thread([self] { self->drainOutput(); });
  return process;
}

// Reader thread: moves the child's output into the buffers and feeds its stdin, until both
// output pipes are closed or the wake pipe is written.
void Process::drainOutput() {
  size_t written = 0;
  if (stdinFd_.valid() && stdinText_.empty()) stdinFd_.reset();
  for (;;) {
    pollfd fds[4];
    int count = 0;
    fds[count++] = {wakeRead_.get(), POLLIN, 0};
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (stdoutFd_.valid()) {
      outIndex = count;
      fds[count++] = {stdoutFd_.get(), POLLIN, 0};
    }
    if (stderrFd_.valid()) {
      errIndex = count;
      fds[count++] = {stderrFd_.get(), POLLIN, 0};
    }
    if (stdinFd_.valid()) {
      inIndex = count;
      fds[count++] = {stdinFd_.get(), POLLOUT, 0};
    }
    if (outIndex < 0 && errIndex < 0) break;
    if (poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    auto drain = [this](int index, pollfd* all, UniqueFd& fd, std::string& buffer, bool& closed) {
      if (index < 0 || all[index].revents == 0) return;
      char chunk[4096];
      ssize_t got = read(fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got <= 0) {
        fd.reset();
        closed = true;
      } else {
        buffer.append(chunk, static_cast<size_t>(got));
      }
      changed_.notify_all();
    };
    drain(outIndex, fds, stdoutFd_, out_, outClosed_);
    drain(errIndex, fds, stderrFd_, err_, errClosed_);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      ssize_t put = write(stdinFd_.get(), stdinText_.data() + written, stdinText_.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == stdinText_.size()) {
        stdinFd_.reset();
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outClosed_ = errClosed_ = true;
  changed_.notify_all();
}

bool Process::readLine(std::string& line, int deadlineMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    size_t end = out_.find('\n');
    if (end != std::string::npos) {
      line = out_.substr(0, end);
      out_.erase(0, end + 1);
      return true;
    }
    if (outClosed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

bool Process::waitForStderr(const std::string& text, int deadlineMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    if (errClosed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

std::string Process::stderrText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::string Process::stdoutText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

bool Process::signal(int signalNumber) {
  if (reaped_) return false;
  return kill(pid_, signalNumber) == 0;
}

int Process::waitExit(int deadlineMs) {
  if (reaped_) return exitCode_;
  auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  // A pidfd becomes readable when the child ends, so the wait needs no polling interval.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      exitCode_ = exitStatusOf(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      reaped_ = true;
      break;
    }
    int left = pollTimeoutMs(deadline);
    if (left == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      exitCode_ = -1;
      break;
    }
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      poll(&p, 1, left);
    } else {
      pollfd none{-1, 0, 0};
      poll(&none, 0, left < 10 ? left : 10);
    }
  }
  pidfd.reset();
  // The child is gone, but the reader thread may not have collected its last output yet: wait
  // until both pipes are closed, so stdoutText() and stderrText() hold everything it wrote. A
  // descendant that kept the pipes open would hold this up, so the wait is bounded too.
  std::unique_lock<std::mutex> lock(mutex_);
  auto drained = std::min(deadline, Clock::now() + std::chrono::milliseconds(2000));
  changed_.wait_until(lock, drained, [this] { return outClosed_ && errClosed_; });
  return exitCode_;
}

Process::~Process() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitExit();
  }
  if (wakeWrite_.valid()) {
    char byte = 0;
    (void)!write(wakeWrite_.get(), &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  // The descriptors close themselves, after the reader thread is gone.
}

std::unique_ptr<Process> startUntilReady(const std::vector<std::string>& argv,
                                         const ProcessOptions& options, std::string* error) {
  std::unique_ptr<Process> child = Process::start(argv, options, error);
  if (!child) return nullptr;
  std::string line;
  while (child->readLine(line)) {
    if (line == "ready") return child;
  }
  if (error != nullptr) {
    const std::string name = std::filesystem::path(argv.front()).filename();
    int code = child->waitExit(2000);
    *error =
        name + " did not get ready (exit " + std::to_string(code) + "): " + child->stderrText();
  }
  return nullptr;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::optional<std::string>& stdinText) {
  ProgramResult result;
  ProcessOptions options;
  options.env = env;
  options.stdinText = stdinText;
  std::string error;
  std::unique_ptr<Process> process = Process::start(argv, options, &error);
  if (!process) {
    result.err = error;
    return result;
  }
  result.exitCode = process->waitExit();
  // The reader thread sees end of output once the child and anything it left running are gone.
  {
    std::unique_lock<std::mutex> lock(process->mutex_);
    process->changed_.wait_for(lock, std::chrono::milliseconds(SAFETY_DEADLINE_MS),
                               [&] { return process->outClosed_ && process->errClosed_; });
    result.out = process->out_;
    result.err = process->err_;
  }
  return result;
}

int countOpenFds(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (const auto& entry : it) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace plovex::harness
