// SPDX-License-Identifier: Apache-2.0
// The reader in three steps: a scan of the raw text that refuses a document too large or too
// deeply nested before the JSON parser builds anything; the parse (nlohmann JSON, without
// exceptions); and a walk that checks each member it takes and builds the model, naming the
// member that is wrong (interfaces[0].methods[2].in[0].type). Type names are resolved once all
// definitions are read; then a record that holds itself by value, or records nested deeper
// than a decoder follows, are refused, so that no value built by the model is endless.
#include "idl/model/description.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "idl/model/json_nesting.h"
#include "platform/interface_codec.h"

namespace plovex::idl {

namespace {

using Json = nlohmann::json;

// The language's own bounds (idl/parser.h holds the same for the compiler).
constexpr size_t MAX_NAME_PART = 128;
// Bounds the whole name, dots included, beside the bound on each part. Seven parts of 128 letters
// fit (7 * 128 + 6 = 902 bytes), eight do not (8 * 128 + 7 = 1031).
constexpr size_t MAX_QUALIFIED_NAME = 1024;
// The message in readInterface spells this number out as 16777215, so the two have to change
// together.
constexpr uint32_t MAX_CODE = 0x00FFFFFF;
// Also what bounds the recursion of readType and readTypeString. The outermost list is counted as
// 0, so sixteen lists inside each other pass and the seventeenth is refused.
constexpr int MAX_LIST_NESTING = 16;
// In bytes, not characters. It bounds documentation and the text of an s16 constant.
constexpr size_t MAX_DOC = 64 * 1024;

// Compares against ASCII ranges and not with isalpha, whose answer depends on the locale. A digit
// may follow but not lead: "a1" passes, "1a" does not.
bool isIdentifier(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_PART) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Each part between dots has to be an identifier, and an empty part is none, so "a..b", ".a" and
// "a." are all refused. A name without a dot passes as a single part.
bool isQualified(std::string_view name) {
  if (name.empty() || name.size() > MAX_QUALIFIED_NAME) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isIdentifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// What a name's text may show in a message: the names that pass are identifiers, the others
// are cut and held to printable ASCII.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    auto byte = static_cast<unsigned char>(c);
    out += byte >= 0x20 && byte < 0x7F && c != '\'' ? c : '?';
  }
  return inQuotes(text.size() > 64 ? out + "..." : out);
}

// Fills `out` from one parsed document. Used for a single read: `error` must be empty at the
// start, because the methods below tell a missing optional list from a bad one by whether an error
// has been set. It keeps references to all three arguments, which must outlive it.
class Reader {
 public:
  Reader(Description& out, std::string& error, const DescriptionLimits& limits)
      : out_(out), error_(error), limits_(limits) {}

  // The version comes first, since readType chooses its form by it. A "methods" member marks the
  // description of one interface, even when "interfaces" is there too; without it, the document is
  // taken for a file's description and "interfaces" is required.
  bool read(const Json& document) {
    if (!document.is_object()) return fail("", "not an interface description (not an object)");
    if (const Json* version = member(document, "version")) {
      if (!version->is_number_unsigned() || (*version != 1 && *version != 2)) {
        return fail("version", "unknown version (this reader reads 1 and 2)");
      }
      out_.version = version->get<int>();
    } else {
      out_.version = 1;
    }
    if (member(document, "methods") != nullptr) {
      // One interface, with what it uses.
      Interface subject;
      if (!readInterface(document, "", subject)) return false;
      out_.subject = subject.name;
      out_.interfaces.push_back(std::move(subject));
      // The subject sits at the root of the document, so its path is empty and messages about it
      // begin at "methods[0]". The entry is still needed, as interfacePaths_ runs parallel to
      // out_.interfaces.
      interfacePaths_.emplace_back();
      if (!readInterfaces(document, "interfaces", false)) return false;
    } else if (member(document, "interfaces") != nullptr) {
      if (!readInterfaces(document, "interfaces", true)) return false;
    } else {
      return fail("", "not an interface description (no \"methods\" and no \"interfaces\")");
    }
    if (!readRecords(document, "") || !readEnums(document, "")) return false;
    // A file's description holds what the file uses from others under "imported".
    if (const Json* imported = member(document, "imported")) {
      if (!imported->is_object()) return fail("imported", "not an object");
      if (!readInterfaces(*imported, "imported.interfaces", false) ||
          !readRecords(*imported, "imported") || !readEnums(*imported, "imported")) {
        return false;
      }
    }
    // The loops bound each kind by itself while reading; this bounds the three together, imported
    // definitions included.
    if (out_.interfaces.size() + out_.records.size() + out_.enums.size() > limits_.maxDefinitions) {
      return fail("", "more than " + std::to_string(limits_.maxDefinitions) + " definitions");
    }
    // The order matters: checkNames builds the index by which resolveAll looks names up, and
    // checkContainment relies on every RECORD type then naming a record that is there.
    if (!checkNames()) return false;
    if (!resolveAll()) return false;
    return checkContainment();
  }

