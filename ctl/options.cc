// SPDX-License-Identifier: Apache-2.0
#include "ctl/options.h"

#include <cstdint>
#include <string_view>

#include "ctl/exit_status.h"
#include "ctl/suggest.h"
#include "platform/option_words.h"
#include "platform/unsigned_text.h"
#include "platform/wire/wire.h"

namespace plovex::ctl {
namespace {

// Turns the argument vector into a CtlOptions and supplies the usage text. The parser walks the
// words once: the first operand selects the verb, the later ones become its operands, and options
// are taken wherever they stand before "--". Rules that depend on the verb, such as operand counts
// and the options it accepts, are checked after the walk, since an option may come before its
// verb. Everything is gathered in a local result that reaches the caller only on success.
struct VerbName {
  const char* name;
  Verb verb;
};
// Used in both directions: the parser looks up the typed word, and verbName() finds the name for
// messages. A verb added here is accepted and suggested at once, but checkVerb() still needs its
// operand rules.
constexpr VerbName VERBS[] = {
    {"list", Verb::LIST}, {"describe", Verb::DESCRIBE}, {"call", Verb::CALL},
    {"wait", Verb::WAIT}, {"check", Verb::CHECK},       {"complete", Verb::COMPLETE},
};

// Every option, for "did you mean"; "-h" is --help's short form.
const std::vector<std::string> OPTION_NAMES = {
    "--socket",    "--interfaces", "--timeout", "--json",    "--template",
    "--interface", "--json-args",  "--help",    "--version",
};

// The most a timeout may be, in seconds: what the library's milliseconds hold.
constexpr uint64_t MOST_TIMEOUT_SECONDS = INT32_MAX / 1000;

// Seconds with at most three decimals ("2", "0.5", "1.250") as milliseconds.
bool parseSeconds(std::string_view text, int& ms) {
  // Without a point `point` is npos, and substr(0, npos) takes the whole text as the whole
  // seconds.
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  // Refuses "1."; its counterpart ".5" fails below, where the whole part is empty and does not
  // parse.
  if (point != std::string_view::npos && fraction.empty()) return false;
  if (fraction.size() > 3) return false;
  uint64_t seconds = 0, thousandths = 0;
  if (!parseUnsigned(whole, MOST_TIMEOUT_SECONDS, seconds)) return false;
  if (!fraction.empty() && !parseUnsigned(fraction, 999, thousandths)) return false;
  // Multiplies by ten for each decimal left out: "0.25" gives 25, is one digit short and becomes
  // 250, while "0.5" goes from 5 through 50 to 500.
  for (size_t i = fraction.size(); i < 3; ++i) thousandths *= 10;
  ms = static_cast<int>(seconds * 1000 + thousandths);
  return true;
}

// Verb::NONE is not in the table and gives an empty string instead of null, since checkVerb()
// builds a std::string from the result.
const char* verbName(Verb verb) {
  for (const VerbName& entry : VERBS) {
    if (entry.verb == verb) return entry.name;
  }
  return "";
}

// Whether a word is an operand that only looks like an option: a negative number, the
// negative infinity included.
bool isNegativeNumber(std::string_view word) {
  // Only the first character after the dash is looked at, so "-2x" is an operand as well and is
  // left to whatever reads the argument.
  return (word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9') ||
         word == "-inf" || word == "-Infinity";
}

// Checks the operands and the options that only some verbs take.
bool checkVerb(const CtlOptions& options, std::string& error) {
  const std::string verb = verbName(options.verb);
  const size_t count = options.operands.size();
  // True when the option was not given; otherwise it writes the error. The conditions around its
  // uses pick out the verbs that do not take the option, so a verb that accepts one must never
  // reach that check.
  auto only = [&](bool given, const char* option, const char* verbs) {
    if (given) error = std::string(option) + " is an option of " + verbs + ", not of " + verb;
    return !given;
  };
  if (options.verb != Verb::DESCRIBE) {
    if (!only(options.callTemplate, "--template", "describe")) return false;
    if (!only(options.interfaceName.has_value(), "--interface", "describe")) return false;
  }
  if (options.verb != Verb::CALL &&
      !only(options.jsonArguments.has_value(), "--json-args", "call")) {
    return false;
  }
  if (options.verb != Verb::LIST && options.verb != Verb::DESCRIBE && options.verb != Verb::CALL &&
      !only(options.json, "--json", "list, describe and call")) {
    return false;
  }
  switch (options.verb) {
    case Verb::NONE:
    // The operands of `complete` are a command line still being typed, so no count of them is
    // wrong.
    case Verb::COMPLETE: return true;
    case Verb::LIST:
      if (count > 0) error = "list takes no operand, not \"" + options.operands[0] + "\"";
      return count == 0;
    case Verb::WAIT:
    case Verb::CHECK:
      if (count == 1) return true;
      error = count == 0 ? verb + " needs a service name"
                         : verb + " takes one service name, not \"" + options.operands[1] + "\"";
      return false;
    case Verb::DESCRIBE: {
      // --interface takes the place of the service operand, which leaves room for the method
      // alone. `most` is also the index of the first surplus word: for "a b c" it is 2, and the
      // message names "c".
      const size_t most = options.interfaceName ? 1 : 2;
      if (!options.interfaceName && count == 0) {
        error = "describe needs a service name, or --interface NAME";
      } else if (count > most) {
        error = "describe takes " +
                std::string(options.interfaceName ? "at most a method" : "a service and a method") +
                ", not \"" + options.operands[most] + "\"";
      } else if (options.callTemplate && count != most) {
        // The method is the last operand in both forms, so it was given exactly when `count`
        // equals `most`: "describe calc" has 1 of 2 and is refused here.
        error = "--template needs a method";
      } else if (options.callTemplate && options.json) {
        error = "--template and --json cannot be used together";
      } else {
        return true;
      }
      return false;
    }
    case Verb::CALL:
      // Words past the method are its arguments. How many there should be depends on the method,
      // so they are not counted here.
      if (count >= 2) return true;
      error = count == 0 ? "call needs a service name and a method" : "call needs a method";
      return false;
  }
  return true;
}

}  // namespace

// Built from the table on first use and then shared, so the returned reference stays valid for
// later callers. `complete` is left out and is therefore never offered as a suggestion for a
// mistyped verb.
const std::vector<std::string>& verbNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const VerbName& entry : VERBS) {
      if (entry.verb != Verb::COMPLETE) all.emplace_back(entry.name);
    }
    return all;
  }();
  return names;
}

