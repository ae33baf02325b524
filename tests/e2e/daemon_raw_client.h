// SPDX-License-Identifier: Apache-2.0
// A client of plovexd that speaks the frames of platform/wire/wire.h by hand, for end-to-end
// tests of the daemon: it can say exactly what a well-behaved library would, and exactly what
// a broken or hostile one would. Every wait has the harness's safety deadline. The bodies it
// sends and reads are written by hand (testing/body_bytes.h), not with the daemon's codec.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/binder.h"
#include "platform/deadline.h"
#include "platform/frame_stream/frame_stream.h"
#include "platform/status.h"
#include "platform/wire/frame.h"
#include "testing/body_bytes.h"
#include "testing/daemon_harness.h"

namespace plovex::e2e {

/// A received TRANSACT-like call (DELIVER) or REPLY, with its data copied out.
struct Received {
  wire::FrameHeader header{};
  wire::DeliverHeader deliver{};  // DELIVER only
  status_t status = OK;           // REPLY only
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;

  /// The record at offsets[index].
  ObjectRecord record(size_t index = 0) const;
};

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  /// Connects without saying anything.
  bool connect(const std::string& socket);
  /// connect() and HELLO, then waits for WELCOME.
  bool open(const std::string& socket);
  void close();
  int fd() const { return stream_.fd(); }

  bool sendBytes(std::span<const uint8_t> bytes);
  /// Sends `bytes` in one sendmsg with `fds` attached as SCM_RIGHTS; true when all of it went.
  bool sendWithDescriptors(std::span<const uint8_t> bytes, std::span<const int> fds);
  /// The next frame; false at end of stream, on a broken stream, or at the deadline.
  /// OBJECT_RELEASED frames are kept for takeReleased() instead.
  bool readFrame(wire::Frame& frame, int deadlineMs = harness::SAFETY_DEADLINE_MS);
  /// An OBJECT_RELEASED the daemon sent: one of this client's objects, and the count.
  struct Released {
    uint64_t objectId = 0;
    uint32_t count = 0;
    bool operator==(const Released&) const = default;
  };
  /// The OBJECT_RELEASED frames read so far and not taken, in order.
  std::vector<Released> takeReleased();
  /// Waits until the daemon has acted on everything this client sent before (it answers the
  /// manager's descriptor query after it), reading what came meanwhile; false when it did not.
  bool settle(int deadlineMs = harness::SAFETY_DEADLINE_MS);
  /// Waits until the daemon closes the connection, dropping what arrives before. False at the
  /// deadline.
  bool waitClosed(int deadlineMs = harness::SAFETY_DEADLINE_MS);

  /// Sends a TRANSACT and returns its id.
  uint32_t transact(uint32_t handle, uint32_t code, uint32_t flags,
                    std::span<const uint8_t> data = {}, std::span<const uint32_t> offsets = {});
  /// Sends a two-way TRANSACT and waits for its REPLY; DELIVERs that arrive meanwhile are kept
  /// for nextDelivery(). False when no reply came.
  bool call(uint32_t handle, uint32_t code, const harness::BodyBytes& request, Received& reply);
  /// The next DELIVER (kept earlier or newly read).
  bool nextDelivery(Received& delivery, int deadlineMs = harness::SAFETY_DEADLINE_MS);
  /// The next REPLY with `id`, keeping DELIVERs and other replies for later.
  bool waitReply(uint32_t id, Received& reply, int deadlineMs = harness::SAFETY_DEADLINE_MS);
  void reply(uint32_t deliveryId, status_t status, const harness::BodyBytes& body = {});
  void release(uint32_t handle, uint32_t count);
  /// Sends CANCEL for the TRANSACT `id`.
  void cancel(uint32_t id);

  // The manager's requests.
  status_t addService(const std::u16string& name, const ObjectRecord& object);
  /// The record CHECK_SERVICE answered (kind NONE when absent), or nullopt on a failure.
  std::optional<ObjectRecord> checkService(const std::u16string& name);
  /// Every name, joining the pages; `pages` (when given) gets how many replies it took.
  std::optional<std::vector<std::u16string>> listServices(size_t* pages = nullptr);
  /// The GET_STATS report, or the failure status.
  status_t stats(std::string& report);

 private:
  bool readUntil(wire::Frame& frame, Deadline deadline);

  wire::FrameStream stream_{wire::frameLimitFor(64u << 20, 1u << 16)};
  uint32_t nextId_ = 1;
  std::deque<Received> deliveries_;
  std::deque<Received> replies_;  // replies read while waiting for another id
  std::deque<Released> released_;
};

/// Decodes a frame body as DELIVER or REPLY into `out`.
bool decodeReceived(const wire::Frame& frame, Received& out);

/// A local object record / a handle record.
ObjectRecord localObject(uint64_t id);
ObjectRecord handleRecord(uint64_t handle);

/// Waits until `pid` has `count` descriptors open (the daemon settles closes asynchronously).
bool waitForFdCount(pid_t pid, int count, int deadlineMs = harness::SAFETY_DEADLINE_MS);

}  // namespace plovex::e2e
