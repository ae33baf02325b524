// SPDX-License-Identifier: Apache-2.0
// The layout is platform/parcel_layout.h's, as for Parcel; what differs is the strictness: the
// daemon refuses what a Parcel would read leniently (a null string, a String16 without its 0
// unit), since where it reads a string it expects a name or a text, never their absence.
#include "daemon/body_codec.h"

#include <cassert>

#include "platform/parcel_layout.h"

namespace plovex::daemon {

using parcel_layout::String16Field;

bool BodyReader::readInt32(int32_t& value) {
  if (data_.size() - position_ < 4) return false;
  value = static_cast<int32_t>(parcel_layout::loadUint32(data_.data() + position_));
  position_ += 4;
  return true;
}

bool BodyReader::readString16(std::u16string& text) {
  String16Field field = parcel_layout::locateString16(data_, position_);
  if (field.kind != String16Field::TEXT) return false;
  const uint8_t* start = data_.data() + position_;
  if (!parcel_layout::hasZeroUnit(start, field)) return false;
  // Into the caller's string as it is: a reader that keeps one string across requests
  // allocates nothing for names that fit what it held.
  text.resize(field.units);
  parcel_layout::loadUnits(start, field, text.data());
  position_ += field.size;
  return true;
}

void BodyWriter::writeInt32(int32_t value) {
  size_t at = data_.size();
  data_.resize(at + 4);
  parcel_layout::storeUint32(data_.data() + at, static_cast<uint32_t>(value));
}

void BodyWriter::writeString16(std::u16string_view text) {
  size_t at = data_.size();
  data_.resize(at + static_cast<size_t>(parcel_layout::string16Size(text.size())));
  parcel_layout::storeString16(data_.data() + at, text);
}

void BodyWriter::writeRecord(const ObjectRecord& record) {
  size_t at = data_.size();
  data_.resize(at + parcel_layout::OBJECT_RECORD_SIZE);
  parcel_layout::storeRecord(data_.data() + at, record);
  offsets_.push_back(static_cast<uint32_t>(at));
}

void BodyWriter::writeEncoded(std::span<const uint8_t> bytes) {
  assert(bytes.size() % 4 == 0);
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void BodyWriter::setInt32At(size_t position, int32_t value) {
  assert(position + 4 <= data_.size());
  parcel_layout::storeUint32(data_.data() + position, static_cast<uint32_t>(value));
}

size_t encodedString16Size(const std::u16string& text) {
  return static_cast<size_t>(parcel_layout::string16Size(text.size()));
}

}  // namespace plovex::daemon
