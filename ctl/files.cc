// SPDX-License-Identifier: Apache-2.0
#include "ctl/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace plovex::ctl {

// Reads a descriptor or a regular file whole under a byte limit. The file reader opens and checks
// the path, then hands its descriptor to the loop, which gathers bytes in a local string and moves
// them to the caller only at the end of input, so a failed read leaves `text` as it was.
bool readToEnd(int fd, size_t most, std::string& text, std::string& error) {
  std::string read;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Checked before the append, so the string never grows past the limit; exactly `most` bytes
    // still pass.
    if (read.size() + static_cast<size_t>(n) > most) {
      error = "more than " + std::to_string(most) + " bytes";
      return false;
    }
    read.append(buffer, static_cast<size_t>(n));
  }
  text = std::move(read);
  return true;
}

bool readRegularFile(const std::string& path, size_t most, std::string& text, std::string& error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    error = strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    error = strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return false;
  }
  // An early refusal only: the file may grow after fstat, so readToEnd counts the bytes again.
  if (static_cast<uint64_t>(status.st_size) > most) {
    error = "larger than " + std::to_string(most) + " bytes";
    return false;
  }
  return readToEnd(fd.get(), most, text, error);
}

}  // namespace plovex::ctl
