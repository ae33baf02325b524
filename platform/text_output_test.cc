#include "platform/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"

namespace plovex {
namespace {

/// Keeps every piece handed to `write`, separately.
class RecordingOutput : public TextOutput {
 public:
  void write(const char* text, size_t length) override { pieces.emplace_back(text, length); }
  std::vector<std::string> pieces;
};

// Written to during static initialisation, before main: the streams must already work then.
struct WritesBeforeMain {
  WritesBeforeMain() {
    aerr.write("", 0);
    aout << "";
    done = true;
  }
  bool done = false;
};
WritesBeforeMain writesBeforeMain;

TEST(TextOutputTest, EachInsertionIsOneWrite) {
  RecordingOutput out;
  String8 name("echo");
  out << "Result: " << 42u << name << endl << "" << String8() << 0u << endl;
  std::vector<std::string> expected = {"Result: ", "42", "echo", "\n", "", "0", "\n"};
  EXPECT_EQ(expected, out.pieces);
}

TEST(TextOutputTest, UnsignedIsDecimal) {
  for (unsigned value : {0u, 7u, 10u, 1234567u, 4294967295u}) {
    RecordingOutput out;
    out << value;
    ASSERT_EQ(1u, out.pieces.size());
    EXPECT_EQ(std::to_string(value), out.pieces[0]);
  }
}

TEST(TextOutputTest, String8KeepsItsBytes) {
  RecordingOutput out;
  String8 text;
  text.append("a\0b", 3);
  out << text;
  ASSERT_EQ(1u, out.pieces.size());
  EXPECT_EQ(std::string("a\0b", 3), out.pieces[0]);
}

/// Points a file descriptor at a fresh pipe for the test's lifetime and gives back what arrived.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(dup(fd)) {
    EXPECT_EQ(0, pipe(pipe_));
    dup2(pipe_[1], fd_);
    close(pipe_[1]);
  }
  ~CapturedFd() { close(pipe_[0]); }

  std::string finish() {
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
    return text;
  }

 private:
  int fd_;
  int saved_;
  int pipe_[2];
};

TEST(TextOutputTest, StandardStreamsWriteToDescriptorsOneAndTwo) {
  EXPECT_TRUE(writesBeforeMain.done);
  CapturedFd err(2);
  CapturedFd out(1);
  aout << "to out " << 1u << endl;
  aerr << "to err " << 2u << endl;
  EXPECT_EQ("to out 1\n", out.finish());
  EXPECT_EQ("to err 2\n", err.finish());
}

void ignoreSignal(int) {}

// A write interrupted by a signal returns early, with part of the text written or with EINTR;
// the stream must go on until every byte has gone, in order.
TEST(TextOutputTest, FdStreamFinishesWritesCutShortBySignals) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  fcntl(fds[1], F_SETPIPE_SZ, 4096);

  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: blocked writes come back early
  sigaction(SIGALRM, &action, &previous);

  std::string text(4 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);

  // The reader must not take the signals, so that they land on the writing thread.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<size_t>(got));
  });
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

  itimerval every100us = {{0, 100}, {0, 100}};
  setitimer(ITIMER_REAL, &every100us, nullptr);
  FdTextOutput(fds[1]).write(text.data(), text.size());
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(received == text) << "received " << received.size() << " of " << text.size();
}

}  // namespace
}  // namespace plovex