// Stops at the first word it refuses, so one error is reported for each run. A mistake in a word
// is found before any rule about the verb is checked, even when the verb came first.
bool parseCtlOptions(int argc, const char* const* argv, const char* environmentSocket,
                     CtlOptions& options, std::string& error) {
  CtlOptions result;
  bool operandsOnly = false;
  bool verbSeen = false;
  OptionWords words(argc, argv);
  // The first operand must match a verb's name exactly. After that even a verb's name is a plain
  // operand, so "check list" asks about a service called list.
  auto operand = [&](std::string_view word) {
    if (verbSeen) {
      result.operands.emplace_back(word);
      return true;
    }
    for (const VerbName& entry : VERBS) {
      if (word == entry.name) {
        result.verb = entry.verb;
        verbSeen = true;
        return true;
      }
    }
    error = "unknown verb \"" + std::string(word) + "\"" + didYouMean(word, verbNames()) +
            " (see --help)";
    return false;
  };
  while (words.next()) {
    const std::string_view word = words.word();
    // Tested before any option name: after "--" each word is an operand whatever it looks like,
    // and a lone "-" or a negative number would otherwise end up as an unknown option.
    if (operandsOnly || !word.starts_with("-") || word == "-" || isNegativeNumber(word)) {
      if (!operand(word)) return false;
      continue;
    }
    const std::string_view name = words.name();
    std::string_view text;
    // Two failures are told apart: with no value at all words.value() supplies the message, while
    // an empty one, as in "--socket=", gets the message built here from `what`. Past this check
    // `text` is not empty.
    auto value = [&](const char* what) {
      if (!words.value(text, error)) return false;
      if (text.empty()) error = std::string(name) + " needs " + what;
      return !text.empty();
    };
    if (word == "--") {
      operandsOnly = true;
    } else if (name == "--socket") {
      if (!value("a path")) return false;
      result.socketPath = text;
    } else if (name == "--interfaces") {
      if (!value("a folder")) return false;
      // Each --interfaces adds a folder, in the order given, whereas a repeated --socket or
      // --timeout keeps the last value.
      result.interfaceFolders.emplace_back(text);
    } else if (name == "--timeout") {
      if (!value("a number of seconds")) return false;
      int ms = 0;
      if (!parseSeconds(text, ms)) {
        error = "--timeout needs seconds from 0 to " + std::to_string(MOST_TIMEOUT_SECONDS) +
                " with at most three decimals (2, 0.5), not \"" + std::string(text) + "\"";
        return false;
      }
      result.timeoutMs = ms;
    } else if (name == "--interface") {
      if (!value("an interface name")) return false;
      result.interfaceName = std::string(text);
    } else if (name == "--json-args") {
      if (!value("a JSON object, or - for standard input")) return false;
      result.jsonArguments = std::string(text);
    } else if (name == "--json") {
      if (!words.flag(result.json, error)) return false;
    } else if (name == "--template") {
      if (!words.flag(result.callTemplate, error)) return false;
    } else if (name == "--help" || name == "-h") {
      if (!words.flag(result.help, error)) return false;
    } else if (name == "--version") {
      if (!words.flag(result.version, error)) return false;
    } else if (verbSeen && result.verb == Verb::COMPLETE) {
      // The completion hands over the words typed so far, options it does not know included.
      result.operands.emplace_back(word);
    } else {
      error =
          "unknown option " + std::string(name) + didYouMean(name, OPTION_NAMES) + " (see --help)";
      return false;
    }
  }
  // Help and version waive the verb and its rules, not the parsing: an unknown option beside them
  // has already been refused above.
  if (!result.help && !result.version) {
    if (!verbSeen) {
      error = "no verb given (see --help)";
      return false;
    }
    if (!checkVerb(result, error)) return false;
  }
  // An empty path can only mean that --socket was not given, because value() refuses an empty
  // text. The option therefore wins over the environment wherever it stands on the line.
  if (result.socketPath.empty()) result.socketPath = wire::socketPathFrom(environmentSocket);
  // The only write to `options`, placed after the last check that can fail.
  options = std::move(result);
  return true;
}

