// SPDX-License-Identifier: Apache-2.0
#include "idl/cpp_printer.h"

#include <vector>

namespace plovex::idl {

namespace {

// The parameters of the first parameter list of `text`, split at its top-level commas, with
// where the list opens and closes; false when it has none that can be broken.
bool splitParameters(std::string_view text, size_t& open, size_t& close,
                     std::vector<std::string_view>& parameters) {
  open = text.find('(');
  if (open == std::string_view::npos) return false;
  int depth = 0;
  size_t start = open + 1;
  bool inString = false;
  // Starting on the '(' itself puts the whole list at depth 1, and only commas at that depth
  // split: "f(a, g(b, c))" gives "a," and "g(b, c)".
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == '}' || c == ']') --depth;
    if (depth == 1 && c == ',') {
      // Each piece keeps its comma, so line() only has to put a blank between pieces.
      parameters.push_back(text.substr(start, i + 1 - start));
      start = i + 2;  // past ", "
    }
    if (depth == 0) {
      close = i;
      // An empty list, "f()", pushes nothing here and so counts as one that cannot be broken.
      if (i > start) parameters.push_back(text.substr(start, i - start));
      return parameters.size() > 0;
    }
  }
  return false;
}

// Checks the one multi-byte sequence that starts at `at`. ASCII and stray continuation bytes give
// false, and `length` is set only on success.
bool validUtf8At(std::string_view text, size_t at, size_t& length) {
  auto byte = static_cast<unsigned char>(text[at]);
  size_t extra = byte >= 0xC2 && byte <= 0xDF   ? 1
                 : byte >= 0xE0 && byte <= 0xEF ? 2
                 : byte >= 0xF0 && byte <= 0xF4 ? 3
                                                : 0;
  if (extra == 0 || text.size() - at <= extra) return false;
  // The shift leaves the payload bits of the lead byte: 0x1F with one byte to follow, 0x0F with
  // two, 0x07 with three.
  uint32_t code = byte & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return false;
    code = code << 6 | (next & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, which is
  // below 0x800. Two-byte overlong forms are already out, since lead bytes start at C2.
  if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
    return false;
  }
  length = extra + 1;
  return true;
}

std::string hexEscape(unsigned char byte) {
  static const char HEX[] = "0123456789abcdef";
  return std::string("\\x") + HEX[byte >> 4] + HEX[byte & 15];
}

}  // namespace

std::string commentText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    if (byte < 0x20 || byte == 0x7F) {
      out += hexEscape(byte);
    } else if (byte < 0x80) {
      out += text[i];
    } else if (validUtf8At(text, i, length)) {
      out += text.substr(i, length);
    } else {
      out += hexEscape(byte);
      length = 1;
    }
    i += length;
  }
  // A backslash at the end, blanks after it or not, splices the next line into this one.
  size_t last = out.find_last_not_of(' ');
  if (last != std::string::npos && out[last] == '\\') {
    // Drops the backslash together with the blanks after it, so "evil \" and three blanks becomes
    // "evil \x5c". Tabs were escaped above, so only blanks can follow it.
    out.erase(last);
    out += "\\x5c";
  }
  return out;
}

std::string cppStringBody(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F || c == '?') {
      // '?' too: "??" followed by some characters was a trigraph before C++17.
      out += '\\';
      // Three octal digits every time, the most such an escape can take: 0xFF gives \377 and '?'
      // gives \077.
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out;
}

void CppPrinter::emit(std::string_view text) {
  if (text.empty()) {
    out_ += '\n';
    return;
  }
  out_.append(indent_, ' ');
  out_ += text;
  out_ += '\n';
  afterBlank_ = false;
}

