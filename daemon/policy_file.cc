// SPDX-License-Identifier: Apache-2.0
#include "daemon/policy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/event/untrusted_text.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace plovex::daemon {

// Loads a policy from disk and reports on one for the command line. The loader opens the path,
// checks type and size on the open descriptor, reads to the end and parses; a failure becomes one
// line of text with the path escaped. The checker runs the same loader on a Policy of its own, so
// both accept the same files, then prints the rules or the error and returns the exit status.
status_t readPolicyFile(const std::string& path, Policy& policy, std::string& error) {
  const std::string shown = escapeUntrusted(path);
  auto fail = [&](const std::string& why) {
    error = "cannot read policy " + shown + ": " + why;
    return BAD_VALUE;
  };
  // Without blocking: a FIFO or a device named as the policy must not hold the daemon's start.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(strerror(errno));
  struct stat info {};
  // Asked of the descriptor, not the path, so the answer is about the file that is read even if
  // the path is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0) return fail(strerror(errno));
  if (S_ISDIR(info.st_mode)) return fail("it is a folder");
  if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
  // Refuses a large file before reading any of it; one of exactly MAX_POLICY_BYTES passes.
  if (info.st_size > static_cast<off_t>(MAX_POLICY_BYTES)) {
    return fail("it is larger than " + std::to_string(MAX_POLICY_BYTES) + " bytes");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(strerror(errno));
    if (n == 0) break;
    // The limit is checked after each append, so the text passes it by at most one buffer before
    // the read is given up.
    text.append(buffer, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > MAX_POLICY_BYTES) {
      return fail("it is larger than " + std::to_string(MAX_POLICY_BYTES) + " bytes");
    }
  }
  size_t badLine = 0;
  std::string reason;
  if (Policy::parse(text, policy, badLine, &reason) != OK) {
    error = "policy " + shown + " line " + std::to_string(badLine) + ": " + reason;
    return BAD_VALUE;
  }
  return OK;
}

int checkPolicyFile(const std::string& path) {
  Policy policy;
  std::string error;
  if (readPolicyFile(path, policy, error) != OK) {
    writeAll(2, "plovexd: " + error + "\n");
    return 1;
  }
  // A file with no rules, such as one holding only comments, is valid, and the output spells out
  // that it leaves registration to root.
  const size_t rules = policy.ruleCount();
  std::string out = "policy " + escapeUntrusted(path) + " is valid: " + std::to_string(rules) +
                    (rules == 1 ? " rule" : " rules") +
                    (rules == 0 ? "; only root may register names\n" : "\n");
  for (const std::string& line : policy.describe()) out += "  " + line + "\n";
  writeAll(1, out);
  return 0;
}

}  // namespace plovex::daemon
