// SPDX-License-Identifier: Apache-2.0
#include "daemon/options.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/option_words.h"
#include "platform/unsigned_text.h"

namespace plovex::daemon {
namespace {

// One numeric option: the word that selects it, the smallest and largest value accepted (both
// inclusive), and how the value is stored. `set` is a plain function pointer, so a row's lambda
// can capture nothing and reaches the limits only through its argument.
struct LimitOption {
  const char* name;
  uint64_t least;
  uint64_t most;
  // Called only once the value has passed the range of its row; the setters check nothing
  // themselves.
  void (*set)(Limits&, uint64_t);
};

// `most` is what keeps the casts in the setters lossless: a row that narrows to uint32_t stops at
// UINT32_MAX or below, while the rows that go up to 2^40 store the value without a cast. Keep to
// this when adding a row, and add its line to daemonUsage() by hand, since that text is not built
// from this table.
const LimitOption LIMIT_OPTIONS[] = {
    {"--max-transaction-data", 64, UINT32_MAX / 4,
     [](Limits& l, uint64_t v) { l.maxTransactionData = static_cast<uint32_t>(v); }},
    {"--max-objects", 1, 1u << 20,
     [](Limits& l, uint64_t v) { l.maxObjects = static_cast<uint32_t>(v); }},
    {"--max-queued-bytes", 4096, uint64_t{1} << 40,
     [](Limits& l, uint64_t v) { l.maxQueuedBytes = v; }},
    {"--max-pending-calls", 1, UINT32_MAX,
     [](Limits& l, uint64_t v) { l.maxPendingCalls = static_cast<uint32_t>(v); }},
    {"--max-pending-calls-per-uid", 1, UINT32_MAX,
     [](Limits& l, uint64_t v) { l.maxPendingCallsPerUid = static_cast<uint32_t>(v); }},
    {"--max-handles", 1, UINT32_MAX - 1,
     [](Limits& l, uint64_t v) { l.maxHandles = static_cast<uint32_t>(v); }},
    {"--max-handles-per-uid", 1, UINT32_MAX, [](Limits& l, uint64_t v) { l.maxHandlesPerUid = v; }},
    {"--max-queued-bytes-per-uid", 4096, uint64_t{1} << 40,
     [](Limits& l, uint64_t v) { l.maxQueuedBytesPerUid = v; }},
    {"--max-partial-bytes-per-uid", 4096, uint64_t{1} << 40,
     [](Limits& l, uint64_t v) { l.maxPartialBytesPerUid = v; }},
    {"--max-names-per-uid", 1, UINT32_MAX,
     [](Limits& l, uint64_t v) { l.maxNamesPerUid = static_cast<uint32_t>(v); }},
    {"--max-name-length", 1, 1u << 20,
     [](Limits& l, uint64_t v) { l.maxNameLength = static_cast<uint32_t>(v); }},
    {"--max-descriptors", 0, 4096,
     [](Limits& l, uint64_t v) { l.maxDescriptors = static_cast<uint32_t>(v); }},
    {"--max-connections-per-uid", 1, UINT32_MAX,
     [](Limits& l, uint64_t v) { l.maxConnectionsPerUid = static_cast<uint32_t>(v); }},
    {"--max-connections", 1, UINT32_MAX,
     [](Limits& l, uint64_t v) { l.maxConnections = static_cast<uint32_t>(v); }},
    {"--handshake-timeout-ms", 1, 3600000,
     [](Limits& l, uint64_t v) { l.handshakeTimeoutMs = static_cast<uint32_t>(v); }},
    {"--max-monitor-queued-bytes", 4096, uint64_t{1} << 40,
     [](Limits& l, uint64_t v) { l.maxMonitorQueuedBytes = v; }},
};

}  // namespace

// Everything is gathered in `result` and moved to `options` only at the very end, so a command
// line refused with BAD_VALUE leaves the caller's `options` as they were, even if earlier words
// were good.
status_t parseDaemonOptions(int argc, const char* const* argv, const char* environmentSocket,
                            DaemonOptions& options, std::string& error) {
  DaemonOptions result;
  OptionWords words(argc, argv);
  while (words.next()) {
    const std::string_view word = words.word();
    const std::string_view name = words.name();
    // Both helpers work on the option that `words` stands on at that moment and hand `error`
    // along, so a branch only has to return when they give false.
    auto value = [&](std::string_view& out) { return words.value(out, error); };
    auto flag = [&](bool& out) { return words.flag(out, error); };

    std::string_view text;
    if (name == "--socket") {
      if (!value(text)) return BAD_VALUE;
      // An empty path has to be refused here: after the loop an empty socketPath means that
      // --socket was not given, so it would quietly be replaced by the default.
      if (text.empty()) {
        error = "--socket needs a path";
        return BAD_VALUE;
      }
      result.socketPath = text;
    } else if (name == "--ready-fd") {
      uint64_t fd = 0;
      if (!value(text)) return BAD_VALUE;
      // The INT32_MAX bound makes the cast to int below lossless: 2147483647 is still taken,
      // 2147483648 is refused.
      if (!parseUnsigned(text, INT32_MAX, fd)) {
        error = "--ready-fd needs a descriptor number, not \"" + std::string(text) + "\"";
        return BAD_VALUE;
      }
      result.readyFd = static_cast<int>(fd);
    } else if (name == "--policy") {
      if (!value(text)) return BAD_VALUE;
      result.policyFile = text;
    } else if (name == "--check-policy") {
      if (!value(text)) return BAD_VALUE;
      if (text.empty()) {
        error = "--check-policy needs a path";
        return BAD_VALUE;
      }
      result.checkPolicy = text;
    } else if (name == "--stats") {
      if (!flag(result.stats)) return BAD_VALUE;
    } else if (name == "--json") {
      if (!flag(result.json)) return BAD_VALUE;
    } else if (name == "--verbose") {
      if (!flag(result.verbose)) return BAD_VALUE;
    } else if (name == "--help" || name == "-h") {
      if (!flag(result.help)) return BAD_VALUE;
    } else if (name == "--version") {
      if (!flag(result.version)) return BAD_VALUE;
    } else {
      // Words that match no branch above are looked up among the limits; null after the loop means
      // that no row has this name.
      const LimitOption* limit = nullptr;
      for (const LimitOption& candidate : LIMIT_OPTIONS) {
        if (name == candidate.name) limit = &candidate;
      }
      // Tested before a value is asked for, so a mistyped option is reported as unknown and not as
      // one with a bad value.
      if (limit == nullptr) {
        error = "unknown option " + std::string(word) + " (see --help)";
        return BAD_VALUE;
      }
      if (!value(text)) return BAD_VALUE;
      uint64_t number = 0;
      // parseUnsigned is given the upper bound, so only the lower one is left to compare. With
      // --max-queued-bytes, 4095 is below the least of 4096 and fails, while 4096 passes;
      // --max-descriptors has 0 as its least, so 0 is accepted there.
      if (!parseUnsigned(text, limit->most, number) || number < limit->least) {
        // The range in the message comes from the same row as the check, so the two cannot
        // disagree: a 0 for --max-name-length is told "needs a number from 1 to 1048576".
        error = std::string(limit->name) + " needs a number from " + std::to_string(limit->least) +
                " to " + std::to_string(limit->most) + ", not \"" + std::string(text) + "\"";
        return BAD_VALUE;
      }
      // A limit given twice is simply stored twice, so the last one counts.
      limit->set(result.limits, number);
    }
  }
  // Checked after the loop because the two flags may come in either order.
  if (result.json && !result.stats) {
    error = "--json goes with --stats";
    return BAD_VALUE;
  }
  // The environment is consulted only when no --socket was given, so the command line takes
  // precedence over it.
  if (result.socketPath.empty()) {
    result.socketPath = wire::socketPathFrom(environmentSocket);
  }
  options = std::move(result);
  return OK;
}

// The defaults in brackets are read from a freshly constructed Limits, so a changed default shows
// up here by itself; the option names and their units are plain text and must be kept in step with
// the parser.
std::string daemonUsage() {
  Limits d;
  auto n = [](uint64_t v) { return std::to_string(v); };
  // One line of the text a line of the source:
  // clang-format off
  return "usage: plovexd [--socket PATH] [--ready-fd N] [--policy FILE] [--verbose]\n"
         "               [limit options] [--help] [--version]\n"
         "       plovexd --stats [--json] [--socket PATH]\n"
         "       plovexd --check-policy FILE\n"
         "The service manager and router of plovex.\n"
         "  --socket PATH    listen at PATH (default: $PLOVEX_SOCKET, else " +
         std::string(wire::DEFAULT_SOCKET_PATH) +
         ")\n"
         "  --ready-fd N     write \"ready\\n\" to descriptor N and close it once listening\n"
         "  --policy FILE    who may register which names (lines \"UID NAME\", NAME may end in *)\n"
         "  --check-policy FILE  say whether FILE is a valid policy and what it allows, and exit\n"
         "  --stats          print the running daemon's statistics and exit\n"
         "  --json           with --stats: one JSON document, each use against its limit\n"
         "  --verbose        log routine events too\n"
         "limit options (defaults in brackets; plovexd(8) and limits.md in\n"
         "/usr/share/doc/plovex tell each):\n"
         "  --max-transaction-data BYTES   [" + n(d.maxTransactionData) + "]\n"
         "  --max-objects N                [" + n(d.maxObjects) + "]\n"
         "  --max-queued-bytes BYTES       [" + n(d.maxQueuedBytes) + "]\n"
         "  --max-pending-calls N          [" + n(d.maxPendingCalls) + "]\n"
         "  --max-pending-calls-per-uid N  [" + n(d.maxPendingCallsPerUid) + "]\n"
         "  --max-handles N                [" + n(d.maxHandles) + "]\n"
         "  --max-handles-per-uid N        [" + n(d.maxHandlesPerUid) + "]\n"
         "  --max-queued-bytes-per-uid BYTES  [" + n(d.maxQueuedBytesPerUid) + "]\n"
         "  --max-partial-bytes-per-uid BYTES [" + n(d.maxPartialBytesPerUid) + "]\n"
         "  --max-names-per-uid N          [" + n(d.maxNamesPerUid) + "]\n"
         "  --max-name-length UNITS        [" + n(d.maxNameLength) + "]\n"
         "  --max-descriptors N            [" + n(d.maxDescriptors) + "]\n"
         "  --max-connections-per-uid N    [" + n(d.maxConnectionsPerUid) + "]\n"
         "  --max-connections N            [" + n(d.maxConnections) + "]\n"
         "  --handshake-timeout-ms MS      [" + n(d.handshakeTimeoutMs) + "]\n"
         "  --max-monitor-queued-bytes BYTES  [" + n(d.maxMonitorQueuedBytes) + "]\n";
  // clang-format on
}

}  // namespace plovex::daemon
