// SPDX-License-Identifier: Apache-2.0
// For the unit tests of platform/client/ and platform/service/: the daemon's end of a
// connection, played by the test. It reads and writes whole frames on the frame stream of
// frame_stream.h, so a test scripts exactly what plovexd would send, including what it never
// should. Every wait has the harness's safety deadline, which only a library that hangs reaches.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/binder.h"
#include "platform/deadline.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/unique_fd.h"
#include "platform/wire/frame.h"
#include "platform/wire/wire.h"
#include "testing/process.h"

namespace plovex::testing {

class DaemonEnd {
 public:
  explicit DaemonEnd(int fd) : stream_(UniqueFd(fd), uint64_t{1} << 24) {}
  DaemonEnd(const DaemonEnd&) = delete;
  DaemonEnd& operator=(const DaemonEnd&) = delete;

  /// Waits for the next whole frame; false when the peer closed first. DESCRIBE frames, which
  /// only tell the daemon what it may answer itself, are kept in described() instead.
  bool readFrame(wire::Frame& frame) {
    for (;;) {
      if (!readAnyFrame(frame)) return false;
      if (frame.header.type != wire::DESCRIBE) return true;
      uint64_t objectId = 0;
      std::span<const uint8_t> descriptor;
      uint32_t units = 0;
      if (wire::parseDescribe(frame.body, objectId, descriptor, units) != OK) return true;
      described_.push_back({objectId, {descriptor.begin(), descriptor.end()}});
    }
  }

  /// Waits for the next whole frame of any type, DESCRIBE included.
  bool readAnyFrame(wire::Frame& frame) {
    return stream_.read(frame, safetyDeadline()) == wire::FrameStream::Read::FRAME;
  }

  void send(const std::vector<uint8_t>& bytes) { (void)stream_.send(bytes, safetyDeadline()); }

  void sendWelcome() {
    std::vector<uint8_t> out;
    wire::appendWelcome(out);
    send(out);
  }

  /// Reads HELLO; true when it is the one the library must send.
  bool expectHello() {
    wire::Frame frame;
    uint32_t magic = 0;
    uint32_t version = 0;
    return readFrame(frame) && frame.header.type == wire::HELLO &&
           wire::parseHello(frame.body, magic, version) == OK && magic == wire::HELLO_MAGIC &&
           version == wire::PROTOCOL_VERSION;
  }

  /// Reads the next frame as a TRANSACT; false when it is something else.
  bool readTransact(uint32_t& id, wire::TransactHeader& header, Parcel& request) {
    wire::Frame frame;
    wire::Payload payload;
    if (!readFrame(frame) || frame.header.type != wire::TRANSACT ||
        wire::parseTransact(frame.body, header, payload) != OK) {
      return false;
    }
    id = frame.header.id;
    ParcelAccess::setContent(request, payload.data.data(), payload.data.size(), payload.offsets,
                             std::vector<sp<IBinder>>(payload.offsets.size()));
    return true;
  }

  /// Reads the next frame as a REPLY; false when it is something else.
  bool readReply(uint32_t& id, status_t& status, Parcel& reply) {
    wire::Frame frame;
    wire::ReplyHeader header{};
    wire::Payload payload;
    if (!readFrame(frame) || frame.header.type != wire::REPLY ||
        wire::parseReply(frame.body, header, payload) != OK) {
      return false;
    }
    id = frame.header.id;
    status = header.status;
    ParcelAccess::setContent(reply, payload.data.data(), payload.data.size(), payload.offsets,
                             std::vector<sp<IBinder>>(payload.offsets.size()));
    return true;
  }

  void sendReply(uint32_t id, status_t status, const Parcel& reply) {
    std::vector<uint8_t> out;
    wire::appendReply(out, id, status, {reply.data(), reply.dataSize()}, reply.objectOffsets());
    send(out);
  }

  void sendDeliver(uint32_t id, const wire::DeliverHeader& header, const Parcel& request) {
    std::vector<uint8_t> out;
    wire::appendDeliver(out, id, header, {request.data(), request.dataSize()},
                        request.objectOffsets());
    send(out);
  }

  /// How many bytes the library has sent that are not read yet.
  size_t bytesWaiting() const {
    int waiting = 0;
    if (::ioctl(stream_.fd(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
  }

  /// Reads the next frame as a RELEASE; false when it is something else.
  bool readRelease(uint32_t& handle, uint32_t& count) {
    wire::Frame frame;
    return readFrame(frame) && frame.header.type == wire::RELEASE &&
           wire::parseRelease(frame.body, handle, count) == OK;
  }

  /// A DESCRIBE the library sent: the object and its descriptor query's answer.
  struct Described {
    uint64_t objectId;
    std::vector<uint8_t> answer;
  };
  /// The DESCRIBE frames read so far, in order.
  const std::vector<Described>& described() const { return described_; }

  int fd() const { return stream_.fd(); }

  void closeSocket() { stream_.close(); }

 private:
  static Deadline safetyDeadline() {
    return deadlineIn(std::chrono::milliseconds(harness::SAFETY_DEADLINE_MS));
  }

  wire::FrameStream stream_;
  std::vector<Described> described_;
};

/// A parcel holding one object record, as the daemon writes it for the receiver.
inline Parcel parcelWithRecord(ObjectRecord record) {
  uint8_t bytes[wire::RECORD_SIZE];
  wire::writeRecord(bytes, 0, record);
  Parcel parcel;
  ParcelAccess::setContent(parcel, bytes, sizeof bytes, {0}, {nullptr});
  return parcel;
}

/// The record at the start of a parcel (what a TRANSACT carried).
inline ObjectRecord recordAt(const Parcel& parcel, uint32_t offset) {
  return wire::readRecord(parcel.data(), offset);
}

}  // namespace plovex::testing
