// SPDX-License-Identifier: Apache-2.0
// The command line of plovex-mock: which services to host and how each one answers.
//
//   plovex-mock [--socket PATH] [--log FILE] --service NAME [per-service options] ...
//
// Options that follow a --service belong to it, up to the next --service; --socket and --log
// belong to the whole process and may stand anywhere. Parsing is strict: every number must be
// a whole decimal number in range, every hex text whole byte pairs, and an option given twice
// for the same service is an error, so that a typo in a test's command line fails loudly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plovex {

/// The descriptor of a service whose command line gives no --descriptor.
constexpr char DEFAULT_MOCK_DESCRIPTOR[] = "plovex.IMock";

/// Exit status of the process when --die-on-call fires.
constexpr int DIE_ON_CALL_EXIT_STATUS = 3;

/// How one scripted service answers; one per --service.
struct ServiceScript {
  enum class Reply { EMPTY, ECHO, BYTES };

  std::string name;  // UTF-8, as given
  std::string descriptor = DEFAULT_MOCK_DESCRIPTOR;
  int32_t descriptorStatus = 0;
  bool descriptorExtra = false;  // the descriptor reply goes on with extra values
  uint32_t descriptorDelayMs = 0;
  Reply reply = Reply::EMPTY;
  std::vector<uint8_t> replyBytes;  // for Reply::BYTES
  int32_t status = 0;               // returned by every call other than the descriptor query
  bool dieOnCall = false;
};

struct MockOptions {
  std::string socketPath;  // empty: the platform's default ($PLOVEX_SOCKET or /run/plovex/...)
  std::string logPath;     // empty: no log
  std::vector<ServiceScript> services;
  bool help = false;     // --help was given: print the help and stop
  bool version = false;  // --version was given: print the version and stop
};

/// Parses argv[1] to argv[argc - 1]. Returns true and fills `options`, or returns false and
/// sets `error` to a one-line message (without the program name) and leaves `options` alone.
/// --help and --version stop the parse where they stand and succeed.
bool parseMockOptions(int argc, const char* const argv[], MockOptions& options, std::string& error);

/// The text of --help.
const char* mockHelpText();

}  // namespace plovex
