// SPDX-License-Identifier: Apache-2.0
#include "tools/mock_options.h"

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/unsigned_text.h"

namespace plovex {

namespace {

// Turns the words of a command line into a MockOptions value in a single left-to-right pass. Each
// word is looked up in a table of options that says whether it takes a value and whether it
// belongs to one service or to the whole process. A --service opens a new ServiceScript, and the
// service options after it are written to that newest script, so their position decides which
// service they change. Results build up in a local object that reaches the caller only on success,
// while a failure yields a one-line message.
const char HELP_TEXT[] =
    "usage: plovex-mock [--socket PATH] [--log FILE] --service NAME [SERVICE OPTIONS]\n"
    "                   [--service NAME [SERVICE OPTIONS]] ...\n"
    "\n"
    "Hosts scripted services for tests and demos: registers each NAME with the service\n"
    "manager, prints \"ready\" on a line of standard output once all of them are registered,\n"
    "and serves until SIGTERM or SIGINT (exit status 0).\n"
    "\n"
    "Options for the whole process (anywhere on the line):\n"
    "  --socket PATH    the manager's socket (default: $PLOVEX_SOCKET when set and not\n"
    "                   empty, else /run/plovex/plovexd.sock)\n"
    "  --log FILE       append one line per transaction received, the descriptor query\n"
    "                   included, before it is answered:\n"
    "                     NAME 0xCODE FLAGS HEX\n"
    "                   NAME as given, CODE as 8 lowercase hex digits, FLAGS in decimal, HEX\n"
    "                   the request's bytes as lowercase hex pairs; for an empty request the\n"
    "                   line ends after FLAGS\n"
    "  --help           print this text and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Service options (apply to the --service before them):\n"
    "  --descriptor TEXT        the interface descriptor (may be empty; default "
    "\"plovex.IMock\")\n"
    "  --descriptor-status N    the descriptor query returns status N (the descriptor is\n"
    "                           still written in the reply)\n"
    "  --descriptor-extra       the descriptor reply goes on after the descriptor with the\n"
    "                           int32 1 and the string \"extra\"\n"
    "  --descriptor-delay MS    wait MS milliseconds before answering the descriptor query\n"
    "                           (cut short when the mock is told to stop)\n"
    "  --reply echo             the reply holds the request's bytes after its interface token\n"
    "                           (empty when the request is too short to hold a token)\n"
    "  --reply hex:BYTES        the reply holds exactly BYTES, hex pairs (\"hex:\" is empty)\n"
    "  --status N               every call other than the descriptor query returns status N\n"
    "  --die-on-call            a call other than the descriptor query makes the process exit\n"
    "                           at once with status 3, without replying\n"
    "Without --reply the reply is empty; without --status calls return 0. N is a decimal\n"
    "32-bit integer, MS a decimal number of milliseconds. The descriptor query (code\n"
    "0x5f4e5446) is answered by the script above whatever its request holds.\n"
    "\n"
    "Each NAME may be given once, and each service option once per service. Values may\n"
    "also be given as --option=VALUE.\n"
    "\n"
    "Example:\n"
    "  plovex-mock --log calls.log --service mirror --descriptor demo.IMirror --reply echo \\\n"
    "              --service broken --descriptor-status -32\n"
    "  a call to mirror gets its arguments back; calls.log then holds lines such as\n"
    "  mirror 0x00000007 0 0c000000640065006d006f002e0049004d00690072...\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT; 1 when the manager cannot be reached, refuses\n"
    "a name or goes away for good, or the log cannot be opened; 2 for bad usage; 3 after\n"
    "--die-on-call.\n";

// Decimal, with a '-' before a negative value; no '+', no spaces.
bool parseInt32(std::string_view text, int32_t& value) {
  // The sign is removed first because the two sides have different limits: 2147483647 without it,
  // 2147483648 with it.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  if (!parseUnsigned(text, negative ? uint64_t{1} << 31 : INT32_MAX, magnitude)) return false;
  // Negating in 64 bits keeps the lowest value in range: "-2147483648" has magnitude 2147483648,
  // which an int32_t cannot hold before the sign is applied.
  value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                        : static_cast<int64_t>(magnitude));
  return true;
}

bool parseUint32(std::string_view text, uint32_t& value) {
  uint64_t parsed = 0;
  if (!parseUnsigned(text, UINT32_MAX, parsed)) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is valid and gives no bytes. On failure `bytes` keeps its old content, because the
// result is built apart and moved in last.
bool parseHex(std::string_view text, std::vector<uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> parsed;
  parsed.reserve(text.size() / 2);
  // The even length checked above keeps i + 1 inside the text. "0c00" gives 0 * 16 + 12 = 12, then
  // 0.
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexDigit(text[i]);
    int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    parsed.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  bytes = std::move(parsed);
  return true;
}

// The options of one service, each of which may be given once.
enum ServiceOption : unsigned {
  // Each option has its own bit, so one unsigned can hold the set already given, and the same
  // value serves as the case label in applyServiceOption.
  DESCRIPTOR = 1u << 0,
  DESCRIPTOR_STATUS = 1u << 1,
  DESCRIPTOR_EXTRA = 1u << 2,
  DESCRIPTOR_DELAY = 1u << 3,
  REPLY = 1u << 4,
  STATUS = 1u << 5,
  DIE_ON_CALL = 1u << 6,
};

// One row of the option table. The parser uses takesValue to decide whether to consume the next
// word or to refuse an "=VALUE".
struct OptionInfo {
  const char* name;
  bool takesValue;
  unsigned serviceBit;  // 0 for the options of the whole process
};

// Row order is free, since findOption compares whole names and "--descriptor" cannot match
// "--descriptor-status". A new row with bit 0 also needs its own branch in parseMockOptions;
// otherwise, after a --service, it would be accepted and do nothing.
const OptionInfo OPTIONS[] = {
    {"--help", false, 0},
    {"--version", false, 0},
    {"--socket", true, 0},
    {"--log", true, 0},
    {"--service", true, 0},
    {"--descriptor", true, DESCRIPTOR},
    {"--descriptor-status", true, DESCRIPTOR_STATUS},
    {"--descriptor-extra", false, DESCRIPTOR_EXTRA},
    {"--descriptor-delay", true, DESCRIPTOR_DELAY},
    {"--reply", true, REPLY},
    {"--status", true, STATUS},
    {"--die-on-call", false, DIE_ON_CALL},
};

// Returns a pointer into the static table, or null for an unknown name.
const OptionInfo* findOption(std::string_view name) {
  for (const OptionInfo& option : OPTIONS) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Applies one service option with its value to `script`; false with `error` set if the value
// is bad.
bool applyServiceOption(const OptionInfo& option, std::string_view value, ServiceScript& script,
                        std::string& error) {
  const std::string name = option.name;
  switch (option.serviceBit) {
    case DESCRIPTOR: script.descriptor = std::string(value); return true;
    case DESCRIPTOR_STATUS:
      if (parseInt32(value, script.descriptorStatus)) return true;
      error = name + " needs a 32-bit decimal integer, not '" + std::string(value) + "'";
      return false;
    case DESCRIPTOR_EXTRA: script.descriptorExtra = true; return true;
    case DESCRIPTOR_DELAY:
      if (parseUint32(value, script.descriptorDelayMs)) return true;
      error = name + " needs a decimal number of milliseconds, not '" + std::string(value) + "'";
      return false;
    case REPLY:
      if (value == "echo") {
        script.reply = ServiceScript::Reply::ECHO;
        return true;
      }
      // substr shortens the range for a value under four characters, so this comparison works for
      // any length. A bare "hex:" passes too, and selects BYTES with no bytes.
      if (value.substr(0, 4) == "hex:") {
        if (parseHex(value.substr(4), script.replyBytes)) {
          script.reply = ServiceScript::Reply::BYTES;
          return true;
        }
        error = name + " hex: needs whole pairs of hex digits, not '" +
                std::string(value.substr(4)) + "'";
        return false;
      }
      error = name + " needs 'echo' or 'hex:BYTES', not '" + std::string(value) + "'";
      return false;
    case STATUS:
      if (parseInt32(value, script.status)) return true;
      error = name + " needs a 32-bit decimal integer, not '" + std::string(value) + "'";
      return false;
    case DIE_ON_CALL: script.dieOnCall = true; return true;
  }
  return true;
}

}  // namespace

bool parseMockOptions(int argc, const char* const argv[], MockOptions& options,
                      std::string& error) {
  // Every error return drops this object, including a script that was only partly filled in.
  MockOptions parsed;
  std::unordered_set<std::string_view> names;  // views into argv, which outlives the parse
  unsigned givenForService = 0;  // the ServiceOption bits given for the current service
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    std::string_view value;
    bool inlineValue = false;
    // Only words starting with "--" are split, and at the first '=', so "--descriptor=a=b" gives
    // the value "a=b".
    if (word.substr(0, 2) == "--") {
      size_t equals = word.find('=');
      if (equals != std::string_view::npos) {
        // The value must be cut out before `word` is shortened, as equals + 1 would then lie past
        // its end and substr would throw.
        value = word.substr(equals + 1);
        word = word.substr(0, equals);
        // Tells "--descriptor=", which has an empty value, from "--descriptor", which takes the
        // next word.
        inlineValue = true;
      }
    }
    const OptionInfo* option = findOption(word);
    if (option == nullptr) {
      if (word.substr(0, 1) == "-") {
        error = "unknown option " + std::string(word);
      } else {
        error = "unexpected argument '" + std::string(word) + "'";
      }
      return false;
    }
    if (option->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        error = std::string(option->name) + " needs a value";
        return false;
      }
      // The next word is taken whatever it looks like, which lets "--descriptor-status -32" work.
      // Advancing i keeps the loop from reading it again as an option.
      value = argv[++i];
    } else if (!option->takesValue && inlineValue) {
      error = std::string(option->name) + " takes no value";
      return false;
    }

    // Returning here skips the check for at least one service, so --help alone succeeds. An error
    // in an earlier word has already ended the parse.
    if (word == "--help" || word == "--version") {
      (word == "--help" ? parsed.help : parsed.version) = true;
      options = std::move(parsed);
      return true;
    }
    // A repeated --socket or --log replaces the earlier value; only service names and service
    // options are checked for duplicates.
    if (word == "--socket") {
      parsed.socketPath = std::string(value);
      continue;
    }
    if (word == "--log") {
      parsed.logPath = std::string(value);
      continue;
    }
    if (word == "--service") {
      // The set covers the whole line, so a name is refused even when other services stand between
      // its two uses.
      if (!names.insert(value).second) {
        error = "service '" + std::string(value) + "' given twice";
        return false;
      }
      parsed.services.emplace_back();
      parsed.services.back().name = std::string(value);
      // A new service starts with no options given, so it may repeat those of the one before.
      givenForService = 0;
      continue;
    }
    // The branches above have dealt with the process-wide options, so only service options get
    // this far.
    if (parsed.services.empty()) {
      error = std::string(option->name) + " must follow a --service";
      return false;
    }
    // Fetched anew for each option, because adding a service can reallocate the vector and leave
    // older references dangling.
    ServiceScript& script = parsed.services.back();
    // After --descriptor and --reply the set is 1 + 16 = 17; a second --reply finds 17 & 16
    // nonzero and is refused before it can overwrite the first.
    if ((givenForService & option->serviceBit) != 0) {
      error = std::string(option->name) + " given twice for service '" + script.name + "'";
      return false;
    }
    givenForService |= option->serviceBit;
    if (!applyServiceOption(*option, value, script, error)) return false;
  }
  if (parsed.services.empty()) {
    error = "no --service given";
    return false;
  }
  options = std::move(parsed);
  return true;
}

// The text is a static array, so the pointer stays valid and the caller must not free it.
const char* mockHelpText() { return HELP_TEXT; }

}  // namespace plovex
