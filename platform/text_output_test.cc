// SPDX-License-Identifier: Apache-2.0
#include "platform/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/standard_streams.h"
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

/// fork() with nothing left in a buffer of this process, ours or the C library's (the test
/// runner's own lines), for the child to write a second time when it exits.
pid_t forkWithNothingBuffered() {
  flushStandardStreams();
  std::fflush(nullptr);
  return fork();
}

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

// Points descriptors 1 and 2 at one pipe, whose read end does not block, so that what arrives
// shows the order across both streams.
class SharedPipe {
 public:
  SharedPipe() : savedOut_(dup(1)), savedErr_(dup(2)) {
    EXPECT_EQ(0, pipe2(pipe_, O_NONBLOCK));
    dup2(pipe_[1], 1);
    dup2(pipe_[1], 2);
    close(pipe_[1]);
  }
  ~SharedPipe() {
    restore();
    close(pipe_[0]);
  }
  std::string arrived() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
    return text;
  }
  // Descriptors back as they were; whatever is still buffered goes to the pipe first.
  void restore() {
    if (savedOut_ < 0) return;
    flushStandardStreams();
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

 private:
  int savedOut_;
  int savedErr_;
  int pipe_[2];
};

TEST(TextOutputTest, StandardStreamsKeepTheirOrderAcrossEachOther) {
  SharedPipe captured;
  aout << "out 1, ";
  aerr << "err 2, ";
  aout << "out 3, ";
  aerr << "err 4";
  flushStandardStreams();
  std::string partial = captured.arrived();
  aerr << ": [";
  aout << "done" << endl;
  std::string lines = captured.arrived();
  captured.restore();
  EXPECT_EQ("out 1, err 2, out 3, err 4", partial);
  EXPECT_EQ(": [done\n", lines);
}

TEST(TextOutputTest, APartialLineWaitsForAFlushAWholeLineGoesAtOnce) {
  SharedPipe captured;
  aout << "0\tname: [";
  std::string beforeFlush = captured.arrived();
  flushStandardStreams();
  std::string afterFlush = captured.arrived();
  aout << "descriptor]" << endl;
  std::string afterLineEnd = captured.arrived();
  aerr << "two\nlines\n";
  std::string afterTwoLines = captured.arrived();
  captured.restore();
  EXPECT_EQ("", beforeFlush);
  EXPECT_EQ("0\tname: [", afterFlush);
  EXPECT_EQ("descriptor]\n", afterLineEnd);
  EXPECT_EQ("two\nlines\n", afterTwoLines);
}

TEST(TextOutputTest, PiecesOfAnySizeArriveWholeAndInOrder) {
  // Sizes around any buffer a stream might hold: under, at and over a few KiB, and mixed.
  std::string expected;
  SharedPipe captured;
  std::string received;
  unsigned seed = 1;
  for (size_t size : {1u, 100u, 4095u, 4096u, 4097u, 3u, 9000u, 2048u, 2049u, 1u}) {
    std::string piece(size, '\0');
    for (char& c : piece) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    (seed % 2 == 0 ? aout : aerr) << piece.c_str();
    expected += piece;
    received += captured.arrived();  // keeps the pipe from filling
  }
  flushStandardStreams();
  received += captured.arrived();
  captured.restore();
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
}

TEST(TextOutputTest, WhatIsBufferedIsWrittenAtExit) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = forkWithNothingBuffered();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    aout << "no line end";
    aerr << ", nor here";
    std::exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ("no line end, nor here", text);
}

// Coalescing cannot be undone, so it is tried in a child. Descriptors 1 and 2 share one pipe
// there; the child sends back what had arrived at each step, separated by '|'.
TEST(TextOutputTest, CoalescedLinesWaitForAFlushErrorsStillGoAtTheirLineEnd) {
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t child = forkWithNothingBuffered();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    SharedPipe captured;
    coalesceStandardStreams();
    std::string steps;
    aout << "line 1" << endl << "line 2" << endl;
    steps += captured.arrived() + "|" + (standardStreamsHoldText() ? "held" : "empty") + "|";
    aerr << "error" << endl;  // written after what aout held, at its line end
    steps += captured.arrived() + "|";
    aout << "0\tname: [";
    aerr << "partial error";
    steps += captured.arrived() + "|";
    aout << "descriptor]" << endl;
    flushStandardStreams();
    steps += captured.arrived() + "|" + (standardStreamsHoldText() ? "held" : "empty");
    captured.restore();
    ssize_t written = write(report[1], steps.data(), steps.size());
    _exit(written == static_cast<ssize_t>(steps.size()) ? 0 : 1);
  }
  close(report[1]);
  std::string steps;
  char buffer[256];
  ssize_t got;
  while ((got = read(report[0], buffer, sizeof buffer)) > 0)
    steps.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, status);
  EXPECT_EQ("|held|line 1\nline 2\nerror\n|0\tname: [|partial errordescriptor]\n|empty", steps);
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
