// SPDX-License-Identifier: Apache-2.0
// The descriptions are read once, at start; decoding walks a parcel with the library's
// ParcelDecoder (the rules the generated code reads by), so that the monitor shows exactly what
// a service would have read, and a parcel that a service would refuse does not decode here
// either. References are shown as the object records the caller wrote, since the monitor holds
// no objects.
#include "monitor/call_decoder.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "monitor/json_reader.h"
#include "platform/binder.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/strings.h"

namespace plovex::monitor {

namespace {

// How deep list<...> may nest in a type string of a description.
constexpr int MAX_TYPE_DEPTH = 16;

// Tries the fixed words first, then list<...>, and takes what is left as a name: "list<s16?>"
// gives a LIST whose one element is a nullable S16. `depth` counts the lists already entered, 0
// from readFields. On false `type` may be half filled, so the caller must drop it.
bool parseType(std::string_view text, int depth, ValueType& type) {
  static const std::pair<std::string_view, ValueType::Kind> SIMPLE[] = {
      {"bool", ValueType::BOOL}, {"i32", ValueType::I32}, {"u32", ValueType::U32},
      {"i64", ValueType::I64},   {"s16", ValueType::S16}, {"bytes", ValueType::BYTES}};
  for (const auto& [word, kind] : SIMPLE) {
    if (text == word) {
      type.kind = kind;
      return true;
    }
  }
  if (text == "s16?") {
    type.kind = ValueType::S16;
    type.nullable = true;
    return true;
  }
  // A REFERENCE from the start, so settle, which changes RECORD alone, leaves it as it is.
  if (text == "binder") {
    type.kind = ValueType::REFERENCE;
    type.nullable = true;
    type.name = "binder";
    return true;
  }
  // A match has at least 6 characters, as "list<" itself does not end in '>', so size() - 6 cannot
  // wrap. From the 15 characters of "list<list<i32>>" it takes the 9 at position 5, "list<i32>";
  // "list<>" leaves an empty text, refused below.
  if (text.starts_with("list<") && text.ends_with(">")) {
    // Depths 0 to 15 pass, so 16 lists may nest and a seventeenth is refused, which bounds the
    // recursion here and in settle.
    if (depth >= MAX_TYPE_DEPTH) return false;
    type.kind = ValueType::LIST;
    type.element.emplace_back();
    return parseType(text.substr(5, text.size() - 6), depth + 1, type.element.back());
  }
  if (text.empty()) return false;
  // The angle brackets are not in this set, so a broken list such as "list<i32" ends here instead
  // of passing as a name.
  for (char c : text) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '?';
    if (!fits) return false;
  }
  // The mark comes off before the name is stored, because settle looks the name up among the
  // records without it.
  if (text.back() == '?') {
    type.nullable = true;
    text.remove_suffix(1);
  }
  type.kind = ValueType::RECORD;  // or a reference: settled once the records are known
  type.name = std::string(text);
  return true;
}

// Records are named among the description's records; any other name is an interface.
void settle(ValueType& type, const std::map<std::string, std::vector<FieldDescription>>& records) {
  // parseType gives a LIST exactly one element, so front() exists; the recursion reaches the name
  // inside list<list<Point>>.
  if (type.kind == ValueType::LIST) settle(type.element.front(), records);
  if (type.kind == ValueType::RECORD && records.count(type.name) == 0) {
    type.kind = ValueType::REFERENCE;
  }
}

// Appends the fields in the array's order, which is the order ValueWriter reads them from the
// parcel. An empty array means no fields, a missing one is an error. On false `fields` may hold
// the items before the bad one.
bool readFields(const JsonValue* list, std::vector<FieldDescription>& fields) {
  if (list == nullptr || list->kind != JsonValue::ARRAY) return false;
  for (const JsonValue& item : list->items) {
    const JsonValue* name = item.member("name");
    const JsonValue* type = item.member("type");
    if (name == nullptr || name->kind != JsonValue::STRING || type == nullptr ||
        type->kind != JsonValue::STRING) {
      return false;
    }
    FieldDescription field;
    field.name = name->text;
    if (!parseType(type->text, 0, field.type)) return false;
    fields.push_back(std::move(field));
  }
  return true;
}

// Decodes values into both forms at once.
class ValueWriter {
 public:
  // The decoder and the interface are held by reference and must outlive the writer. Reading
  // starts wherever the caller left the decoder, which for a call is just after the interface
  // token.
  ValueWriter(ParcelDecoder& decoder, const InterfaceDescription& interface, TextEscape escape)
      : decoder_(decoder), interface_(interface), escape_(escape) {}

