// SPDX-License-Identifier: Apache-2.0
// The floor's frames: the least a client, a relay and a service must exchange to carry the
// message pattern of `plovex list`, `check` and `call` over Unix stream sockets. No parcels,
// no object records, no routing table: the relay knows one service connection and answers
// look-ups from a sorted list of names. Every frame is a 12-byte header and a body:
//   client  -> relay    LIST     (empty)              reply: u32 count, count x (u32 len, bytes)
//   client  -> relay    CHECK    (name bytes)         reply: u32 handle, 0 when absent
//   client  -> relay    RELAY    (u32 handle, u32 code, payload)
//   relay   -> service  DELIVER  (the same body, under an id chosen by the relay)
//   service -> relay    REPLY    (payload)            relay -> client: REPLY with the client's id
//   service -> relay    SERVE    (empty)              marks the connection as the service
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace plovex::bench::floor {

enum FrameType : uint32_t { LIST = 1, CHECK = 2, RELAY = 3, DELIVER = 4, REPLY = 5, SERVE = 6 };

struct Header {
  uint32_t size;  // bytes of body after the header
  uint32_t type;
  uint32_t id;
};
static_assert(sizeof(Header) == 12);

constexpr uint32_t DESCRIPTOR_CODE = 0x5F4E5446;
constexpr size_t MAX_FRAME = 16u << 20;

/// Writes all of `length` bytes to a blocking socket; false when the peer is gone.
inline bool sendAll(int fd, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

/// Sends one frame (header and body in one send) on a blocking socket.
inline bool sendFrame(int fd, uint32_t type, uint32_t id, const void* body, size_t size,
                      std::string& scratch) {
  Header header{static_cast<uint32_t>(size), type, id};
  scratch.assign(reinterpret_cast<const char*>(&header), sizeof header);
  scratch.append(static_cast<const char*>(body), size);
  return sendAll(fd, scratch.data(), scratch.size());
}

/// Reads frames from a blocking socket through a buffer, so that a frame that arrives whole
/// costs one recv, as in a real client; the rest of a read stays for the next frame.
class FrameReader {
 public:
  bool next(int fd, Header& header, std::string& body) {
    for (;;) {
      size_t available = buffer_.size() - start_;
      if (available >= sizeof header) {
        std::memcpy(&header, buffer_.data() + start_, sizeof header);
        if (header.size > MAX_FRAME) return false;
        if (available - sizeof header >= header.size) {
          body.assign(buffer_.data() + start_ + sizeof header, header.size);
          start_ += sizeof header + header.size;
          return true;
        }
      }
      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      // Received into a chunk of its own and appended: growing the buffer by a zero-filled
      // chunk on every receive would cost more than the round trip's own work.
      ssize_t n;
      do {
        n = ::recv(fd, chunk_, CHUNK, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      buffer_.append(chunk_, static_cast<size_t>(n));
    }
  }

 private:
  static constexpr size_t CHUNK = 64 * 1024;
  char chunk_[CHUNK];
  std::string buffer_;
  size_t start_ = 0;
};

/// Reads one frame from a blocking socket into `header` and `body`. The floor's programs read
/// one socket at a time; a different descriptor starts with an empty buffer.
inline bool receiveFrame(int fd, Header& header, std::string& body) {
  static FrameReader reader;
  static int readerFd = -1;
  if (fd != readerFd) {
    reader = FrameReader();
    readerFd = fd;
  }
  return reader.next(fd, header, body);
}

/// One request and its reply on a blocking socket: the floor's round trip.
inline bool roundTrip(int fd, uint32_t type, const void* body, size_t size, std::string& reply,
                      std::string& scratch) {
  static uint32_t nextId = 1;
  Header header{};
  if (!sendFrame(fd, type, nextId++, body, size, scratch)) return false;
  return receiveFrame(fd, header, reply) && header.type == REPLY;
}

/// Connects a blocking stream socket to `path`; -1 on failure.
inline int connectTo(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace plovex::bench::floor
