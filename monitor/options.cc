// SPDX-License-Identifier: Apache-2.0
#include "monitor/options.h"

#include "platform/option_words.h"
#include "platform/unsigned_text.h"
#include "platform/wire/wire.h"

#include <string_view>

namespace plovex::monitor {
namespace {

// A decimal number, or hexadecimal after 0x, from 0 to `most`.
bool parseNumber(std::string_view text, uint64_t most, uint64_t& value) {
  // The length test sends a bare "0x" down the decimal path, since no digit follows the prefix.
  // For "0x1F" only "1F" is handed on, with base 16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parseUnsigned(text.substr(2), most, value, 16);
  }
  return parseUnsigned(text, most, value);
}

}  // namespace

// Options are gathered in a local result and moved to the caller's at the very end, so every early
// return leaves `options` as it was. A repeated list option adds an entry; a repeated
// single-valued one keeps the last value.
status_t parseMonitorOptions(int argc, const char* const* argv, const char* environmentSocket,
                             MonitorOptions& options, std::string& error) {
  MonitorOptions result;
  // Kept apart from result.format, which holds only the last choice: after "--json --pcap f" it
  // says PCAP, and the clash would go unseen.
  bool json = false, pcap = false;
  OptionWords words(argc, argv);
  while (words.next()) {
    const std::string_view word = words.word();
    const std::string_view name = words.name();
    // Filled by value() and read by number() and the branches below. The lambdas hold it by
    // reference, so they serve only the current pass of the loop.
    std::string_view text;
    auto value = [&]() { return words.value(text, error); };
    auto flag = [&](bool& out) { return words.flag(out, error); };
    // A number option: false, with the reason, when the value is not a number in range.
    auto number = [&](const char* what, uint64_t least, uint64_t most, uint64_t& out) {
      if (!value()) return false;
      // parseNumber applies the upper bound and this line the lower one: "--pid 0" parses, then
      // fails against 1, and the error reads: --pid needs a process id, not "0".
      if (!parseNumber(text, most, out) || out < least) {
        error = std::string(name) + " needs " + what + ", not \"" + std::string(text) + "\"";
        return false;
      }
      return true;
    };

    // Wide enough for every range below; each narrowing cast relies on the upper bound given to
    // number().
    uint64_t n = 0;
    if (name == "--socket") {
      if (!value()) return BAD_VALUE;
      // An empty path must be refused here, because further down an empty socketPath means that no
      // --socket was given and the environment's value is taken.
      if (text.empty()) {
        error = "--socket needs a path";
        return BAD_VALUE;
      }
      result.socketPath = text;
    } else if (name == "--service") {
      if (!value()) return BAD_VALUE;
      if (text.empty()) {
        error = "--service needs a name";
        return BAD_VALUE;
      }
      result.services.emplace_back(text);
    } else if (name == "--pid") {
      if (!number("a process id", 1, INT32_MAX, n)) return BAD_VALUE;
      result.pids.push_back(static_cast<int32_t>(n));
    } else if (name == "--uid") {
      // 0 is accepted because it is root's user id.
      if (!number("a user id", 0, UINT32_MAX, n)) return BAD_VALUE;
      result.uids.push_back(static_cast<uint32_t>(n));
    } else if (name == "--code") {
      if (!number("a transaction code (decimal or 0x...)", 0, UINT32_MAX, n)) return BAD_VALUE;
      result.codes.push_back(static_cast<uint32_t>(n));
    } else if (name == "--json") {
      if (!flag(json)) return BAD_VALUE;
      result.format = Format::JSON;
    } else if (name == "--pcap") {
      if (!value()) return BAD_VALUE;
      if (text.empty()) {
        error = "--pcap needs a file (- for standard output)";
        return BAD_VALUE;
      }
      pcap = true;
      result.format = Format::PCAP;
      result.pcapFile = text;
    } else if (name == "--snaplen") {
      // The bound is INT32_MAX although the field is unsigned: the session sends the length as an
      // int32_t, with -1 for "not set", so 4294967295 would turn into -1. Zero stays distinct from
      // unset through the optional.
      if (!number("a number of bytes", 0, INT32_MAX, n)) return BAD_VALUE;
      result.snapLength = static_cast<uint32_t>(n);
    } else if (name == "--count") {
      // Zero is refused because the session compares after counting an event as shown, so a count
      // of 0 would still let one through.
      if (!number("a number of events from 1", 1, UINT64_MAX, n)) return BAD_VALUE;
      result.count = n;
    } else if (name == "--interfaces") {
      if (!value()) return BAD_VALUE;
      if (text.empty()) {
        error = "--interfaces needs a folder";
        return BAD_VALUE;
      }
      // One folder is enough to replace the default ones, and main then no longer asks services
      // for their descriptions.
      result.interfaceFolders.emplace_back(text);
    } else if (name == "--ready-fd") {
      // Only the range is checked here; main tests that the descriptor is open.
      if (!number("a descriptor number", 0, INT32_MAX, n)) return BAD_VALUE;
      result.readyFd = static_cast<int>(n);
    } else if (name == "--help" || name == "-h") {
      // Parsing goes on after --help, so a wrong word later on the line still gives BAD_VALUE
      // instead of the usage text.
      if (!flag(result.help)) return BAD_VALUE;
    } else if (name == "--version") {
      if (!flag(result.version)) return BAD_VALUE;
    } else if (word.starts_with("-")) {
      error = "unknown option " + std::string(word) + " (see --help)";
      return BAD_VALUE;
    } else {
      error = "unexpected argument \"" + std::string(word) + "\" (see --help)";
      return BAD_VALUE;
    }
  }
  // Tested after the loop, so the order of the two options does not matter.
  if (json && pcap) {
    error = "--json and --pcap cannot be used together";
    return BAD_VALUE;
  }
  if (result.socketPath.empty()) {
    result.socketPath = wire::socketPathFrom(environmentSocket);
  }
  options = std::move(result);
  return OK;
}

