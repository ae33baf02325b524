// SPDX-License-Identifier: Apache-2.0
#include "daemon/process_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"
#include "platform/utf.h"

namespace plovex::daemon {

std::u16string readProcessName(pid_t pid, std::string_view procRoot) {
  if (pid <= 0) return {};
  std::string path(procRoot);
  path += '/';
  path += std::to_string(pid);
  path += "/comm";
  // Non-blocking and refused unless regular: a path that is a pipe or a device (a test's root,
  // or a mount over it) must not hold the daemon.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) return {};
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  char bytes[MAX_PROCESS_NAME_BYTES];
  ssize_t got;
  do {
    got = read(fd.get(), bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  std::string_view name(bytes, static_cast<size_t>(got));
  if (name.back() == '\n') name.remove_suffix(1);
  return utf8ToUtf16(name);
}

}  // namespace plovex::daemon
