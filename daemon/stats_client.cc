// SPDX-License-Identifier: Apache-2.0
#include "daemon/stats_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "daemon/body_codec.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/utf.h"
#include "platform/wire/frame.h"

namespace plovex::daemon {
namespace {

// From connecting to the report, whatever arrives meanwhile: frames that are not the answer
// (another id, another type) and bytes that trickle in do not move it.
constexpr std::chrono::milliseconds REPLY_DEADLINE{10000};

}  // namespace

status_t fetchStats(const std::string& socketPath, wire::StatsForm form, std::string& report,
                    std::string& error) {
  const Deadline deadline = deadlineIn(REPLY_DEADLINE);
  wire::FrameStream stream(wire::frameLimitFor(wire::DEFAULT_MAX_DATA * 16, 16));
  status_t connected = stream.connect(socketPath, deadline);
  if (connected == -ENAMETOOLONG) {
    error = "socket path too long: " + socketPath;
    return BAD_VALUE;
  }
  if (connected != OK) {
    error = "no daemon at " + socketPath + ": " + strerror(-connected);
    return NOT_CONNECTED;
  }
  std::vector<uint8_t> out;
  wire::appendHello(out);
  // The text is asked for with an empty request, as it always was; another form names itself.
  BodyWriter request;
  if (form != wire::STATS_TEXT) request.writeInt32(form);
  wire::appendTransact(out, 1, wire::MANAGER_HANDLE, wire::GET_STATS, 0, request.data(), {});
  // A failed send is not the end: the daemon may have refused us before reading, and its
  // answer is read below either way.
  (void)stream.send(out, deadline);

  wire::Frame frame;
  status_t status = NOT_CONNECTED;
  error = "the daemon at " + socketPath + " closed the connection or did not answer within " +
          std::to_string(REPLY_DEADLINE.count() / 1000) + " s";
  while (stream.read(frame, deadline) == wire::FrameStream::Read::FRAME) {
    status_t why = OK;
    if (wire::isRefused(frame, why)) {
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
