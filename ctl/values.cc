// SPDX-License-Identifier: Apache-2.0
#include "ctl/values.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "ctl/json_output.h"
#include "ctl/suggest.h"
#include "idl/model/value_json.h"
#include "platform/event/untrusted_text.h"
#include "platform/unsigned_text.h"
#include "platform/utf.h"

namespace plovex::ctl {
namespace {

using Json = nlohmann::ordered_json;

// Both bounds are inclusive. int64_t holds the limits of all three integer kinds, u32's maximum
// included.
struct IntegerRange {
  int64_t least;
  int64_t most;
};

IntegerRange rangeOf(idl::Type::Kind kind) {
  switch (kind) {
    case idl::Type::I32: return {INT32_MIN, INT32_MAX};
    case idl::Type::U32: return {0, UINT32_MAX};
    default: return {INT64_MIN, INT64_MAX};
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal or 0x-hex integer with an optional '-', in the range of `kind`.
bool readInteger(std::string_view text, const idl::Type& type, int64_t& value, std::string& error) {
  const std::string typeName = idl::typeString(type);
  const bool negative = text.starts_with("-");
  std::string_view digits = negative ? text.substr(1) : text;
  // A bare "0x" is not taken as hex; it stays decimal and is refused at the 'x'.
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (hex) digits = digits.substr(2);
  const IntegerRange range = rangeOf(type.kind);
  const std::string rangeText = " is out of range for " + typeName + " (" +
                                std::to_string(range.least) + " to " + std::to_string(range.most) +
                                ")";
  uint64_t magnitude = 0;
  // The parse fails both for text that is no number and for one past 64 bits, so the digits are
  // checked again to choose the message. Twenty nines are all digits and are reported as out of
  // range; "12a" is reported as not a number of the type. In the range message the text can hold
  // only a sign, a 0x prefix and digits, so it goes in unescaped.
  if (!parseUnsigned(digits, UINT64_MAX, magnitude, hex ? 16 : 10)) {
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && (hex ? isHexDigit(c) : c >= '0' && c <= '9');
    error = allDigits ? std::string(text) + rangeText
                      : "\"" + terminalText(text) + "\" is not " +
                            (typeName == "i32" || typeName == "i64" ? "an " : "a ") + typeName +
                            " (decimal, or 0x and hex digits)";
    return false;
  }
  // The largest magnitude allowed for the sign. Adding 1 before negating avoids overflow at
  // INT64_MIN: for i32, -(-2147483648 + 1) + 1 gives 2147483648. For u32 the least is 0, so -1
  // converts to the largest uint64_t and the final + 1 wraps to 0: "-0" is accepted, "-1" is not.
  const uint64_t most =
      negative ? static_cast<uint64_t>(-(range.least + 1)) + 1 : static_cast<uint64_t>(range.most);
  if (magnitude > most) {
    error = std::string(text) + rangeText;
    return false;
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
  // overflow.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Text counts as UTF-8 when a round trip through UTF-16 gives back the same bytes.
bool isUtf8(std::string_view text) { return utf16ToUtf8(utf8ToUtf16(text)) == text; }

bool readHex(std::string_view text, std::vector<uint8_t>& bytes) {
  // Two digits make a byte, so an odd count is refused; empty text is valid and gives no bytes.
  if (text.size() % 2 != 0) return false;
  // Collected apart, so bytes is untouched when a later pair turns out not to be hex.
  std::vector<uint8_t> read;
  read.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t byte = 0;
    if (!parseUnsigned(text.substr(i, 2), 0xFF, byte, 16)) return false;
    read.push_back(static_cast<uint8_t>(byte));
  }
  bytes = std::move(read);
  return true;
}

// ASCII letters, digits and '_', with no leading digit. readInputs uses it to tell NAME=VALUE from
// a word that merely contains '='.
bool isIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return !(text[0] >= '0' && text[0] <= '9');
}

bool isText(const idl::Type& type) { return type.kind == idl::Type::S16; }

// Turns one command-line word into a value of its declared type. Scalars are read here, while
// enums, reals, lists and records go through the JSON reader. It holds references to the run and
// the description, so both must outlive it, and lookup_ captures this, so the reader must stay in
// place while the lookup is in use.
class ArgumentReader {
 public:
  ArgumentReader(Run& run, const idl::Description& description)
      : run_(run), description_(description) {
    lookup_ = [this](const std::string& name, sp<IBinder>& binder, std::string& error) {
      return findReference(name, binder, error);
    };
  }

  const idl::ReferenceLookup& lookup() const { return lookup_; }

  /// Reads `text` as a value of `type`; false with the reason (without the argument's name).
  bool read(const idl::Type& type, const std::string& text, idl::Value& value, std::string& error) {
    switch (type.kind) {
      case idl::Type::BOOL:
        if (text != "true" && text != "false") {
          error = "\"" + terminalText(text) + "\" is not a bool (true or false)";
          return false;
        }
        value = idl::Value::ofBoolean(text == "true");
        return true;
      case idl::Type::I32:
      case idl::Type::U32:
      case idl::Type::I64: {
        int64_t number = 0;
        if (!readInteger(text, type, number, error)) return false;
        value = idl::Value::ofInteger(number);
        return true;
      }
      case idl::Type::S16:
        // For a nullable string the word null means no value, so those four letters cannot be
        // given as text here.
        if (type.nullable && text == "null") {
          value = idl::Value::null();
          return true;
        }
        // Checked before the conversion to String16, so malformed bytes are reported rather than
        // passed on altered.
        if (!isUtf8(text)) {
          error = "not UTF-8 text";
          return false;
        }
        value = idl::Value::ofString(String16(text.c_str(), text.size()));
        return true;
      case idl::Type::BYTES: return readBytes(text, value, error);
      case idl::Type::BINDER:
      case idl::Type::INTERFACE: {
        // A plain binder takes null whatever its type says; an interface takes it only when
        // nullable.
        if (text == "null") {
          if (type.kind == idl::Type::INTERFACE && !type.nullable) {
            error = "a " + type.name + " may not be null";
            return false;
          }
          value = idl::Value::null();
          return true;
        }
        sp<IBinder> binder;
        if (!findReference(text, binder, error)) return false;
        value = idl::Value::ofReference(binder);
        return true;
      }
      case idl::Type::ENUM: {
        // An enumerator's name, or a number (one that no enumerator names too).
        bool number = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
        // A name is quoted and a number left bare, so one JSON reader handles both: RED becomes
        // "RED" and 3 stays 3. Empty text is quoted too.
        std::string json = number ? text : jsonString(text, JsonControls::CODES_ONLY);
        return idl::valueFromJson(json, type, description_, value, error, lookup_);
      }
      case idl::Type::F32:
      case idl::Type::F64: return readReal(type, text, value, error);
      case idl::Type::LIST:
      case idl::Type::RECORD:
        // The word is itself JSON. Passing lookup_ lets references nested inside be resolved
        // through the same manager as top-level ones.
        return idl::valueFromJson(text, type, description_, value, error, lookup_);
    }
    return false;
  }

 private:
  bool readBytes(const std::string& text, idl::Value& value, std::string& error) {
    // '@' is no hex digit, so a file name cannot be confused with bytes written out.
    if (text.starts_with("@")) {
      std::string content, why;
      if (!run_.environment().readFile(text.substr(1), MOST_INPUT_BYTES, content, why)) {
        error = "cannot read " + terminalText(text.substr(1)) + ": " + why;
        return false;
      }
      value = idl::Value::ofBytes(std::vector<uint8_t>(content.begin(), content.end()));
      return true;
    }
    std::vector<uint8_t> bytes;
    if (!readHex(text, bytes)) {
      error = "\"" + terminalText(text) + "\" is not bytes (hex digits, two a byte, or @FILE)";
      return false;
    }
    value = idl::Value::ofBytes(std::move(bytes));
    return true;
  }

  // A number as JSON writes one, or NaN and the infinities as the text form writes them (nan,
  // inf, -inf) or as JSON's words do (NaN, Infinity, -Infinity).
  bool readReal(const idl::Type& type, const std::string& text, idl::Value& value,
                std::string& error) {
    // Maps each accepted word to the JSON string handed to the value reader, since JSON numbers
    // have no form for these values.
    static const std::pair<const char*, const char*> WORDS[] = {
        {"nan", "\"NaN\""},           {"NaN", "\"NaN\""},        {"inf", "\"Infinity\""},
        {"Infinity", "\"Infinity\""}, {"-inf", "\"-Infinity\""}, {"-Infinity", "\"-Infinity\""}};
    std::string json = text;
    for (const auto& [word, written] : WORDS) {
      if (text == word) json = written;
    }
    // A word from the table no longer equals text, so only a quote typed by the user is caught
    // here: nan passes, but "NaN" with its quotes is refused.
    if (!json.empty() && json[0] == '"' && json == text) {
      error = "\"" + terminalText(text) + "\" is not an " + idl::typeString(type) +
              " (a number, nan, inf or -inf)";
      return false;
    }
    if (idl::valueFromJson(json, type, description_, value, error, lookup_)) return true;
    // A number that does not fit keeps the reader's reason; anything else is no number.
    if (!Json::parse(text, nullptr, false).is_number()) {
      error = "\"" + terminalText(text) + "\" is not an " + idl::typeString(type) +
              " (a number, nan, inf or -inf)";
    }
    return false;
  }

  bool findReference(const std::string& name, sp<IBinder>& binder, std::string& error) {
    // Shares the run's single connection. When that fails, manager() reports the missing daemon
    // and the error here adds which service was wanted.
    ServiceManager* manager = run_.manager();
    if (manager == nullptr) {
      error = "no daemon to look service \"" + terminalText(name) + "\" up with";
      return false;
    }
    sp<IBinder> found = manager->findService(String16(name.c_str(), name.size()));
    if (found == nullptr) {
      error = "no service \"" + terminalText(name) + "\" to pass";
      return false;
    }
    binder = std::move(found);
    return true;
  }

  Run& run_;
  const idl::Description& description_;
  idl::ReferenceLookup lookup_;
};

// Reads all inputs from one JSON text, with "-" standing for standard input. The option is
// dereferenced unchecked, so the caller must have seen that it is set.
int readJsonInputs(Run& run, const idl::Description& description, const idl::Method& method,
                   ArgumentReader& reader, std::vector<idl::Value>& inputs) {
  std::string text = *run.options().jsonArguments;
  std::string error;
  if (text == "-") {
    if (!run.environment().readStandardInput(text, error)) {
      return run.fail(EXIT_BAD_ARGUMENT, "--json-args -: standard input: " + error);
    }
  }
  if (!idl::parametersFromJson(text, method.in, description, inputs, error, reader.lookup())) {
    return run.fail(EXIT_BAD_ARGUMENT, "--json-args: " + terminalText(error));
  }
  return EXIT_OK;
}

// Builds the placeholder for a type: false, zero, empty text or null. Records recurse into their
// fields, while a list stays empty, so its element type is not visited.
Json zeroJson(const idl::Description& description, const idl::Type& type) {
  switch (type.kind) {
    case idl::Type::BOOL: return false;
    case idl::Type::I32:
    case idl::Type::U32:
    case idl::Type::I64: return 0;
    case idl::Type::F32:
    case idl::Type::F64: return 0.0;
    case idl::Type::ENUM: return 0;
    case idl::Type::S16: return type.nullable ? Json() : Json("");
    case idl::Type::BYTES: return "";
    case idl::Type::LIST: return Json::array();
    case idl::Type::RECORD: {
      Json fields = Json::object();
      // A record the description does not define yields an empty object.
      if (const idl::Record* record = description.findRecord(type.name)) {
        for (const idl::Field& field : record->fields) {
          fields[field.name] = zeroJson(description, field.type);
        }
      }
      return fields;
    }
    case idl::Type::BINDER:
    case idl::Type::INTERFACE: return Json();
  }
  return Json();
}

std::string escapeForTerminal(std::string_view text) { return escapeUntrusted(text); }

}  // namespace

// Matches words to the method's inputs. NAME=VALUE fills the input it names and any other word
// fills the first one still free, so for inputs a and b, "b=2 1" gives a = 1 and b = 2. The
// caller's vector is replaced only once every input has a value; on this path a failure leaves it
// alone.
int readInputs(Run& run, const idl::Description& description, const idl::Method& method,
               const std::vector<std::string>& words, std::vector<idl::Value>& inputs) {
  ArgumentReader reader(run, description);
  const std::string shownMethod = method.name;
  if (run.options().jsonArguments) {
    if (!words.empty()) {
      return run.fail(EXIT_USAGE, "--json-args and arguments on the command line (\"" +
                                      terminalText(words[0]) + "\") cannot be used together");
    }
    return readJsonInputs(run, description, method, reader, inputs);
  }
  const std::vector<idl::Field>& fields = method.in;
  // Runs parallel to fields; an empty slot means the input has not been given yet.
  std::vector<std::optional<idl::Value>> given(fields.size());
  auto indexOf = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) return i;
    }
    return std::nullopt;
  };
  auto nextFree = [&]() -> std::optional<size_t> {
    // Scans from the start each time, so plain words step over inputs already filled by name.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!given[i]) return i;
    }
    return std::nullopt;
  };
  std::vector<std::string> names;
  for (const idl::Field& field : fields) names.push_back(field.name);
  for (const std::string& word : words) {
    std::optional<size_t> index;
    std::string text = word;
    size_t equals = word.find('=');
    // Only the first '=' splits, so q=a=b gives q the value a=b. A word such as =x has no
    // identifier in front and is treated as a plain value.
    if (equals != std::string::npos && isIdentifier(std::string_view(word).substr(0, equals))) {
      const std::string name = word.substr(0, equals);
      index = indexOf(name);
      if (index) {
        // Only a named word can meet a filled slot, because nextFree() returns empty ones.
        if (given[*index]) {
          return run.fail(EXIT_BAD_ARGUMENT, "argument " + name + " is given twice");
        }
        text = word.substr(equals + 1);
      } else {
        // NAME=VALUE that names no input: text for a string that comes next, else a slip.
        std::optional<size_t> next = nextFree();
        // When the next free input is a string, the whole word is kept as its text: x=1 arrives as
        // "x=1". For other types it is refused, with a suggestion when an input name is close.
        if (!next || !isText(fields[*next].type)) {
          return run.fail(EXIT_BAD_ARGUMENT,
                          method.name + " has no input " + name + didYouMean(name, names));
        }
      }
    }
    // Still unset for plain words and for NAME=VALUE words kept as text.
    if (!index) index = nextFree();
    if (!index) {
      return run.fail(EXIT_BAD_ARGUMENT, method.name + " takes " + std::to_string(fields.size()) +
                                             (fields.size() == 1 ? " input" : " inputs") + ": \"" +
                                             terminalText(word) + "\" is one too many");
    }
    idl::Value value;
    std::string error;
    if (!reader.read(fields[*index].type, text, value, error)) {
      return run.fail(EXIT_BAD_ARGUMENT, "argument " + fields[*index].name + ": " + error);
    }
    given[*index] = std::move(value);
  }
  std::vector<idl::Value> read;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Nullable inputs must be given too. The first gap in declaration order is the one reported.
    if (!given[i]) {
      return run.fail(EXIT_BAD_ARGUMENT, "missing argument " + fields[i].name + " (" +
                                             idl::typeString(fields[i].type) + ")");
    }
    read.push_back(std::move(*given[i]));
  }
  inputs = std::move(read);
  return EXIT_OK;
}

std::string resultsText(const idl::Method& method, const std::vector<idl::Value>& results) {
  std::string out;
  // Pairs names with values by position and stops at the shorter list.
  for (size_t i = 0; i < method.out.size() && i < results.size(); ++i) {
    out += method.out[i].name + " = " + idl::valueText(results[i], escapeForTerminal) + "\n";
  }
  return out;
}

std::string resultsJson(const idl::Method& method, const std::vector<idl::Value>& results) {
  // Read back and written again, so that what reaches a terminal is escaped as all our JSON.
  Json document = Json::parse(idl::parametersJson(method.out, results), nullptr, false);
  // Json is the ordered kind, so rewriting keeps the members in the order they were parsed.
  std::string out;
  appendJson(out, document);
  return out + "\n";
}

// Writes a request object with a placeholder for each input, in declaration order: an i32 count
// and a non-nullable string name give count 0 and name "".
std::string inputTemplate(const idl::Description& description, const idl::Method& method) {
  Json request = Json::object();
  for (const idl::Field& field : method.in) {
    request[field.name] = zeroJson(description, field.type);
  }
  std::string out;
  appendJson(out, request, 2);
  return out + "\n";
}

}  // namespace plovex::ctl
