// SPDX-License-Identifier: Apache-2.0
#include "platform/text_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/standard_streams.h"
#include "platform/strings.h"
#include "platform/write_all.h"

namespace plovex {

namespace {

// The buffer behind `aout` and `aerr`. It holds text for one descriptor at a time: a piece for
// the other one writes out what is there first. Its mutex is taken for every piece, unless the
// process said that one thread alone writes (useStandardStreamsFromOneThread).
class SharedBuffer {
 public:
  constexpr SharedBuffer() = default;

  void write(int fd, const char* text, size_t length) {
    if (length == 0) return;
    if (oneThread_.load(std::memory_order_relaxed)) {
      writeLocked(fd, text, length);
      return;
    }
    std::lock_guard lock(mutex_);
    writeLocked(fd, text, length);
  }

  void writeLocked(int fd, const char* text, size_t length) {
    if (used_ > 0 && fd != fd_) flushLocked();
    if (direct_ || length >= sizeof bytes_) {
      flushLocked();
      writeAll(fd, text, length);
      return;
    }
    if (length > sizeof bytes_ - used_) flushLocked();
    // The pieces of a line are mostly a few bytes: copied here, not by a call.
    if (length <= 8) {
      for (size_t i = 0; i < length; ++i) bytes_[used_ + i] = text[i];
    } else {
      std::memcpy(bytes_ + used_, text, length);
    }
    used_ += length;
    fd_ = fd;
    holdsText_.store(true, std::memory_order_relaxed);
    // Whole lines go out at once unless told otherwise: a process may block or end in ways
    // that never come back here (a handler that waits on something else, _exit). Errors
    // always do.
    if ((fd == STDERR_FILENO || !coalesced_) && std::memchr(text, '\n', length) != nullptr)
      flushLocked();
  }

  void flush() {
    if (!holdsText()) return;
    Guard lock(*this);
    flushLocked();
  }

  void useFromOneThread() { oneThread_.store(true, std::memory_order_relaxed); }

  bool holdsText() const { return holdsText_.load(std::memory_order_relaxed); }

  void coalesce() {
    Guard lock(*this);
    coalesced_ = true;
    coalescedHint_.store(true, std::memory_order_relaxed);
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) == 0) {
      bool wakesAReader = S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ||
                          (S_ISCHR(status.st_mode) && ::isatty(STDOUT_FILENO) == 1);
      mayWait_.store(wakesAReader, std::memory_order_relaxed);
    }
  }

  bool mayWait() const { return mayWait_.load(std::memory_order_relaxed); }
  bool coalesced() const { return coalescedHint_.load(std::memory_order_relaxed); }

  // From here on every piece is written at once: static objects destroyed after the one that
  // calls this may still write.
  void stopBuffering() {
    Guard lock(*this);
    flushLocked();
    direct_ = true;
  }

 private:
  // mutex_ for as long as it lives, unless one thread alone writes.
  class Guard {
   public:
    explicit Guard(SharedBuffer& buffer)
        : mutex_(buffer.oneThread_.load(std::memory_order_relaxed) ? nullptr : &buffer.mutex_) {
      if (mutex_ != nullptr) mutex_->lock();
    }
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::mutex* mutex_;
  };

  void flushLocked() {
    if (used_ == 0) return;
    size_t length = used_;
    used_ = 0;
    holdsText_.store(false, std::memory_order_relaxed);
    // A failure (a closed pipe, a full disk) drops the text: nobody checks.
    writeAll(fd_, bytes_, length);
  }

  std::mutex mutex_;
  // Large enough that a listing of a thousand services goes out in a few writes, small enough
  // that a reader sees a steady flow.
  char bytes_[16384] = {};
  size_t used_ = 0;
  int fd_ = 1;
  bool direct_ = false;
  bool coalesced_ = false;
  // Set under mutex_ with used_; read without it by holdsText().
  std::atomic<bool> holdsText_{false};
  std::atomic<bool> mayWait_{false};
  std::atomic<bool> coalescedHint_{false};  // coalesced_, for readers without mutex_
  std::atomic<bool> oneThread_{false};      // set once, before anything is written
};

class StandardStream : public TextOutput {
 public:
  constexpr StandardStream(SharedBuffer& buffer, int fd) : buffer_(buffer), fd_(fd) {}
  void write(const char* text, size_t length) override { buffer_.write(fd_, text, length); }

 private:
  SharedBuffer& buffer_;
  int fd_;
};

/// Holds an object that is built at compile time and never destroyed, so `aout` and `aerr`
/// work in constructors and destructors of other static objects, whatever their order.
template <typename T>
union Permanent {
  template <typename... Args>
  constexpr explicit Permanent(Args&&... args) : object(static_cast<Args&&>(args)...) {}
  ~Permanent() {}
  T object;
};

constinit Permanent<SharedBuffer> sharedBuffer;
constinit Permanent<StandardStream> standardOutput(sharedBuffer.object, 1);
constinit Permanent<StandardStream> standardError(sharedBuffer.object, 2);

// Empties the buffer at exit, from main's return or exit() alike.
struct FlushAtExit {
  constexpr FlushAtExit() = default;
  ~FlushAtExit() { sharedBuffer.object.stopBuffering(); }
};
constinit FlushAtExit flushAtExit;

}  // namespace

TextOutput& aout = standardOutput.object;
TextOutput& aerr = standardError.object;

void flushStandardStreams() { sharedBuffer.object.flush(); }

bool standardStreamsHoldText() { return sharedBuffer.object.holdsText(); }

bool standardStreamsMayWait() { return sharedBuffer.object.mayWait(); }

bool standardStreamsCoalesced() { return sharedBuffer.object.coalesced(); }

void coalesceStandardStreams() { sharedBuffer.object.coalesce(); }

void useStandardStreamsFromOneThread() { sharedBuffer.object.useFromOneThread(); }

void FdTextOutput::write(const char* text, size_t length) { writeAll(fd_, text, length); }

TextOutput& operator<<(TextOutput& out, const char* text) {
  if (text != nullptr) out.write(text, std::strlen(text));
  return out;
}

TextOutput& operator<<(TextOutput& out, unsigned value) {
  char digits[16];
  size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.write(digits + start, sizeof digits - start);
  return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
  if (text.length() > 0) out.write(text.c_str(), text.length());
  return out;
}

TextOutput& endl(TextOutput& out) {
  out.write("\n", 1);
  return out;
}

}  // namespace plovex
