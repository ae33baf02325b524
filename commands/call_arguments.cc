// SPDX-License-Identifier: Apache-2.0
// The argument loop reads one word at a time from argv[optind]. Numbers are converted with
// atoi: leading white space, an optional sign, decimal digits up to the first other character,
// 0 when there is no number. For a number outside the 32-bit range the value is what glibc's
// atoi gives, (int)strtol(text, nullptr, 10): strtol clamps to the range of long and the low
// 32 bits of that are kept: 2147483648 gives -2147483648, 4294967297 gives 1, a number above
// the range of long gives -1 (the low bits of LONG_MAX) and one below it 0.
//
// An intent's words are KEY=VALUE, split in place by two strtok_r calls that share one saved
// context: the key is the first run of non-"=" characters, the value the next run; anything
// after the value is ignored. The fields point into argv; nothing is copied.
#include "commands/call_arguments.h"

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/commands.h"
#include "commands/output.h"
#include "platform/binder.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"
#include "platform/text_output.h"

namespace plovex {

namespace {

/// Room for this many category names; more are ignored.
constexpr size_t MAX_CATEGORIES = 16;

struct IntentFields {
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  int32_t launchFlags = 0;
  const char* component = nullptr;
  // Split from the "categories" value and ended by a null entry. The request does not carry
  // them: the record's sixth element is always 0.
  char* categories[MAX_CATEGORIES + 1] = {};
};

/// Splits `value` at "," in place into `fields.categories`, skipping empty names and ignoring
/// every name after the MAX_CATEGORIES-th. A second saved context keeps this split apart from
/// the KEY=VALUE one.
void splitCategories(char* value, IntentFields& fields) {
  size_t count = 0;
  if (value != nullptr) {
    char* context = nullptr;
    for (char* name = strtok_r(value, ",", &context); name != nullptr && count < MAX_CATEGORIES;
         name = strtok_r(nullptr, ",", &context)) {
      fields.categories[count++] = name;
    }
  }
  fields.categories[count] = nullptr;
}

/// Applies one KEY=VALUE to the fields; a later key overrides an earlier one, a missing value
/// included. Unknown keys are ignored.
void applyIntentKey(const char* key, char* value, IntentFields& fields) {
  if (strcmp(key, "action") == 0) {
    fields.action = value;
  } else if (strcmp(key, "data") == 0) {
    fields.data = value;
  } else if (strcmp(key, "type") == 0) {
    fields.type = value;
  } else if (strcmp(key, "launchFlags") == 0) {
    // Without a value the flags are 0; atoi never sees a missing text.
    fields.launchFlags = value != nullptr ? atoi(value) : 0;
  } else if (strcmp(key, "component") == 0) {
    fields.component = value;
  } else if (strcmp(key, "categories") == 0) {
    splitCategories(value, fields);
  }
}

/// Consumes the KEY=VALUE words after "intent" and writes the intent record. Stops, without
/// consuming it, at the first word that has no key.
void writeIntent(Parcel& request, int argc, char** argv) {
  IntentFields fields;
  while (optind < argc) {
    char* context = nullptr;
    char* key = strtok_r(argv[optind], "=", &context);
    if (key == nullptr) break;
    char* value = strtok_r(nullptr, "=", &context);
    applyIntentKey(key, value, fields);
    ++optind;
  }
  writeNullableString16(request, fields.action);
  writeNullableString16(request, fields.data);
  writeNullableString16(request, fields.type);
  request.writeInt32(fields.launchFlags);
  writeNullableString16(request, fields.component);
  request.writeInt32(0);
  request.writeInt32(-1);
}

/// Reports an argument error: the diagnostic on one line, USAGE_ERROR_EXIT. Returns true, what
/// writeCallArguments returns for it.
bool failArguments(int& status, const char* message) {
  diagnosticStream() << message << endl;
  status = USAGE_ERROR_EXIT;
  return true;
}

/// As above, for a message followed by the word it names, exactly as in argv.
bool failArguments(int& status, const char* message, const char* word) {
  diagnosticStream() << message << word << endl;
  status = USAGE_ERROR_EXIT;
  return true;
}

}  // namespace

void writeNullableString16(Parcel& parcel, const char* text) {
  if (text == nullptr) {
    parcel.writeInt32(-1);
  } else {
    parcel.writeString16(String16(text));
  }
}

bool writeCallArguments(Parcel& request, int argc, char** argv, int& status) {
  while (optind < argc) {
    const char* word = argv[optind];
    if (strcmp(word, "i32") == 0) {
      ++optind;
      if (optind >= argc) return failArguments(status, "plovex: no integer supplied for 'i32'");
      request.writeInt32(atoi(argv[optind]));
      ++optind;
    } else if (strcmp(word, "s16") == 0) {
      ++optind;
      if (optind >= argc) return failArguments(status, "plovex: no string supplied for 's16'");
      request.writeString16(String16(argv[optind]));
      ++optind;
    } else if (strcmp(word, "null") == 0) {
      ++optind;
      request.writeStrongBinder(sp<IBinder>());
    } else if (strcmp(word, "intent") == 0) {
      ++optind;
      writeIntent(request, argc, argv);
    } else {
      // optind stays on the word.
      return failArguments(status, "plovex: unknown option ", word);
    }
  }
  return false;
}

}  // namespace plovex
