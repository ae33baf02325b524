// SPDX-License-Identifier: Apache-2.0
// Typed values in parcels, laid out as interface files define them (docs/interfaces.md): the
// helpers that the code plovex-idl generates calls, so that the generated code stays small.
//
//   bool          int32 0 or 1 (any non-zero reads as true)
//   i32 u32 i64   writeInt32, writeUint32, writeInt64
//   f32 f64       IEEE 754 binary32 / binary64, little-endian: 4 / 8 bytes
//   enums         writeInt32 of the value, whatever it is (one no enumerator names too)
//   s16 s16?      writeString16; null as int32 -1 (read as "" for s16)
//   bytes         int32 count, the bytes, zero padding to a multiple of 4; -1 reads as empty
//   list<T>       int32 count, then each element; -1 reads as empty
//   records       int32 size of the fields that follow, then the fields in order
//   references    writeStrongBinder (`binder` as sp<IBinder>; `a.IFoo` as InterfaceRef<a::IFoo>)
//
// writeValue(parcel, value) appends; readValue(decoder, value) reads through a ParcelDecoder,
// which remembers the first failure, so that a caller reads everything and checks once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/export.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"

namespace plovex {

/// How deep records may nest inside one another in a value that a ParcelDecoder reads.
constexpr int MAX_RECORD_DEPTH = 64;

/// Reads typed values from a parcel, starting at its read position. Every read checks that its
/// whole value lies before the end of the data, or of the record being read; one that does
/// not yields the zero value and marks the decoder failed. Records are read with
/// enterRecord / hasField / leaveRecord (what the generated readValue of a record does): a
/// field past the record's size keeps its zero value, and leaveRecord skips what the record
/// holds beyond the fields this reader knows.
class PLOVEX_EXPORT ParcelDecoder {
 public:
  explicit ParcelDecoder(const Parcel& parcel)
      : parcel_(parcel),
        position_(parcel.dataPosition() < parcel.dataSize() ? parcel.dataPosition()
                                                            : parcel.dataSize()),
        end_(parcel.dataSize()) {}

  /// Whether a read did not fit (or a count or record size made no sense).
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }
  /// The offset in the parcel's data of the next read.
  size_t position() const { return position_; }
  /// Bytes left before the end of the innermost record being read, or of the data.
  size_t remaining() const { return end_ - position_; }

  // The integers are read inline: they are most of what a generated call reads.
  int32_t readInt32() { return static_cast<int32_t>(readUint32()); }
  uint32_t readUint32() {
    if (!take(4)) return 0;
    uint32_t value = load(position_);
    position_ += 4;
    return value;
  }
  int64_t readInt64() {
    if (!take(8)) return 0;
    uint64_t value =
        static_cast<uint64_t>(load(position_)) | static_cast<uint64_t>(load(position_ + 4)) << 32;
    position_ += 8;
    return static_cast<int64_t>(value);
  }
  float readFloat() { return std::bit_cast<float>(readUint32()); }
  double readDouble() { return std::bit_cast<double>(readInt64()); }
  /// False for the null string (then `text` is empty), or for a failed read.
  bool readString16(String16& text);
  /// The bytes of a `bytes` value, inside the parcel's data (valid while the parcel is not
  /// changed), with their count in `count`; null with `count` 0 for -1 (null) or a failed read.
  const uint8_t* readByteArray(size_t& count);
  /// The reference whose record is next; null for a null record or a failed read.
  sp<IBinder> readStrongBinder();
  /// The 16 bytes of the next object record as they are, for a reader without the parcel's
  /// references (plovex-monitor).
  ObjectRecord readObjectRecord();
  /// A list's count: -1 (null) reads as 0; a count whose elements (4 bytes each at least)
  /// cannot fit in what remains is a failure, so no reader allocates for data that is not there.
  size_t readCount();

  /// Reads a record's size and makes its end the end for the reads that follow; returns the
  /// end it replaced, for leaveRecord. A negative size, one past the end, or records nested
  /// deeper than MAX_RECORD_DEPTH are a failure.
  size_t enterRecord();
  /// Whether the record being read holds another field.
  bool hasField() const { return !failed_ && position_ < end_; }
  /// Moves to the end of the record being read and restores the end enterRecord returned.
  void leaveRecord(size_t outerEnd);

 private:
  /// Whether `length` more bytes lie before the end; marks the decoder failed when not.
  bool take(size_t length) {
    if (failed_ || length > end_ - position_) {
      failed_ = true;
      return false;
    }
    return true;
  }
  /// The little-endian uint32 at `at` of the data (which take() checked).
  uint32_t load(size_t at) const {
    const uint8_t* bytes = parcel_.data() + at;
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }

  const Parcel& parcel_;
  size_t position_;
  size_t end_;
  int depth_ = 0;
  bool failed_ = false;
};

// The scalar types, strings, bytes and references.
inline void writeValue(Parcel& parcel, bool value) { parcel.writeInt32(value ? 1 : 0); }
inline void writeValue(Parcel& parcel, int32_t value) { parcel.writeInt32(value); }
inline void writeValue(Parcel& parcel, uint32_t value) { parcel.writeUint32(value); }
inline void writeValue(Parcel& parcel, int64_t value) { parcel.writeInt64(value); }
inline void writeValue(Parcel& parcel, float value) {
  parcel.writeUint32(std::bit_cast<uint32_t>(value));
}
inline void writeValue(Parcel& parcel, double value) {
  parcel.writeInt64(std::bit_cast<int64_t>(value));
}
inline void writeValue(Parcel& parcel, const String16& value) { parcel.writeString16(value); }
inline void writeValue(Parcel& parcel, const std::optional<String16>& value) {
  if (value.has_value()) {
    parcel.writeString16(*value);
  } else {
    parcel.writeNullString16();
  }
}
inline void writeValue(Parcel& parcel, const std::vector<uint8_t>& bytes) {
  static constexpr uint8_t ZEROS[4] = {0, 0, 0, 0};
  parcel.writeInt32(static_cast<int32_t>(bytes.size()));
  parcel.writeRaw(bytes.data(), bytes.size());
  parcel.writeRaw(ZEROS, (4 - bytes.size() % 4) % 4);
}
inline void writeValue(Parcel& parcel, const sp<IBinder>& binder) {
  parcel.writeStrongBinder(binder);
}

inline void readValue(ParcelDecoder& decoder, bool& value) { value = decoder.readInt32() != 0; }
inline void readValue(ParcelDecoder& decoder, int32_t& value) { value = decoder.readInt32(); }
inline void readValue(ParcelDecoder& decoder, uint32_t& value) { value = decoder.readUint32(); }
inline void readValue(ParcelDecoder& decoder, int64_t& value) { value = decoder.readInt64(); }
inline void readValue(ParcelDecoder& decoder, float& value) { value = decoder.readFloat(); }
inline void readValue(ParcelDecoder& decoder, double& value) { value = decoder.readDouble(); }
inline void readValue(ParcelDecoder& decoder, String16& value) { decoder.readString16(value); }
inline void readValue(ParcelDecoder& decoder, std::optional<String16>& value) {
  String16 text;
  if (decoder.readString16(text)) {
    value = std::move(text);
  } else {
    value.reset();
  }
}
inline void readValue(ParcelDecoder& decoder, std::vector<uint8_t>& bytes) {
  size_t count = 0;
  const uint8_t* first = decoder.readByteArray(count);
  if (first == nullptr) {
    bytes.clear();
  } else {
    bytes.assign(first, first + count);
  }
}
inline void readValue(ParcelDecoder& decoder, sp<IBinder>& binder) {
  binder = decoder.readStrongBinder();
}

/// A reference to an object that implements the interface `I` (a class plovex-idl generates):
/// what a field or parameter of type `a.IFoo` is in C++, where `binder` is a bare sp<IBinder>.
/// It holds the binder, converts to and from sp<IBinder> (so that code written for a bare
/// binder keeps working), and makes the typed proxy that calls the object:
///
///   status_t callBack(const InterfaceRef<test::IRelay>& relay, ...) override {
///     return relay.proxy().relay(value, result);
///   }
template <typename I>
class InterfaceRef {
 public:
  InterfaceRef() = default;
  InterfaceRef(std::nullptr_t) {}
  template <typename T>
  requires std::is_convertible_v<T*, IBinder*> InterfaceRef(sp<T> binder)
      : binder_(std::move(binder)) {}

  const sp<IBinder>& binder() const { return binder_; }
  operator const sp<IBinder>&() const { return binder_; }
  IBinder* get() const { return binder_.get(); }
  /// The typed proxy over the binder (one over null answers DEAD_OBJECT). A template, so that
  /// `I` need be complete only where a proxy is made.
  template <typename Interface = I>
  typename Interface::Proxy proxy() const {
    return typename Interface::Proxy(binder_);
  }

  friend bool operator==(const InterfaceRef& a, const InterfaceRef& b) {
    return a.binder_ == b.binder_;
  }
  friend bool operator==(const InterfaceRef& a, std::nullptr_t) { return a.binder_ == nullptr; }

 private:
  sp<IBinder> binder_;
};

