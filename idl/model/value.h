// SPDX-License-Identifier: Apache-2.0
// A value of any type of the language, for the programs that learn an interface at run time
// (plovex-monitor, plovexctl, the Python module): the value codec (value_codec.h) reads and
// writes one by a type of the model, and value_json.h shows one as JSON or text and reads one
// from JSON. A Value says what it holds, not which type of the language it was read by: an
// i32 and a u32 are both INTEGER; the type that reads or writes it gives the rest.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"

namespace plovex::idl {

struct Value {
  enum Kind {
    NULL_VALUE,  // a null s16? or reference
    BOOLEAN,     // bool
    INTEGER,     // i32, u32, i64, an enum (`symbol`: the enumerator's name, "" for none)
    REAL,        // f32, f64: `real` (`single` for one read as an f32)
    STRING,      // s16
    BYTES,       // bytes
    LIST,        // list<T>: `items`
    RECORD,      // a record: `items` with their names in `names`, in the record's order
    REFERENCE,   // binder or an interface: `binder` and/or `object`
  };

  Kind kind = NULL_VALUE;
  bool boolean = false;
  int64_t integer = 0;
  std::string symbol;
  double real = 0;
  bool single = false;
  String16 text;
  std::vector<uint8_t> bytes;
  std::vector<Value> items;
  std::vector<std::string> names;
  /// A reference: the object itself (what a process that holds objects reads and writes) ...
  sp<IBinder> binder;
  /// ... or the record the parcel holds for it, as it is (what plovex-monitor reads).
  ObjectRecord object;

  static Value null() { return Value(); }
  static Value ofBoolean(bool on) {
    Value value;
    value.kind = BOOLEAN;
    value.boolean = on;
    return value;
  }
  static Value ofInteger(int64_t number) {
    Value value;
    value.kind = INTEGER;
    value.integer = number;
    return value;
  }
  static Value ofEnumerator(int32_t number, std::string name) {
    Value value = ofInteger(number);
    value.symbol = std::move(name);
    return value;
  }
  static Value ofReal(double number, bool single = false) {
    Value value;
    value.kind = REAL;
    value.real = number;
    value.single = single;
    return value;
  }
  static Value ofString(String16 units) {
    Value value;
    value.kind = STRING;
    value.text = std::move(units);
    return value;
  }
  static Value ofBytes(std::vector<uint8_t> data) {
    Value value;
    value.kind = BYTES;
    value.bytes = std::move(data);
    return value;
  }
  static Value ofList(std::vector<Value> elements) {
    Value value;
    value.kind = LIST;
    value.items = std::move(elements);
    return value;
  }
  /// An empty record; add its fields with addField.
  static Value ofRecord() {
    Value value;
    value.kind = RECORD;
    return value;
  }
  static Value ofReference(sp<IBinder> object) {
    Value value;
    value.kind = object == nullptr ? NULL_VALUE : REFERENCE;
    value.binder = std::move(object);
    return value;
  }

  /// Appends a field to a record.
  void addField(std::string name, Value field) {
    names.push_back(std::move(name));
    items.push_back(std::move(field));
  }
  /// The field named `name` of a record, or null.
  const Value* field(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return &items[i];
    }
    return nullptr;
  }

  friend bool operator==(const Value& a, const Value& b);
};

}  // namespace plovex::idl