  /// "a=2, b=3" and {"a":2,"b":3}; false when the parcel does not fit the fields.
  bool fields(const std::vector<FieldDescription>& fields, std::string& text, std::string& json) {
    // The JSON gets its braces here, while the text gets none: decode puts the parentheses around
    // it.
    json += '{';
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        text += ", ";
        json += ',';
      }
      text += fields[i].name + "=";
      json += jsonString(fields[i].name, JSON_CONTROLS) + ":";
      // A failure leaves both strings cut off in the middle; decode then returns false without
      // handing them on.
      if (!value(fields[i].type, text, json)) return false;
    }
    json += '}';
    // Needed for an empty field list, where value() has not run and so has not looked at the
    // decoder's state.
    return !decoder_.failed();
  }

 private:
  // Reads one value and appends it to both forms, calling itself for list elements and record
  // fields. Most cases print what they read at once and leave the check to the failed() at the
  // end, so output from a failed read is dropped with the rest.
  bool value(const ValueType& type, std::string& text, std::string& json) {
    static const char HEX[] = "0123456789abcdef";
    switch (type.kind) {
      case ValueType::BOOL: {
        bool on = decoder_.readInt32() != 0;
        text += on ? "true" : "false";
        json += on ? "true" : "false";
        break;
      }
      case ValueType::I32: {
        std::string number = std::to_string(decoder_.readInt32());
        text += number;
        json += number;
        break;
      }
      case ValueType::U32: {
        std::string number = std::to_string(decoder_.readUint32());
        text += number;
        json += number;
        break;
      }
      case ValueType::I64: {
        std::string number = std::to_string(decoder_.readInt64());
        text += number;
        json += number;
        break;
      }
      case ValueType::S16: {
        String16 units;
        bool present = decoder_.readString16(units);
        // An absent string shows as null only where the type allows it. If the read failed
        // instead, the check at the end still refuses the parcel.
        if (!present && type.nullable) {
          text += "null";
          json += "null";
        } else {
          std::string utf8 = units.toUtf8();
          text += "\"" + escape_(utf8) + "\"";
          json += jsonString(utf8, JSON_CONTROLS);
        }
        break;
      }
      case ValueType::BYTES: {
        size_t count = 0;
        const uint8_t* bytes = decoder_.readByteArray(count);
        std::string hex;
        for (size_t i = 0; i < count; ++i) {
          // The high half of the byte comes first: 0xAB takes HEX[10] and HEX[11], "ab".
          hex += HEX[bytes[i] >> 4];
          hex += HEX[bytes[i] & 15];
        }
        text += "<" + hex + ">";
        json += "\"" + hex + "\"";
        break;
      }
      case ValueType::REFERENCE: {
        // The record is only printed, not resolved to an object: a handle of 5 shows as
        // object(handle 5) in the text and {"handle":5} in the JSON.
        ObjectRecord record = decoder_.readObjectRecord();
        if (record.kind == ObjectRecord::NONE) {
          text += "null";
          json += "null";
        } else {
          const char* kind = record.kind == ObjectRecord::LOCAL    ? "local"
                             : record.kind == ObjectRecord::HANDLE ? "handle"
                                                                   : "kind";
          std::string value = std::to_string(record.value);
          text += std::string("object(") + kind + " " + value + ")";
          json += std::string("{\"") + kind + "\":" + value + "}";
        }
        break;
      }
      case ValueType::LIST: {
        size_t count = decoder_.readCount();
        text += '[';
        json += '[';
        // The failed() test matters before the first element, when reading the count itself may
        // have failed; later failures already return from value().
        for (size_t i = 0; i < count && !decoder_.failed(); ++i) {
          if (i > 0) {
            text += ", ";
            json += ',';
          }
          if (!value(type.element.front(), text, json)) return false;
        }
        text += ']';
        json += ']';
        break;
      }
      case ValueType::RECORD: {
        // After settle, a type stays RECORD only if its name is among these records, so
        // descriptions built by addDescription are found here.
        auto record = interface_.records.find(type.name);
        if (record == interface_.records.end()) return false;
        // `outer` must go back to leaveRecord, so that the enclosing record, if there is one, is
        // read on correctly. The early returns below skip that step, which does no harm as the
        // whole decode ends with them.
        size_t outer = decoder_.enterRecord();
        text += '{';
        json += '{';
        bool first = true;
        // Fields past the record's size were not sent (an older writer): they are not shown.
        for (const FieldDescription& field : record->second) {
          // Fields are dropped from the end only, since they are read in order: the first one not
          // sent ends the record.
          if (!decoder_.hasField()) break;
          if (!first) {
            text += ", ";
            json += ',';
          }
          first = false;
          text += field.name + "=";
          json += jsonString(field.name, JSON_CONTROLS) + ":";
          if (!value(field.type, text, json)) return false;
        }
        decoder_.leaveRecord(outer);
        text += '}';
        json += '}';
        break;
      }
    }
    return !decoder_.failed();
  }

  ParcelDecoder& decoder_;
  const InterfaceDescription& interface_;
  TextEscape escape_;
};

}  // namespace

