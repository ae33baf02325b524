// SPDX-License-Identifier: Apache-2.0
// Whole files read the way a file of any origin is read: opened without blocking (a FIFO
// cannot hold it up), taken only when regular, and only up to a size given beforehand.
#pragma once

#include <cstddef>
#include <string>

namespace plovex::ctl {

/// The content of the regular file at `path`, at most `most` bytes; false with the reason in
/// `error` ("not a regular file", "larger than N bytes", or the system's).
bool readRegularFile(const std::string& path, size_t most, std::string& text, std::string& error);

/// All that descriptor `fd` gives until its end, at most `most` bytes; false with the reason.
bool readToEnd(int fd, size_t most, std::string& text, std::string& error);

}  // namespace plovex::ctl
