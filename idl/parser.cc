// SPDX-License-Identifier: Apache-2.0
// A hand-written lexer and recursive-descent parser, one token of look-ahead. The lexer turns
// `///` lines into DOC tokens, so that the parser sees documentation where it may stand (before
// a definition, a method or a field) and refuses it anywhere else; `//` comments and white
// space vanish. The first error stops everything: it is returned with the position of the
// token where the parser found it.
#include "idl/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plovex::idl {

namespace {

// The word lists are filled lines rather than a column each:
// clang-format off
// Every C++20 keyword and alternative token: a name in an interface becomes a C++ name.
constexpr std::array<std::string_view, 97> CXX_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "final", "override",
    "import", "module"};

// The words of the interface language itself.
constexpr std::array<std::string_view, 15> LANGUAGE_WORDS = {
    "interface", "record", "import", "package", "oneway", "bool", "i32", "u32",
    "i64",       "f32",    "f64",    "s16",     "bytes",  "binder", "list"};

// Names of the generated classes' own members (and of the platform classes they derive from),
// which a method may not take.
constexpr std::array<std::string_view, 19> MEMBER_NAMES = {
    "Proxy",         "Service",         "Codes",        "DESCRIPTOR",   "descriptor",
    "DESCRIPTION_DIGEST",
    "remote",        "onTransact",      "interfaceDescriptor", "objectId",
    "sendTransaction", "objectRecord",  "callingIdentity", "handlesDescriptorQuery",
    "linkToDeath",   "unlinkToDeath",   "incStrong",    "decStrong",
    "getStrongCount"};
// clang-format on

