// SPDX-License-Identifier: Apache-2.0
// For the library, its tools and its tests, not installed: a Parcel filled with a content that
// was received (the bytes, the records' offsets and their references), as the connection and
// plovex-monitor read one off the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
  /// Replaces the whole content of `parcel` in place, keeping the capacity of its buffers:
  /// `bytes`, `offsets` (which must lie inside them), and for each offset the reference that
  /// `objectAt(offset)` returns. What the parcel held is dropped here: a caller that must not
  /// drop references where it is empties the parcel first.
  template <typename ObjectAt>
  static void refill(Parcel& parcel, std::span<const uint8_t> bytes,
                     std::span<const uint32_t> offsets, ObjectAt&& objectAt) {
    parcel.bytes_.assign(bytes.begin(), bytes.end());
    parcel.offsets_.assign(offsets.begin(), offsets.end());
    parcel.objects_.clear();
    for (uint32_t offset : offsets) parcel.objects_.push_back(objectAt(offset));
    parcel.position_ = 0;
    parcel.error_ = OK;
  }
  /// Replaces the int32 written at `position` (a record's size, known after its fields).
  static void replaceInt32(Parcel& parcel, size_t position, int32_t value) {
    if (position > parcel.bytes_.size() || parcel.bytes_.size() - position < 4) return;
    parcel_layout::storeUint32(parcel.bytes_.data() + position, static_cast<uint32_t>(value));
  }
};

/// A request and a reply parcel that a thread uses for one call and keeps for its next, so
/// that their buffers are not allocated again for every call of a run of them (a listing
/// looks up every name). A thread already in such a call (a handler run while it waits calls
/// again) gets parcels of its own. Both are emptied when it ends.
class ReusedParcels {
 public:
  ReusedParcels();
  ~ReusedParcels();
  ReusedParcels(const ReusedParcels&) = delete;
  ReusedParcels& operator=(const ReusedParcels&) = delete;

  Parcel& request() { return *request_; }
  Parcel& reply() { return *reply_; }

 private:
  Parcel* request_ = nullptr;
  Parcel* reply_ = nullptr;
  bool* busy_ = nullptr;  // the thread's flag, when its parcels are these
  std::optional<Parcel> ownRequest_;
  std::optional<Parcel> ownReply_;
};

}  // namespace plovex
