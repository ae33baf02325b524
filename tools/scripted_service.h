// SPDX-License-Identifier: Apache-2.0
// A service whose answers come from its command line rather than from code: what plovex-mock
// hosts. It answers the descriptor query itself (handlesDescriptorQuery), so that the query
// can be delayed, fail, or carry more than the descriptor, and it records every transaction
// it receives in the shared TransactionLog before it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/unique_fd.h"
#include "tools/mock_options.h"

namespace plovex {

/// What --descriptor-extra appends to the descriptor reply, after the descriptor.
constexpr int32_t DESCRIPTOR_EXTRA_INT = 1;
constexpr char DESCRIPTOR_EXTRA_STRING[] = "extra";

/// One log line without its line end: "NAME 0x%08x FLAGS", then " HEX" when `size` > 0.
std::string formatTransactionLine(std::string_view service, uint32_t code, uint32_t flags,
                                  const uint8_t* data, size_t size);

/// The --log file, shared by every service of the process.
class TransactionLog {
 public:
  TransactionLog() = default;
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  /// Opens `path` for appending, creating it if needed. OK, or a negated errno.
  status_t open(const std::string& path);
  /// Appends one line (one write(2), so lines of concurrent writers never interleave). Does
  /// nothing when no file is open.
  void record(std::string_view service, uint32_t code, uint32_t flags, const Parcel& request);

 private:
  UniqueFd fd_;
};

class ScriptedService : public LocalObject {
 public:
  /// `log` may be null. `stopFd` is a file descriptor that becomes readable when the process
  /// is told to stop: it cuts a descriptor delay short. Both outlive the service.
  ScriptedService(ServiceScript script, TransactionLog* log, int stopFd);

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) override;
  bool handlesDescriptorQuery() const override { return true; }

 private:
  status_t answerDescriptorQuery(Parcel* reply);
  void waitForDelay() const;

  ServiceScript script_;
  TransactionLog* log_;
  int stopFd_;
};

}  // namespace plovex