bool contains(const auto& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// A fresh token is END, which is how the lexer reports the end of the text. `number` has a meaning
// only for NUMBER.
struct Token {
  enum Kind { END, IDENT, NUMBER, STRING, DOC, PUNCT };
  Kind kind = END;
  std::string text;  // IDENT, STRING (unquoted), DOC (markers removed), PUNCT ("->" or one char)
  uint64_t number = 0;
  Position position;
};

// Plain ASCII ranges, so neither the locale nor the signedness of char matters: a byte from 0x80
// up is never part of a name.
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentPart(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// documentation goes into JSON and generated comments as it is.
bool validUtf8(std::string_view text) {
  // The lead byte gives the count of following bytes and the top bits of the code; each following
  // byte adds six bits. E2 82 AC starts as 2, becomes 0x82, then 0x20AC. Lead bytes C0 and C1 are
  // left out because they could only encode values below 0x80 in overlong form.
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      extra = 1;
      code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      extra = 2;
      code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    // The difference counts the lead byte too, so it must exceed `extra`; this keeps the reads
    // below inside the text.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // 0xD800 (a surrogate), F4 90 80 80 to 0x110000 (too large). Two-byte forms need no check,
    // since a lead of C2 or more gives at least 0x80.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  /// The next token; false with `error` set for a character or literal that is no token.
  bool next(Token& token, std::string& error) {
    skipBlanks();
    token = Token();
    token.position = {line_, column()};
    if (at_ >= text_.size()) return true;
    char c = text_[at_];
    if (c == '/' && peek(1) == '/') {
      // Only a `///` line is documentation; `//` and `////...` are comments, skipped above.
      size_t end = text_.find('\n', at_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(at_ + 3, end - at_ - 3);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (!validUtf8(line)) {
        error = "documentation is not valid UTF-8";
        return false;
      }
      // Documentation lands in generated comments, JSON and terminals: a carriage return would
      // end a comment's line there, an escape would steer a terminal. A tab is text.
      for (size_t k = 0; k < line.size(); ++k) {
        auto byte = static_cast<unsigned char>(line[k]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
          token.position.column += static_cast<int>(line.data() - text_.data() - at_ + k);
          error = "documentation holds the control character " + controlName(byte);
          return false;
        }
      }
      token.kind = Token::DOC;
      token.text = std::string(line);
      at_ = end;
      return true;
    }
    if (isIdentStart(c)) {
      size_t start = at_;
      while (at_ < text_.size() && isIdentPart(text_[at_])) ++at_;
      token.kind = Token::IDENT;
      token.text = std::string(text_.substr(start, at_ - start));
      if (token.text.size() > MAX_IDENTIFIER) {
        error = "a name is at most " + std::to_string(MAX_IDENTIFIER) + " characters";
        return false;
      }
      return true;
    }
    if (c >= '0' && c <= '9') return lexNumber(token, error);
    if (c == '"') return lexString(token, error);
    if (c == '-' && peek(1) == '>') {
      token.kind = Token::PUNCT;
      token.text = "->";
      at_ += 2;
      return true;
    }
    if (std::string_view("{}()<>;:,?.=-").find(c) != std::string_view::npos) {
      token.kind = Token::PUNCT;
      token.text = std::string(1, c);
      ++at_;
      return true;
    }
    error = describeCharacter(c);
    return false;
  }

 private:
  // Past the end this gives '\0', which matches none of the characters looked for, so look-ahead
  // needs no bounds check.
  char peek(size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
  int column() const { return static_cast<int>(at_ - lineStart_) + 1; }

  // Of the slash forms, "// x" and "//// x" are skipped and "/// x" is left for next(). A comment
  // is skipped up to its line end, which the next turn of the loop then counts.
  void skipBlanks() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '\n') {
        ++at_;
        ++line_;
        lineStart_ = at_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++at_;
      } else if (c == '/' && peek(1) == '/' && !(peek(2) == '/' && peek(3) != '/')) {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else {
        return;
      }
    }
  }

  bool lexNumber(Token& token, std::string& error) {
    size_t start = at_;
    uint64_t value = 0;
    bool hex = text_[at_] == '0' && (peek(1) == 'x' || peek(1) == 'X');
    if (hex) at_ += 2;
    size_t digits = 0;
    while (at_ < text_.size()) {
      char c = text_[at_];
      int digit = -1;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else if (isIdentPart(c))
        digit = 99;
      else
        break;
      if (digit == 99) {
        error = "malformed number";
        return false;
      }
      // Up to 2^63: the magnitude of every i64, the least included.
      constexpr uint64_t LIMIT = uint64_t{1} << 63;
      if (value > (LIMIT - static_cast<uint64_t>(digit)) / (hex ? 16 : 10)) {
        error = "number out of range";
        return false;
      }
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
      ++at_;
      ++digits;
    }
    if (digits == 0) {
      error = "malformed number";
      return false;
    }
    token.kind = Token::NUMBER;
    token.number = value;
    token.text = std::string(text_.substr(start, at_ - start));
    return true;
  }

  bool lexString(Token& token, std::string& error) {
    size_t start = ++at_;
    while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\n') {
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 || c == '\\') {
        error = "a string is written without escapes or control characters";
        return false;
      }
      ++at_;
    }
    if (at_ >= text_.size() || text_[at_] != '"') {
      error = "unterminated string";
      return false;
    }
    token.kind = Token::STRING;
    token.text = std::string(text_.substr(start, at_ - start));
    ++at_;
    if (!validUtf8(token.text)) {
      error = "a string is not valid UTF-8";
      return false;
    }
    return true;
  }

  static std::string controlName(unsigned char byte) {
    static const char HEX[] = "0123456789ABCDEF";
    return std::string("U+00") + HEX[byte >> 4] + HEX[byte & 0xF];
  }

  static std::string describeCharacter(char c) {
    // Unsigned, so that bytes from 0x80 up do not become negative indexes into HEX: byte 0xC3 is
    // shown as 0xc3.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7F) return std::string("unexpected character '") + c + "'";
    static const char HEX[] = "0123456789abcdef";
    return std::string("unexpected byte 0x") + HEX[byte >> 4] + HEX[byte & 0xF];
  }

  std::string_view text_;
  size_t at_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
};