const char* monitorUsage() {
  // Static, so the text is joined once, on the first call, and the returned pointer stays valid
  // after the function returns. The first piece is wrapped in std::string so that + joins text.
  static const std::string usage =
      std::string(
          "usage: plovex-monitor [--socket PATH] [--service NAME]... [--pid PID]... "
          "[--uid UID]...\n"
          "                      [--code CODE]... [--json | --pcap FILE] [--snaplen BYTES]\n"
          "                      [--count N] [--interfaces DIR]... [--ready-fd N]\n"
          "       plovex-monitor --help | --version\n"
          "Shows every transaction, manager request and connection that plovexd handles.\n"
          "Only root and the daemon's own user may monitor.\n"
          "  --socket PATH    the daemon's socket (default: $PLOVEX_SOCKET, else ") +
      wire::DEFAULT_SOCKET_PATH +
      ")\n"
      "  --service NAME   only what concerns the object registered as NAME: calls to it and\n"
      "                   their replies, calls its process makes, manager requests naming it\n"
      "  --pid PID        only events whose caller or callee is process PID\n"
      "  --uid UID        only events whose caller runs as UID\n"
      "  --code CODE      only calls, replies and manager requests with CODE (or 0x...)\n"
      "                   (the same option given again widens it; different options narrow)\n"
      "  --json           one JSON object per line instead of text\n"
      "  --pcap FILE      a pcap capture to FILE (- for standard output) instead of text\n"
      "  --snaplen BYTES  send at most BYTES of each parcel (default: all of it)\n"
      "  --count N        exit after N events\n"
      "  --interfaces DIR decode calls and replies by the interface descriptions (NAME.json)\n"
      "                   in DIR, instead of those in share/plovex/interfaces of this\n"
      "                   program's prefix and in the folders of $PLOVEX_INTERFACES, and\n"
      "                   of those that services serve\n"
      "  --ready-fd N     write \"ready\\n\" to descriptor N and close it once attached\n"
      "  --help           this text\n"
      "  --version        the version\n";
  return usage.c_str();
}

}  // namespace plovex::monitor
