// SPDX-License-Identifier: Apache-2.0
// A listening Unix socket in a fresh folder of /tmp, which nothing accepts on unless the test
// does: for tests of what a client does when the daemon's backlog is full. The folder goes
// with it.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace plovex::harness {

class ListeningSocket {
 public:
  explicit ListeningSocket(int backlog) {
    char folder[] = "/tmp/plovex-stream-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/s.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), backlog) != 0) {
      fd_.reset();
    }
  }
  ~ListeningSocket() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  bool valid() const { return fd_.valid(); }

 private:
  std::string folder_;
  std::string path_;
  UniqueFd fd_;
};

}  // namespace plovex::harness