template <typename I>
void writeValue(Parcel& parcel, const InterfaceRef<I>& reference) {
  parcel.writeStrongBinder(reference.binder());
}
template <typename I>
void readValue(ParcelDecoder& decoder, InterfaceRef<I>& reference) {
  reference = InterfaceRef<I>(decoder.readStrongBinder());
}

// Enums (the enum classes plovex-idl generates, over int32): their value as an int32.
template <typename E>
requires std::is_enum_v<E>
void writeValue(Parcel& parcel, E value) { parcel.writeInt32(static_cast<int32_t>(value)); }
template <typename E>
requires std::is_enum_v<E>
void readValue(ParcelDecoder& decoder, E& value) { value = static_cast<E>(decoder.readInt32()); }

/// A record's size goes before its fields, and is known only after them: beginRecord writes a
/// place for it and returns where; endRecord fills it in.
PLOVEX_EXPORT size_t beginRecord(Parcel& parcel);
PLOVEX_EXPORT void endRecord(Parcel& parcel, size_t start);

// Lists of any type; the element's writeValue and readValue are found by their argument's
// type, so that a list of records finds the functions generated beside the record.
template <typename T>
void writeValue(Parcel& parcel, const std::vector<T>& list) {
  parcel.writeInt32(static_cast<int32_t>(list.size()));
  for (const auto& element : list) writeValue(parcel, static_cast<const T&>(element));
}

template <typename T>
void readValue(ParcelDecoder& decoder, std::vector<T>& list) {
  size_t count = decoder.readCount();
  list.clear();
  list.reserve(count);
  for (size_t i = 0; i < count && !decoder.failed(); ++i) {
    T element{};
    readValue(decoder, element);
    list.push_back(std::move(element));
  }
}

// A failing status with a message. A REPLY whose status is not OK may carry, as its whole data,
// one String16 of at most MAX_STATUS_MESSAGE_UNITS units that says what went wrong; a reader
// that finds anything else there takes no message, and a peer that knows nothing of messages
// reads the status as before (docs/protocol.md, "Failure messages").

/// The longest message a failing reply carries, in UTF-16 units.
constexpr size_t MAX_STATUS_MESSAGE_UNITS = 512;

/// Makes `message` the whole data of `reply`, cut to MAX_STATUS_MESSAGE_UNITS units (never
/// inside a surrogate pair); an empty message leaves `reply` empty.
PLOVEX_EXPORT void writeStatusMessage(Parcel& reply, const String16& message);
/// The message of a failing reply: true, with `message` set, when the reply's whole data is
/// one String16 of at most MAX_STATUS_MESSAGE_UNITS units (its 0 unit and zero padding as
/// writeString16 writes them); false, with `message` empty, for anything else. The text is the
/// callee's: escape it wherever it is shown.
PLOVEX_EXPORT bool readStatusMessage(const Parcel& reply, String16& message);

/// For a method of a generated Service (or any handler run inside a StatusMessageScope): says
/// what the failing `status` it returns means, and returns `status`.
///
///   if (b == 0) return plovex::failWithMessage(plovex::BAD_VALUE, String16("division by zero"));
PLOVEX_EXPORT status_t failWithMessage(status_t status, const String16& message);

/// Gathers what failWithMessage says on this thread while it lives (a generated Service holds
/// one around each method it calls), and puts the message of the thread's outer scope back at
/// its end, so that a nested call answered on the same thread keeps its message to itself.
class PLOVEX_EXPORT StatusMessageScope {
 public:
  StatusMessageScope();
  ~StatusMessageScope();
  StatusMessageScope(const StatusMessageScope&) = delete;
  StatusMessageScope& operator=(const StatusMessageScope&) = delete;

  /// `status`, with the message said meanwhile written into `reply` when `status` is not OK
  /// and `reply` is not null (a one-way call has no reply).
  status_t finish(status_t status, Parcel* reply);

 private:
  String16* outer_;
  String16 message_;
};

/// The answer to INTERFACE_DESCRIPTION_CODE: the digest (String16), then the `size` bytes of
/// the JSON description as a `bytes` value. OK; BAD_VALUE for a null reply (a one-way query).
PLOVEX_EXPORT status_t writeInterfaceDescription(Parcel* reply, const char* digest,
                                                 const char* json, size_t size);
/// Reads that answer: true with `digest` set, and `json` and `size` the JSON's bytes inside the
/// reply's data (valid while the reply is not changed), when the reply holds a digest and at
/// most `maxSize` bytes of JSON. It checks neither: compare the digest with
/// descriptionDigest() of the interface model, and read the JSON as hostile.
PLOVEX_EXPORT bool readInterfaceDescription(const Parcel& reply, String16& digest,
                                            const char*& json, size_t& size,
                                            size_t maxSize = 1 << 20);

}  // namespace plovex
