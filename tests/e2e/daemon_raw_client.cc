// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/daemon_raw_client.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "platform/utf.h"

namespace plovex::e2e {

using harness::BodyBytes;
using harness::BodyBytesReader;

namespace {

Deadline deadlineAfter(int ms) { return deadlineIn(std::chrono::milliseconds(ms)); }

// Bounds connecting and sending, so that a daemon that stops responding makes a test fail and not
// hang.
Deadline safetyDeadline() { return deadlineAfter(harness::SAFETY_DEADLINE_MS); }

}  // namespace

// The offset is the record's byte position in data. An index past the end gives a default record,
// which reads like a null reference, so check offsets.size() where the difference matters.
ObjectRecord Received::record(size_t index) const {
  if (index >= offsets.size()) return {};
  return wire::readRecord(data.data(), offsets[index]);
}

// Accepts DELIVER and REPLY only. On false, out may be partly filled: the header is set before the
// body is parsed. A DELIVER leaves out.status as it was.
bool decodeReceived(const wire::Frame& frame, Received& out) {
  wire::Payload payload;
  out.header = frame.header;
  if (frame.header.type == wire::DELIVER) {
    if (wire::parseDeliver(frame.body, out.deliver, payload) != OK) return false;
  } else if (frame.header.type == wire::REPLY) {
    wire::ReplyHeader header{};
    if (wire::parseReply(frame.body, header, payload) != OK) return false;
    out.status = header.status;
  } else {
    return false;
  }
  // Copied, so that the result does not depend on the frame, which the read loops below use again
  // for the next read.
  out.data.assign(payload.data.begin(), payload.data.end());
  out.offsets = payload.offsets;
  return true;
}

ObjectRecord localObject(uint64_t id) { return ObjectRecord{ObjectRecord::LOCAL, 0, id}; }
ObjectRecord handleRecord(uint64_t handle) { return ObjectRecord{ObjectRecord::HANDLE, 0, handle}; }

RawClient::~RawClient() { close(); }

// Opens the socket without a HELLO, so a test can send a handshake of its own; open() adds the
// proper one. Closing first empties the queues, so no frame of an earlier connection is taken for
// one of the new.
bool RawClient::connect(const std::string& socket) {
  close();
  return stream_.connect(socket, safetyDeadline()) == OK;
}

bool RawClient::open(const std::string& socket) {
  if (!connect(socket)) return false;
  std::vector<uint8_t> hello;
  wire::appendHello(hello);
  wire::Frame frame;
  // Stops at the first step that fails; a REFUSED answer is a frame like any other and gives
  // false.
  return sendBytes(hello) && readFrame(frame) && frame.header.type == wire::WELCOME;
}

// nextId_ is not reset, so ids go on counting after a reconnect.
void RawClient::close() {
  stream_.close();
  deliveries_.clear();
  replies_.clear();
}

bool RawClient::sendBytes(std::span<const uint8_t> bytes) {
  return stream_.send(bytes, safetyDeadline());
}

bool RawClient::sendWithDescriptors(std::span<const uint8_t> bytes, std::span<const int> fds) {
  // CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN below leaves it out.
  // On 64-bit Linux one descriptor takes 4 bytes after a 16-byte header: length 20, space 24.
  std::vector<unsigned char> control(CMSG_SPACE(fds.size_bytes()), 0);
  iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fds.size_bytes());
  std::memcpy(CMSG_DATA(header), fds.data(), fds.size_bytes());
  // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
  // program. The bytes go out in one call, and a partial send counts as failure.
  return sendmsg(stream_.fd(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::readFrame(wire::Frame& frame, int deadlineMs) {
  return readUntil(frame, deadlineAfter(deadlineMs));
}

// OBJECT_RELEASED frames can come between the others, so they are collected here and callers need
// not expect them. The deadline is one point in time for the whole loop, so a run of such frames
// does not extend it.
bool RawClient::readUntil(wire::Frame& frame, Deadline deadline) {
  while (stream_.read(frame, deadline) == wire::FrameStream::Read::FRAME) {
    if (frame.header.type != wire::OBJECT_RELEASED) return true;
    Released released;
    if (wire::parseObjectReleased(frame.body, released.objectId, released.count) != OK) {
      return true;  // for the test to see
    }
    released_.push_back(released);
  }
  return false;
}

bool RawClient::waitClosed(int deadlineMs) { return stream_.waitClosed(deadlineAfter(deadlineMs)); }

uint32_t RawClient::transact(uint32_t handle, uint32_t code, uint32_t flags,
                             std::span<const uint8_t> data, std::span<const uint32_t> offsets) {
  // The id is used up and returned even if the send fails; the caller learns of that from the wait
  // that follows.
  uint32_t id = nextId_++;
  std::vector<uint8_t> frame;
  wire::appendTransact(frame, id, handle, code, flags, data, offsets);
  sendBytes(frame);
  return id;
}

bool RawClient::waitReply(uint32_t id, Received& reply, int deadlineMs) {
  // The reply may have been read already while waiting for another one. With calls 5 and 6 open,
  // waitReply(6) may meet the reply to 5 first and store it; waitReply(5) then finds it here
  // without reading.
  for (auto it = replies_.begin(); it != replies_.end(); ++it) {
    if (it->header.id == id) {
      reply = std::move(*it);
      replies_.erase(it);
      return true;
    }
  }
  const Deadline deadline = deadlineAfter(deadlineMs);
  wire::Frame frame;
  while (readUntil(frame, deadline)) {
    Received received;
    // A frame that is neither DELIVER nor REPLY, such as a DEAD_BINDER, ends the wait with false
    // and is not kept. Read expected notices with readFrame() first.
    if (!decodeReceived(frame, received)) return false;
    if (frame.header.type == wire::DELIVER) {
      deliveries_.push_back(std::move(received));
    } else if (frame.header.id == id) {
      reply = std::move(received);
      return true;
    } else {
      replies_.push_back(std::move(received));
    }
  }
  return false;
}

bool RawClient::call(uint32_t handle, uint32_t code, const BodyBytes& request, Received& reply) {
  uint32_t id = transact(handle, code, 0, request.data(), request.offsets());
  return waitReply(id, reply);
}

bool RawClient::nextDelivery(Received& delivery, int deadlineMs) {
  // Deliveries that waitReply() met come first, in the order they arrived.
  if (!deliveries_.empty()) {
    delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    return true;
  }
  wire::Frame frame;
  const Deadline deadline = deadlineAfter(deadlineMs);
  while (readUntil(frame, deadline)) {
    // Other frames are passed over and not stored, unlike in waitReply(). Fetch a reply that may
    // already be on its way with waitReply() before calling this.
    if (frame.header.type != wire::DELIVER) continue;
    return decodeReceived(frame, delivery);
  }
  return false;
}

// Hands out each notice once. The list grows only while frames are being read, so call something
// that reads, such as settle(), beforehand.
std::vector<RawClient::Released> RawClient::takeReleased() {
  std::vector<Released> released(released_.begin(), released_.end());
  released_.clear();
  return released;
}

// A round trip used as a barrier: on success the daemon has read what this client sent before, and
// the frames that came ahead of the answer are sorted into the queues.
bool RawClient::settle(int deadlineMs) {
  BodyBytes query;
  Received reply;
  // The manager answers at once, after everything read before the query.
  uint32_t id = transact(0, INTERFACE_DESCRIPTOR_CODE, 0, query.data(), query.offsets());
  return waitReply(id, reply, deadlineMs) && reply.status == OK;
}

void RawClient::reply(uint32_t deliveryId, status_t status, const BodyBytes& body) {
  std::vector<uint8_t> frame;
  wire::appendReply(frame, deliveryId, status, body.data(), body.offsets());
  sendBytes(frame);
}

// The count says how many deliveries of the handle are given back; a handle received twice
// survives a release of 1.
void RawClient::release(uint32_t handle, uint32_t count) {
  std::vector<uint8_t> frame;
  wire::appendRelease(frame, handle, count);
  sendBytes(frame);
}

// Nothing answers a CANCEL. To know that it was read, make another request on the same connection
// and wait for its reply.
void RawClient::cancel(uint32_t id) {
  std::vector<uint8_t> frame;
  wire::appendCancel(frame, id);
  sendBytes(frame);
}

status_t RawClient::addService(const std::u16string& name, const ObjectRecord& object) {
  BodyBytes request;
  request.writeString16(name);
  request.writeRecord(object);
  Received reply;
  if (!call(0, wire::ADD_SERVICE, request, reply)) return NOT_CONNECTED;
  return reply.status;
}

// An empty optional means that the exchange failed; a name nobody holds gives a record of kind
// NONE.
std::optional<ObjectRecord> RawClient::checkService(const std::u16string& name) {
  BodyBytes request;
  request.writeString16(name);
  Received reply;
  if (!call(0, wire::CHECK_SERVICE, request, reply) || reply.status != OK ||
      reply.offsets.size() != 1) {
    return std::nullopt;
  }
  return reply.record(0);
}

std::optional<std::vector<std::u16string>> RawClient::listServices(size_t* pages) {
  std::vector<std::u16string> names;
  size_t replies = 0;
  for (;;) {
    BodyBytes request;
    // The number of names gathered so far is the index the next page starts at: after a first page
    // of 40 out of 300, the next request asks from 40.
    request.writeInt32(static_cast<int32_t>(names.size()));
    Received reply;
    if (!call(0, wire::LIST_SERVICES, request, reply) || reply.status != OK) return std::nullopt;
    ++replies;
    BodyBytesReader reader(reply.data);
    int32_t total = 0, count = 0;
    if (!reader.readInt32(total) || !reader.readInt32(count)) return std::nullopt;
    for (int32_t i = 0; i < count; ++i) {
      std::u16string name;
      if (!reader.readString16(name)) return std::nullopt;
      names.push_back(name);
    }
    // The count of 0 matters when the list shrinks between pages: the total might then never be
    // reached, and the loop would not end.
    if (count == 0 || names.size() >= static_cast<size_t>(total)) break;
  }
  if (pages != nullptr) *pages = replies;
  return names;
}

// Keeps three failures apart: no reply, a status from the manager, and a body that does not parse.
// The report is written only on OK.
status_t RawClient::stats(std::string& report) {
  Received reply;
  if (!call(0, wire::GET_STATS, BodyBytes{}, reply)) return NOT_CONNECTED;
  if (reply.status != OK) return reply.status;
  BodyBytesReader reader(reply.data);
  std::u16string text;
  if (!reader.readString16(text)) return BAD_PARCEL;
  report = utf16ToUtf8(text);
  return OK;
}

bool waitForFdCount(pid_t pid, int count, int deadlineMs) {
  // The daemon closes a socket within a round of its loop; look again shortly.
  return harness::waitUntil([&] { return harness::countOpenFds(pid) == count; }, deadlineMs);
}

}  // namespace plovex::e2e
