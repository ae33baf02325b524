// SPDX-License-Identifier: Apache-2.0
#include "tools/scripted_service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/strings.h"
#include "platform/write_all.h"

namespace plovex {

namespace {

// Uses the monotonic clock, so setting the wall clock can't stretch or shorten a delay. Fractions
// of a millisecond are dropped: 5 s and 250,999,999 ns give 5250.
int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

std::string formatTransactionLine(std::string_view service, uint32_t code, uint32_t flags,
                                  const uint8_t* data, size_t size) {
  static const char DIGITS[] = "0123456789abcdef";
  // The longest text is 22 characters, 11 for the code and up to 11 for the flags, so snprintf
  // never truncates and `length` is the exact count to append.
  char numbers[48];
  int length = std::snprintf(numbers, sizeof numbers, " 0x%08" PRIx32 " %" PRIu32, code, flags);
  std::string line;
  line.reserve(service.size() + static_cast<size_t>(length) + 1 + 2 * size);
  line.append(service);
  line.append(numbers, static_cast<size_t>(length));
  if (size > 0) {
    line.push_back(' ');
    // Two digits per byte, high nibble first: 0x1f becomes "1f".
    for (size_t i = 0; i < size; ++i) {
      line.push_back(DIGITS[data[i] >> 4]);
      line.push_back(DIGITS[data[i] & 0x0f]);
    }
  }
  return line;
}

status_t TransactionLog::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  fd_.reset(fd);
  return OK;
}

void TransactionLog::record(std::string_view service, uint32_t code, uint32_t flags,
                            const Parcel& request) {
  if (!fd_.valid()) return;
  std::string line =
      formatTransactionLine(service, code, flags, request.data(), request.dataSize());
  // Joined to the line before writing, so that record and line end go out in the same writeAll
  // call.
  line.push_back('\n');
  // A short write is finished off; a failing log is not worth stopping the service for.
  (void)writeAll(fd_.get(), line);
}

// The base class is initialised first, so it reads the descriptor before `script` is moved into
// script_.
ScriptedService::ScriptedService(ServiceScript script, TransactionLog* log, int stopFd)
    : LocalObject(String16(script.descriptor.data(), script.descriptor.size())),
      script_(std::move(script)),
      log_(log),
      stopFd_(stopFd) {}

status_t ScriptedService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                     uint32_t flags) {
  if (log_ != nullptr) log_->record(script_.name, code, flags, request);
  // Comes before the dieOnCall check, so a service scripted to die still answers descriptor
  // queries.
  if (code == INTERFACE_DESCRIPTOR_CODE) return answerDescriptorQuery(reply);
  // _exit ends the whole process at once, without destructors or atexit handlers; the record is
  // already written by then.
  if (script_.dieOnCall) _exit(DIE_ON_CALL_EXIT_STATUS);
  if (reply != nullptr) {
    switch (script_.reply) {
      case ServiceScript::Reply::EMPTY: break;
      case ServiceScript::Reply::ECHO: {
        // Skip the interface token the way a service reading it would; a request too short
        // to hold one echoes nothing.
        request.setDataPosition(0);
        (void)request.readString16();
        if (request.errorCheck() == OK) {
          reply->writeRaw(request.data() + request.dataPosition(), request.dataAvailable());
        }
        break;
      }
      case ServiceScript::Reply::BYTES:
        reply->writeRaw(script_.replyBytes.data(), script_.replyBytes.size());
        break;
    }
  }
  // Returned whatever the reply holds, so a scripted failure can still come with reply data.
  return script_.status;
}

status_t ScriptedService::answerDescriptorQuery(Parcel* reply) {
  if (script_.descriptorDelayMs > 0) waitForDelay();
  if (reply != nullptr) {
    reply->writeString16(interfaceDescriptor());
    if (script_.descriptorExtra) {
      reply->writeInt32(DESCRIPTOR_EXTRA_INT);
      reply->writeString16(String16(DESCRIPTOR_EXTRA_STRING));
    }
  }
  return script_.descriptorStatus;
}

void ScriptedService::waitForDelay() const {
  // poll on the stop descriptor rather than sleep: a stop request (a signal, on whatever
  // thread it lands) ends the wait at once instead of after the whole delay.
  const int64_t deadline = monotonicMs() + script_.descriptorDelayMs;
  // The time left is worked out afresh on each pass, so an interrupted poll doesn't restart the
  // delay: 500 ms interrupted after 200 waits 300 more.
  for (;;) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) return;
    pollfd stop{stopFd_, POLLIN, 0};
    int timeout = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    // With a negative stopFd_ no descriptor is watched and poll serves as a plain timer.
    int ready = ::poll(&stop, stopFd_ >= 0 ? 1 : 0, timeout);
    // The byte is left in the pipe, so it stays readable and later delays, in other services too,
    // end at once.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) return;
  }
}

}  // namespace plovex
