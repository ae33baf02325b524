// SPDX-License-Identifier: Apache-2.0
// The printer the C++ generator writes through: it indents by blocks and keeps lines within
// MAX_COLUMNS, breaking a line that is too long after the '(' of its first parameter list and
// between its parameters, and a comment between words. Text from the interface file (docs,
// file names) is made safe for a comment before it is printed (commentText).
#pragma once

#include <string>
#include <string_view>

namespace plovex::idl {

class CppPrinter {
 public:
  static constexpr size_t MAX_COLUMNS = 100;

  /// One line at the current indent, broken as the header says when it is too long.
  void line(std::string_view text);
  /// Lines as they are, each at the current indent (several may come in one `text`).
  void lines(std::string_view text);
  /// `word:` one space in from the enclosing block ("public", "private"), as a class writes it.
  void access(std::string_view word);
  /// An empty line (never two in a row).
  void blank();
  /// A `///` comment of `doc` (the text of an interface file), escaped, broken between words.
  void doc(std::string_view doc);
  /// A `//` comment of text the generator wrote itself, broken between words.
  void comment(std::string_view text);
  void indent() { indent_ += 2; }
  void outdent() { indent_ -= 2; }
  /// `text` as a line and one more level of indent: "namespace a {", "struct R {".
  void open(std::string_view text);
  /// One level less of indent, then `text`: "};", "}".
  void close(std::string_view text);

  const std::string& text() const { return out_; }

 private:
  void emit(std::string_view text);
  void wrapWords(std::string_view prefix, std::string_view text);

  std::string out_;
  size_t indent_ = 0;
  bool afterBlank_ = true;
};

/// `text` made safe for a `//` comment: control characters (line ends among them, which would
/// end the comment) written as \xNN, bytes that are not UTF-8 too, and a backslash that ends a
/// line (which would splice the next one into the comment) as \x5c.
std::string commentText(std::string_view text);

/// `bytes` as the body of a C++ string literal (no quotes): quote, backslash and every byte
/// outside printable ASCII as an escape (octal, so that no digit after it joins it).
std::string cppStringBody(std::string_view bytes);

}  // namespace plovex::idl
