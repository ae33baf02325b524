// SPDX-License-Identifier: Apache-2.0
// Reading walks the type and the decoder together, calling the same ParcelDecoder reads that
// the generated readValue functions call, so that both take and refuse the same bytes; the
// decoder bounds what is read (counts by the data left, records by their size and depth).
// Writing walks the type and the value together with a path for the message of a value that
// does not fit, and stops at records nested past what a reader takes.
#include "idl/model/value_codec.h"

#include <bit>
#include <limits>
#include <utility>

namespace plovex::idl {

namespace {

// Converts between parcel bytes and Values, with a Type choosing the wire form at each step. Both
// directions recurse: read calls itself for list elements and record fields, and writeAt does the
// same, handing a field absent from the value to writeZero. Reading reports trouble through the
// decoder's failed state, writing through an error string that starts with the path to the bad
// value. The codec keeps no state between calls beyond its description and reference mode. The
// limit here keeps a list's size within the int32 written before its elements, and strings and
// byte arrays share it.
constexpr size_t MAX_COUNT = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// The words carry their article so that mismatch can build "a string where i64 goes" without
// further grammar.
const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::NULL_VALUE: return "null";
    case Value::BOOLEAN: return "a boolean";
    case Value::INTEGER: return "an integer";
    case Value::REAL: return "a number";
    case Value::STRING: return "a string";
    case Value::BYTES: return "bytes";
    case Value::LIST: return "a list";
    case Value::RECORD: return "a record";
    case Value::REFERENCE: return "a reference";
  }
  // Reached only for a number outside the enumerators. With no default label, a compiler can still
  // warn when a new kind lacks a case.
  return "?";
}

// Returns false so that a caller can report and leave in one statement. An empty path, as for a
// top-level value, gives no prefix; otherwise the message reads like "tags[0].n: a string where
// i32 goes".
bool mismatch(const Type& type, const Value& value, const std::string& path, std::string& error) {
  error = (path.empty() ? "" : path + ": ") + kindName(value.kind) + " where " + typeString(type) +
          " goes";
  return false;
}

bool refuse(const std::string& path, const std::string& message, std::string& error) {
  error = (path.empty() ? "" : path + ": ") + message;
  return false;
}

}  // namespace

// Compares just the members that the kind uses. An enumerator therefore equals a plain integer of
// the same number, since `symbol` is not looked at, and `single` does not count for a REAL.
bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::NULL_VALUE: return true;
    case Value::BOOLEAN: return a.boolean == b.boolean;
    case Value::INTEGER: return a.integer == b.integer;
    // Bit for bit: a NaN read back is the NaN written.
    case Value::REAL: return std::bit_cast<uint64_t>(a.real) == std::bit_cast<uint64_t>(b.real);
    case Value::STRING: return a.text == b.text;
    case Value::BYTES: return a.bytes == b.bytes;
    case Value::LIST: return a.items == b.items;
    // Order matters: two records with the same fields added in a different order are unequal.
    case Value::RECORD: return a.names == b.names && a.items == b.items;
    // ofReference leaves `object` at its default while read fills it from the binder, so two
    // values holding the same binder can still differ.
    case Value::REFERENCE:
      return a.binder == b.binder && a.object.kind == b.object.kind &&
             a.object.value == b.object.value;
  }
  return false;
}

