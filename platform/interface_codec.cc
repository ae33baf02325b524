// SPDX-License-Identifier: Apache-2.0
// The decoder reads straight from the parcel's bytes with a position of its own, bounded by
// the end of the innermost record, and leaves the parcel's read position alone, except for a
// reference: the parcel finds the object behind a record by its offset.
#include "platform/interface_codec.h"

#include <cstring>
#include <span>

#include "platform/parcel_access.h"
#include "platform/parcel_layout.h"

namespace plovex {

namespace {

using parcel_layout::OBJECT_RECORD_SIZE;
using parcel_layout::String16Field;

// Decodes values and nested records from a parcel, and writes records, status messages and
// interface descriptions. The decoder remembers a malformed value in failed_, so a caller can read
// several values and check once, as readInterfaceDescription() does. enterRecord() narrows end_ to
// the record and hands back the old end, which leaveRecord() needs. A status message travels apart
// from the status: failWithMessage() stores it through a thread-local pointer to the innermost
// StatusMessageScope, and finish() writes it to the reply.
size_t padded(size_t length) { return static_cast<size_t>(parcel_layout::paddedSize(length)); }

}  // namespace

// False means a null string, which is stepped over, or a malformed one, which sets failed_;
// failed() tells them apart.
bool ParcelDecoder::readString16(String16& text) {
  text = String16();
  if (!take(4)) return false;
  // Bounded by the innermost record, not only by the data.
  String16Field field = parcel_layout::locateString16(std::span(parcel_.data(), end_), position_);
  if (field.kind == String16Field::NULL_STRING) {
    position_ += field.size;
    return false;
  }
  if (field.kind != String16Field::TEXT) {
    failed_ = true;
    return false;
  }
  std::u16string units(field.units, u'\0');
  parcel_layout::loadUnits(parcel_.data() + position_, field, units.data());
  text = String16(std::move(units));
  position_ += field.size;
  return true;
}

const uint8_t* ParcelDecoder::readByteArray(size_t& count) {
  count = 0;
  int32_t length = readInt32();
  // -1 is a null array and no failure. An empty array also has a count of 0, but its pointer is
  // not null.
  if (failed_ || length == -1) return nullptr;
  if (length < 0 || !take(padded(static_cast<size_t>(length)))) {
    failed_ = true;
    return nullptr;
  }
  // Points into the parcel's own data, so it must not be used after that data changes or goes
  // away. For 5 bytes the count is 5 and the position moves by 8.
  const uint8_t* first = parcel_.data() + position_;
  count = static_cast<size_t>(length);
  position_ += padded(count);
  return first;
}

sp<IBinder> ParcelDecoder::readStrongBinder() {
  if (!take(OBJECT_RECORD_SIZE)) return nullptr;
  parcel_.setDataPosition(position_);
  // A null result is not taken as a failure by itself; how far the parcel moved decides.
  sp<IBinder> binder = parcel_.readStrongBinder();
  // The parcel moves on only past a record it holds an offset for.
  if (parcel_.dataPosition() != position_ + OBJECT_RECORD_SIZE) {
    failed_ = true;
    return nullptr;
  }
  position_ += OBJECT_RECORD_SIZE;
  return binder;
}

ObjectRecord ParcelDecoder::readObjectRecord() {
  ObjectRecord record;
  if (!take(OBJECT_RECORD_SIZE)) return record;
  // Takes the record's bytes as they stand, without the object lookup that readStrongBinder() goes
  // through.
  record = parcel_layout::loadRecord(parcel_.data() + position_);
  position_ += OBJECT_RECORD_SIZE;
  return record;
}

size_t ParcelDecoder::readCount() {
  int32_t count = readInt32();
  if (failed_ || count == -1) return 0;
  // Assumes at least 4 bytes per element: with 12 bytes left a count of 4 is refused, before a
  // caller makes room for it.
  if (count < 0 || static_cast<size_t>(count) > remaining() / 4) {
    failed_ = true;
    return 0;
  }
  return static_cast<size_t>(count);
}

size_t ParcelDecoder::enterRecord() {
  size_t outer = end_;
  int32_t size = readInt32();
  if (failed_) return outer;
  if (size < 0 || static_cast<size_t>(size) > remaining() || depth_ >= MAX_RECORD_DEPTH) {
    failed_ = true;
    return outer;
  }
  ++depth_;
  // With the position at 20 after the size field and a size of 8, reads now stop at 28.
  end_ = position_ + static_cast<size_t>(size);
  return outer;
}

void ParcelDecoder::leaveRecord(size_t outerEnd) {
  // A failed enterRecord() has not raised depth_, so there may be nothing to undo.
  if (failed_) return;
  // Jumps over fields the caller did not read, so a record longer than expected still decodes.
  position_ = end_;
  end_ = outerEnd;
  --depth_;
}

size_t beginRecord(Parcel& parcel) {
  size_t start = parcel.dataSize();
  // Holds the place of the size, which endRecord() fills in at `start`.
  parcel.writeInt32(0);
  return start;
}

void endRecord(Parcel& parcel, size_t start) {
  // The size leaves out its own 4 bytes, as enterRecord() expects: a record begun at 8 with data
  // up to 24 has size 12.
  size_t size = parcel.dataSize() - start - 4;
  ParcelAccess::replaceInt32(parcel, start, static_cast<int32_t>(size));
}

namespace {

// The message of the innermost StatusMessageScope of this thread, or null outside any.
thread_local String16* t_statusMessage = nullptr;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

void writeStatusMessage(Parcel& reply, const String16& message) {
  // Drops results written before the call failed, since readStatusMessage() accepts a reply that
  // holds the message and nothing else.
  reply.clear();
  if (message.empty()) return;
  size_t units = message.size();
  if (units > MAX_STATUS_MESSAGE_UNITS) {
    units = MAX_STATUS_MESSAGE_UNITS;
    // A cut between the two halves of a surrogate pair would leave a lone one, so the first half
    // goes too.
    if (isHighSurrogate(message[units - 1])) --units;
  }
  reply.writeString16(units == message.size() ? message : String16(message.c_str(), units));
}

bool readStatusMessage(const Parcel& reply, String16& message) {
  message = String16();
  std::span<const uint8_t> data(reply.data(), reply.dataSize());
  String16Field field = parcel_layout::locateString16(data, 0);
  if (field.kind != String16Field::TEXT || field.units > MAX_STATUS_MESSAGE_UNITS ||
      field.size != data.size() || !parcel_layout::hasZeroUnit(data.data(), field)) {
    return false;
  }
  // The padding after the 0 unit is zero, as writeString16 writes it.
  for (size_t at = 4 + 2 * (size_t{field.units} + 1); at < field.size; ++at) {
    if (data[at] != 0) return false;
  }
  if (reply.objectOffsets().size() != 0) return false;
  std::u16string units(field.units, u'\0');
  parcel_layout::loadUnits(data.data(), field, units.data());
  message = String16(std::move(units));
  return true;
}

status_t failWithMessage(status_t status, const String16& message) {
  // Outside a scope the message is dropped and the status still goes back.
  if (t_statusMessage != nullptr) *t_statusMessage = message;
  return status;
}

// The previous pointer is saved before the body replaces it, so scopes nest; they must end in
// reverse order on the thread that made them.
StatusMessageScope::StatusMessageScope() : outer_(t_statusMessage) { t_statusMessage = &message_; }

StatusMessageScope::~StatusMessageScope() { t_statusMessage = outer_; }

status_t StatusMessageScope::finish(status_t status, Parcel* reply) {
  // A successful reply is left untouched, as is a failed one without a message.
  if (status != OK && reply != nullptr && !message_.empty()) writeStatusMessage(*reply, message_);
  return status;
}

status_t writeInterfaceDescription(Parcel* reply, const char* digest, const char* json,
                                   size_t size) {
  if (reply == nullptr) return BAD_VALUE;
  static constexpr uint8_t ZEROS[4] = {0, 0, 0, 0};
  reply->writeString16(String16(digest));
  reply->writeInt32(static_cast<int32_t>(size));
  reply->writeRaw(json, size);
  // Pads to a multiple of four, as readByteArray() expects: 3 zeros after 5 bytes, none after 8.
  reply->writeRaw(ZEROS, (4 - size % 4) % 4);
  return OK;
}

bool readInterfaceDescription(const Parcel& reply, String16& digest, const char*& json,
                              size_t& size, size_t maxSize) {
  ParcelDecoder decoder(reply);
  String16 read;
  bool present = decoder.readString16(read);
  size_t count = 0;
  const uint8_t* bytes = decoder.readByteArray(count);
  // The outputs are set after this check, so a failure leaves them as they were. On success `json`
  // points into `reply`, which must outlive it.
  if (!present || decoder.failed() || bytes == nullptr || count > maxSize) return false;
  digest = std::move(read);
  json = reinterpret_cast<const char*>(bytes);
  size = count;
  return true;
}

}  // namespace plovex