 private:
  // Returns false so that a caller can report and leave in one statement. The path is left out
  // when it is empty, for errors about the document as a whole.
  bool fail(const std::string& path, const std::string& message) {
    error_ = path.empty() ? message : path + ": " + message;
    return false;
  }

  // The pointer is into the document and is valid only as long as that lives. A member whose value
  // is null is still found, so callers refuse it by its type and do not treat it as absent.
  static const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  }

  // An absent optional member gives an empty text and succeeds. One that is there must be a
  // string, required or not.
  bool readString(const Json& object, const std::string& path, const char* key, std::string& text,
                  bool required) {
    const Json* value = member(object, key);
    if (value == nullptr) {
      if (required) return fail(path, std::string("no \"") + key + "\"");
      text.clear();
      return true;
    }
    if (!value->is_string()) return fail(join(path, key), "not a string");
    text = value->get<std::string>();
    return true;
  }

  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }
  static std::string at(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
  }

  // Documentation is shown by tools and written into generated code: text with line ends and
  // tabs, no other control characters (the JSON parser has checked that it is UTF-8).
  bool readDoc(const Json& object, const std::string& path, std::string& doc) {
    if (!readString(object, path, "doc", doc, false)) return false;
    if (doc.size() > MAX_DOC) {
      return fail(join(path, "doc"), "longer than " + std::to_string(MAX_DOC) + " bytes");
    }
    for (char c : doc) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
        return fail(join(path, "doc"), "holds a control character");
      }
    }
    return true;
  }

  // `qualified` is true for definitions and the types that refer to them, and false for methods,
  // parameters, fields, constants and enumerators, whose names hold no dots.
  bool readName(const Json& object, const std::string& path, std::string& name, bool qualified) {
    if (!readString(object, path, "name", name, true)) return false;
    if (qualified ? !isQualified(name) : !isIdentifier(name)) {
      return fail(join(path, "name"),
                  shown(name) + " is not a " + (qualified ? "qualified name" : "name"));
    }
    return true;
  }

  // Null has two meanings: an optional list that is absent, with no error set, or a failure, with
  // one set. Callers that pass `required` as false must look at error_ to tell them apart. The
  // size is checked here, before a caller builds anything from the entries.
  const Json* readArray(const Json& object, const std::string& path, const char* key,
                        bool required) {
    const Json* list = member(object, key);
    if (list == nullptr) {
      if (required) fail(path, std::string("no \"") + key + "\"");
      return nullptr;
    }
    if (!list->is_array()) {
      fail(join(path, key), "not a list");
      return nullptr;
    }
    if (list->size() > limits_.maxMembers) {
      fail(join(path, key), "more than " + std::to_string(limits_.maxMembers) + " entries");
      return nullptr;
    }
    return list;
  }

  // `path` is where the list is: "interfaces", or "imported.interfaces".
  bool readInterfaces(const Json& object, const std::string& path, bool required) {
    // The object that holds the list, for readArray's messages: "imported.interfaces" gives
    // "imported", and plain "interfaces" gives the empty path of the root.
    std::string outer = path.substr(0, path.rfind('.') == std::string::npos ? 0 : path.rfind('.'));
    const Json* list = readArray(object, outer, "interfaces", required);
    if (list == nullptr) return !required && error_.empty();
    for (size_t i = 0; i < list->size(); ++i) {
      Interface interface;
      if (!readInterface((*list)[i], at(path, i), interface)) return false;
      out_.interfaces.push_back(std::move(interface));
      interfacePaths_.push_back(at(path, i));
      // Checked at each step, so that a long list stops the reading as soon as the bound is
      // passed. The count includes the subject and any interfaces read by an earlier call.
      if (out_.interfaces.size() > limits_.maxDefinitions) {
        return fail(path, "more than " + std::to_string(limits_.maxDefinitions) + " definitions");
      }
    }
    return true;
  }

  // Types are only read here, not looked up: a method may name a record that comes later in the
  // document, which resolveAll settles at the end.
  bool readInterface(const Json& object, const std::string& path, Interface& interface) {
    if (!object.is_object()) return fail(path, "not an object");
    if (!readName(object, path, interface.name, true) || !readDoc(object, path, interface.doc)) {
      return false;
    }
    std::string methodsPath = join(path, "methods");
    const Json* methods = readArray(object, path, "methods", true);
    if (methods == nullptr) return false;
    // `codes` and `names` hold what this interface has used so far. Calls are found by code, so a
    // second method with the same code could never be reached.
    std::set<uint32_t> codes;
    std::set<std::string> names;
    for (size_t i = 0; i < methods->size(); ++i) {
      const Json& item = (*methods)[i];
      std::string itemPath = at(methodsPath, i);
      Method method;
      if (!item.is_object()) return fail(itemPath, "not an object");
      const Json* code = member(item, "code");
      if (code == nullptr) return fail(itemPath, "no \"code\"");
      // Being unsigned rules out negative numbers and fractions such as 7.0 before the range is
      // looked at; zero is refused by the range.
      if (!code->is_number_unsigned() || *code < 1 || *code > MAX_CODE) {
        return fail(join(itemPath, "code"), "not a method code (1 to 16777215)");
      }
      method.code = code->get<uint32_t>();
      if (!readName(item, itemPath, method.name, false) || !readDoc(item, itemPath, method.doc)) {
        return false;
      }
      if (const Json* oneway = member(item, "oneway")) {
        if (!oneway->is_boolean()) return fail(join(itemPath, "oneway"), "not true or false");
        method.oneway = oneway->get<bool>();
      }
      if (!readFields(item, itemPath, "in", method.in, false) ||
          !readFields(item, itemPath, "out", method.out, false)) {
        return false;
      }
      if (method.oneway && !method.out.empty()) {
        return fail(join(itemPath, "out"), "a oneway method has no results");
      }
      if (!codes.insert(method.code).second) {
        return fail(join(itemPath, "code"), "code " + std::to_string(method.code) + " is taken");
      }
      if (!names.insert(method.name).second) {
        return fail(join(itemPath, "name"), inQuotes(method.name) + " is defined already");
      }
      // Inputs and results share one set of names, so a method may not have an input and a result
      // that are both called "key".
      std::set<std::string> parameters;
      for (const auto* list : {&method.in, &method.out}) {
        for (const Field& field : *list) {
          if (!parameters.insert(field.name).second) {
            return fail(itemPath, "the parameter " + inQuotes(field.name) + " is defined twice");
          }
        }
      }
      interface.methods.push_back(std::move(method));
    }
    // `names` goes on to the constants, so a constant cannot take the name of a method of the same
    // interface.
    return readConstants(object, path, interface, names);
  }

  // A constant: a bool, an integer within its type, or a string, as its type says.
  bool readConstants(const Json& object, const std::string& path, Interface& interface,
                     std::set<std::string>& names) {
    std::string listPath = join(path, "constants");
    const Json* list = readArray(object, path, "constants", false);
    if (list == nullptr) return error_.empty();
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      std::string itemPath = at(listPath, i);
      if (!item.is_object()) return fail(itemPath, "not an object");
      Constant constant;
      if (!readName(item, itemPath, constant.name, false) ||
          !readDoc(item, itemPath, constant.doc)) {
        return false;
      }
      const Json* type = member(item, "type");
      if (type == nullptr) return fail(itemPath, "no \"type\"");
      if (!readType(*type, join(itemPath, "type"), 0, constant.type)) return false;
      const Json* value = member(item, "value");
      if (value == nullptr) return fail(itemPath, "no \"value\"");
      std::string valuePath = join(itemPath, "value");
      // The type decides which of the three value members is filled; the other two keep their
      // defaults. Lists, floats, bytes, binders and named types end in the default case, so no
      // constant has a name to resolve later.
      switch (constant.type.kind) {
        case Type::BOOL:
          if (!value->is_boolean()) return fail(valuePath, "not true or false");
          constant.boolean = value->get<bool>();
          break;
        case Type::S16:
          if (constant.type.nullable || !value->is_string()) return fail(valuePath, "not a string");
          constant.text = value->get<std::string>();
          if (constant.text.size() > MAX_DOC) return fail(valuePath, "too long");
          break;
        case Type::I32:
        case Type::U32:
        case Type::I64: {
          // The limits are held as int64, which has room for all three types: a u32 runs from 0 to
          // 4294967295.
          int64_t least = constant.type.kind == Type::I32   ? INT32_MIN
                          : constant.type.kind == Type::U32 ? 0
                                                            : INT64_MIN;
          int64_t most = constant.type.kind == Type::I32   ? INT32_MAX
                         : constant.type.kind == Type::U32 ? UINT32_MAX
                                                           : INT64_MAX;
          // The JSON library keeps a number without a sign as unsigned and a negative one as
          // signed, and each is compared in its own type. Read as int64 first, 9223372036854775808
          // would wrap to a negative number; as unsigned it is seen to exceed INT64_MAX. For a
          // u32, -1 takes the signed branch and fails against 0. An integer too large for 64 bits
          // is held as a floating-point number and is refused by is_number_integer.
          bool fits = value->is_number_integer() &&
                      (value->is_number_unsigned()
                           ? value->get<uint64_t>() <= static_cast<uint64_t>(most)
                           : value->get<int64_t>() >= least && value->get<int64_t>() <= most);
          if (!fits) return fail(valuePath, "not " + typeString(constant.type));
          // The check above has held an unsigned value to at most INT64_MAX, so the conversion
          // loses nothing.
          constant.integer = value->is_number_unsigned()
                                 ? static_cast<int64_t>(value->get<uint64_t>())
                                 : value->get<int64_t>();
          break;
        }
        default: return fail(join(itemPath, "type"), "a constant is a bool, an integer or an s16");
      }
      if (!names.insert(constant.name).second) {
        return fail(join(itemPath, "name"), inQuotes(constant.name) + " is defined already");
      }
      interface.constants.push_back(std::move(constant));
    }
    return true;
  }

  // Serves the inputs and results of methods and the fields of records. The list itself is
  // required but may be empty. Only records pass `withDoc`; a "doc" on a parameter is passed over
  // unread. Duplicate names are left to the callers, since a method checks its two lists together.
  bool readFields(const Json& object, const std::string& path, const char* key,
                  std::vector<Field>& fields, bool withDoc) {
    std::string listPath = join(path, key);
    const Json* list = readArray(object, path, key, true);
    if (list == nullptr) return false;
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      std::string itemPath = at(listPath, i);
      if (!item.is_object()) return fail(itemPath, "not an object");
      Field field;
      if (!readName(item, itemPath, field.name, false)) return false;
      if (withDoc && !readDoc(item, itemPath, field.doc)) return false;
      const Json* type = member(item, "type");
      if (type == nullptr) return fail(itemPath, "no \"type\"");
      if (!readType(*type, join(itemPath, "type"), 0, field.type)) return false;
      fields.push_back(std::move(field));
    }
    return true;
  }

  // Called once for the root and perhaps again for "imported"; both add to the same list, so a
  // record's place in the model says nothing about where it came from. `outer` serves only the
  // messages.
  bool readRecords(const Json& object, const std::string& outer) {
    const Json* list = readArray(object, outer, "records", false);
    if (list == nullptr) return error_.empty();
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      std::string path = at(join(outer, "records"), i);
      if (!item.is_object()) return fail(path, "not an object");
      Record record;
      if (!readName(item, path, record.name, true) || !readDoc(item, path, record.doc) ||
          !readFields(item, path, "fields", record.fields, true)) {
        return false;
      }
      std::set<std::string> names;
      for (size_t f = 0; f < record.fields.size(); ++f) {
        if (!names.insert(record.fields[f].name).second) {
          return fail(at(join(path, "fields"), f),
                      inQuotes(record.fields[f].name) + " is defined already");
        }
      }
      out_.records.push_back(std::move(record));
      // Pushed together with the record, so that the index of one finds the other in checkNames
      // and resolveAll.
      recordPaths_.push_back(path);
      if (out_.records.size() > limits_.maxDefinitions) {
        return fail(path, "more than " + std::to_string(limits_.maxDefinitions) + " definitions");
      }
    }
    return true;
  }

  // An enum without values is taken, as long as its "values" list is there.
  bool readEnums(const Json& object, const std::string& outer) {
    const Json* list = readArray(object, outer, "enums", false);
    if (list == nullptr) return error_.empty();
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      std::string path = at(join(outer, "enums"), i);
      if (!item.is_object()) return fail(path, "not an object");
      Enum enumeration;
      if (!readName(item, path, enumeration.name, true) || !readDoc(item, path, enumeration.doc)) {
        return false;
      }
      const Json* values = readArray(item, path, "values", true);
      if (values == nullptr) return false;
      std::set<std::string> names;
      // With no number used twice, Enum::find has at most one enumerator to give for a value.
      std::set<int32_t> numbers;
      for (size_t v = 0; v < values->size(); ++v) {
        const Json& entry = (*values)[v];
        std::string entryPath = at(join(path, "values"), v);
        if (!entry.is_object()) return fail(entryPath, "not an object");
        Enumerator enumerator;
        if (!readName(entry, entryPath, enumerator.name, false) ||
            !readDoc(entry, entryPath, enumerator.doc)) {
          return false;
        }
        const Json* number = member(entry, "value");
        if (number == nullptr) return fail(entryPath, "no \"value\"");
        if (!number->is_number_integer() || *number < INT32_MIN || *number > INT32_MAX) {
          return fail(join(entryPath, "value"), "not an i32");
        }
        enumerator.value = number->get<int32_t>();
        if (!names.insert(enumerator.name).second) {
          return fail(entryPath, inQuotes(enumerator.name) + " is defined already");
        }
        if (!numbers.insert(enumerator.value).second) {
          return fail(entryPath, "value " + std::to_string(enumerator.value) + " is taken");
        }
        enumeration.values.push_back(std::move(enumerator));
      }
      out_.enums.push_back(std::move(enumeration));
      enumPaths_.push_back(path);
      if (out_.enums.size() > limits_.maxDefinitions) {
        return fail(path, "more than " + std::to_string(limits_.maxDefinitions) + " definitions");
      }
    }
    return true;
  }

  // A type as version 1 writes it ("list<s16?>") or as version 2 does ({"kind": "list", ...}).
  bool readType(const Json& json, const std::string& path, int lists, Type& type) {
    // The document's version picks the form for every type in it; a document cannot mix the two.
    // In version 1 the message names the whole type string, since a part of it has no path of its
    // own.
    if (out_.version == 1) {
      if (!json.is_string()) return fail(path, "not a type string");
      std::string text = json.get<std::string>();
      if (!readTypeString(text, lists, type)) return fail(path, shown(text) + " is not a type");
      return true;
    }
    if (!json.is_object()) return fail(path, "not a type object");
    std::string kind;
    if (!readString(json, path, "kind", kind, true)) return false;
    // builtinKind answers false for the three kinds that carry a name, so they are matched by hand
    // below it.
    bool known = builtinKind(kind, type.kind);
    if (kind == "record" || kind == "interface" || kind == "enum") {
      type.kind = kind == "record" ? Type::RECORD : kind == "enum" ? Type::ENUM : Type::INTERFACE;
      known = true;
    }
    if (!known) return fail(join(path, "kind"), shown(kind) + " is not a kind of type");
    if (const Json* nullable = member(json, "nullable")) {
      if (!nullable->is_boolean()) return fail(join(path, "nullable"), "not true or false");
      type.nullable = nullable->get<bool>();
      if (type.nullable && type.kind != Type::S16 && type.kind != Type::INTERFACE &&
          type.kind != Type::BINDER) {
        return fail(join(path, "nullable"), "only s16 and interface references may be null");
      }
    }
    // Set whatever the document said, even "nullable": false, so that a binder is the same in the
    // model from either version.
    if (type.kind == Type::BINDER) type.nullable = true;
    if (type.kind == Type::LIST) {
      if (lists >= MAX_LIST_NESTING) {
        return fail(path, "lists nest at most " + std::to_string(MAX_LIST_NESTING) + " deep");
      }
      const Json* element = member(json, "element");
      if (element == nullptr) return fail(path, "no \"element\"");
      type.element.emplace_back();
      // The element may itself be a list, at one level deeper, and the path grows with it:
      // "type.element.element" is the inner type of a list of lists.
      return readType(*element, join(path, "element"), lists + 1, type.element.back());
    }
    if (type.kind == Type::RECORD || type.kind == Type::INTERFACE || type.kind == Type::ENUM) {
      if (!readName(json, path, type.name, true)) return false;
    }
    return true;
  }

  // Takes the text apart from the outside in. "list<s16?>" is a list; its inner text is the 10 - 6
  // = 4 characters from the fifth on, "s16?", which loses its mark and is found as s16. A false
  // result leaves `type` partly filled, and callers then drop it.
  bool readTypeString(std::string_view text, int lists, Type& type) {
    if (text.ends_with("?") && !text.starts_with("list<")) {
      type.nullable = true;
      text.remove_suffix(1);
    }
    Type::Kind kind = Type::I32;
    if (builtinKind(text, kind)) {
      // The bare word "list" says nothing of its element, so it is not a type by itself.
      if (kind == Type::LIST) return false;
      type.kind = kind;
      if (kind == Type::BINDER) type.nullable = true;
      // Refuses "i32?", "bytes?" and the like. For a named type the mark is kept for now, as only
      // resolve can tell an interface, which may be null, from a record, which may not.
      return !type.nullable || kind == Type::S16 || kind == Type::BINDER;
    }
    if (text.starts_with("list<") && text.ends_with(">")) {
      if (lists >= MAX_LIST_NESTING) return false;
      type.kind = Type::LIST;
      type.element.emplace_back();
      return readTypeString(text.substr(5, text.size() - 6), lists + 1, type.element.back());
    }
    if (!isQualified(text)) return false;
    type.kind = Type::RECORD;  // or an interface: settled once the records are known
    type.name = std::string(text);
    return true;
  }

  // Interfaces, records and enums share one set of names. This is what lets a name in version 1 be
  // resolved without doubt, as its text does not say which of the three it means.
  bool checkNames() {
    std::set<std::string> names;
    for (size_t i = 0; i < out_.interfaces.size(); ++i) {
      if (!names.insert(out_.interfaces[i].name).second) {
        return fail(join(interfacePaths_[i], "name"),
                    inQuotes(out_.interfaces[i].name) + " is defined already");
      }
    }
    for (size_t i = 0; i < out_.records.size(); ++i) {
      if (!names.insert(out_.records[i].name).second) {
        return fail(join(recordPaths_[i], "name"),
                    inQuotes(out_.records[i].name) + " is defined already");
      }
    }
    for (size_t i = 0; i < out_.enums.size(); ++i) {
      if (!names.insert(out_.enums[i].name).second) {
        return fail(join(enumPaths_[i], "name"),
                    inQuotes(out_.enums[i].name) + " is defined already");
      }
    }
    // Built only after all definitions are in place, because it holds their positions in the
    // vectors. The lookups in resolve and checkContainment depend on it.
    out_.index();
    return true;
  }

  // Version 1 names a record or an interface alike; version 2 says which, and is held to it.
  // A reference may name an interface the document does not hold (it is a reference all the
  // same); a record must be there, or its values could not be read.
  bool resolveAll() {
    for (size_t i = 0; i < out_.interfaces.size(); ++i) {
      const std::string& path = interfacePaths_[i];
      Interface& interface = out_.interfaces[i];
      for (size_t m = 0; m < interface.methods.size(); ++m) {
        std::string methodPath = at(join(path, "methods"), m);
        if (!resolveFields(interface.methods[m].in, join(methodPath, "in")) ||
            !resolveFields(interface.methods[m].out, join(methodPath, "out"))) {
          return false;
        }
      }
    }
    for (size_t r = 0; r < out_.records.size(); ++r) {
      if (!resolveFields(out_.records[r].fields, join(recordPaths_[r], "fields"))) return false;
    }
    return true;
  }

  bool resolveFields(std::vector<Field>& fields, const std::string& path) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (!resolve(fields[f].type, join(at(path, f), "type"))) return false;
    }
    return true;
  }

  bool resolve(Type& type, const std::string& path) {
    // Goes through any lists to the innermost type, the only one that can carry a name: in
    // "list<list<a.Color>>" it is a.Color that gets its kind.
    Type* named = &type;
    while (named->kind == Type::LIST) named = &named->element.front();
    if (named->kind != Type::RECORD && named->kind != Type::INTERFACE &&
        named->kind != Type::ENUM) {
      return true;
    }
    bool isRecord = out_.findRecord(named->name) != nullptr;
    bool isEnum = out_.findEnum(named->name) != nullptr;
    if (out_.version == 1) {
      // Until now every named type was marked as a record. A name that is neither a known record
      // nor a known enum becomes an interface, so a mistyped record name in version 1 is read as a
      // reference and not refused.
      named->kind = isRecord ? Type::RECORD : isEnum ? Type::ENUM : Type::INTERFACE;
      if ((isRecord || isEnum) && named->nullable) {
        return fail(path, std::string(isRecord ? "a record" : "an enum") + " may not be null");
      }
    } else if (named->kind == Type::RECORD && !isRecord) {
      return fail(path, "unknown record " + shown(named->name));
    } else if (named->kind == Type::ENUM && !isEnum) {
      return fail(path, "unknown enum " + shown(named->name));
    } else if (named->kind == Type::INTERFACE && (isRecord || isEnum)) {
      // Only a name that is known as something else is refused; an interface that the document
      // does not hold passes.
      return fail(path, inQuotes(named->name) + " is not an interface");
    } else if (named->kind == Type::ENUM && named->nullable) {
      return fail(path, "an enum may not be null");
    }
    return true;
  }

  // Each record's depth of records held by value (lists do not count: a list may be empty),
  // by a walk without recursion; a record met again while open holds itself.
  bool checkContainment() {
    // NEW is not yet visited, OPEN is on the stack, DONE has its final depth. Each record is
    // opened once, so the work grows with the number of fields and not with the number of paths
    // through them.
    enum State { NEW, OPEN, DONE };
    std::vector<State> state(out_.records.size(), NEW);
    // A record counts itself, so one without record fields has depth 1. If A holds B and B holds
    // C, then C has 1, B has 2 and A has 3.
    std::vector<int> depth(out_.records.size(), 1);
    struct Step {
      size_t record;
      size_t field;
    };
    for (size_t start = 0; start < out_.records.size(); ++start) {
      if (state[start] != NEW) continue;
      std::vector<Step> stack{{start, 0}};
      state[start] = OPEN;
      while (!stack.empty()) {
        // A reference into the stack, which push_back and pop_back invalidate. That is why the
        // index is copied to `done` before the pop, and why the push is the last thing the loop
        // does.
        Step& step = stack.back();
        const Record& record = out_.records[step.record];
        if (step.field == record.fields.size()) {
          state[step.record] = DONE;
          size_t done = step.record;
          stack.pop_back();
          // The record below on the stack is the one that holds this one, so it is at least one
          // deeper. It keeps the largest depth among its fields.
          if (!stack.empty()) {
            depth[stack.back().record] = std::max(depth[stack.back().record], depth[done] + 1);
          }
          if (depth[done] > MAX_RECORD_DEPTH) {
            return fail("records", "records nest more than " + std::to_string(MAX_RECORD_DEPTH) +
                                       " deep in " + inQuotes(record.name));
          }
          continue;
        }
        // The field counter moves on before the inner record is opened, so that the walk continues
        // with the next field when it comes back here.
        const Type& type = record.fields[step.field++].type;
        if (type.kind != Type::RECORD) continue;
        // The lookup cannot be null, since resolveAll has passed. It points into out_.records, so
        // the difference is the record's index, the one that `state` and `depth` use.
        size_t inner = static_cast<size_t>(out_.findRecord(type.name) - out_.records.data());
        if (state[inner] == OPEN) {
          return fail("records", "record " + inQuotes(type.name) + " holds itself");
        }
        // Reached before by another path. Its depth is final, so it is used without a second walk.
        if (state[inner] == DONE) {
          depth[step.record] = std::max(depth[step.record], depth[inner] + 1);
          continue;
        }
        state[inner] = OPEN;
        stack.push_back({inner, 0});
      }
    }
    return true;
  }

  Description& out_;
  std::string& error_;
  const DescriptionLimits& limits_;
  // Where each definition is in the document, for messages: "" for the subject,
  // "interfaces[1]", "imported.records[0]".
  std::vector<std::string> interfacePaths_;
  std::vector<std::string> recordPaths_;
  std::vector<std::string> enumPaths_;
};

}  // namespace

