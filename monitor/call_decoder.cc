// SPDX-License-Identifier: Apache-2.0
// The descriptions are read once, at start; decoding walks a parcel with the library's
// ParcelDecoder (the rules the generated code reads by), so that the monitor shows exactly what
// a service would have read, and a parcel that a service would refuse does not decode here
// either. References are shown as the object records the caller wrote, since the monitor holds
// no objects.
#include "monitor/call_decoder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "monitor/json_reader.h"
#include "platform/binder.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"

namespace plovex::monitor {

namespace {

// How deep list<...> may nest in a type string of a description.
constexpr int MAX_TYPE_DEPTH = 16;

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
  if (text == "binder") {
    type.kind = ValueType::REFERENCE;
    type.nullable = true;
    type.name = "binder";
    return true;
  }
  if (text.starts_with("list<") && text.ends_with(">")) {
    if (depth >= MAX_TYPE_DEPTH) return false;
    type.kind = ValueType::LIST;
    type.element.emplace_back();
    return parseType(text.substr(5, text.size() - 6), depth + 1, type.element.back());
  }
  if (text.empty()) return false;
  for (char c : text) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '?';
    if (!fits) return false;
  }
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
  if (type.kind == ValueType::LIST) settle(type.element.front(), records);
  if (type.kind == ValueType::RECORD && records.count(type.name) == 0) {
    type.kind = ValueType::REFERENCE;
  }
}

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

// The content of the regular file at `path`, at most `most` bytes; false with the reason. The
// open does not wait (O_NONBLOCK: a FIFO's open would wait for a writer), and what is not a
// regular file once open is not read.
bool readRegularFile(const std::string& path, size_t most, std::string& text, std::string& why) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(status.st_size) > most) {
    why = "larger than " + std::to_string(most) + " bytes";
    return false;
  }
  text.resize(most + 1);
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > most) {  // it grew while read
    why = "larger than " + std::to_string(most) + " bytes";
    return false;
  }
  text.resize(have);
  return true;
}

// Walks a parcel by a description's types, with the library's ParcelDecoder. CHECK reads only
// (is the parcel whole?); TEXT and JSON write the values into `out` as they are read, spilling
// it as it fills, so that no value is ever held as text whole.
class ValueWalker {
 public:
  enum Mode { CHECK, TEXT, JSON };

  ValueWalker(ParcelDecoder& decoder, const InterfaceDescription* interface, Mode mode,
              std::string* out, const Spill* spill, TextEscape escape)
      : decoder_(decoder),
        interface_(interface),
        mode_(mode),
        out_(out),
        spill_(spill),
        escape_(escape) {}

  /// "a=2, b=3" or {"a":2,"b":3}; false when the parcel does not fit the fields or a spill
  /// failed.
  bool fields(const std::vector<FieldDescription>& fields) {
    json("{");
    for (size_t i = 0; i < fields.size() && ok(); ++i) {
      if (i > 0) both(", ", ",");
      name(fields[i].name);
      value(fields[i].type);
    }
    json("}");
    return ok();
  }

  bool ok() const { return spilled_ && !decoder_.failed(); }

  /// Writes `piece` in the text form, or `jsonPiece` in the JSON form.
  void both(std::string_view piece, std::string_view jsonPiece) {
    if (mode_ == TEXT) put(piece);
    if (mode_ == JSON) put(jsonPiece);
  }
  void text(std::string_view piece) {
    if (mode_ == TEXT) put(piece);
  }
  void json(std::string_view piece) {
    if (mode_ == JSON) put(piece);
  }
  void name(const std::string& field) {
    if (mode_ == TEXT) {
      put(field);
      put("=");
    } else if (mode_ == JSON) {
      put(jsonString(field, JSON_CONTROLS));
      put(":");
    }
  }
  /// A String16 as the form writes client text: quoted and escaped, in pieces.
  void string(const String16& units) {
    constexpr size_t PIECE = 4096;
    put("\"");
    std::u16string_view all(units.units());
    while (!all.empty() && spilled_) {
      size_t take = all.size() < PIECE ? all.size() : PIECE;
      // A surrogate pair is never split between two pieces.
      if (take < all.size() && all[take - 1] >= 0xD800 && all[take - 1] <= 0xDBFF) --take;
      std::string utf8 = utf16ToUtf8(all.substr(0, take));
      all.remove_prefix(take);
      if (mode_ == TEXT) {
        put(escape_(utf8));
      } else {
        std::string quoted = jsonString(utf8, JSON_CONTROLS);
        put(std::string_view(quoted).substr(1, quoted.size() - 2));
      }
    }
    put("\"");
  }

