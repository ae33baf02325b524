// SPDX-License-Identifier: Apache-2.0
// The JSON and text forms are written by hand, compact, so that both outputs of plovex-monitor
// keep one layout; JSON is read with nlohmann JSON (no exceptions), after the raw text has
// passed the size and nesting bounds, and then walked by the type, which says what each JSON
// value must be.
#include "idl/model/value_json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "idl/model/json_nesting.h"
#include "platform/interface_codec.h"

namespace plovex::idl {

namespace {

using Json = nlohmann::json;

constexpr char HEX[] = "0123456789abcdef";

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out;
}

const char* objectKind(const ObjectRecord& object) {
  switch (object.kind) {
    case ObjectRecord::LOCAL: return "local";
    case ObjectRecord::HANDLE: return "handle";
    default: return "object";
  }
}

std::string objectNumber(const ObjectRecord& object) {
  return std::to_string(object.kind == ObjectRecord::LOCAL || object.kind == ObjectRecord::HANDLE
                            ? object.value
                            : object.kind);
}

void appendJson(std::string& out, const Value& value, JsonControls controls) {
  if (value.kind == Value::REAL && !std::isfinite(value.real)) {
    // JSON has no such numbers: they go as strings, which the reader takes back.
    out += std::isnan(value.real) ? "\"NaN\"" : value.real > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  switch (value.kind) {
    case Value::NULL_VALUE: out += "null"; return;
    case Value::BOOLEAN: out += value.boolean ? "true" : "false"; return;
    case Value::INTEGER:
      if (!value.symbol.empty()) {
        appendJsonString(out, value.symbol, controls);
      } else {
        out += std::to_string(value.integer);
      }
      return;
    case Value::REAL: out += realText(value.real, value.single); return;
    case Value::STRING: appendJsonString(out, value.text.toUtf8(), controls); return;
    case Value::BYTES: out += "\"" + hex(value.bytes) + "\""; return;
    case Value::LIST:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        appendJson(out, value.items[i], controls);
      }
      out += ']';
      return;
    case Value::RECORD:
      out += '{';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, value.names[i], controls);
        out += ':';
        appendJson(out, value.items[i], controls);
      }
      out += '}';
      return;
    case Value::REFERENCE:
      out +=
          std::string("{\"") + objectKind(value.object) + "\":" + objectNumber(value.object) + "}";
      return;
  }
}

void appendText(std::string& out, const Value& value, const TextEscape& escape) {
  switch (value.kind) {
    case Value::NULL_VALUE: out += "null"; return;
    case Value::BOOLEAN: out += value.boolean ? "true" : "false"; return;
    case Value::INTEGER:
      out += value.symbol.empty() ? std::to_string(value.integer) : value.symbol;
      return;
    case Value::REAL: out += realText(value.real, value.single); return;
    case Value::STRING: out += "\"" + escape(value.text.toUtf8()) + "\""; return;
    case Value::BYTES: out += "<" + hex(value.bytes) + ">"; return;
    case Value::LIST:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ", ";
        appendText(out, value.items[i], escape);
      }
      out += ']';
      return;
    case Value::RECORD:
      out += '{';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ", ";
        out += value.names[i] + "=";
        appendText(out, value.items[i], escape);
      }
      out += '}';
      return;
    case Value::REFERENCE:
      out += std::string("object(") + objectKind(value.object) +
             (value.object.kind == ObjectRecord::LOCAL || value.object.kind == ObjectRecord::HANDLE
                  ? " " + objectNumber(value.object)
                  : std::string()) +
             ")";
      return;
  }
}

class JsonReader {
 public:
  JsonReader(const Description& description, const ReferenceLookup& lookup, std::string& error)
      : description_(description), lookup_(lookup), error_(error) {}