// The pointer is into the vector: it ends when the description is changed, assigned to or
// destroyed. Definitions added after the last index() are not found.
const Interface* Description::findInterface(std::string_view name) const {
  auto found = interfaceIndex_.find(name);
  return found == interfaceIndex_.end() ? nullptr : &interfaces[found->second];
}

const Record* Description::findRecord(std::string_view name) const {
  auto found = recordIndex_.find(name);
  return found == recordIndex_.end() ? nullptr : &records[found->second];
}

const Enum* Description::findEnum(std::string_view name) const {
  auto found = enumIndex_.find(name);
  return found == enumIndex_.end() ? nullptr : &enums[found->second];
}

// Null for a file's description, which has no subject.
const Interface* Description::subjectInterface() const {
  return subject.empty() ? nullptr : findInterface(subject);
}

// Starts from empty maps, so it can be called again after the vectors change. It stores positions
// and not pointers, which stay right when the description is moved. Of two definitions with one
// name the first would be kept, though the reader has refused such a document by then.
void Description::index() {
  interfaceIndex_.clear();
  recordIndex_.clear();
  for (size_t i = 0; i < interfaces.size(); ++i) interfaceIndex_.emplace(interfaces[i].name, i);
  for (size_t i = 0; i < records.size(); ++i) recordIndex_.emplace(records[i].name, i);
  enumIndex_.clear();
  for (size_t i = 0; i < enums.size(); ++i) enumIndex_.emplace(enums[i].name, i);
}

