// SPDX-License-Identifier: Apache-2.0
#include "daemon/policy.h"

#include <cstdint>

#include "platform/event/untrusted_text.h"
#include "platform/utf.h"

namespace plovex::daemon {
namespace {

// Turns policy text into a list of uid and name rules, and answers from that list whether a uid
// may register a name. Parsing goes line by line: the comment is cut, the rest trimmed and split
// at the first gap, and small helpers check the two halves. Rules gather in a local vector that
// replaces the policy's own only after the last line passed. Lookups and the description then only
// read that list; root is let through before it is consulted, so its line is added by hand.
std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool parseUid(std::string_view text, uid_t& uid) {
  // Ten digits are enough for the largest 32-bit value, and even 9999999999 fits the 64-bit sum,
  // so the loop cannot overflow. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // (uid_t)-1 means "no uid" to the system calls; it cannot be a rule's uid.
  if (value >= UINT32_MAX) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

// Why `name` (UTF-8 from the file) cannot be a rule's name, or empty when it can.
std::string nameProblem(std::string_view name) {
  std::u16string units = utf8ToUtf16(name);
  // Malformed bytes do not survive the trip to UTF-16 and back, so any difference shows that the
  // input was not UTF-8.
  if (utf16ToUtf8(units) != name) return "the name is not UTF-8";
  for (char16_t unit : units) {
    if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0)) return "the name holds a control character";
  }
  return {};
}

}  // namespace

status_t Policy::parse(std::string_view text, Policy& policy, size_t& badLine,
                       std::string* reason) {
  std::vector<Rule> rules;
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The cut comes before the split, so a name cannot contain '#': "1000 a#b" is a rule for "a".
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;

    size_t gap = line.find_first_of(" \t");
    Rule rule{};
    std::string_view name =
        gap == std::string_view::npos ? std::string_view{} : trim(line.substr(gap));
    std::string problem;
    // Without a gap the whole line is taken as the uid and the name is empty, which fails here. A
    // second gap, as in "1000 a b", fails too.
    if (!parseUid(line.substr(0, gap), rule.uid) || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos) {
      problem = "expected \"UID NAME\"";
    } else {
      problem = nameProblem(name);
    }
    if (!problem.empty()) {
      badLine = lineNumber;
      if (reason != nullptr) *reason = std::move(problem);
      return BAD_VALUE;
    }
    // The name is not empty here, so back() is valid. Only a final '*' counts: "a*b" is an exact
    // name, "a*" the prefix "a", and a lone "*" an empty prefix that matches every name.
    rule.prefix = name.back() == '*';
    if (rule.prefix) name.remove_suffix(1);
    rule.name = utf8ToUtf16(name);
    rules.push_back(std::move(rule));
  }
  policy.rules_ = std::move(rules);
  return OK;
}

std::vector<std::string> Policy::describe() const {
  std::vector<std::string> lines;
  for (const Rule& rule : rules_) {
    std::string who = "uid " + std::to_string(rule.uid) + " may register ";
    if (rule.prefix && rule.name.empty()) {
      lines.push_back(who + "any name");
    } else if (rule.prefix) {
      lines.push_back(who + "the names that start with \"" + escapeUntrusted(rule.name) + "\"");
    } else {
      lines.push_back(who + "\"" + escapeUntrusted(rule.name) + "\"");
    }
  }
  lines.push_back("root may register any name");
  return lines;
}

bool Policy::allows(uid_t uid, std::u16string_view name) const {
  if (uid == 0) return true;
  for (const Rule& rule : rules_) {
    if (rule.uid != uid) continue;
    // Rules only grant, so their order does not matter and a uid may have several; the first match
    // decides.
    if (rule.prefix ? name.starts_with(rule.name) : name == rule.name) return true;
  }
  return false;
}

}  // namespace plovex::daemon
