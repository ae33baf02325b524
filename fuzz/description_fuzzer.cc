// SPDX-License-Identifier: Apache-2.0
// JSON descriptions of arbitrary bytes through the interface model's reader, and parcels of
// arbitrary bytes through the value codec by what loads, as a tool reads a hostile service's
// description and its calls.
//
// The input is a description and a parcel, split at the first NUL byte. A description that
// loads has every type resolved to a definition it holds (or, for a reference, names an
// interface), codes in range and unique. For each method, a parcel whose inputs decode gives
// values that encode again (when they hold no reference: a record of one names no object) into
// bytes that decode and encode to themselves, and whose JSON reads back as the same values (when
// their strings are UTF-16 that UTF-8 holds).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "idl/model/description.h"
#include "idl/model/value_codec.h"
#include "idl/model/value_json.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"

using namespace plovex;
using namespace plovex::idl;

namespace {

void checkResolved(const Description& description, const Type& type) {
  switch (type.kind) {
    case Type::LIST:
      FUZZ_CHECK(type.element.size() == 1);
      checkResolved(description, type.element.front());
      break;
    case Type::RECORD: FUZZ_CHECK(description.findRecord(type.name) != nullptr); break;
    case Type::ENUM: FUZZ_CHECK(description.findEnum(type.name) != nullptr); break;
    case Type::INTERFACE: FUZZ_CHECK(description.findRecord(type.name) == nullptr); break;
    default: break;
  }
}

// Whether each string of `value` is UTF-16 that UTF-8 (and so JSON) holds: an unpaired
// surrogate is not, and comes back from JSON as U+FFFD.
bool textSurvivesJson(const Value& value) {
  if (value.kind == Value::STRING) {
    std::string utf8 = value.text.toUtf8();
    return String16(utf8.data(), utf8.size()) == value.text;
  }
  // Nor does JSON keep a NaN's sign and payload: "NaN" reads back as the quiet NaN.
  if (value.kind == Value::REAL && value.real != value.real) return false;
  for (const Value& item : value.items) {
    if (!textSurvivesJson(item)) return false;
  }
  return true;
}

bool holdsReference(const Value& value) {
  if (value.kind == Value::REFERENCE) return true;
  for (const Value& item : value.items) {
    if (holdsReference(item)) return true;
  }
  return false;
}

void checkMethod(const Description& description, const Method& method, std::string_view data) {
  Parcel parcel;
  ParcelAccess::setContent(parcel, reinterpret_cast<const uint8_t*>(data.data()), data.size(), {},
                           {});
  ValueCodec codec(description, ReferenceReading::RECORDS);
  ParcelDecoder decoder(parcel);
  std::vector<Value> inputs;
  if (!codec.readParameters(decoder, method.in, inputs)) return;
  FUZZ_CHECK(inputs.size() == method.in.size());
  std::string json = parametersJson(method.in, inputs);
  std::string text =
      parametersText(method.in, inputs, [](std::string_view s) { return std::string(s); });
  FUZZ_CHECK(!text.empty() || method.in.empty());
  for (const Value& value : inputs) {
    if (holdsReference(value)) return;
  }
  // Written, the values read back as they were written: the fields an older writer did not
  // send now hold their zero values, so the round trip after that changes nothing more.
  Parcel again;
  std::string error;
  if (!codec.writeParameters(again, method.in, inputs, error)) {
    // A record from an older writer lacks a field that a newer one must send: a reference that
    // may not be null has no zero value to write.
    FUZZ_CHECK(error.find("(a reference that may not be null)") != std::string::npos);
    return;
  }
  ParcelDecoder second(again);
  std::vector<Value> reread;
  FUZZ_CHECK(codec.readParameters(second, method.in, reread));
  FUZZ_CHECK(second.remaining() == 0);
  Parcel third;
  FUZZ_CHECK(codec.writeParameters(third, method.in, reread, error));
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(again.data()), again.dataSize()) ==
             std::string_view(reinterpret_cast<const char*>(third.data()), third.dataSize()));
  bool textual = true;
  for (const Value& value : inputs) textual = textual && textSurvivesJson(value);
  std::vector<Value> fromJson;
  if (!parametersFromJson(json, method.in, description, fromJson, error)) {
    // Lists of records may nest deeper in a parcel than JSON read back may.
    FUZZ_CHECK(error == "nested more than 64 deep");
    return;
  }
  FUZZ_CHECK(!textual || fromJson == inputs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  size_t split = input.find('\0');
  std::string_view json = input.substr(0, split);
  std::string_view data = split == std::string_view::npos ? "" : input.substr(split + 1);
  Description description;
  std::string error;
  if (!readDescription(json, description, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  for (const Interface& interface : description.interfaces) {
    std::set<uint32_t> codes;
    for (const Method& method : interface.methods) {
      FUZZ_CHECK(method.code >= 1 && method.code <= 0xFFFFFF);
      FUZZ_CHECK(codes.insert(method.code).second);
      FUZZ_CHECK(!method.oneway || method.out.empty());
      for (const Field& field : method.in) checkResolved(description, field.type);
      for (const Field& field : method.out) checkResolved(description, field.type);
      checkMethod(description, method, data);
    }
  }
  for (const Record& record : description.records) {
    for (const Field& field : record.fields) checkResolved(description, field.type);
  }
  return 0;
}