// How a message names the token it found. Strings and documentation are described without their
// content, which may be long.
std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::END: return "the end of the file";
    case Token::IDENT: return inQuotes(token.text);
    case Token::NUMBER: return "the number " + token.text;
    case Token::STRING: return "a string";
    case Token::DOC: return "a documentation comment";
    case Token::PUNCT: return inQuotes(token.text);
  }
  return "?";
}

class Parser {
 public:
  Parser(const std::string& path, std::string_view text, Error& error)
      : lexer_(text), error_(error) {
    // Set once here, so that fail() needs only a position and a message.
    error_.file = path;
  }

  bool parse(File& file) {
    if (!advance()) return false;
    std::string doc;
    bool declared = false;  // a definition was seen: imports and package come before them
    bool packaged = false;  // the package was seen: imports come before it
    while (current_.kind != Token::END) {
      if (!takeDoc(doc)) return false;
      if (isWord("import") || isWord("package")) {
        if (!doc.empty()) return fail(docPosition_, "documentation stands before a definition");
        if (declared) return fail(current_.position, current_.text + " comes before definitions");
        if (isWord("import") && packaged) {
          return fail(current_.position, "import comes before the package");
        }
        bool ok = isWord("import") ? parseImport(file) : parsePackage(file);
        if (!ok) return false;
        packaged = packaged || !file.package.empty();
        continue;
      }
      declared = true;
      if (isWord("interface")) {
        if (!parseInterface(file, std::move(doc))) return false;
      } else if (isWord("record")) {
        if (!parseRecord(file, std::move(doc))) return false;
      } else if (isWord("enum")) {
        if (!parseEnum(file, std::move(doc))) return false;
      } else if (current_.kind == Token::END) {
        return fail(docPosition_, "documentation stands before a definition");
      } else {
        return unexpected("'interface', 'record' or 'enum'");
      }
      doc.clear();
    }
    return true;
  }

 private:
  bool advance() {
    std::string message;
    // The lexer sets the position even when it fails, so the error points at the token it could
    // not read.
    if (!lexer_.next(current_, message)) return fail(current_.position, message);
    return true;
  }

  // Returns false so that a caller can report and leave in one statement.
  bool fail(Position position, std::string message) {
    error_.position = position;
    error_.message = std::move(message);
    return false;
  }
  bool unexpected(const std::string& wanted) {
    return fail(current_.position, "expected " + wanted + ", found " + describe(current_));
  }

  // The kind is compared as well as the text: the string "import" in quotes is not the word
  // import.
  bool isWord(std::string_view word) const {
    return current_.kind == Token::IDENT && current_.text == word;
  }
  bool isPunct(std::string_view punct) const {
    return current_.kind == Token::PUNCT && current_.text == punct;
  }
  // Also reads the token after `punct`, so a false result may be a lexer error further on.
  bool expect(std::string_view punct) {
    if (!isPunct(punct)) return unexpected(inQuotes(punct));
    return advance();
  }

  /// Gathers the DOC tokens at the current position into `doc`, lines joined by "\n".
  bool takeDoc(std::string& doc) {
    doc.clear();
    bool first = true;
    while (current_.kind == Token::DOC) {
      // Remembers the first line of the block for later messages. The value is left alone when
      // there is no documentation, so it may be used only after a DOC token was taken.
      if (first) docPosition_ = current_.position;
      if (!first) doc += '\n';
      doc += current_.text;
      first = false;
      if (!advance()) return false;
    }
    return true;
  }
  // Gives documentation in the wrong place its own message, instead of "expected a name" or
  // "expected a type".
  bool refuseDoc() {
    if (current_.kind == Token::DOC) {
      return fail(current_.position,
                  "documentation stands before an interface, a record, a method or a field");
    }
    return true;
  }

  /// One identifier, checked against the names the language refuses.
  bool parseName(std::string& name, Position& position) {
    if (!refuseDoc()) return false;
    if (current_.kind != Token::IDENT) return unexpected("a name");
    std::string why = refusedName(current_.text);
    if (!why.empty()) return fail(current_.position, why);
    name = current_.text;
    position = current_.position;
    return advance();
  }