// Returns the first method with this code, or null. The pointer leads into `methods`, so that
// vector must not change while a caller, such as a pending call, still holds it.
const MethodDescription* InterfaceDescription::method(uint32_t code) const {
  for (const MethodDescription& m : methods) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

// Builds the interface in a local and stores it as the last step, so a description refused at any
// point leaves the catalog as it was. Parse errors are passed on in the parser's own words.
bool InterfaceCatalog::addDescription(std::string_view json, std::string& error) {
  JsonValue document;
  if (!parseJson(json, document, error)) return false;
  const JsonValue* name = document.member("name");
  const JsonValue* methods = document.member("methods");
  if (name == nullptr || name->kind != JsonValue::STRING || methods == nullptr ||
      methods->kind != JsonValue::ARRAY) {
    error = "not an interface description";
    return false;
  }
  InterfaceDescription interface;
  interface.name = name->text;
  // The list of records may be missing, but if present it must be an array.
  if (const JsonValue* records = document.member("records")) {
    if (records->kind != JsonValue::ARRAY) {
      error = "\"records\" is not a list";
      return false;
    }
    for (const JsonValue& record : records->items) {
      const JsonValue* recordName = record.member("name");
      std::vector<FieldDescription> fields;
      if (recordName == nullptr || recordName->kind != JsonValue::STRING ||
          !readFields(record.member("fields"), fields)) {
        error = "a malformed record";
        return false;
      }
      interface.records[recordName->text] = std::move(fields);
    }
  }
  for (const JsonValue& item : methods->items) {
    MethodDescription method;
    const JsonValue* code = item.member("code");
    const JsonValue* methodName = item.member("name");
    const JsonValue* oneway = item.member("oneway");
    // The range is checked before the cast below, because converting a number outside uint32_t's
    // range is undefined in C++. Both "in" and "out" must be present, even when empty.
    if (code == nullptr || code->kind != JsonValue::NUMBER || code->number < 0 ||
        code->number > 4294967295.0 || methodName == nullptr ||
        methodName->kind != JsonValue::STRING || !readFields(item.member("in"), method.in) ||
        !readFields(item.member("out"), method.out)) {
      error = "a malformed method";
      return false;
    }
    method.code = static_cast<uint32_t>(code->number);
    method.name = methodName->text;
    // A missing or non-boolean "oneway" counts as false rather than as an error.
    method.oneway = oneway != nullptr && oneway->kind == JsonValue::BOOLEAN && oneway->boolean;
    interface.methods.push_back(std::move(method));
  }
  // Settling waits until every record is read: a field may name a record that stands later in the
  // list, and would otherwise be taken for an interface.
  for (auto& [recordName, fields] : interface.records) {
    for (FieldDescription& field : fields) settle(field.type, interface.records);
  }
  for (MethodDescription& method : interface.methods) {
    for (FieldDescription& field : method.in) settle(field.type, interface.records);
    for (FieldDescription& field : method.out) settle(field.type, interface.records);
  }
  if (interfaces_.size() >= MAX_DESCRIPTIONS) {
    error = "more than " + std::to_string(MAX_DESCRIPTIONS) + " interfaces";
    return false;
  }
  // emplace does nothing when the name is already there, which keeps the first description, and
  // the result is still true. The key is copied from interface.name before the value is moved, as
  // a pair builds its first member first.
  interfaces_.emplace(interface.name, std::move(interface));
  return true;
}

void InterfaceCatalog::loadFolders(const std::vector<std::string>& folders,
                                   std::vector<std::string>& skipped) {
  for (const std::string& folder : folders) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // The size test leaves out a file called just ".json".
      if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    }
    closedir(dir);
    // readdir gives no fixed order. As the first description of an interface wins, sorting makes
    // the winner the same on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = folder + "/" + name;
      std::ifstream in(path, std::ios::binary);
      // One byte more than the limit is asked for, to tell a full file from one too large: a file
      // of 1048576 bytes runs into the end and is accepted, one of 1048577 fills the buffer
      // without reaching it.
      std::string text(MAX_DESCRIPTION_SIZE + 1, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // A short read sets the stream's fail state, and gcount() then tells how much really came.
      text.resize(in ? text.size() : static_cast<size_t>(in.gcount()));
      std::string error;
      // A file that did not open, or failed midway, has not reached its end either, so the two
      // reasons are told apart here.
      if (!in.eof()) {
        skipped.push_back(path + ": " + (in.bad() || !in.is_open() ? "cannot read" : "too large"));
      } else if (!addDescription(text, error)) {
        skipped.push_back(path + ": " + error);
      }
    }
  }
}

