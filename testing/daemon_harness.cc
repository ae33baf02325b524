#include "testing/daemon_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace plovex::harness {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// The inherited environment with `set` entries replacing or adding and `unset` names removed.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& set,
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

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Child side between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(int stdinFd, int stdoutFd, int stderrFd, int statusFd,
                            const std::vector<std::pair<int, int>>& passFds,
                            const ProcessOptions& options, char* const* argv, char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  if (dup2(stdinFd, 0) < 0 || dup2(stdoutFd, 1) < 0 || dup2(stderrFd, 2) < 0) {
    int e = errno;
    (void)!write(statusFd, &e, sizeof e);
    _exit(127);
  }
  // Two steps, so that one mapping's target cannot clobber another's source: first every
  // source moves out of the way, then each lands on its target (dup2 clears FD_CLOEXEC).
  constexpr size_t MOST_FDS = 16;
  int moved[MOST_FDS];
  size_t count = passFds.size() < MOST_FDS ? passFds.size() : MOST_FDS;
  for (size_t i = 0; i < count; ++i) moved[i] = fcntl(passFds[i].first, F_DUPFD_CLOEXEC, 100);
  for (size_t i = 0; i < count; ++i) dup2(moved[i], passFds[i].second);
  if (options.gid && (setgroups(0, nullptr) != 0 || setgid(*options.gid) != 0)) {
    int e = errno;
    (void)!write(statusFd, &e, sizeof e);
    _exit(127);
  }
  if (options.uid && setuid(*options.uid) != 0) {
    int e = errno;
    (void)!write(statusFd, &e, sizeof e);
    _exit(127);
  }
  execve(argv[0], argv, envp);
  int e = errno;
  (void)!write(statusFd, &e, sizeof e);
  _exit(127);
}

int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string binaryPath(const std::string& name) { return std::string(PLOVEX_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/plovex-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argvIn,
                                        const ProcessOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Process> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (argvIn.empty()) return fail("empty argv");

  std::vector<std::string> argvCopy = argvIn;
  std::vector<std::string> envCopy = buildEnvironment(options.env, options.unsetEnv);
  std::vector<char*> argv = pointersTo(argvCopy);
  std::vector<char*> envp = pointersTo(envCopy);

  int in[2] = {-1, -1}, out[2], err[2], status[2], wake[2];
  if (options.stdinText) {
    if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe");
  } else {
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    return fail("pipe");
  }

  pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    execChild(in[0], out[1], err[1], status[1], options.passFds, options, argv.data(),
              envp.data());
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(status[1]);

  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->stdoutFd_ = out[0];
  process->stderrFd_ = err[0];
  process->stdinFd_ = in[1];
  process->wakeRead_ = wake[0];
  process->wakeWrite_ = wake[1];
  if (options.stdinText) {
    process->stdinText_ = *options.stdinText;
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }

  // The status pipe closes at exec; an errno arrives on it when exec failed.
  int execErrno = 0;
  ssize_t n;
  do {
    n = read(status[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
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
  if (stdinFd_ >= 0 && stdinText_.empty()) closeFd(stdinFd_);
  for (;;) {
    pollfd fds[4];
    int count = 0;
    fds[count++] = {wakeRead_, POLLIN, 0};
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (stdoutFd_ >= 0) {
      outIndex = count;
      fds[count++] = {stdoutFd_, POLLIN, 0};
    }
    if (stderrFd_ >= 0) {
      errIndex = count;
      fds[count++] = {stderrFd_, POLLIN, 0};
    }
    if (stdinFd_ >= 0) {
      inIndex = count;
      fds[count++] = {stdinFd_, POLLOUT, 0};
    }
    if (outIndex < 0 && errIndex < 0) break;
    if (poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    auto drain = [this](int index, pollfd* all, int& fd, std::string& buffer, bool& closed) {
      if (index < 0 || all[index].revents == 0) return;
      char chunk[4096];
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got <= 0) {
        closeFd(fd);
        closed = true;
      } else {
        buffer.append(chunk, static_cast<size_t>(got));
      }
      changed_.notify_all();
    };
    drain(outIndex, fds, stdoutFd_, out_, outClosed_);
    drain(errIndex, fds, stderrFd_, err_, errClosed_);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      ssize_t put = write(stdinFd_, stdinText_.data() + written, stdinText_.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == stdinText_.size()) {
        closeFd(stdinFd_);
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
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      exitCode_ = decodeWaitStatus(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      reaped_ = true;
      break;
    }
    int left = msLeft(deadline);
    if (left == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      exitCode_ = -1;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, left);
    } else {
      pollfd none{-1, 0, 0};
      poll(&none, 0, left < 10 ? left : 10);
    }
  }
  if (pidfd >= 0) close(pidfd);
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
  if (wakeWrite_ >= 0) {
    char byte = 0;
    (void)!write(wakeWrite_, &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

std::string daemonSocketPath(const std::string& dir) { return dir + "/plovexd.sock"; }

std::unique_ptr<Process> startDaemon(const std::string& dir,
                                     const std::vector<std::string>& extraArgs,
                                     std::string* error, const ProcessOptions& baseOptions) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    if (error != nullptr) *error = "pipe";
    return nullptr;
  }
  std::string socket = daemonSocketPath(dir);
  std::vector<std::string> argv = {binaryPath("plovexd"), "--socket", socket, "--ready-fd",
                                   std::to_string(ready[1])};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  ProcessOptions options = baseOptions;
  options.passFds.push_back({ready[1], ready[1]});
  options.env.push_back("PLOVEX_SOCKET=" + socket);
  std::unique_ptr<Process> daemon = Process::start(argv, options, error);
  close(ready[1]);
  if (!daemon) {
    close(ready[0]);
    return nullptr;
  }

  std::string said;
  auto deadline = Clock::now() + std::chrono::milliseconds(SAFETY_DEADLINE_MS);
  while (said.find('\n') == std::string::npos) {
    pollfd p{ready[0], POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0 || poll(&p, 1, left) == 0) break;
    char chunk[64];
    ssize_t n = read(ready[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (said != "ready\n") {
    if (error != nullptr) {
      int code = daemon->waitExit(2000);
      *error = "plovexd did not get ready (exit " + std::to_string(code) + "): " +
               daemon->stderrText();
    }
    return nullptr;
  }
  return daemon;
}

std::unique_ptr<Process> startMock(const std::string& socket, const std::vector<std::string>& args,
                                   std::string* error) {
  std::vector<std::string> argv = {binaryPath("plovex-mock")};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env.push_back("PLOVEX_SOCKET=" + socket);
  std::unique_ptr<Process> mock = Process::start(argv, options, error);
  if (!mock) return nullptr;
  std::string line;
  while (mock->readLine(line)) {
    if (line == "ready") return mock;
  }
  if (error != nullptr) {
    int code = mock->waitExit(2000);
    *error = "plovex-mock did not get ready (exit " + std::to_string(code) + "): " +
             mock->stderrText();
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