  // `position` is that of the first part. Each part passes through parseName(), so "a.class" is
  // refused at "class". Blanks around a dot are accepted and do not enter the name.
  bool parseQualified(std::string& name, Position& position) {
    Position part;
    if (!parseName(name, position)) return false;
    while (isPunct(".")) {
      if (!advance()) return false;
      std::string next;
      if (!parseName(next, part)) return false;
      name += "." + next;
    }
    return true;
  }

  bool parseImport(File& file) {
    Import import;
    import.position = current_.position;
    if (!advance()) return false;
    if (current_.kind != Token::STRING) return unexpected("the path of the file to import");
    if (current_.text.empty()) return fail(current_.position, "empty path");
    import.path = current_.text;
    if (!advance() || !expect(";")) return false;
    file.imports.push_back(std::move(import));
    return true;
  }

  bool parsePackage(File& file) {
    Position position = current_.position;
    if (!file.package.empty()) return fail(position, "a second package");
    if (!advance()) return false;
    Position at;
    if (!parseQualified(file.package, at)) return false;
    // A package becomes C++ namespaces; the first one may not be the standard library's.
    if (splitQualified(file.package).front() == "std") {
      return fail(at, "the package 'std' is C++'s own");
    }
    return expect(";");
  }

  /// A definition's name: qualified as written, or the file's package before it. Without a
  /// package, the first qualified name of the file gives it.
  bool qualify(File& file, std::string& name, Position position) {
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      // For "a.b.IFoo" the last dot is at 3, so the package becomes "a.b" and a later plain
      // "Entry" becomes "a.b.Entry". A qualified name is kept as written even when its package
      // differs from the file's.
      if (file.package.empty()) file.package = name.substr(0, dot);
      return true;
    }
    if (file.package.empty()) {
      return fail(position, inQuotes(name) +
                                " needs a package: write 'package NAME;' first or a "
                                "qualified name");
    }
    name = file.package + "." + name;
    return true;
  }

  bool parseInterface(File& file, std::string doc) {
    Interface interface;
    interface.doc = std::move(doc);
    if (!advance()) return false;
    if (!parseQualified(interface.name, interface.position)) return false;
    if (!qualify(file, interface.name, interface.position)) return false;
    if (!expect("{")) return false;
    while (true) {
      std::string methodDoc;
      if (!takeDoc(methodDoc)) return false;
      if (isPunct("}")) {
        if (!methodDoc.empty()) return fail(docPosition_, "documentation stands before nothing");
        break;
      }
      if (isWord("const")) {
        Constant constant;
        constant.doc = std::move(methodDoc);
        if (!parseConstant(constant)) return false;
        interface.constants.push_back(std::move(constant));
        continue;
      }
      Method method;
      method.doc = std::move(methodDoc);
      if (!parseMethod(method)) return false;
      interface.methods.push_back(std::move(method));
    }
    if (!advance()) return false;
    if (isPunct(";") && !advance()) return false;
    file.interfaces.push_back(std::move(interface));
    return true;
  }

  // const TYPE NAME = VALUE; with a bool, an integer or an s16 (a string) of that type.
  bool parseConstant(Constant& constant) {
    if (!advance()) return false;
    Position typeAt = current_.position;
    if (!parseType(constant.type, 0)) return false;
    Type::Kind kind = constant.type.kind;
    bool integer = kind == Type::I32 || kind == Type::U32 || kind == Type::I64;
    if ((!integer && kind != Type::BOOL && kind != Type::S16) || constant.type.nullable) {
      return fail(typeAt, "a constant is a bool, an i32, a u32, an i64 or an s16");
    }
    if (!parseName(constant.name, constant.position)) return false;
    if (contains(MEMBER_NAMES, constant.name)) {
      return fail(constant.position,
                  inQuotes(constant.name) + " is a name of the generated classes");
    }
    if (!expect("=")) return false;
    Position valueAt = current_.position;
    if (kind == Type::BOOL) {
      if (!isWord("true") && !isWord("false")) return unexpected("true or false");
      constant.boolean = isWord("true");
    } else if (kind == Type::S16) {
      if (current_.kind != Token::STRING) return unexpected("a string");
      constant.text = current_.text;
    } else {
      bool negative = isPunct("-");
      if (negative && !advance()) return false;
      if (current_.kind != Token::NUMBER) return unexpected("a number");
      valueAt = current_.position;
      uint64_t magnitude = current_.number;
      // The largest magnitude of each type, below zero and above.
      uint64_t below = kind == Type::I64 ? uint64_t{1} << 63 : kind == Type::I32 ? 1u << 31 : 0;
      uint64_t above = kind == Type::I64 ? INT64_MAX : kind == Type::I32 ? INT32_MAX : UINT32_MAX;
      if (magnitude > (negative ? below : above)) {
        return fail(valueAt, "the value is not " + typeString(constant.type));
      }
      constant.integer = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    }
    if (!advance()) return false;
    return expect(";");
  }

  bool parseMethod(Method& method) {
    if (current_.kind != Token::NUMBER) return unexpected("a method code");
    if (current_.number == 0 || current_.number > MAX_METHOD_CODE) {
      return fail(current_.position,
                  "a method code is from 1 to " + std::to_string(MAX_METHOD_CODE));
    }
    method.code = static_cast<uint32_t>(current_.number);
    method.codePosition = current_.position;
    if (!advance() || !expect(":")) return false;
    if (isWord("oneway")) {
      method.oneway = true;
      if (!advance()) return false;
    }
    if (!parseName(method.name, method.position)) return false;
    if (contains(MEMBER_NAMES, method.name)) {
      return fail(method.position, inQuotes(method.name) + " is a name of the generated classes");
    }
    if (!parseParameters(method.in)) return false;
    if (isPunct("->")) {
      if (method.oneway) {
        return fail(current_.position,
                    "a oneway method answers nothing, not even its status: it takes no '->'");
      }
      if (!advance()) return false;
      if (!parseParameters(method.out)) return false;
    }
    return expect(";");
  }

  bool parseParameters(std::vector<Field>& fields) {
    if (!expect("(")) return false;
    // The empty list is recognized only right after "(". After a comma a type must follow, so a
    // trailing comma is an error.
    if (isPunct(")")) return advance();
    while (true) {
      Field field;
      if (!parseType(field.type, 0) || !parseName(field.name, field.position)) return false;
      fields.push_back(std::move(field));
      if (isPunct(")")) return advance();
      if (!expect(",")) return false;
    }
  }

  // Built like parseInterface(), but each entry is a type and a name closed by ";". A record with
  // no fields is accepted.
  bool parseRecord(File& file, std::string doc) {
    Record record;
    record.doc = std::move(doc);
    if (!advance()) return false;
    if (!parseQualified(record.name, record.position)) return false;
    if (!qualify(file, record.name, record.position)) return false;
    if (!expect("{")) return false;
    while (true) {
      std::string fieldDoc;
      if (!takeDoc(fieldDoc)) return false;
      if (isPunct("}")) {
        if (!fieldDoc.empty()) return fail(docPosition_, "documentation stands before nothing");
        break;
      }
      Field field;
      field.doc = std::move(fieldDoc);
      if (!parseType(field.type, 0) || !parseName(field.name, field.position)) return false;
      if (!expect(";")) return false;
      record.fields.push_back(std::move(field));
    }
    if (!advance()) return false;
    if (isPunct(";") && !advance()) return false;
    file.records.push_back(std::move(record));
    return true;
  }

  // enum a.Color { RED = 1; GREEN = -2; }: each value an int32, written out.
  bool parseEnum(File& file, std::string doc) {
    Enum enumeration;
    enumeration.doc = std::move(doc);
    if (!advance()) return false;
    if (!parseQualified(enumeration.name, enumeration.position)) return false;
    if (!qualify(file, enumeration.name, enumeration.position)) return false;
    if (!expect("{")) return false;
    while (true) {
      std::string valueDoc;
      if (!takeDoc(valueDoc)) return false;
      if (isPunct("}")) {
        if (!valueDoc.empty()) return fail(docPosition_, "documentation stands before nothing");
        break;
      }
      Enumerator enumerator;
      enumerator.doc = std::move(valueDoc);
      if (!parseName(enumerator.name, enumerator.position) || !expect("=")) return false;
      bool negative = isPunct("-");
      if (negative && !advance()) return false;
      if (current_.kind != Token::NUMBER) return unexpected("the enumerator's value");
      uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
      if (current_.number > limit) {
        return fail(current_.position, "an enumerator's value is an i32");
      }
      enumerator.value = negative ? static_cast<int32_t>(-static_cast<int64_t>(current_.number))
                                  : static_cast<int32_t>(current_.number);
      if (!advance() || !expect(";")) return false;
      enumeration.values.push_back(std::move(enumerator));
    }
    if (!advance()) return false;
    if (isPunct(";") && !advance()) return false;
    file.enums.push_back(std::move(enumeration));
    return true;
  }

  bool parseType(Type& type, int depth) {
    if (!refuseDoc()) return false;
    if (current_.kind != Token::IDENT) return unexpected("a type");
    type.position = current_.position;
    bool builtin = builtinKind(current_.text, type.kind);
    if (!builtin) {
      // A record or an interface; which one is known once every file is read.
      type.kind = Type::RECORD;
      Position at;
      if (!parseQualified(type.name, at)) return false;
    } else if (!advance()) {
      return false;
    }
    if (type.kind == Type::LIST) {
      if (depth >= MAX_TYPE_DEPTH) {
        return fail(type.position,
                    "lists nest at most " + std::to_string(MAX_TYPE_DEPTH) + " deep");
      }
      if (!expect("<")) return false;
      type.element.emplace_back();
      if (!parseType(type.element.back(), depth + 1) || !expect(">")) return false;
    }
    if (isPunct("?")) {
      if (type.kind != Type::S16 && type.kind != Type::RECORD) {
        return fail(current_.position, "only s16 and interface references may be null");
      }
      type.nullable = true;
      if (!advance()) return false;
    }
    return true;
  }

  Lexer lexer_;
  Error& error_;
  Token current_;
  Position docPosition_;
};

}  // namespace

