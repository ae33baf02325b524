// SPDX-License-Identifier: Apache-2.0
// Values read and written by a type of the model, with the library's codec
// (platform/interface_codec.h): the same bytes, and the same refusals, as the code that
// plovex-idl generates for that type, so that a program that learns an interface at run time
// reads what a generated service reads and writes what a generated proxy writes.
//
//   ValueCodec codec(description);
//   Parcel request;
//   codec.writeRequest(request, *interface, *method, inputs, error);   // plovexctl
//   ParcelDecoder decoder(reply);
//   codec.readParameters(decoder, method->out, results);               // the results
//
// A record is read into a RECORD value holding the fields that the writer sent (an older
// writer sends fewer); one is written in the record's order, by name, a field the value does
// not hold as its type's zero value (a reference that may not be null has none).
#pragma once

#include <string>
#include <vector>

#include "idl/model/definitions.h"
#include "idl/model/description.h"
#include "idl/model/value.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"

namespace plovex::idl {

/// How a codec reads references.
enum class ReferenceReading {
  OBJECTS,  // the parcel's objects (Parcel::readStrongBinder): `binder`, and its `object`
  RECORDS,  // the 16-byte records as they are, for a reader that holds no objects: `object`
};

class ValueCodec {
 public:
  /// `description` names the records that types refer to; it must outlive the codec.
  explicit ValueCodec(const Description& description,
                      ReferenceReading references = ReferenceReading::OBJECTS)
      : description_(description), references_(references) {}

  /// Reads one value of `type`. False (and `decoder` failed) when the parcel does not hold
  /// one: what the generated code refuses (a count past the data, a bad record size, a null
  /// where a reference may not be null, ...) is refused here too.
  bool read(ParcelDecoder& decoder, const Type& type, Value& value) const;
  /// Reads one value for each of `fields` (a method's inputs or results), in order.
  bool readParameters(ParcelDecoder& decoder, const std::vector<Field>& fields,
                      std::vector<Value>& values) const;

  /// Writes `value` as `type`. False, with `error` set ("[2].name: 300000 is not an i32"),
  /// when the value does not fit the type; the parcel then holds part of it.
  bool write(Parcel& parcel, const Type& type, const Value& value, std::string& error) const;
  /// Writes one value for each of `fields`, in order: exactly as many values as fields.
  bool writeParameters(Parcel& parcel, const std::vector<Field>& fields,
                       const std::vector<Value>& values, std::string& error) const;
  /// The request of a call of `method`: the interface token, then the inputs.
  bool writeRequest(Parcel& parcel, const Interface& interface, const Method& method,
                    const std::vector<Value>& inputs, std::string& error) const;

 private:
  bool writeAt(Parcel& parcel, const Type& type, const Value& value, std::string& path, int records,
               std::string& error) const;
  bool writeZero(Parcel& parcel, const Type& type, std::string& path, std::string& error) const;

  const Description& description_;
  ReferenceReading references_;
};

}  // namespace plovex::idl