bool ValueCodec::read(ParcelDecoder& decoder, const Type& type, Value& value) const {
  // Clears what an earlier read left, since callers may reuse a Value. It also makes NULL_VALUE
  // the result for the cases below that assign nothing: a null s16? and a null reference.
  value = Value();
  switch (type.kind) {
    case Type::BOOL: value = Value::ofBoolean(decoder.readInt32() != 0); break;
    case Type::I32: value = Value::ofInteger(decoder.readInt32()); break;
    case Type::U32: value = Value::ofInteger(decoder.readUint32()); break;
    case Type::I64: value = Value::ofInteger(decoder.readInt64()); break;
    // The float is widened to a double; `single` remembers that it came from 32 bits.
    case Type::F32: value = Value::ofReal(decoder.readFloat(), true); break;
    case Type::ENUM: {
      // A value no enumerator names (a newer writer's) is kept as its number.
      int32_t number = decoder.readInt32();
      // An enum missing from the description is tolerated, because its wire form is an i32
      // regardless. A missing record, below, is not, because its layout would be unknown.
      const Enum* enumeration = description_.findEnum(type.name);
      const Enumerator* named = enumeration == nullptr ? nullptr : enumeration->find(number);
      value = Value::ofEnumerator(number, named == nullptr ? "" : named->name);
      break;
    }
    case Type::F64: value = Value::ofReal(decoder.readDouble()); break;
    case Type::S16: {
      String16 text;
      bool present = decoder.readString16(text);
      // A non-null s16 given the null string reads as "", as the generated code reads it.
      if (present || !type.nullable) value = Value::ofString(std::move(text));
      break;
    }
    case Type::BYTES: {
      size_t count = 0;
      // A null pointer becomes an empty vector whatever the reason for it; a failed read is told
      // apart by the decoder's state at the end.
      const uint8_t* first = decoder.readByteArray(count);
      value = Value::ofBytes(first == nullptr ? std::vector<uint8_t>()
                                              : std::vector<uint8_t>(first, first + count));
      break;
    }
    case Type::BINDER:
    case Type::INTERFACE: {
      if (references_ == ReferenceReading::RECORDS) {
        ObjectRecord record = decoder.readObjectRecord();
        if (record.kind != ObjectRecord::NONE) {
          value.kind = Value::REFERENCE;
          value.object = record;
        }
      } else {
        sp<IBinder> binder = decoder.readStrongBinder();
        if (binder != nullptr) {
          value = Value::ofReference(binder);
          value.object = binder->objectRecord();
        }
      }
      // A failed read also leaves the value null, so the null rule below is applied only to a
      // reference that was really read.
      if (decoder.failed()) break;
      // A plain binder may be null whether or not its type is marked nullable; only an interface
      // type is held to the mark.
      if (type.kind == Type::INTERFACE && !type.nullable && value.kind == Value::NULL_VALUE) {
        decoder.fail();
      }
      break;
    }
    case Type::LIST: {
      size_t count = decoder.readCount();
      value = Value::ofList({});
      value.items.reserve(count);
      for (size_t i = 0; i < count && !decoder.failed(); ++i) {
        Value element;
        if (!read(decoder, type.element.front(), element)) break;
        // An element is added only after it was read whole. On a failure the earlier ones stay in
        // `value`, so the caller must go by the returned false.
        value.items.push_back(std::move(element));
      }
      break;
    }
    case Type::RECORD: {
      const Record* record = description_.findRecord(type.name);
      if (record == nullptr) {
        decoder.fail();
        break;
      }
      value = Value::ofRecord();
      // `outer` belongs to the enclosing record and must go back to leaveRecord. That is why the
      // loop below leaves by break, not return, even on a failed field.
      size_t outer = decoder.enterRecord();
      for (const Field& field : record->fields) {
        if (!decoder.hasField()) break;
        Value member;
        if (!read(decoder, field.type, member)) break;
        value.addField(field.name, std::move(member));
      }
      // Fields that a newer writer added are still unread here. Leaving the record passes over
      // them, so the next read starts behind it.
      decoder.leaveRecord(outer);
      break;
    }
  }
  return !decoder.failed();
}

bool ValueCodec::readParameters(ParcelDecoder& decoder, const std::vector<Field>& fields,
                                std::vector<Value>& values) const {
  // Collected aside so that a failure halfway leaves the caller's `values` as they were, though
  // the decoder has moved on.
  std::vector<Value> read_;
  read_.reserve(fields.size());
  for (const Field& field : fields) {
    Value value;
    if (!read(decoder, field.type, value)) return false;
    read_.push_back(std::move(value));
  }
  values = std::move(read_);
  return true;
}

bool ValueCodec::write(Parcel& parcel, const Type& type, const Value& value,
                       std::string& error) const {
  std::string path;
  return writeAt(parcel, type, value, path, 0, error);
}

bool ValueCodec::writeParameters(Parcel& parcel, const std::vector<Field>& fields,
                                 const std::vector<Value>& values, std::string& error) const {
  // Checked before anything is written, so a wrong number of values leaves the parcel untouched.
  if (values.size() != fields.size()) {
    error = std::to_string(values.size()) + " values for " + std::to_string(fields.size()) +
            " parameters";
    return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // Each parameter starts a fresh path with its own name, giving messages such as
    // "entry.tags[0].n: ...".
    std::string path = fields[i].name;
    if (!writeAt(parcel, fields[i].type, values[i], path, 0, error)) return false;
  }
  return true;
}

