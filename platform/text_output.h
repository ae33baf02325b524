// SPDX-License-Identifier: Apache-2.0
// Text output streams. Every piece of text goes through one virtual `write`. `aout` and `aerr`
// (file descriptors 1 and 2) share one buffer: a piece for the other stream empties it first, so
// the order across both streams holds. It is emptied when it fills, by flushStandardStreams()
// (which the connection calls before it blocks: before a connect, a handshake, a send that
// would wait, and a read that a reply has not ended within a short grace) and at exit, so that
// what was written is visible, in order, before the process waits on another. By default it is
// also emptied at every line end, since a process may block where the library cannot see it;
// a program that blocks only in the library's calls turns that off for standard output with
// coalesceStandardStreams(). Each write(2) is retried on EINTR and short writes.
#pragma once

#include <cstddef>

#include "platform/export.h"

namespace plovex {

class String8;

class PLOVEX_EXPORT TextOutput {
 public:
  virtual ~TextOutput() = default;
  /// Writes exactly `length` bytes of `text`.
  virtual void write(const char* text, size_t length) = 0;
};

/// A stream on a file descriptor; one write(2) per `write`.
class PLOVEX_EXPORT FdTextOutput : public TextOutput {
 public:
  constexpr explicit FdTextOutput(int fd) : fd_(fd) {}
  void write(const char* text, size_t length) override;

 private:
  int fd_;
};

PLOVEX_EXPORT extern TextOutput& aout;  // standard output
PLOVEX_EXPORT extern TextOutput& aerr;  // standard error

/// Writes out whatever `aout` and `aerr` hold. Safe from any thread; cheap when empty.
PLOVEX_EXPORT void flushStandardStreams();

/// From now on a line end on `aout` no longer writes the buffer out: text goes out when the
/// buffer fills, at flushStandardStreams() and at exit, in few large writes. `aerr` still
/// writes at each of its line ends (after what `aout` holds). For a program that blocks
/// nowhere but in the library's calls, which flush first.
PLOVEX_EXPORT void coalesceStandardStreams();

/// One `write` with the text and its strlen.
PLOVEX_EXPORT TextOutput& operator<<(TextOutput& out, const char* text);
/// The number in decimal, in one `write`.
PLOVEX_EXPORT TextOutput& operator<<(TextOutput& out, unsigned value);
/// The bytes of the text, in one `write` (none for an empty text).
PLOVEX_EXPORT TextOutput& operator<<(TextOutput& out, const String8& text);
/// Applies a manipulator such as `endl`.
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
  return manipulator(out);
}

/// The line end: one `write` of "\n", length 1.
PLOVEX_EXPORT TextOutput& endl(TextOutput& out);

}  // namespace plovex