  void value(const ValueType& type) {
    if (!ok()) return;
    switch (type.kind) {
      case ValueType::BOOL: put(decoder_.readInt32() != 0 ? "true" : "false"); break;
      case ValueType::I32: put(std::to_string(decoder_.readInt32())); break;
      case ValueType::U32: put(std::to_string(decoder_.readUint32())); break;
      case ValueType::I64: put(std::to_string(decoder_.readInt64())); break;
      case ValueType::S16: {
        bool present = decoder_.readString16(scratch_);
        if (!present && type.nullable) {
          put("null");
        } else if (mode_ != CHECK) {
          string(scratch_);
        }
        scratch_ = String16();
        break;
      }
      case ValueType::BYTES: {
        size_t count = 0;
        const uint8_t* bytes = decoder_.readByteArray(count);
        both("<", "\"");
        hex(bytes, count);
        both(">", "\"");
        break;
      }
      case ValueType::REFERENCE: {
        ObjectRecord record = decoder_.readObjectRecord();
        if (record.kind == ObjectRecord::NONE) {
          put("null");
        } else {
          const char* kind = record.kind == ObjectRecord::LOCAL    ? "local"
                             : record.kind == ObjectRecord::HANDLE ? "handle"
                                                                   : "kind";
          std::string number = std::to_string(record.value);
          text(std::string("object(") + kind + " " + number + ")");
          json(std::string("{\"") + kind + "\":" + number + "}");
        }
        break;
      }
      case ValueType::LIST: {
        size_t count = decoder_.readCount();
        put("[");
        for (size_t i = 0; i < count && ok(); ++i) {
          if (i > 0) both(", ", ",");
          value(type.element.front());
        }
        put("]");
        break;
      }
      case ValueType::RECORD: {
        auto record = interface_->records.find(type.name);
        if (record == interface_->records.end()) {
          decoder_.fail();
          return;
        }
        size_t outer = decoder_.enterRecord();
        put("{");
        bool first = true;
        // Fields past the record's size were not sent (an older writer): they are not shown.
        for (const FieldDescription& field : record->second) {
          if (!decoder_.hasField() || !ok()) break;
          if (!first) both(", ", ",");
          first = false;
          name(field.name);
          value(field.type);
        }
        decoder_.leaveRecord(outer);
        put("}");
        break;
      }
    }
  }

  void hex(const uint8_t* bytes, size_t count) {
    static const char DIGITS[] = "0123456789abcdef";
    if (mode_ == CHECK) return;
    for (size_t i = 0; i < count && spilled_; ++i) {
      out_->push_back(DIGITS[bytes[i] >> 4]);
      out_->push_back(DIGITS[bytes[i] & 15]);
      if ((i & 4095) == 4095) spillIfFull();
    }
    spillIfFull();
  }

 private:
  void put(std::string_view piece) {
    if (mode_ == CHECK || !spilled_) return;
    out_->append(piece);
    spillIfFull();
  }
  void spillIfFull() {
    if (spilled_ && spill_ != nullptr && *spill_ && out_->size() >= SPILL_AT) {
      spilled_ = (*spill_)(*out_);
    }
  }

  ParcelDecoder& decoder_;
  const InterfaceDescription* interface_;
  Mode mode_;
  std::string* out_;
  const Spill* spill_;
  TextEscape escape_;
  String16 scratch_;
  bool spilled_ = true;
};