// The first literal is wrapped in std::string because two character pointers cannot be joined with
// +; from there on each + extends a string. The unit test searches this text for each option and
// for each verb with two spaces before it and one after, so keep that layout when adding one.
std::string ctlUsage() {
  return std::string(
             "usage: plovexctl [OPTIONS] VERB [OPERANDS]\n"
             "Lists, describes and calls the services of plovexd by their interfaces' names.\n"
             "\n"
             "  list [--json]                    every service: descriptor, pid, uid, process\n"
             "  describe SERVICE [METHOD] [--json]\n"
             "                                   the interface behind SERVICE: its methods with\n"
             "                                   their codes, inputs and results, their docs and\n"
             "                                   the records they use (--json: the description)\n"
             "  describe --interface NAME [METHOD] [--json]\n"
             "                                   the same for an interface, by its name\n"
             "  describe SERVICE METHOD --template\n"
             "                                   the method's inputs as JSON with zero values\n"
             "  call SERVICE METHOD [ARG...] [--json] [--json-args JSON|-]\n"
             "                                   one call, METHOD by name or code, each ARG by\n"
             "                                   position or as NAME=VALUE; the results by name\n"
             "                                   (--json: one JSON document)\n"
             "  wait SERVICE                     returns once SERVICE is registered\n"
             "  check SERVICE                    whether SERVICE is registered\n"
             "\n"
             "Arguments: i32 u32 i64 in decimal (or 0x...), f32 f64 as numbers (or nan, inf,\n"
             "-inf), bool as true or false, s16 as text,\n"
             "null for a nullable one, bytes as hex digits or @FILE, lists and records as\n"
             "JSON, references as null or the name of a service.\n"
             "\n"
             "  --socket PATH      the daemon's socket (default: $PLOVEX_SOCKET, else ") +
         wire::DEFAULT_SOCKET_PATH +
         ")\n"
         "  --interfaces DIR   the interface descriptions (NAME.json) in DIR, before those a\n"
         "                     service serves, instead of those in share/plovex/interfaces of\n"
         "                     this program's prefix and the folders of $PLOVEX_INTERFACES\n"
         "  --timeout SECONDS  how long each call waits for its answer (0: no limit)\n"
         "  --json             JSON output (list, describe, call)\n"
         "  --template         describe: a request ready to edit\n"
         "  --interface NAME   describe: an interface by its name\n"
         "  --json-args JSON   call: the inputs as one JSON object (-: from standard input)\n"
         "  --help             this text\n"
         "  --version          the version\n"
         "\n"
         "Exit status:\n" +
         EXIT_STATUS_TABLE;
}

}  // namespace plovex::ctl
