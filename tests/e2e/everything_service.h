// SPDX-License-Identifier: Apache-2.0
// test.IEverything (every_type.idl) served the way the end-to-end tests expect it: each value
// back as it came, a kept reference, a call back into a reference, a count of values sent in
// order, and a failure with a message. The test programs that serve it include this; each
// builds every_type.idl into itself (plovex_add_interfaces).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "every_type.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::e2e {

class EverythingService : public test::IEverything::Service {
 public:
  status_t same(const test::Everything& value, test::Everything& copy) override {
    copy = value;
    return OK;
  }
  status_t scalars(bool b, int32_t i, uint32_t u, int64_t l, bool& b2, int32_t& i2, uint32_t& u2,
                   int64_t& l2) override {
    b2 = b;
    i2 = i;
    u2 = u;
    l2 = l;
    return OK;
  }
  status_t strings(const String16& text, const std::optional<String16>& maybe,
                   const std::vector<uint8_t>& blob, String16& text2,
                   std::optional<String16>& maybe2, std::vector<uint8_t>& blob2) override {
    text2 = text;
    maybe2 = maybe;
    blob2 = blob;
    return OK;
  }
  status_t keep(const InterfaceRef<test::IRelay>& relay) override {
    std::lock_guard lock(mutex_);
    kept_ = relay;
    return OK;
  }
  status_t fetch(InterfaceRef<test::IRelay>& relay) override {
    std::lock_guard lock(mutex_);
    relay = kept_;
    return OK;
  }
  status_t callBack(const InterfaceRef<test::IRelay>& relay, int32_t value,
                    int32_t& result) override {
    return relay.proxy().relay(value, result);
  }
  status_t remember(int32_t value) override {
    std::lock_guard lock(mutex_);
    // In order, each value one more than the last; anything else spoils the count for good.
    remembered_ = remembered_ >= 0 && value == remembered_ + 1 ? value : -1;
    return OK;
  }
  status_t remembered(int32_t& value) override {
    std::lock_guard lock(mutex_);
    value = remembered_;
    return OK;
  }
  status_t fail(const String16& message, int32_t& never) override {
    never = 1;
    if (message.empty()) return INVALID_OPERATION;
    return failWithMessage(BAD_VALUE, message);
  }

 private:
  std::mutex mutex_;
  sp<IBinder> kept_;
  int32_t remembered_ = 0;
};

}  // namespace plovex::e2e