// Walks `parcel` from its read position by what `decoded` is; see DecodedParcel.
bool walk(const DecodedParcel::Kind kind, const InterfaceDescription* interface,
          const MethodDescription* method, const char* query, const Parcel& parcel,
          ValueWalker::Mode mode, std::string* out, const Spill* spill, TextEscape escape) {
  ParcelDecoder decoder(parcel);
  ValueWalker walker(decoder, interface, mode, out, spill, escape);
  auto head = [&](const char* direction) {
    walker.json("{\"interface\":" + jsonString(interface->name, JSON_CONTROLS) + ",\"method\":" +
                jsonString(method->name, JSON_CONTROLS) + ",\"" + direction + "\":");
  };
  switch (kind) {
    case DecodedParcel::NONE: return false;
    case DecodedParcel::INPUTS: {
      String16 token;  // the interface token, which decode() looked up
      decoder.readString16(token);
      head("in");
      walker.text(interface->name + "." + method->name + "(");
      if (!walker.fields(method->in)) return false;
      walker.text(")");
      walker.json("}");
      break;
    }
    case DecodedParcel::RESULTS:
      head("out");
      walker.text("-> (");
      if (!walker.fields(method->out)) return false;
      walker.text(")");
      walker.json("}");
      break;
    case DecodedParcel::QUERY:
      walker.text(std::string(query) + "()");
      walker.json("{\"query\":\"" + std::string(query) + "\",\"in\":{}}");
      break;
    case DecodedParcel::DESCRIPTOR:
    case DecodedParcel::DESCRIPTION: {
      walker.json("{\"query\":\"" + std::string(query) + "\",\"out\":{");
      walker.text("-> (");
      if (kind == DecodedParcel::DESCRIPTOR) {
        walker.name("descriptor");
        walker.value(ValueType{ValueType::S16, false, {}, {}});
      } else {
        walker.name("digest");
        walker.value(ValueType{ValueType::S16, false, {}, {}});
        size_t count = 0;
        decoder.readByteArray(count);
        walker.both(", description=" + std::to_string(count) + " bytes of JSON",
                    ",\"description_size\":" + std::to_string(count));
      }
      walker.text(")");
      walker.json("}}");
      break;
    }
    case DecodedParcel::MESSAGE: {
      String16 message;
      if (!decoder.readString16(message) || decoder.failed() ||
          message.size() > MAX_REPLY_MESSAGE_UNITS || decoder.position() != parcel.dataSize()) {
        return false;
      }
      walker.json("{");
      if (interface != nullptr) {
        walker.json("\"interface\":" + jsonString(interface->name, JSON_CONTROLS) +
                    ",\"method\":" + jsonString(method->name, JSON_CONTROLS) + ",");
      }
      walker.text("message ");
      walker.json("\"message\":");
      walker.string(message);
      walker.json("}");
      break;
    }
  }
  return walker.ok();
}

}  // namespace

const char* platformQueryName(uint32_t code) {
  switch (code) {
    case INTERFACE_DESCRIPTOR_CODE: return "INTERFACE_DESCRIPTOR";
    case INTERFACE_DESCRIPTION_CODE: return "INTERFACE_DESCRIPTION";
    default: return nullptr;
  }
}

bool DecodedParcel::appendText(std::string& out, const Spill& spill) const {
  return walk(kind_, interface_, method_, query_, parcel_, ValueWalker::TEXT, &out, &spill,
              escape_);
}

bool DecodedParcel::appendJson(std::string& out, const Spill& spill) const {
  return walk(kind_, interface_, method_, query_, parcel_, ValueWalker::JSON, &out, &spill,
              escape_);
}

std::string DecodedParcel::text() const {
  std::string out;
  appendText(out);
  return out;
}

std::string DecodedParcel::json() const {
  std::string out;
  appendJson(out);
  return out;
}

const MethodDescription* InterfaceDescription::method(uint32_t code) const {
  for (const MethodDescription& m : methods) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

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
    if (code == nullptr || code->kind != JsonValue::NUMBER || code->number < 0 ||
        code->number > 4294967295.0 || methodName == nullptr ||
        methodName->kind != JsonValue::STRING || !readFields(item.member("in"), method.in) ||
        !readFields(item.member("out"), method.out)) {
      error = "a malformed method";
      return false;
    }
    method.code = static_cast<uint32_t>(code->number);
    method.name = methodName->text;
    method.oneway = oneway != nullptr && oneway->kind == JsonValue::BOOLEAN && oneway->boolean;
    interface.methods.push_back(std::move(method));
  }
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
  interfaces_.emplace(interface.name, std::move(interface));
  return true;
}

