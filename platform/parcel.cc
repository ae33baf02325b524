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

#include "platform/text_output.h"

namespace plovex {

namespace {

constexpr size_t OBJECT_RECORD_SIZE = 16;
constexpr size_t BYTES_PER_ROW = 16;

size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

uint32_t loadUint32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void storeUint32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void storeUint64(uint8_t* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

/// Decodes the string16 at `position` of `bytes` (`size` in all) without touching anything past
/// the end. Returns false when its encoding does not fit; `isNull` is set for a negative length.
bool decodeString16(const uint8_t* bytes, size_t size, size_t position, String16& text,
                    size_t& next, bool& isNull) {
  if (position > size || size - position < 4) return false;
  int32_t length = static_cast<int32_t>(loadUint32(bytes + position));
  if (length < 0) {
    text = String16();
    next = position + 4;
    isNull = true;
    return true;
  }
  // The units, the zero unit and the padding, as the writer lays them out.
  size_t encoded = 4 + padded((static_cast<size_t>(length) + 1) * 2);
  if (size - position < encoded) return false;
  std::u16string units(static_cast<size_t>(length), u'\0');
  const uint8_t* unit = bytes + position + 4;
  for (size_t i = 0; i < units.size(); ++i, unit += 2) {
    units[i] = static_cast<char16_t>(unit[0] | unit[1] << 8);
  }
  text = String16(std::move(units));
  next = position + encoded;
  isNull = false;
  return true;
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
  storeUint32(bytes, value);
  return writeRaw(bytes, sizeof bytes);
}

status_t Parcel::writeInt64(int64_t value) {
  uint8_t bytes[8];
  storeUint64(bytes, static_cast<uint64_t>(value));
  return writeRaw(bytes, sizeof bytes);
}

status_t Parcel::writeString16(const String16& text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) return NO_MEMORY;
  size_t encoded = 4 + padded((text.size() + 1) * 2);
  if (encoded > std::numeric_limits<uint32_t>::max() - bytes_.size()) return NO_MEMORY;
  size_t start = bytes_.size();
  bytes_.resize(start + encoded, 0);  // the zero unit and the padding stay 0
  uint8_t* out = bytes_.data() + start;
  storeUint32(out, static_cast<uint32_t>(text.size()));
  out += 4;
  for (char16_t unit : text.units()) {
    *out++ = static_cast<uint8_t>(unit);
    *out++ = static_cast<uint8_t>(unit >> 8);
  }
  return OK;
}

status_t Parcel::writeNullString16() { return writeInt32(-1); }

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeString16(descriptor);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  ObjectRecord record = binder ? binder->objectRecord() : ObjectRecord{};
  uint8_t bytes[OBJECT_RECORD_SIZE];
  storeUint32(bytes, record.kind);
  storeUint32(bytes + 4, record.flags);
  storeUint64(bytes + 8, record.value);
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
  uint32_t value = loadUint32(bytes_.data() + position_);
  position_ += 4;
  return value;
}

int64_t Parcel::readInt64() const {
  if (!fits(8)) {
    error_ = BAD_VALUE;
    return 0;
  }
  const uint8_t* bytes = bytes_.data() + position_;
  uint64_t value =
      static_cast<uint64_t>(loadUint32(bytes)) | static_cast<uint64_t>(loadUint32(bytes + 4)) << 32;
  position_ += 8;
  return static_cast<int64_t>(value);
}

String16 Parcel::readString16() const {
  String16 text;
  size_t next = 0;
  bool isNull = false;
  if (!decodeString16(bytes_.data(), bytes_.size(), position_, text, next, isNull)) {
    error_ = BAD_VALUE;
    return String16();
  }
  position_ = next;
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
  size_t next = 0;
  bool isNull = false;
  if (!decodeString16(bytes_.data(), bytes_.size(), position_, token, next, isNull)) {
    error_ = BAD_VALUE;
    return false;
  }
  position_ = next;
  // The null string is no token at all, not even the empty descriptor.
  return !isNull && token == descriptor;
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

}  // namespace plovex
