// SPDX-License-Identifier: Apache-2.0
// An in-process IBinder for unit tests. It records every transaction it receives (code, flags,
// the request's bytes, its own strong count at that moment) and answers each code with a
// scripted status and reply. A code with no script answers UNKNOWN_TRANSACTION and an empty
// reply. `onTransaction` runs before the answer is given, so a test can look at what the caller
// has already written at the moment the call goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::testing {

/// The query code as the service side knows it; the tool's own constant is checked against
/// transactions this fake records, never against this one.
constexpr uint32_t FAKE_DESCRIPTOR_QUERY_CODE = 0x5F4E5446;

class FakeBinder : public IBinder {
 public:
  struct Transaction {
    uint32_t code = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> request;
    int32_t strongCount = 0;  // this binder's strong count while the transaction ran
  };

  FakeBinder() = default;
  /// A binder that answers the descriptor query with `descriptor` and status OK.
  explicit FakeBinder(const char* descriptor) { setDescriptor(descriptor); }

  /// Scripts the answer to every transaction with `code`.
  void setAnswer(uint32_t code, int status, Parcel reply) {
    answers_[code] = Answer{status, std::move(reply)};
  }
  /// Scripts the descriptor query: a reply holding `descriptor` as writeString16 writes it.
  void setDescriptor(const char* descriptor, int status = OK) {
    Parcel reply;
    reply.writeString16(String16(descriptor));
    setAnswer(FAKE_DESCRIPTOR_QUERY_CODE, status, std::move(reply));
  }

  int sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    transactions_.push_back(
        {code, flags, std::vector<uint8_t>(request.data(), request.data() + request.dataSize()),
         getStrongCount()});
    if (onTransaction) onTransaction(code);
    auto found = answers_.find(code);
    if (found == answers_.end()) return UNKNOWN_TRANSACTION;
    if (reply != nullptr) *reply = found->second.reply;
    return found->second.status;
  }

  const std::vector<Transaction>& transactions() const { return transactions_; }

  std::function<void(uint32_t code)> onTransaction;

 private:
  struct Answer {
    int status = OK;
    Parcel reply;
  };
  std::map<uint32_t, Answer> answers_;
  std::vector<Transaction> transactions_;
};

}  // namespace plovex::testing