  bool read(const Json& json, const Type& type, std::string& path, Value& value) {
    switch (type.kind) {
      case Type::BOOL:
        if (!json.is_boolean()) return wrong(path, type);
        value = Value::ofBoolean(json.get<bool>());
        return true;
      case Type::I32:
      case Type::U32:
      case Type::I64: return readInteger(json, type, path, value);
      case Type::F32:
      case Type::F64: return readReal(json, type, path, value);
      case Type::ENUM: return readEnumerator(json, type, path, value);
      case Type::S16:
        if (json.is_null() && type.nullable) {
          value = Value::null();
          return true;
        }
        if (!json.is_string()) return wrong(path, type);
        {
          const std::string& text = json.get_ref<const std::string&>();
          value = Value::ofString(String16(text.data(), text.size()));
        }
        return true;
      case Type::BYTES: return readBytes(json, type, path, value);
      case Type::BINDER:
      case Type::INTERFACE: return readReference(json, type, path, value);
      case Type::LIST: {
        if (!json.is_array()) return wrong(path, type);
        value = Value::ofList({});
        size_t length = path.size();
        for (size_t i = 0; i < json.size(); ++i) {
          path += "[" + std::to_string(i) + "]";
          Value element;
          if (!read(json[i], type.element.front(), path, element)) return false;
          value.items.push_back(std::move(element));
          path.resize(length);
        }
        return true;
      }
      case Type::RECORD: {
        const Record* record = description_.findRecord(type.name);
        if (record == nullptr) return fail(path, "unknown record " + inQuotes(type.name));
        if (!json.is_object()) return wrong(path, type);
        for (auto item = json.begin(); item != json.end(); ++item) {
          bool known = false;
          for (const Field& field : record->fields) known = known || field.name == item.key();
          if (!known) {
            return fail(path, inQuotes(type.name) + " has no field " +
                                  jsonString(item.key(), JsonControls::CODES_ONLY));
          }
        }
        value = Value::ofRecord();
        size_t length = path.size();
        for (const Field& field : record->fields) {
          auto found = json.find(field.name);
          if (found == json.end()) continue;
          path += (path.empty() ? "" : ".") + field.name;
          Value member;
          if (!read(*found, field.type, path, member)) return false;
          value.addField(field.name, std::move(member));
          path.resize(length);
        }
        return true;
      }
    }
    return fail(path, "a type this reader does not know");
  }

 private:
  bool fail(const std::string& path, const std::string& message) {
    error_ = path.empty() ? message : path + ": " + message;
    return false;
  }
  bool wrong(const std::string& path, const Type& type) {
    return fail(path, "not a value of " + typeString(type));
  }

  bool readInteger(const Json& json, const Type& type, const std::string& path, Value& value) {
    int64_t low = type.kind == Type::I32   ? std::numeric_limits<int32_t>::min()
                  : type.kind == Type::U32 ? 0
                                           : std::numeric_limits<int64_t>::min();
    int64_t high = type.kind == Type::I32   ? std::numeric_limits<int32_t>::max()
                   : type.kind == Type::U32 ? std::numeric_limits<uint32_t>::max()
                                            : std::numeric_limits<int64_t>::max();
    int64_t number = 0;
    if (json.is_number_unsigned()) {
      auto n = json.get<uint64_t>();
      if (n > static_cast<uint64_t>(high))
        return fail(path, "out of the range of " + typeString(type));
      number = static_cast<int64_t>(n);
    } else if (json.is_number_integer()) {
      number = json.get<int64_t>();
    } else {
      return wrong(path, type);
    }
    if (number < low || number > high) return fail(path, "out of the range of " + typeString(type));
    value = Value::ofInteger(number);
    return true;
  }

  bool readReal(const Json& json, const Type& type, const std::string& path, Value& value) {
    bool single = type.kind == Type::F32;
    if (json.is_number()) {
      value = Value::ofReal(json.get<double>(), single);
    } else if (json == "NaN" || json == "Infinity" || json == "-Infinity") {
      double infinity = std::numeric_limits<double>::infinity();
      value = Value::ofReal(json == "NaN"        ? std::numeric_limits<double>::quiet_NaN()
                            : json == "Infinity" ? infinity
                                                 : -infinity,
                            single);
    } else {
      return wrong(path, type);
    }
    if (single && std::isfinite(value.real) &&
        std::fabs(value.real) > std::numeric_limits<float>::max()) {
      return fail(path, "out of the range of f32");
    }
    if (single) value.real = static_cast<float>(value.real);
    return true;
  }

  // An enumerator by its name, or any i32 (one that no enumerator names goes as it is).
  bool readEnumerator(const Json& json, const Type& type, const std::string& path, Value& value) {
    const Enum* enumeration = description_.findEnum(type.name);
    if (enumeration == nullptr) return fail(path, "unknown enum " + inQuotes(type.name));
    if (json.is_string()) {
      for (const Enumerator& enumerator : enumeration->values) {
        if (enumerator.name == json.get_ref<const std::string&>()) {
          value = Value::ofEnumerator(enumerator.value, enumerator.name);
          return true;
        }
      }
      return fail(path,
                  inQuotes(type.name) + " has no enumerator " +
                      jsonString(json.get_ref<const std::string&>(), JsonControls::CODES_ONLY));
    }
    Type asInteger;
    asInteger.kind = Type::I32;
    if (!readInteger(json, asInteger, path, value)) return false;
    const Enumerator* named = enumeration->find(static_cast<int32_t>(value.integer));
    value.symbol = named == nullptr ? "" : named->name;
    return true;
  }