bool ValueCodec::writeRequest(Parcel& parcel, const Interface& interface, const Method& method,
                              const std::vector<Value>& inputs, std::string& error) const {
  parcel.writeInterfaceToken(String16(interface.name.c_str()));
  return writeParameters(parcel, method.in, inputs, error);
}

// `path` is one buffer shared by the whole recursion: each level appends its step and cuts it off
// again after success. A failure may leave it long, as the message has been built by then.
// `records` counts the enclosing records; a list passes it on unchanged.
bool ValueCodec::writeAt(Parcel& parcel, const Type& type, const Value& value, std::string& path,
                         int records, std::string& error) const {
  switch (type.kind) {
    case Type::BOOL:
      if (value.kind != Value::BOOLEAN) return mismatch(type, value, path, error);
      parcel.writeInt32(value.boolean ? 1 : 0);
      return true;
    case Type::I32:
    case Type::U32:
    case Type::I64: {
      if (value.kind != Value::INTEGER) return mismatch(type, value, path, error);
      int64_t n = value.integer;
      // The range is tested on the 64-bit value before the casts below, which would otherwise
      // wrap: 2147483648 would go out as the i32 -2147483648.
      if ((type.kind == Type::I32 && (n < INT32_MIN || n > INT32_MAX)) ||
          (type.kind == Type::U32 && (n < 0 || n > UINT32_MAX))) {
        return refuse(path, std::to_string(n) + " is not " + typeString(type) + "", error);
      }
      if (type.kind == Type::I32) parcel.writeInt32(static_cast<int32_t>(n));
      if (type.kind == Type::U32) parcel.writeUint32(static_cast<uint32_t>(n));
      if (type.kind == Type::I64) parcel.writeInt64(n);
      return true;
    }
    case Type::ENUM:
      // The number alone decides; `symbol` is ignored, so a value that no enumerator names can be
      // written back as it was read.
      if (value.kind != Value::INTEGER) return mismatch(type, value, path, error);
      if (value.integer < INT32_MIN || value.integer > INT32_MAX) {
        return refuse(path, std::to_string(value.integer) + " is not an i32", error);
      }
      parcel.writeInt32(static_cast<int32_t>(value.integer));
      return true;
    case Type::F32:
    case Type::F64: {
      // An integer is a number too (JSON does not tell 2 from 2.0).
      if (value.kind != Value::REAL && value.kind != Value::INTEGER) {
        return mismatch(type, value, path, error);
      }
      double number = value.kind == Value::REAL ? value.real : static_cast<double>(value.integer);
      if (type.kind == Type::F32) {
        ::plovex::writeValue(parcel, static_cast<float>(number));
      } else {
        ::plovex::writeValue(parcel, number);
      }
      return true;
    }
    case Type::S16:
      // A null for a plain s16 falls through to the kind check and is refused as "null where s16
      // goes".
      if (value.kind == Value::NULL_VALUE && type.nullable) {
        parcel.writeNullString16();
        return true;
      }
      if (value.kind != Value::STRING) return mismatch(type, value, path, error);
      if (value.text.size() > MAX_COUNT) return refuse(path, "a string too long", error);
      parcel.writeString16(value.text);
      return true;
    case Type::BYTES:
      if (value.kind != Value::BYTES) return mismatch(type, value, path, error);
      if (value.bytes.size() > MAX_COUNT) return refuse(path, "too many bytes", error);
      ::plovex::writeValue(parcel, value.bytes);
      return true;
    case Type::BINDER:
    case Type::INTERFACE:
      if (value.kind == Value::NULL_VALUE) {
        if (type.kind == Type::INTERFACE && !type.nullable) {
          return refuse(path, "null where " + typeString(type) + " goes (it may not be null)",
                        error);
        }
        parcel.writeStrongBinder(nullptr);
        return true;
      }
      if (value.kind != Value::REFERENCE) return mismatch(type, value, path, error);
      // A record alone names an object in another process's table: only an object is sent.
      if (value.binder == nullptr) return refuse(path, "a reference without its object", error);
      parcel.writeStrongBinder(value.binder);
      return true;
    case Type::LIST: {
      if (value.kind != Value::LIST) return mismatch(type, value, path, error);
      if (value.items.size() > MAX_COUNT) return refuse(path, "too many elements", error);
      parcel.writeInt32(static_cast<int32_t>(value.items.size()));
      // With path "tags", element 0 is written under "tags[0]", then the path is cut back to these
      // 4 characters before "[1]" is added.
      size_t length = path.size();
      for (size_t i = 0; i < value.items.size(); ++i) {
        path += "[" + std::to_string(i) + "]";
        if (!writeAt(parcel, type.element.front(), value.items[i], path, records, error)) {
          return false;
        }
        path.resize(length);
      }
      return true;
    }
    case Type::RECORD: {
      const Record* record = description_.findRecord(type.name);
      if (record == nullptr) return refuse(path, "unknown record " + inQuotes(type.name), error);
      if (value.kind != Value::RECORD) return mismatch(type, value, path, error);
      // The outermost record arrives with 0, so with a limit of 64 the 65th nested record is the
      // first one refused.
      if (records >= MAX_RECORD_DEPTH) {
        return refuse(
            path, "records nested more than " + std::to_string(MAX_RECORD_DEPTH) + " deep", error);
      }
      // The writing loop below walks the type's fields, not the value's, so without this check a
      // misspelt name would be dropped silently and its field sent as zero.
      for (const std::string& name : value.names) {
        bool known = false;
        for (const Field& field : record->fields) known = known || field.name == name;
        if (!known) {
          return refuse(path, inQuotes(type.name) + " has no field " + inQuotes(name), error);
        }
      }
      size_t start = beginRecord(parcel);
      size_t length = path.size();
      for (const Field& field : record->fields) {
        path += (path.empty() ? "" : ".") + field.name;
        // Looked up by name, so the value's own order is irrelevant; if a name was added twice,
        // the first one is written.
        const Value* member = value.field(field.name);
        bool written = member != nullptr
                           ? writeAt(parcel, field.type, *member, path, records + 1, error)
                           : writeZero(parcel, field.type, path, error);
        if (!written) return false;
        path.resize(length);
      }
      endRecord(parcel, start);
      return true;
    }
  }
  return refuse(path, "a type this codec does not know", error);
}

