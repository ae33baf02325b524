// SPDX-License-Identifier: Apache-2.0
// The part of public_api.cc that uses the declarations of the value types (strings, vectors,
// statuses, the call timeout), and only those: install_test.sh links it with the rest against
// the installed library, and the test build links it against the value types' layer alone
// (plovex_core, cmake/plovex_layer_check.cmake), so that a declaration of theirs whose
// definition lives in a layer above fails that link.
#include <cstring>

#include "platform/binder.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/vector.h"

using namespace plovex;

void useTheValueTypes(void (*expect)(bool holds, const char* what)) {
  String16 text("h\xc3\xa9llo");
  String16 bytes("ab", 2);
  String16 units(u"xy", 2);
  String16 owned(std::u16string(u"z"));
  expect(text.size() == 5 && !text.empty() && text[1] == u'\u00e9', "String16 from UTF-8");
  expect(std::strcmp(text.toUtf8().c_str(), "h\xc3\xa9llo") == 0, "String16::toUtf8");
  expect(bytes < units && !(bytes == units) && owned.units() == u"z" && units.c_str()[2] == 0,
         "String16 comparisons");
  String8 eight("ab");
  eight.append("cd");
  eight.append("ef", 1);
  expect(eight == String8("abcde") && eight.length() == 5 && eight.view() == "abcde" &&
             std::strcmp(eight.c_str(), "abcde") == 0,
         "String8");

  Vector<int> numbers;
  numbers.reserve(3);
  numbers.add(1);
  int two = 2;
  numbers.add(two);
  numbers[1] = numbers.itemAt(0) + numbers[1];
  int sum = 0;
  for (int n : numbers) sum += n;
  expect(sum == 4 && numbers.size() == 2 && !numbers.empty(), "Vector");
  numbers.clear();
  expect(numbers.empty(), "Vector::clear");

  expect(std::strcmp(statusName(DEAD_OBJECT), "DEAD_OBJECT") == 0 && statusName(7) == nullptr,
         "statusName");
  const status_t statuses[] = {
      OK,         PERMISSION_DENIED, NAME_NOT_FOUND, WOULD_BLOCK,     NO_MEMORY,
      BAD_VALUE,  TOO_LARGE,         DEAD_OBJECT,    NOT_CONNECTED,   UNKNOWN_TRANSACTION,
      BAD_PARCEL, LIMIT_EXCEEDED,    TIMED_OUT,      FDS_NOT_ALLOWED, INVALID_OPERATION};
  for (status_t status : statuses) expect(statusName(status) != nullptr, "a status without name");

  int ms = 0;
  expect(parseCallTimeout("250", ms) && ms == 250 && !parseCallTimeout("-1", ms),
         "parseCallTimeout");
  expect(processCallTimeout() == DEFAULT_CALL_TIMEOUT_MS, "processCallTimeout");
  { CallTimeoutScope quick(100); }
}