// Null when the name is unknown. Entries of a std::map stay in place as others are added, so the
// pointer outlives later calls of addDescription.
const InterfaceDescription* InterfaceCatalog::find(const std::string& name) const {
  auto found = interfaces_.find(name);
  return found == interfaces_.end() ? nullptr : &found->second;
}

void CallDecoder::remember(const Key& key, const Pending& call) {
  // The oldest call still waiting is forgotten first (its reply will show as hex).
  while (pending_.size() >= MAX_PENDING_CALLS && !order_.empty()) {
    Key oldest = order_.front();
    order_.pop_front();
    // The key may belong to a call already answered; erase then does nothing and the loop takes
    // the next one, until a waiting call has made room.
    pending_.erase(oldest);
  }
  pending_[key] = call;
  order_.push_back(key);
  // Keys of calls answered meanwhile are dropped from the order now and then, so that it stays
  // within twice the bound.
  if (order_.size() > 2 * MAX_PENDING_CALLS) {
    // decode removes an answered call from pending_ alone, so its key stays in order_ until this
    // pass. Copying front to back keeps the oldest first.
    std::deque<Key> kept;
    for (const Key& waiting : order_) {
      if (pending_.count(waiting) != 0) kept.push_back(waiting);
    }
    order_.swap(kept);
  }
}

// A call is looked up by token and code, a reply by the call remembered for it. `decoded` is
// written only at the end, so on false it keeps its earlier content.
bool CallDecoder::decode(const wire::Event& event, DecodedParcel& decoded) {
  const wire::EventHeader& h = event.header;
  if (h.kind != wire::EVENT_CALL && h.kind != wire::EVENT_REPLY) return false;
  Key key{h.callerConnection, h.transactionId};
  Pending call{nullptr, nullptr};
  if (h.kind == wire::EVENT_REPLY) {
    auto found = pending_.find(key);
    if (found == pending_.end()) return false;
    call = found->second;
    // Taken out before the status and size checks, so that a failed or cut reply also frees its
    // place; no second reply is expected.
    pending_.erase(found);
    if (h.status != 0) return false;
  }
  // A parcel cut short (--snaplen) does not decode: its end is not the end of the values.
  if (event.data.size() != h.dataSize) return false;
  Parcel parcel;
  ParcelAccess::setContent(parcel, event.data.data(), event.data.size(), {}, {});
  ParcelDecoder decoder(parcel);
  std::string text;
  std::string json;
  if (h.kind == wire::EVENT_CALL) {
    // A request starts with its interface token. Reading it moves the decoder to the first "in"
    // field, where the writer goes on.
    String16 token;
    if (!decoder.readString16(token)) return false;
    call.interface = catalog_.find(token.toUtf8());
    if (call.interface == nullptr) return false;
    call.method = call.interface->method(h.code);
    if (call.method == nullptr) return false;
    ValueWriter writer(decoder, *call.interface, escape_);
    std::string fields;
    json = "{\"interface\":" + jsonString(call.interface->name, JSON_CONTROLS) +
           ",\"method\":" + jsonString(call.method->name, JSON_CONTROLS) + ",\"in\":";
    if (!writer.fields(call.method->in, fields, json)) return false;
    text = call.interface->name + "." + call.method->name + "(" + fields + ")";
    // Reached only when the call decoded whole, so a reply to a call that did not decode finds
    // nothing pending. The event's own flag decides here, not the description's `oneway`.
    if ((h.flags & FLAG_ONE_WAY) == 0) remember(key, call);
  } else {
    // A reply carries no token, so its "out" fields start at the first byte; interface and method
    // come from the remembered call.
    ValueWriter writer(decoder, *call.interface, escape_);
    std::string fields;
    json = "{\"interface\":" + jsonString(call.interface->name, JSON_CONTROLS) +
           ",\"method\":" + jsonString(call.method->name, JSON_CONTROLS) + ",\"out\":";
    if (!writer.fields(call.method->out, fields, json)) return false;
    text = "-> (" + fields + ")";
  }
  decoded.text = std::move(text);
  // Closes the outer object opened with "interface"; the writer has closed the inner one.
  decoded.json = json + "}";
  return true;
}

}  // namespace plovex::monitor
