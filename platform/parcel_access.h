// SPDX-License-Identifier: Apache-2.0
// For the library, its tools and its tests, not installed: a Parcel filled with a content that
// was received (the bytes, the records' offsets and their references), as the connection and
// plovex-monitor read one off the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/parcel_layout.h"
#include "platform/strong_pointer.h"

namespace plovex {

class ParcelAccess {
 public:
  /// Replaces the whole content of `parcel`; `offsets` must lie inside `bytes`.
  static void setContent(Parcel& parcel, const uint8_t* bytes, size_t size,
                         std::vector<uint32_t> offsets, std::vector<sp<IBinder>> objects) {
    parcel.setContent(bytes, size, std::move(offsets), std::move(objects));
  }
  /// Replaces the int32 written at `position` (a record's size, known after its fields).
  static void replaceInt32(Parcel& parcel, size_t position, int32_t value) {
    if (position > parcel.bytes_.size() || parcel.bytes_.size() - position < 4) return;
    parcel_layout::storeUint32(parcel.bytes_.data() + position, static_cast<uint32_t>(value));
  }
};

}  // namespace plovex
