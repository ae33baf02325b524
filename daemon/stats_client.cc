// SPDX-License-Identifier: Apache-2.0
#include "daemon/stats_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "daemon/body_codec.h"
#include "platform/utf.h"
#include "platform/ipc/frame.h"
#include "platform/unique_fd.h"

namespace plovex::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// From connecting to the report, whatever arrives meanwhile: frames that are not the answer
// (another id, another type) and bytes that trickle in do not move it.
constexpr std::chrono::milliseconds REPLY_DEADLINE{10000};

// Reads until `decoder` yields a frame; false on end of stream, failure or the deadline.
bool readFrame(int fd, wire::FrameDecoder& decoder, wire::Frame& frame,
               Clock::time_point deadline) {
  for (;;) {
    wire::FrameDecoder::Result result = decoder.pop(frame);
    if (result == wire::FrameDecoder::Result::FRAME) return true;
    if (result == wire::FrameDecoder::Result::TOO_LARGE) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, REPLY_DEADLINE.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    uint8_t buffer[16384];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    decoder.feed(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

status_t fetchStats(const std::string& socketPath, wire::StatsForm form, std::string& report,
                    std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + socketPath;
    return BAD_VALUE;
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const Clock::time_point deadline = Clock::now() + REPLY_DEADLINE;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    error = "no daemon at " + socketPath + ": " + strerror(failure);
    return NOT_CONNECTED;
  }
  std::vector<uint8_t> out;
  wire::appendHello(out);
  // The text is asked for with an empty request, as it always was; another form names itself.
  BodyWriter request;
  if (form != wire::STATS_TEXT) request.writeInt32(form);
  wire::appendTransact(out, 1, 0, wire::GET_STATS, 0, request.data(), {});
  // A failed send is not the end: the daemon may have refused us before reading, and its
  // answer is read below either way.
  (void)!send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);

  wire::FrameDecoder decoder(wire::frameLimitFor(wire::DEFAULT_MAX_DATA * 16, 16));
  wire::Frame frame;
  status_t status = NOT_CONNECTED;
  error = "the daemon at " + socketPath + " closed the connection or did not answer within " +
          std::to_string(REPLY_DEADLINE.count() / 1000) + " s";
  while (readFrame(fd.get(), decoder, frame, deadline)) {
    if (frame.header.type == wire::REFUSED) {
      status_t why = BAD_VALUE;
      wire::parseRefused(frame.body, why);
      error = "the daemon refused the connection (status " + std::to_string(why) + ")";
      status = why;
      break;
    }
    if (frame.header.type != wire::REPLY || frame.header.id != 1) continue;
    wire::ReplyHeader header{};
    wire::Payload payload;
    if (wire::parseReply(frame.body, header, payload) != OK) {
      error = "malformed reply";
      status = BAD_PARCEL;
      break;
    }
    if (header.status != OK) {
      error = header.status == PERMISSION_DENIED
                  ? "permission denied: only root or the daemon's own user may read statistics"
                  : "the daemon answered status " + std::to_string(header.status);
      status = header.status;
      break;
    }
    BodyReader reader(payload.data);
    std::u16string text;
    if (!reader.readString16(text)) {
      error = "malformed reply";
      status = BAD_PARCEL;
      break;
    }
    report = utf16ToUtf8(text);
    status = OK;
    break;
  }
  return status;
}

}  // namespace plovex::daemon
