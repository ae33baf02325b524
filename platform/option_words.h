// SPDX-License-Identifier: Apache-2.0
// The words of a command line read as long options, `--name value` or `--name=value`. The
// option parsers of plovexd and plovex-monitor walk their words with it, so that both take a
// value the same two ways, refuse a value given to a flag, and word those errors alike.
// Internal: not installed.
#pragma once

#include <string>
#include <string_view>

namespace plovex {

class OptionWords {
 public:
  /// The words after the program's name: argv[1] to argv[argc - 1].
  OptionWords(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  /// Moves to the next word; false after the last one.
  bool next() {
    if (++index_ >= argc_) return false;
    word_ = argv_[index_];
    name_ = word_;
    hasAttached_ = false;
    attached_ = {};
    size_t equals = word_.find('=');
    if (word_.starts_with("--") && equals != std::string_view::npos) {
      name_ = word_.substr(0, equals);
      attached_ = word_.substr(equals + 1);
      hasAttached_ = true;
    }
    return true;
  }

  /// The current word as it was given.
  std::string_view word() const { return word_; }
  /// The option's name: the word, or what stands before its first '='.
  std::string_view name() const { return name_; }

  /// The option's value: what follows its '=', else the next word, which it then takes. False,
  /// with the reason in `error`, when there is none; `out` changes only on success.
  bool value(std::string_view& out, std::string& error) {
    if (hasAttached_) {
      out = attached_;
      return true;
    }
    if (index_ + 1 >= argc_) {
      error = "option " + std::string(name_) + " needs a value";
      return false;
    }
    out = argv_[++index_];
    return true;
  }

  /// Sets `out` for an option that takes no value; false, with the reason in `error`, when one
  /// was given after '='.
  bool flag(bool& out, std::string& error) const {
    if (hasAttached_) {
      error = "option " + std::string(name_) + " takes no value";
      return false;
    }
    out = true;
    return true;
  }

 private:
  int argc_;
  const char* const* argv_;
  int index_ = 0;
  std::string_view word_;
  std::string_view name_;
  bool hasAttached_ = false;  // the word had an '=' (its value may be empty)
  std::string_view attached_;
};

}  // namespace plovex
