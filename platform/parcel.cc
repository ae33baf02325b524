// SPDX-License-Identifier: Apache-2.0
// A parcel is a byte vector with a read position that only moves forward on a read that fits,
// plus, beside the bytes, the offset of every object record and the reference it stands for.
// Reads never touch a byte past the end: each checks the whole encoded size of its value first
// and, when it does not fit, sets the (sticky) error state and yields the empty value.
#include "platform/parcel.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/parcel_access.h"
#include "platform/parcel_layout.h"
#include "platform/text_output.h"

namespace plovex {

namespace {

using parcel_layout::OBJECT_RECORD_SIZE;
using parcel_layout::String16Field;
constexpr size_t BYTES_PER_ROW = 16;

/// Decodes the string16 at `position` of `bytes`, reading a null string as the empty one.
/// Returns what lay there; `text` is set for TEXT and NULL_STRING.
String16Field decodeString16(const std::vector<uint8_t>& bytes, size_t position, String16& text) {
  String16Field field = parcel_layout::locateString16(bytes, position);
  if (field.kind == String16Field::TEXT) {
    std::u16string units(field.units, u'\0');
    parcel_layout::loadUnits(bytes.data() + position, field, units.data());
    text = String16(std::move(units));
  } else if (field.kind == String16Field::NULL_STRING) {
    text = String16();
  }
  return field;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  static const char HEX[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(HEX[(value >> shift) & 0xF]);
}

}  // namespace

Parcel::Parcel() = default;
Parcel::~Parcel() = default;
Parcel::Parcel(const Parcel& other) = default;
Parcel& Parcel::operator=(const Parcel& other) = default;

Parcel::Parcel(Parcel&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      offsets_(std::move(other.offsets_)),
      objects_(std::move(other.objects_)),
      position_(std::exchange(other.position_, 0)),
      error_(std::exchange(other.error_, OK)) {
  other.clear();
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    offsets_ = std::move(other.offsets_);
    objects_ = std::move(other.objects_);
    position_ = std::exchange(other.position_, 0);
    error_ = std::exchange(other.error_, OK);
    other.clear();
  }
  return *this;
}

bool Parcel::fits(size_t length) const {
  return position_ <= bytes_.size() && length <= bytes_.size() - position_;
}

status_t Parcel::writeInt32(int32_t value) { return writeUint32(static_cast<uint32_t>(value)); }

status_t Parcel::writeUint32(uint32_t value) {
  uint8_t bytes[4];
  parcel_layout::storeUint32(bytes, value);
  return writeRaw(bytes, sizeof bytes);
}

status_t Parcel::writeInt64(int64_t value) {
  uint8_t bytes[8];
  parcel_layout::storeUint64(bytes, static_cast<uint64_t>(value));
  return writeRaw(bytes, sizeof bytes);
}

status_t Parcel::writeString16(const String16& text) {
  if (text.size() > parcel_layout::MAX_STRING16_UNITS) return NO_MEMORY;
  auto encoded = static_cast<size_t>(parcel_layout::string16Size(text.size()));
  if (encoded > std::numeric_limits<uint32_t>::max() - bytes_.size()) return NO_MEMORY;
  size_t start = bytes_.size();
  bytes_.resize(start + encoded);
  parcel_layout::storeString16(bytes_.data() + start, text.units());
  return OK;
}

status_t Parcel::writeNullString16() { return writeInt32(parcel_layout::NULL_STRING_LENGTH); }

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeString16(descriptor);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  ObjectRecord record = binder ? binder->objectRecord() : ObjectRecord{};
  uint8_t bytes[OBJECT_RECORD_SIZE];
  parcel_layout::storeRecord(bytes, record);
  size_t offset = bytes_.size();
  status_t status = writeRaw(bytes, sizeof bytes);
  if (status != OK) return status;
  offsets_.push_back(static_cast<uint32_t>(offset));
  objects_.push_back(binder);
  return OK;
}

status_t Parcel::writeRaw(const void* bytes, size_t length) {
  // Offsets travel as uint32, so a parcel stays below 4 GiB.
  if (length > std::numeric_limits<uint32_t>::max() - bytes_.size()) return NO_MEMORY;
  const uint8_t* first = static_cast<const uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), first, first + length);
  return OK;
}

int32_t Parcel::readInt32() const { return static_cast<int32_t>(readUint32()); }

uint32_t Parcel::readUint32() const {
  if (!fits(4)) {
    error_ = BAD_VALUE;
    return 0;
  }
  uint32_t value = parcel_layout::loadUint32(bytes_.data() + position_);
  position_ += 4;
  return value;
}