void CppPrinter::line(std::string_view text) {
  // Width is counted in bytes, and a line of exactly MAX_COLUMNS still fits.
  if (indent_ + text.size() <= MAX_COLUMNS) {
    emit(text);
    return;
  }
  size_t open = 0;
  size_t close = 0;
  std::vector<std::string_view> parameters;
  if (!splitParameters(text, open, close, parameters)) {
    emit(text);  // nothing to break it at: a name longer than a line allows
    return;
  }
  // Continuation lines line up after the '(' when that leaves room, else 4 more spaces in.
  size_t align = indent_ + open + 1;
  // With indent 2 and the '(' at index 37, align is 40 and stays; with the '(' at index 70 it
  // would be 73, leaving under 40 columns, so it becomes 6.
  if (align + 40 > MAX_COLUMNS) align = indent_ + 4;
  std::string current(text.substr(0, open + 1));
  size_t start = indent_;
  auto flush = [&] {
    out_.append(start, ' ');
    out_ += current;
    out_ += '\n';
    current.clear();
    start = align;
  };
  std::string_view tail = text.substr(close);
  for (size_t i = 0; i < parameters.size(); ++i) {
    std::string piece(parameters[i]);
    // The text from the ')' on travels with the last parameter, so it counts towards that line's
    // width and never stands alone.
    if (i + 1 == parameters.size()) piece += tail;
    bool joined = !current.empty() && current.back() != '(';
    // A piece that does not fit moves to the next line whole; one wider than a line still goes out
    // unbroken.
    if (!current.empty() &&
        start + current.size() + (joined ? 1 : 0) + piece.size() > MAX_COLUMNS) {
      flush();
      joined = false;
    }
    if (joined) current += ' ';
    current += piece;
  }
  flush();
  afterBlank_ = false;
}

void CppPrinter::lines(std::string_view text) {
  size_t start = 0;
  // A line end that closes `text` adds no empty line, while one in the middle does.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

void CppPrinter::blank() {
  if (afterBlank_ || out_.empty()) return;
  out_ += '\n';
  afterBlank_ = true;
}

void CppPrinter::wrapWords(std::string_view prefix, std::string_view text) {
  size_t room =
      MAX_COLUMNS > indent_ + prefix.size() + 20 ? MAX_COLUMNS - indent_ - prefix.size() : 20;
  // An empty line of a doc prints as a bare "///", without the prefix's trailing blank.
  if (text.empty()) {
    std::string bare(prefix);
    while (!bare.empty() && bare.back() == ' ') bare.pop_back();
    emit(bare);
    return;
  }
  while (!text.empty()) {
    size_t cut = text.size();
    if (cut > room) {
      // The last blank that keeps the piece within `room` wins. Without one, the cut moves on to
      // the next blank, so a long word overflows rather than being split. The cut is never 0,
      // which is what lets the loop end.
      cut = text.rfind(' ', room);
      if (cut == std::string_view::npos || cut == 0) cut = text.find(' ', room);
      if (cut == std::string_view::npos) cut = text.size();
    }
    std::string piece(text.substr(0, cut));
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    // A piece broken off after a backslash would splice the next line into the comment.
    if (!piece.empty() && piece.back() == '\\') {
      piece.pop_back();
      piece += "\\x5c";
    }
    emit(std::string(prefix) + piece);
    text.remove_prefix(cut);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
}

void CppPrinter::doc(std::string_view doc) {
  if (doc.empty()) return;
  size_t start = 0;
  // The `<=` keeps a last empty line: "a\n" prints "/// a" and then "///". Splitting comes before
  // commentText, which would turn the line ends into \x0a.
  while (start <= doc.size()) {
    size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    wrapWords("/// ", commentText(doc.substr(start, end - start)));
    start = end + 1;
  }
}

// Nothing is escaped here: a line end in `text` would end the comment, so text from an interface
// file has to pass through commentText first.
void CppPrinter::comment(std::string_view text) { wrapWords("// ", text); }

void CppPrinter::access(std::string_view word) {
  // With the members at indent 2 the word gets one space; the test keeps the unsigned subtraction
  // from wrapping at indent 0.
  out_.append(indent_ >= 2 ? indent_ - 1 : 0, ' ');
  out_ += word;
  out_ += ":\n";
  afterBlank_ = false;
}

void CppPrinter::open(std::string_view text) {
  line(text);
  indent();
}

void CppPrinter::close(std::string_view text) {
  // Outdenting first lines the brace up with the text that opened the block. Each close() needs
  // its open(), since indent_ is unsigned.
  outdent();
  line(text);
}

}  // namespace plovex::idl
