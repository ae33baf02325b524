// Text output streams. Every piece of text goes through one virtual `write`; `aout` and `aerr`
// write each piece straight to file descriptor 1 or 2 with write(2), retried on EINTR and short
// writes, so that what was written is visible, in order across both streams, before any call
// that can block on IPC.
#pragma once

#include <cstddef>

namespace plovex {

class String8;

class TextOutput {
 public:
  virtual ~TextOutput() = default;
  /// Writes exactly `length` bytes of `text`.
  virtual void write(const char* text, size_t length) = 0;
};

/// A stream on a file descriptor; one write(2) per `write`.
class FdTextOutput : public TextOutput {
 public:
  constexpr explicit FdTextOutput(int fd) : fd_(fd) {}
  void write(const char* text, size_t length) override;

 private:
  int fd_;
};

extern TextOutput& aout;  // standard output
extern TextOutput& aerr;  // standard error

/// One `write` with the text and its strlen.
TextOutput& operator<<(TextOutput& out, const char* text);
/// The number in decimal, in one `write`.
TextOutput& operator<<(TextOutput& out, unsigned value);
/// The bytes of the text, in one `write` (none for an empty text).
TextOutput& operator<<(TextOutput& out, const String8& text);
/// Applies a manipulator such as `endl`.
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
  return manipulator(out);
}

/// The line end: one `write` of "\n", length 1.
TextOutput& endl(TextOutput& out);

}  // namespace plovex