  bool readBytes(const Json& json, const Type& type, const std::string& path, Value& value) {
    if (!json.is_string()) return wrong(path, type);
    const std::string& text = json.get_ref<const std::string&>();
    if (text.size() % 2 != 0) return fail(path, "bytes are an even count of hex digits");
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    auto digit = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
      int high = digit(text[i]);
      int low = digit(text[i + 1]);
      if (high < 0 || low < 0) return fail(path, "bytes are written as hex digits");
      bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    value = Value::ofBytes(std::move(bytes));
    return true;
  }

  bool readReference(const Json& json, const Type& type, const std::string& path, Value& value) {
    if (json.is_null()) {
      if (type.kind == Type::INTERFACE && !type.nullable) {
        return fail(path, "null where " + typeString(type) + " goes (it may not be null)");
      }
      value = Value::null();
      return true;
    }
    if (!json.is_string()) return wrong(path, type);
    if (!lookup_) return fail(path, "a reference is written as null here");
    sp<IBinder> binder;
    std::string why;
    if (!lookup_(json.get<std::string>(), binder, why)) return fail(path, why);
    value = Value::ofReference(std::move(binder));
    if (value.kind == Value::NULL_VALUE && type.kind == Type::INTERFACE && !type.nullable) {
      return fail(path, "null where " + typeString(type) + " goes (it may not be null)");
    }
    return true;
  }

  const Description& description_;
  const ReferenceLookup& lookup_;
  std::string& error_;
};

bool parseBounded(std::string_view text, const ValueJsonLimits& limits, Json& json,
                  std::string& error) {
  if (text.size() > limits.maxSize) {
    error = "larger than " + std::to_string(limits.maxSize) + " bytes";
    return false;
  }
  if (jsonNesting(text, limits.maxNesting) > limits.maxNesting) {
    error = "nested more than " + std::to_string(limits.maxNesting) + " deep";
    return false;
  }
  json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) {
    error = "not valid JSON";
    return false;
  }
  return true;
}

}  // namespace

std::string realText(double number, bool single) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  char text[64];
  auto written = single ? std::to_chars(text, text + sizeof text, static_cast<float>(number))
                        : std::to_chars(text, text + sizeof text, number);
  return std::string(text, written.ptr);
}

std::string valueJson(const Value& value, JsonControls controls) {
  std::string out;
  appendJson(out, value, controls);
  return out;
}

std::string parametersJson(const std::vector<Field>& fields, const std::vector<Value>& values,
                           JsonControls controls) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, fields[i].name, controls);
    out += ':';
    appendJson(out, values[i], controls);
  }
  return out + "}";
}

std::string valueText(const Value& value, const TextEscape& escape) {
  std::string out;
  appendText(out, value, escape);
  return out;
}

std::string parametersText(const std::vector<Field>& fields, const std::vector<Value>& values,
                           const TextEscape& escape) {
  std::string out;
  for (size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].name + "=";
    appendText(out, values[i], escape);
  }
  return out;
}

bool valueFromJson(std::string_view json, const Type& type, const Description& description,
                   Value& value, std::string& error, const ReferenceLookup& lookup,
                   const ValueJsonLimits& limits) {
  Json document;
  if (!parseBounded(json, limits, document, error)) return false;
  JsonReader reader(description, lookup, error);
  std::string path;
  Value read;
  if (!reader.read(document, type, path, read)) return false;
  value = std::move(read);
  return true;
}

bool parametersFromJson(std::string_view json, const std::vector<Field>& fields,
                        const Description& description, std::vector<Value>& values,
                        std::string& error, const ReferenceLookup& lookup,
                        const ValueJsonLimits& limits) {
  Json document;
  if (!parseBounded(json, limits, document, error)) return false;
  JsonReader reader(description, lookup, error);
  std::vector<Value> read;
  if (document.is_array()) {
    if (document.size() != fields.size()) {
      error = std::to_string(document.size()) + " values for " + std::to_string(fields.size()) +
              " parameters";
      return false;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string path = fields[i].name;
      Value value;
      if (!reader.read(document[i], fields[i].type, path, value)) return false;
      read.push_back(std::move(value));
    }
  } else if (document.is_object()) {
    for (auto item = document.begin(); item != document.end(); ++item) {
      bool known = false;
      for (const Field& field : fields) known = known || field.name == item.key();
      if (!known) {
        error = "no parameter named " + jsonString(item.key(), JsonControls::CODES_ONLY);
        return false;
      }
    }
    for (const Field& field : fields) {
      auto found = document.find(field.name);
      if (found == document.end()) {
        error = field.name + ": missing";
        return false;
      }
      std::string path = field.name;
      Value value;
      if (!reader.read(*found, field.type, path, value)) return false;
      read.push_back(std::move(value));
    }
  } else {
    error = "the values are an array or an object";
    return false;
  }
  values = std::move(read);
  return true;
}

}  // namespace plovex::idl