// A walk over all methods, with no index behind it. Null when the interface has no such code, for
// example when the peer is newer than the description.
const Method* findMethod(const Interface& interface, uint32_t code) {
  for (const Method& method : interface.methods) {
    if (method.code == code) return &method;
  }
  return nullptr;
}

// Checks run from the cheapest to the dearest: the size, then the nesting of the raw text, then
// the parse, then the model. On failure `error` says why and `description` keeps what it held; on
// success `error` is left as it was.
bool readDescription(std::string_view json, Description& description, std::string& error,
                     const DescriptionLimits& limits) {
  if (json.size() > limits.maxSize) {
    error = "larger than " + std::to_string(limits.maxSize) + " bytes";
    return false;
  }
  if (jsonNesting(json, limits.maxNesting) > limits.maxNesting) {
    error = "nested more than " + std::to_string(limits.maxNesting) + " deep";
    return false;
  }
  // The last argument turns exceptions off, so invalid text comes back as a discarded value, which
  // has to be checked before any use.
  Json document = Json::parse(json.begin(), json.end(), nullptr, false);
  if (document.is_discarded()) {
    error = "not valid JSON";
    return false;
  }
  // Filled apart from the caller's description, so that a document refused halfway leaves nothing
  // of itself there.
  Description loaded;
  std::string why;
  Reader reader(loaded, why, limits);
  if (!reader.read(document)) {
    error = why;
    return false;
  }
  loaded.index();
  description = std::move(loaded);
  return true;
}

bool isQualifiedName(std::string_view name) { return isQualified(name); }

}  // namespace plovex::idl
