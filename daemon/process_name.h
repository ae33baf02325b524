// SPDX-License-Identifier: Apache-2.0
// The name a process gives itself (its command name, as the kernel keeps it), for listings
// that show who serves a name. The name is whatever the process set: any bytes, chosen by a
// peer that may be hostile. It is read without blocking, at most a few bytes, and only from a
// regular file; a client escapes it where it shows it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace plovex::daemon {

/// Most bytes of a process name read (the kernel keeps 15).
constexpr size_t MAX_PROCESS_NAME_BYTES = 64;

/// The command name of process `pid` as `procRoot`/PID/comm holds it, without its line end,
/// decoded from UTF-8 (a byte that is not part of a sequence becomes U+FFFD); empty when
/// `pid` is not positive or the file is missing, not a regular file or unreadable. Past
/// MAX_PROCESS_NAME_BYTES the rest is not read.
std::u16string readProcessName(pid_t pid, std::string_view procRoot = "/proc");

}  // namespace plovex::daemon
