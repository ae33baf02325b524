// SPDX-License-Identifier: Apache-2.0
// The descriptions are read once, at start, into the interface model (idl/model). Decoding
// walks a parcel by the model's types with the library's ParcelDecoder (the reads the
// generated code and the model's value codec make), so that the monitor shows exactly what a
// service would have read, and a parcel that a service would refuse does not decode here
// either. It walks instead of building the model's values: a value is written into the output
// as it is read, so that a reply of 1 MiB (half a million records, say) costs its bytes and
// about SPILL_AT of text, not a tree of values. The forms are those of idl/model/value_json.h.
// References are shown as the object records the caller wrote, since the monitor holds no
// objects.
#include "monitor/call_decoder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "idl/model/value_json.h"
#include "platform/binder.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"

namespace plovex::monitor {

namespace {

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

  ValueWalker(ParcelDecoder& decoder, const idl::Description* description, Mode mode,
              std::string* out, const Spill* spill, TextEscape escape)
      : decoder_(decoder),
        description_(description),
        mode_(mode),
        out_(out),
        spill_(spill),
        escape_(escape) {}

  /// "a=2, b=3" or {"a":2,"b":3}; false when the parcel does not fit the fields or a spill
  /// failed.
  bool fields(const std::vector<idl::Field>& fields) {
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

  void value(const idl::Type& type) {
    if (!ok()) return;
    switch (type.kind) {
      case idl::Type::BOOL: put(decoder_.readInt32() != 0 ? "true" : "false"); break;
      case idl::Type::I32: put(std::to_string(decoder_.readInt32())); break;
      case idl::Type::U32: put(std::to_string(decoder_.readUint32())); break;
      case idl::Type::I64: put(std::to_string(decoder_.readInt64())); break;
      case idl::Type::ENUM: {
        // By the enumerator's name; a value that none names (a newer peer's) as its number.
        int32_t number = decoder_.readInt32();
        const idl::Enum* enumeration =
            description_ != nullptr ? description_->findEnum(type.name) : nullptr;
        const idl::Enumerator* named = enumeration != nullptr ? enumeration->find(number) : nullptr;
        idl::Value value = idl::Value::ofEnumerator(number, named != nullptr ? named->name : "");
        both(named != nullptr ? named->name : std::to_string(number), idl::valueJson(value));
        break;
      }
      case idl::Type::F32:
      case idl::Type::F64: {
        bool single = type.kind == idl::Type::F32;
        double number = single ? decoder_.readFloat() : decoder_.readDouble();
        both(idl::realText(number, single), idl::valueJson(idl::Value::ofReal(number, single)));
        break;
      }
      case idl::Type::S16: {
        bool present = decoder_.readString16(scratch_);
        // A non-null s16 given the null string reads as "", as the generated code reads it.
        if (!present && type.nullable) {
          put("null");
        } else if (mode_ != CHECK) {
          string(scratch_);
        }
        scratch_ = String16();
        break;
      }
      case idl::Type::BYTES: {
        size_t count = 0;
        const uint8_t* bytes = decoder_.readByteArray(count);
        both("<", "\"");
        hex(bytes, count);
        both(">", "\"");
        break;
      }
      case idl::Type::BINDER:
      case idl::Type::INTERFACE: {
        ObjectRecord record = decoder_.readObjectRecord();
        if (decoder_.failed()) return;
        if (record.kind == ObjectRecord::NONE) {
          // A reference that may not be null is refused as null, as the generated code does.
          if (type.kind == idl::Type::INTERFACE && !type.nullable) decoder_.fail();
          put("null");
        } else if (record.kind == ObjectRecord::LOCAL || record.kind == ObjectRecord::HANDLE) {
          const char* kind = record.kind == ObjectRecord::LOCAL ? "local" : "handle";
          std::string number = std::to_string(record.value);
          text(std::string("object(") + kind + " " + number + ")");
          json(std::string("{\"") + kind + "\":" + number + "}");
        } else {
          text("object(object)");
          json("{\"object\":" + std::to_string(record.kind) + "}");
        }
        break;
      }
      case idl::Type::LIST: {
        size_t count = decoder_.readCount();
        put("[");
        for (size_t i = 0; i < count && ok(); ++i) {
          if (i > 0) both(", ", ",");
          value(type.element.front());
        }
        put("]");
        break;
      }
      case idl::Type::RECORD: {
        const idl::Record* record =
            description_ != nullptr ? description_->findRecord(type.name) : nullptr;
        if (record == nullptr) {
          decoder_.fail();
          return;
        }
        size_t outer = decoder_.enterRecord();
        put("{");
        bool first = true;
        // Fields past the record's size were not sent (an older writer): they are not shown.
        for (const idl::Field& field : record->fields) {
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
  const idl::Description* description_;
  Mode mode_;
  std::string* out_;
  const Spill* spill_;
  TextEscape escape_;
  String16 scratch_;
  bool spilled_ = true;
};

const idl::Type S16_TYPE{idl::Type::S16, false, {}, {}, {}};

// Walks `parcel` from its read position by what `decoded` is; see DecodedParcel.
bool walk(const DecodedParcel::Kind kind, const std::shared_ptr<const idl::Description>& shared,
          const idl::Interface* interface, const idl::Method* method, const char* query,
          const Parcel& parcel, ValueWalker::Mode mode, std::string* out, const Spill* spill,
          TextEscape escape) {
  ParcelDecoder decoder(parcel);
  ValueWalker walker(decoder, shared.get(), mode, out, spill, escape);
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
        walker.value(S16_TYPE);
      } else {
        walker.name("digest");
        walker.value(S16_TYPE);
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
  return walk(kind_, description_, interface_, method_, query_, parcel_, ValueWalker::TEXT, &out,
              &spill, escape_);
}

bool DecodedParcel::appendJson(std::string& out, const Spill& spill) const {
  return walk(kind_, description_, interface_, method_, query_, parcel_, ValueWalker::JSON, &out,
              &spill, escape_);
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

bool InterfaceCatalog::addDescription(std::string_view json, std::string& error) {
  idl::Description description;
  if (!idl::readDescription(json, description, error)) return false;
  if (interfaces_.size() >= MAX_DESCRIPTIONS) {
    error = "more than " + std::to_string(MAX_DESCRIPTIONS) + " interfaces";
    return false;
  }
  // Kept compact: what decoding needs, without the documentation or room to grow.
  auto compact = [](std::vector<idl::Field>& fields) {
    for (idl::Field& field : fields) std::string().swap(field.doc);
    fields.shrink_to_fit();
  };
  for (idl::Interface& interface : description.interfaces) {
    std::string().swap(interface.doc);
    for (idl::Method& method : interface.methods) {
      std::string().swap(method.doc);
      compact(method.in);
      compact(method.out);
    }
    interface.methods.shrink_to_fit();
  }
  for (idl::Record& record : description.records) {
    std::string().swap(record.doc);
    compact(record.fields);
  }
  description.interfaces.shrink_to_fit();
  description.records.shrink_to_fit();
  auto kept = std::make_shared<const idl::Description>(std::move(description));
  const std::string digest = idl::descriptionDigest(json);
  // The subject of an interface's description is what it describes; a file's description
  // describes each of its interfaces. The interfaces a subject merely references are not taken
  // from it.
  const idl::Interface* subject = kept->subjectInterface();
  for (const idl::Interface& interface : kept->interfaces) {
    if (subject != nullptr && &interface != subject) continue;
    interfaces_.emplace(interface.name, FoundInterface{kept, &interface, digest});
  }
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
    // A folder of any size is listed in bounded memory: past MAX_DESCRIPTIONS names, the rest
    // could not be read anyway.
    bool more = false;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() <= 5 || !name.ends_with(".json")) continue;
      if (names.size() >= MAX_DESCRIPTIONS) {
        more = true;
        break;
      }
      names.push_back(name);
    }
    closedir(dir);
    if (more) {
      skipped.push_back(folder + ": more than " + std::to_string(MAX_DESCRIPTIONS) +
                        " descriptions; only " + std::to_string(MAX_DESCRIPTIONS) + " are read");
    }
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

FoundInterface InterfaceCatalog::find(std::string_view name) const {
  auto found = interfaces_.find(name);
  return found == interfaces_.end() ? FoundInterface{} : found->second;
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

bool CallDecoder::decode(const wire::Event& event, DecodedParcel& decoded) {
  const wire::EventHeader& h = event.header;
  if (h.kind != wire::EVENT_CALL && h.kind != wire::EVENT_REPLY && h.kind != wire::EVENT_ANSWERED) {
    return false;
  }
  Key key{h.callerConnection, h.transactionId};
  Pending call{nullptr, nullptr, nullptr};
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
    found.description_ = call.description;
    found.interface_ = call.interface;
    found.method_ = call.method;
  } else if (found.query_ != nullptr) {
    found.kind_ = h.code == INTERFACE_DESCRIPTOR_CODE ? DecodedParcel::DESCRIPTOR
                                                      : DecodedParcel::DESCRIPTION;
  } else if (h.kind == wire::EVENT_CALL) {
    found.kind_ = DecodedParcel::INPUTS;
  } else if (h.kind == wire::EVENT_REPLY && call.interface != nullptr) {
    found.kind_ = DecodedParcel::RESULTS;
    found.description_ = call.description;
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
    const std::string name = token.toUtf8();
    FoundInterface interface = lookup_ ? lookup_(event, name) : catalog_.find(name);
    if (interface.interface == nullptr) return false;
    found.description_ = std::move(interface.description);
    found.interface_ = interface.interface;
    found.method_ = idl::findMethod(*found.interface_, h.code);
    if (found.method_ == nullptr) return false;
  }
  // Checked whole before anything of it is shown.
  if (!walk(found.kind_, found.description_, found.interface_, found.method_, found.query_,
            found.parcel_, ValueWalker::CHECK, nullptr, nullptr, escape_)) {
    return false;
  }
  if (found.kind_ == DecodedParcel::INPUTS && (h.flags & FLAG_ONE_WAY) == 0) {
    remember(key, Pending{found.description_, found.interface_, found.method_});
  }
  decoded = std::move(found);
  return true;
}

}  // namespace plovex::monitor
