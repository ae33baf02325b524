// SPDX-License-Identifier: Apache-2.0
// Values shown as JSON or as a line of text, and read from JSON by a type of the model.
//
//   value          JSON                         text
//   bool           true                         true
//   integers       -7                           -7
//   f32 f64        0.1 1e+20 "NaN" "-Infinity"  0.1 1e+20 nan -inf
//   enum           "RED", or 99 for a value      RED, or 99
//                  that no enumerator names
//   s16            "text" (UTF-8)               "text" (escaped by the caller's function)
//   null           null                         null
//   bytes          "0a0bff" (hex, lowercase)    <0a0bff>
//   list           [1,2]                        [1, 2]
//   record         {"a":1,"b":"x"}              {a=1, b="x"}
//   reference      {"local":3} {"handle":2}     object(local 3) object(handle 2)
//
// A reference shows the record the parcel held for it (what it names in the writer's process);
// an object that travels as no record shows as {"object":0}, object(0). Reading a reference
// from JSON takes null, or a string that the caller's lookup turns into an object (a service's
// name, for plovexctl).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "idl/model/definitions.h"
#include "idl/model/description.h"
#include "idl/model/value.h"
#include "platform/json_string.h"

namespace plovex::idl {

/// A number as both forms write it: the shortest text that reads back as the same f64, or f32
/// when `single` (std::to_chars: "0.1", "100", "1e+20"); "nan", "inf", "-inf" for the others.
std::string realText(double number, bool single);

/// The compact JSON of `value`; control characters in strings as `controls` says.
std::string valueJson(const Value& value, JsonControls controls = JsonControls::CODES_ONLY);
/// {"a":2,"b":3}: each value by the name of its field.
std::string parametersJson(const std::vector<Field>& fields, const std::vector<Value>& values,
                           JsonControls controls = JsonControls::CODES_ONLY);

/// Makes a string's text safe for where the text form goes (a terminal, a log line).
using TextEscape = std::function<std::string(std::string_view utf8)>;

/// The text form of `value`, each string's UTF-8 passed through `escape` and set in quotes.
std::string valueText(const Value& value, const TextEscape& escape);
/// "a=2, b=3".
std::string parametersText(const std::vector<Field>& fields, const std::vector<Value>& values,
                           const TextEscape& escape);

/// Turns a string given where a reference goes into an object: true with `binder` set (null
/// for no object), or false with `error` set.
using ReferenceLookup =
    std::function<bool(const std::string& text, sp<IBinder>& binder, std::string& error)>;

/// Bounds on JSON text read as values (it comes from a command line or a script).
struct ValueJsonLimits {
  size_t maxSize = 1 << 20;
  int maxNesting = 64;
};

/// Reads a value of `type` from `json`, by the JSON form above (a record from an object, its
/// fields by name, any it lacks left to the writer's zero value). False with `error` set.
bool valueFromJson(std::string_view json, const Type& type, const Description& description,
                   Value& value, std::string& error, const ReferenceLookup& lookup = {},
                   const ValueJsonLimits& limits = {});
/// Reads the values of `fields` from `json`: an array, in order, or an object, by name (every
/// field named once).
bool parametersFromJson(std::string_view json, const std::vector<Field>& fields,
                        const Description& description, std::vector<Value>& values,
                        std::string& error, const ReferenceLookup& lookup = {},
                        const ValueJsonLimits& limits = {});

}  // namespace plovex::idl