int64_t Parcel::readInt64() const {
  if (!fits(8)) {
    error_ = BAD_VALUE;
    return 0;
  }
  uint64_t value = parcel_layout::loadUint64(bytes_.data() + position_);
  position_ += 8;
  return static_cast<int64_t>(value);
}

String16 Parcel::readString16() const {
  String16 text;
  String16Field field = decodeString16(bytes_, position_, text);
  if (field.kind == String16Field::DOES_NOT_FIT) {
    error_ = BAD_VALUE;
    return String16();
  }
  position_ += field.size;
  return text;
}

sp<IBinder> Parcel::readStrongBinder() const {
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (offsets_[i] == position_ && fits(OBJECT_RECORD_SIZE)) {
      position_ += OBJECT_RECORD_SIZE;
      return i < objects_.size() ? objects_[i] : sp<IBinder>();
    }
  }
  error_ = BAD_VALUE;
  return nullptr;
}

bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
  String16Field field = decodeString16(bytes_, position_, token);
  if (field.kind == String16Field::DOES_NOT_FIT) {
    error_ = BAD_VALUE;
    return false;
  }
  position_ += field.size;
  // The null string is no token at all, not even the empty descriptor.
  return field.kind == String16Field::TEXT && token == descriptor;
}

void Parcel::setContent(const uint8_t* bytes, size_t size, std::vector<uint32_t> offsets,
                        std::vector<sp<IBinder>> objects) {
  assert(offsets.size() == objects.size());
  for ([[maybe_unused]] uint32_t offset : offsets) {
    assert(offset <= size && size - offset >= OBJECT_RECORD_SIZE);
  }
  bytes_.assign(bytes, bytes + size);
  offsets_ = std::move(offsets);
  objects_ = std::move(objects);
  position_ = 0;
  error_ = OK;
}

void Parcel::clear() {
  bytes_.clear();
  offsets_.clear();
  objects_.clear();
  position_ = 0;
  error_ = OK;
}

void Parcel::print(TextOutput& out, unsigned /*flags*/) const {
  std::string text = "Parcel(" + std::to_string(bytes_.size()) + " bytes)";
  size_t rows = (bytes_.size() + BYTES_PER_ROW - 1) / BYTES_PER_ROW;
  // Each row: 2 + 8 + 2 + 16 * 3 + 1 + 2 + 16 + 1, plus the line end before it. A large parcel
  // goes out in pieces of about PRINT_PIECE bytes, so printing one costs that much, not five
  // times its size.
  constexpr size_t ROW_TEXT = 80;
  constexpr size_t PRINT_PIECE = 64 * 1024;
  text.reserve(text.size() + std::min(rows * ROW_TEXT, PRINT_PIECE + ROW_TEXT));
  for (size_t row = 0; row < rows; ++row) {
    if (text.size() >= PRINT_PIECE) {
      out.write(text.data(), text.size());
      text.clear();
    }
    size_t start = row * BYTES_PER_ROW;
    size_t count = std::min(BYTES_PER_ROW, bytes_.size() - start);
    text += "\n  ";
    appendHex(text, static_cast<uint32_t>(start), 8);
    text += ' ';
    for (size_t i = 0; i < BYTES_PER_ROW; ++i) {
      if (i == 8) text += ' ';
      text += ' ';
      if (i < count) {
        appendHex(text, bytes_[start + i], 2);
      } else {
        text += "  ";
      }
    }
    text += "  |";
    for (size_t i = 0; i < count; ++i) {
      uint8_t byte = bytes_[start + i];
      text += (byte >= 0x20 && byte <= 0x7e) ? static_cast<char>(byte) : '.';
    }
    text += '|';
  }
  out.write(text.data(), text.size());
}

namespace {

struct ThreadParcels {
  Parcel request;
  Parcel reply;
  bool busy = false;
};

ThreadParcels& threadParcels() {
  thread_local ThreadParcels parcels;
  return parcels;
}

}  // namespace

ReusedParcels::ReusedParcels() {
  ThreadParcels& mine = threadParcels();
  if (mine.busy) {
    request_ = &ownRequest_.emplace();
    reply_ = &ownReply_.emplace();
    return;
  }
  mine.busy = true;
  busy_ = &mine.busy;
  request_ = &mine.request;
  reply_ = &mine.reply;
}

ReusedParcels::~ReusedParcels() {
  request_->clear();
  reply_->clear();
  if (busy_ != nullptr) *busy_ = false;
}

}  // namespace plovex