// A record's field that the value does not hold. The reader's containment check keeps this
// finite: no record holds itself but through a list, which is written empty.
bool ValueCodec::writeZero(Parcel& parcel, const Type& type, std::string& path,
                           std::string& error) const {
  switch (type.kind) {
    case Type::BOOL:
    case Type::I32:
    case Type::U32:
    case Type::F32:
    // Four zero bytes are also the bits of 0.0f, and the eight below those of 0.0, so integers and
    // reals can share a case.
    case Type::ENUM: parcel.writeInt32(0); return true;
    case Type::I64:
    case Type::F64: parcel.writeInt64(0); return true;
    // A missing s16? is sent as the empty string too, not as null.
    case Type::S16: parcel.writeString16(String16()); return true;
    case Type::BYTES:
    // A count of 0 with nothing after it. This ends the recursion for a record that holds a list
    // of itself.
    case Type::LIST: parcel.writeInt32(0); return true;
    case Type::BINDER: parcel.writeStrongBinder(nullptr); return true;
    case Type::INTERFACE:
      if (type.nullable) {
        parcel.writeStrongBinder(nullptr);
        return true;
      }
      // No zero value exists here, so leaving such a field out makes the whole write fail.
      return refuse(path, "missing (a reference that may not be null)", error);
    case Type::RECORD: {
      const Record* record = description_.findRecord(type.name);
      if (record == nullptr) return refuse(path, "unknown record " + inQuotes(type.name), error);
      size_t start = beginRecord(parcel);
      size_t length = path.size();
      for (const Field& field : record->fields) {
        // The caller has already put a field name on the path, so the dot needs no test for an
        // empty one as in writeAt.
        path += "." + field.name;
        if (!writeZero(parcel, field.type, path, error)) return false;
        path.resize(length);
      }
      endRecord(parcel, start);
      return true;
    }
  }
  return refuse(path, "a type this codec does not know", error);
}

}  // namespace plovex::idl
