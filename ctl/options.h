// SPDX-License-Identifier: Apache-2.0
// plovexctl's command line: the options (anywhere before "--"), the verb and its operands,
// parsed by a function that reads nothing but argv and the value of $PLOVEX_SOCKET it is
// given, so that its table of cases is a unit test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plovex::ctl {

enum class Verb { NONE, LIST, DESCRIBE, CALL, WAIT, CHECK, COMPLETE };

struct CtlOptions {
  Verb verb = Verb::NONE;
  std::vector<std::string> operands;          // the words after the verb, options taken out
  std::string socketPath;                     // --socket, else $PLOVEX_SOCKET, else the default
  std::vector<std::string> interfaceFolders;  // --interfaces, in order; empty: the default
  std::optional<int> timeoutMs;               // --timeout; 0: no limit; unset: the library's
  bool json = false;                          // --json
  bool callTemplate = false;                  // describe --template
  std::optional<std::string> interfaceName;   // describe --interface NAME
  std::optional<std::string> jsonArguments;   // call --json-args TEXT ("-": standard input)
  bool help = false;
  bool version = false;
};

/// True, or false with a one-line reason in `error` (a usage error: exit status 2). `options`
/// changes only on success. A word that starts with "-" and a digit, and "-inf" and
/// "-Infinity", are operands (negative numbers), not options.
bool parseCtlOptions(int argc, const char* const* argv, const char* environmentSocket,
                     CtlOptions& options, std::string& error);

/// The verbs' names, for "did you mean" and the completion.
const std::vector<std::string>& verbNames();

/// The --help text.
std::string ctlUsage();

}  // namespace plovex::ctl