// Gives the reason a name is refused, or "" for one that may be used. The name must not be empty,
// since its first and last characters are read. The tables are tried in turn, so "bool", which is
// in both, is reported as a C++ keyword.
std::string refusedName(std::string_view name) {
  std::string named = inQuotes(name);
  if (contains(CXX_KEYWORDS, name)) return named + " is a C++ keyword";
  if (contains(LANGUAGE_WORDS, name)) return named + " is a word of the interface language";
  // "_a", "a_" and "a__b" are refused; "a_b" passes. C++ keeps names with a double underscore for
  // the implementation.
  if (name.front() == '_' || name.back() == '_' || name.find("__") != std::string_view::npos) {
    return named + " is reserved: a name neither starts nor ends with '_' nor holds '__'";
  }
  return "";
}

bool parseFile(const std::string& path, std::string_view text, File& file, Error& error) {
  // Whatever the caller's File held is dropped. After a failure it may contain the definitions
  // read before the error, so it is of use only when the result is true.
  file = File();
  file.path = path;
  if (text.size() > MAX_FILE_SIZE) {
    error = {path, {1, 1}, "larger than " + std::to_string(MAX_FILE_SIZE) + " bytes"};
    return false;
  }
  // The tree holds copies of its strings, so `text` has to live only until this call returns.
  Parser parser(path, text, error);
  return parser.parse(file);
}

}  // namespace plovex::idl
