// SPDX-License-Identifier: Apache-2.0
#include "daemon/body_codec.h"

#include "platform/ipc/frame.h"

namespace plovex::daemon {

bool BodyReader::readInt32(int32_t& value) {
  if (data_.size() - position_ < 4) return false;
  value = wire::load<int32_t>(data_.data() + position_);
  position_ += 4;
  return true;
}

bool BodyReader::readString16(std::u16string& text) {
  if (data_.size() - position_ < 4) return false;
  int32_t length = wire::load<int32_t>(data_.data() + position_);
  if (length < 0) return false;
  // Length, units, the 0 unit, padded to 4: computed in 64 bits so no length wraps.
  uint64_t bytes = (4 + 2 * (uint64_t{static_cast<uint32_t>(length)} + 1) + 3) & ~uint64_t{3};
  if (bytes > data_.size() - position_) return false;
  const uint8_t* units = data_.data() + position_ + 4;
  if (wire::load<char16_t>(units + 2 * static_cast<size_t>(length)) != 0) return false;
  std::u16string result(static_cast<size_t>(length), u'\0');
  for (size_t i = 0; i < result.size(); ++i) result[i] = wire::load<char16_t>(units + 2 * i);
  text = std::move(result);
  position_ += static_cast<size_t>(bytes);
  return true;
}

void BodyWriter::writeInt32(int32_t value) {
  size_t at = data_.size();
  data_.resize(at + 4);
  wire::store(data_.data() + at, value);
}

void BodyWriter::writeString16(std::u16string_view text) {
  writeInt32(static_cast<int32_t>(text.size()));
  size_t at = data_.size();
  data_.resize((at + 2 * (text.size() + 1) + 3) & ~size_t{3}, 0);
  for (size_t i = 0; i < text.size(); ++i) wire::store(data_.data() + at + 2 * i, text[i]);
}

void BodyWriter::writeRecord(const ObjectRecord& record) {
  size_t at = data_.size();
  data_.resize(at + wire::RECORD_SIZE);
  wire::writeRecord(data_.data(), static_cast<uint32_t>(at), record);
  offsets_.push_back(static_cast<uint32_t>(at));
}

size_t encodedString16Size(const std::u16string& text) {
  return (4 + 2 * (text.size() + 1) + 3) & ~size_t{3};
}

}  // namespace plovex::daemon
