// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary argument words to writeCallArguments, as `plovex call svc 3 WORDS...` would.
// The input is split at NUL bytes into words (at most MAX_WORDS).
//
// Every word list is accepted or rejected with status 10; what must hold either way: the return
// value, the status and the cursor agree; an error writes exactly one of the three diagnostics,
// the unknown word named as it stands in argv; and the request's bytes equal those that a plain
// model of the grammar builds from copies of the words (splitting KEY=VALUE by search, not by
// strtok_r), so that the in-place split neither reads nor writes outside its word.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call_arguments.h"
#include "commands/output.h"
#include "fuzz/fuzz_check.h"
#include "platform/parcel.h"
#include "platform/strings.h"
#include "platform/text_output.h"

using namespace plovex;

namespace {

constexpr size_t MAX_WORDS = 64;
constexpr int FIRST_ARGUMENT = 4;  // after "plovex call svc 3"

class StringOutput : public TextOutput {
 public:
  void write(const char* text, size_t length) override { text_.append(text, length); }
  std::string text_;
};

/// Splits a KEY=VALUE word as the grammar does: the first run of non-"=" characters is the key,
/// the next run the value.
struct KeyValue {
  std::string_view key;
  std::optional<std::string> value;
};
std::optional<KeyValue> splitKeyValue(std::string_view word) {
  size_t keyStart = word.find_first_not_of('=');
  if (keyStart == std::string_view::npos) return std::nullopt;
  size_t keyEnd = std::min(word.find('=', keyStart), word.size());
  KeyValue split{word.substr(keyStart, keyEnd - keyStart), std::nullopt};
  size_t valueStart = word.find_first_not_of('=', keyEnd);
  if (valueStart != std::string_view::npos) {
    size_t valueEnd = std::min(word.find('=', valueStart), word.size());
    split.value = std::string(word.substr(valueStart, valueEnd - valueStart));
  }
  return split;
}

/// The C library's atoi is (int)strtol(text, nullptr, 10).
int32_t number(const std::string& text) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<unsigned long>(std::strtol(text.c_str(), nullptr, 10))));
}

void writeModelString(Parcel& parcel, const std::optional<std::string>& text) {
  if (text)
    parcel.writeString16(String16(text->c_str()));
  else
    parcel.writeInt32(-1);
}

/// The request the grammar builds from `words`; `failsAt` is the index of the word that stops
/// it (words.size() for a missing operand), or nullopt.
Parcel modelRequest(const std::vector<std::string>& words, std::optional<size_t>& failsAt) {
  Parcel parcel;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "i32" || word == "s16") {
      if (++i == words.size()) {
        failsAt = i;
        return parcel;
      }
      if (word == "i32")
        parcel.writeInt32(number(words[i]));
      else
        parcel.writeString16(String16(words[i].c_str()));
      ++i;
    } else if (word == "null") {
      parcel.writeStrongBinder(nullptr);
      ++i;
    } else if (word == "intent") {
      std::optional<std::string> action, data, type, component;
      int32_t flags = 0;
      for (++i; i < words.size(); ++i) {
        std::optional<KeyValue> split = splitKeyValue(words[i]);
        if (!split) break;
        if (split->key == "action")
          action = split->value;
        else if (split->key == "data")
          data = split->value;
        else if (split->key == "type")
          type = split->value;
        else if (split->key == "launchFlags")
          flags = split->value ? number(*split->value) : 0;
        else if (split->key == "component")
          component = split->value;
      }
      writeModelString(parcel, action);
      writeModelString(parcel, data);
      writeModelString(parcel, type);
      parcel.writeInt32(flags);
      writeModelString(parcel, component);
      parcel.writeInt32(0);
      parcel.writeInt32(-1);
    } else {
      failsAt = i;
      return parcel;
    }
  }
  return parcel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && words.size() < MAX_WORDS) {
    size_t end = std::min(input.find('\0'), input.size());
    words.emplace_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }

  // argv's strings are writable copies, each exactly as long as its word.
  std::vector<std::vector<char>> storage;
  for (const char* fixed : {"plovex", "call", "svc", "3"}) {
    storage.emplace_back(fixed, fixed + std::strlen(fixed) + 1);
  }
  for (const std::string& word : words) {
    storage.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
  }
  std::vector<char*> argv;
  for (std::vector<char>& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  StringOutput results;
  StringOutput diagnostics;
  replaceStreamsForTesting(&results, &diagnostics);
  Parcel request;
  int status = 0;
  optind = FIRST_ARGUMENT;
  bool failed = writeCallArguments(request, argc, argv.data(), status);
  replaceStreamsForTesting(nullptr, nullptr);

  std::optional<size_t> failsAt;
  Parcel expected = modelRequest(words, failsAt);
  FUZZ_CHECK(failed == failsAt.has_value());
  FUZZ_CHECK(status == (failed ? 10 : 0));
  FUZZ_CHECK(results.text_.empty());
  FUZZ_CHECK(request.dataSize() == expected.dataSize());
  FUZZ_CHECK(request.dataSize() == 0 ||
             std::memcmp(request.data(), expected.data(), request.dataSize()) == 0);
  if (!failed) {
    FUZZ_CHECK(optind == argc);
    FUZZ_CHECK(diagnostics.text_.empty());
  } else {
    FUZZ_CHECK(optind == FIRST_ARGUMENT + static_cast<int>(*failsAt));
    if (optind == argc) {
      const std::string& last = words.back();
      FUZZ_CHECK(diagnostics.text_ == (last == "i32" ? "plovex: no integer supplied for 'i32'\n"
                                                     : "plovex: no string supplied for 's16'\n"));
    } else {
      // The failing word is never split: it is reported exactly as given.
      FUZZ_CHECK(std::strcmp(argv[optind], words[*failsAt].c_str()) == 0);
      FUZZ_CHECK(diagnostics.text_ == "plovex: unknown option " + words[*failsAt] + "\n");
    }
  }
  return 0;
}