bool InterfaceCatalog::loadFolders(const std::vector<std::string>& folders,
                                   std::vector<std::string>& skipped,
                                   const std::function<bool()>& stop) {
  size_t bytesRead = 0;
  for (const std::string& folder : folders) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (stop && stop()) return false;
      std::string path = folder + "/" + name;
      if (bytesRead >= MAX_DESCRIPTION_BYTES) {
        skipped.push_back(path + ": past " + std::to_string(MAX_DESCRIPTION_BYTES) +
                          " bytes of descriptions");
        continue;
      }
      std::string text;
      std::string why;
      if (!readRegularFile(path, MAX_DESCRIPTION_SIZE, text, why)) {
        skipped.push_back(path + ": " + why);
        continue;
      }
      bytesRead += text.size();
      std::string error;
      if (!addDescription(text, error)) skipped.push_back(path + ": " + error);
    }
  }
  return true;
}

const InterfaceDescription* InterfaceCatalog::find(const std::string& name) const {
  auto found = interfaces_.find(name);
  return found == interfaces_.end() ? nullptr : &found->second;
}

void CallDecoder::remember(const Key& key, const Pending& call) {
  // The oldest call still waiting is forgotten first (its reply will show as hex).
  while (pending_.size() >= MAX_PENDING_CALLS && !order_.empty()) {
    Key oldest = order_.front();
    order_.pop_front();
    pending_.erase(oldest);
  }
  pending_[key] = call;
  order_.push_back(key);
  // Keys of calls answered meanwhile are dropped from the order now and then, so that it stays
  // within twice the bound.
  if (order_.size() > 2 * MAX_PENDING_CALLS) {
    std::deque<Key> kept;
    for (const Key& waiting : order_) {
      if (pending_.count(waiting) != 0) kept.push_back(waiting);
    }
    order_.swap(kept);
  }
}

bool CallDecoder::decode(const wire::Event& event, DecodedParcel& decoded) {
  const wire::EventHeader& h = event.header;
  if (h.kind != wire::EVENT_CALL && h.kind != wire::EVENT_REPLY && h.kind != wire::EVENT_ANSWERED) {
    return false;
  }
  Key key{h.callerConnection, h.transactionId};
  Pending call{nullptr, nullptr};
  if (h.kind == wire::EVENT_REPLY) {
    auto found = pending_.find(key);
    if (found != pending_.end()) {
      call = found->second;
      pending_.erase(found);
    }
  }
  // A parcel cut short (--snaplen) does not decode: its end is not the end of the values.
  if (event.data.size() != h.dataSize) return false;
  DecodedParcel found;
  found.escape_ = escape_;
  found.query_ = platformQueryName(h.code);
  if (h.kind == wire::EVENT_CALL && found.query_ != nullptr) {
    if (!event.data.empty()) return false;
    found.kind_ = DecodedParcel::QUERY;
  } else if (h.kind != wire::EVENT_CALL && h.status != OK) {
    found.kind_ = DecodedParcel::MESSAGE;
    found.interface_ = call.interface;
    found.method_ = call.method;
  } else if (found.query_ != nullptr) {
    found.kind_ = h.code == INTERFACE_DESCRIPTOR_CODE ? DecodedParcel::DESCRIPTOR
                                                      : DecodedParcel::DESCRIPTION;
  } else if (h.kind == wire::EVENT_CALL) {
    found.kind_ = DecodedParcel::INPUTS;
  } else if (h.kind == wire::EVENT_REPLY && call.interface != nullptr) {
    found.kind_ = DecodedParcel::RESULTS;
    found.interface_ = call.interface;
    found.method_ = call.method;
  } else {
    return false;
  }
  ParcelAccess::setContent(found.parcel_, event.data.data(), event.data.size(), {}, {});
  if (found.kind_ == DecodedParcel::INPUTS) {
    ParcelDecoder decoder(found.parcel_);
    String16 token;
    if (!decoder.readString16(token)) return false;
    found.interface_ = catalog_.find(token.toUtf8());
    if (found.interface_ == nullptr) return false;
    found.method_ = found.interface_->method(h.code);
    if (found.method_ == nullptr) return false;
  }
  // Checked whole before anything of it is shown.
  if (!walk(found.kind_, found.interface_, found.method_, found.query_, found.parcel_,
            ValueWalker::CHECK, nullptr, nullptr, escape_)) {
    return false;
  }
  if (found.kind_ == DecodedParcel::INPUTS && (h.flags & FLAG_ONE_WAY) == 0) {
    remember(key, Pending{found.interface_, found.method_});
  }
  decoded = std::move(found);
  return true;
}

}  // namespace plovex::monitor
