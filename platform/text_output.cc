#include "platform/text_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/strings.h"

namespace plovex {

namespace {

/// Holds a stream that is built at compile time and never destroyed, so `aout` and `aerr` work
/// in constructors and destructors of other static objects, whatever their order.
union PermanentStream {
  constexpr explicit PermanentStream(int fd) : stream(fd) {}
  ~PermanentStream() {}
  FdTextOutput stream;
};

constinit PermanentStream standardOutput(1);
constinit PermanentStream standardError(2);

}  // namespace

TextOutput& aout = standardOutput.stream;
TextOutput& aerr = standardError.stream;

void FdTextOutput::write(const char* text, size_t length) {
  // One write(2) for the whole piece; a short write or a signal only makes us go on with the
  // rest. Any other failure (a closed pipe, a full disk) drops the piece: nobody checks.
  while (length > 0) {
    ssize_t written = ::write(fd_, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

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
