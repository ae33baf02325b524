// SPDX-License-Identifier: Apache-2.0
#include "commands/call_arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/parcel.h"
#include "testing/commands_test_support.h"

namespace plovex {
namespace {

using testing::Bytes;
using testing::CommandLine;

// Runs writeCallArguments over a table of argument lists and compares the request bytes, the
// diagnostic, the return value, the status and the final optind with what each row states. Further
// tests look at what the table can't show: the separate writes that make up a diagnostic, the
// string ends an intent leaves in argv, and the null string against the empty one. The parser
// reads and advances the global optind, so a test sets it to 4, the first word after CODE, before
// each call.
struct ArgumentCase {
  std::vector<std::string> words;  // the arguments after CODE
  Bytes request;                   // what they add to the request
  std::string diagnostic = "";
  // For a missing operand this is one past the last word, since optind has already left the
  // argument word: {"i32"} stops at 1. For an unknown word it is the index of that word.
  int stopsAt = -1;  // index in `words` of the failing word; -1: all consumed
};

// Copies exactly dataSize() bytes out of the parcel, so that an expectation compares whole
// requests and a surplus or missing value at the end fails too.
std::vector<uint8_t> requestBytes(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Builds the expected record of one intent; a null pointer stands for a field that was absent or
// had no value. intent(u"act2", nullptr, nullptr, 0, nullptr) gives the string act2, two null
// strings, 0, a null string, 0 and -1.
Bytes intent(const char16_t* action, const char16_t* data, const char16_t* type, int32_t flags,
             const char16_t* component) {
  Bytes bytes;
  for (const char16_t* text : {action, data, type}) {
    // The order is fixed by the record, not by the words: "type=t" before "data=d" still puts d
    // ahead of t.
    if (text != nullptr)
      bytes.str(text);
    else
      bytes.nullString();
  }
  bytes.i32(flags);
  if (component != nullptr)
    bytes.str(component);
  else
    bytes.nullString();
  // The closing 0 holds whatever "categories" was given, which is why the rows with nothing but
  // categories expect an empty intent.
  return bytes.i32(0).i32(-1);
}

// The first category names of a list longer than the room for them.
std::string manyCategories() {
  // Names c0 to c39 are more than the 16 the parser has room for, so c16 and later must be dropped
  // without touching the other fields. The row adds "action=a" after the list to show that the
  // next word is still split and stored.
  std::string list;
  for (int i = 0; i < 40; ++i) list += (i == 0 ? "c" : ",c") + std::to_string(i);
  return "categories=" + list + ",,";
}

// A row that gives just words and bytes keeps the defaults and so expects success. In the intent
// rows strtok_r skips leading "=" and takes a run of them as one separator: "=data=x" and
// "data==x" both give data the value x, while "data=a=b" gives a and drops b. A repeated key
// without a value sets the field back to null, or to 0 for launchFlags.
const ArgumentCase ARGUMENT_CASES[] = {
    {{}, Bytes()},
    {{"i32", "7", "s16", "hi", "null"}, Bytes().i32(7).str(u"hi").nullBinder()},
    // INT is atoi's: a leading number or 0.
    {{"i32", "-5"}, Bytes().i32(-5)},
    {{"i32", "12abc"}, Bytes().i32(12)},
    {{"i32", "abc"}, Bytes().i32(0)},
    {{"i32", "0x10"}, Bytes().i32(0)},
    {{"i32", " +7"}, Bytes().i32(7)},
    // Beyond 32 bits: the low 32 bits of strtol's clamped long.
    {{"i32", "2147483648"}, Bytes().i32(INT32_MIN)},
    {{"i32", "4294967297"}, Bytes().i32(1)},
    {{"i32", "99999999999999999999"}, Bytes().i32(-1)},
    {{"i32", "-99999999999999999999"}, Bytes().i32(0)},
    // The operand is taken whatever it is.
    {{"s16", ""}, Bytes().str(u"")},
    {{"s16", "null"}, Bytes().str(u"null")},
    {{"i32", "s16"}, Bytes().i32(0)},
    {{"s16", "caf\xC3\xA9"}, Bytes().str(u"caf\u00E9")},
    // Intents.
    {{"intent"}, Bytes().emptyIntent()},
    {{"intent", "action=act1", "component=comp1", "launchFlags=4"},
     intent(u"act1", nullptr, nullptr, 4, u"comp1")},
    {{"intent", "type=t", "data=d"}, intent(nullptr, u"d", u"t", 0, nullptr)},
    {{"intent", "action="}, Bytes().emptyIntent()},
    {{"intent", "action"}, Bytes().emptyIntent()},
    {{"intent", "action=act1", "action=act2"}, intent(u"act2", nullptr, nullptr, 0, nullptr)},
    {{"intent", "action=act1", "action"}, Bytes().emptyIntent()},
    {{"intent", "launchFlags=4", "launchFlags"}, Bytes().emptyIntent()},
    {{"intent", "data=a=b"}, intent(nullptr, u"a", nullptr, 0, nullptr)},
    {{"intent", "=data=x"}, intent(nullptr, u"x", nullptr, 0, nullptr)},
    {{"intent", "data==x"}, intent(nullptr, u"x", nullptr, 0, nullptr)},
    {{"intent", "launchFlags=0x10"}, Bytes().emptyIntent()},
    {{"intent", "launchFlags=-1"}, intent(nullptr, nullptr, nullptr, -1, nullptr)},
    {{"intent", "launchFlags=4294967297"}, intent(nullptr, nullptr, nullptr, 1, nullptr)},
    {{"intent", "launchFlags="}, Bytes().emptyIntent()},
    {{"intent", "Action=act1", "foo=bar", "x"}, Bytes().emptyIntent()},
    // Argument words inside an intent are ignored keys: nothing follows the record.
    {{"intent", "action=act1", "i32", "5", "intent", "null"},
     intent(u"act1", nullptr, nullptr, 0, nullptr)},
    {{"intent", "categories=x,y"}, Bytes().emptyIntent()},
    {{"intent", "categories"}, Bytes().emptyIntent()},
    {{"intent", "categories=,,,"}, Bytes().emptyIntent()},
    {{"intent", manyCategories(), "action=a"}, intent(u"a", nullptr, nullptr, 0, nullptr)},
    {{"null", "intent", "data=d"},
     Bytes().nullBinder().append(intent(nullptr, u"d", nullptr, 0, nullptr))},
    // A word without a key ends the intent and is then an unknown option.
    {{"intent", "action=act1", "", "i32", "5"},
     intent(u"act1", nullptr, nullptr, 0, nullptr),
     "plovex: unknown option \n",
     2},
    {{"intent", "action=act1", "===", "i32", "5"},
     intent(u"act1", nullptr, nullptr, 0, nullptr),
     "plovex: unknown option ===\n",
     2},
    // Failures keep what came before and read nothing after.
    {{"i32"}, Bytes(), "plovex: no integer supplied for 'i32'\n", 1},
    {{"i32", "1", "s16"}, Bytes().i32(1), "plovex: no string supplied for 's16'\n", 3},
    {{"I32", "5"}, Bytes(), "plovex: unknown option I32\n", 0},
    {{"null", "-x", "i32", "5"}, Bytes().nullBinder(), "plovex: unknown option -x\n", 1},
    {{""}, Bytes(), "plovex: unknown option \n", 0},
    {{"s16", "a", "nul", "null"}, Bytes().str(u"a"), "plovex: unknown option nul\n", 2},
};

// Adds nothing to CommandTest; it gives these tests their suite name and the inherited status_,
// err_ and out_.
class CallArgumentsTest : public testing::CommandTest {};

TEST_F(CallArgumentsTest, BuildsTheRequestWordByWord) {
  for (const ArgumentCase& c : ARGUMENT_CASES) {
    // The quotes make empty words and leading blanks visible in a failure message, as in ['i32' '
    // +7' ].
    std::string name = "[";
    for (const std::string& word : c.words) name += "'" + word + "' ";
    name += "]";
    // argv as runCall leaves it: the arguments start at index 4.
    std::vector<std::string> words{"plovex", "call", "svc", "3"};
    // The row's words are copied, because the table is const and the parser cuts intent words up
    // in place.
    words.insert(words.end(), c.words.begin(), c.words.end());
    CommandLine line(words);
    Parcel request;
    // Both must be reset for each row: a successful parse leaves status_ untouched, so the 10 of
    // an earlier failing row would otherwise remain.
    err_.clear();
    status_ = 0;
    optind = 4;

    bool failed = writeCallArguments(request, line.argc(), line.argv(), status_);

    EXPECT_EQ(c.request.bytes(), requestBytes(request)) << name;
    EXPECT_EQ(c.diagnostic, err_.text()) << name;
    EXPECT_EQ(c.stopsAt >= 0, failed) << name;
    EXPECT_EQ(c.stopsAt >= 0 ? 10 : 0, status_) << name;
    // For {"s16", "a", "nul", "null"} optind must end at 4 + 2 = 6, on "nul", although argc is 8.
    // On success it must equal argc.
    EXPECT_EQ(c.stopsAt >= 0 ? 4 + c.stopsAt : line.argc(), optind) << name;
  }
}

// text() joins the output, so only writes() can show that message, word and line end are written
// one by one.
TEST_F(CallArgumentsTest, DiagnosticIsTheMessageThenTheWordThenTheLineEnd) {
  CommandLine line{"plovex", "call", "svc", "3", "bogus"};
  Parcel request;
  optind = 4;
  writeCallArguments(request, line.argc(), line.argv(), status_);
  EXPECT_EQ((std::vector<std::string>{"plovex: unknown option ", "bogus", "\n"}), err_.writes());

  CommandLine missing{"plovex", "call", "svc", "3", "i32"};
  err_.clear();
  optind = 4;
  writeCallArguments(request, missing.argc(), missing.argv(), status_);
  EXPECT_EQ((std::vector<std::string>{"plovex: no integer supplied for 'i32'", "\n"}),
            err_.writes());
  // The parser itself prints no usage text; runCall does that after the call has been sent.
  EXPECT_EQ("", out_.text());
}

TEST_F(CallArgumentsTest, SplitsIntentWordsInPlace) {
  CommandLine line{"plovex", "call", "svc", "3", "intent", "action=act1", "=data==x=y"};
  Parcel request;
  optind = 4;
  writeCallArguments(request, line.argc(), line.argv(), status_);
  // The "=" after each key and value became a string end; the fields point into argv.
  EXPECT_STREQ("action", line.argv()[5]);
  // In "action=act1" the "=" at offset 6 is now a string end, so the value starts at offset 7.
  EXPECT_STREQ("act1", line.argv()[5] + 7);
  EXPECT_STREQ("=data", line.argv()[6]);
  // In "=data==x=y" the cuts fall at offsets 5 and 8. The "=" at 0 and 6 are skipped, not
  // overwritten, which leaves x at 7 and the ignored y at 9.
  EXPECT_STREQ("x", line.argv()[6] + 7);
  EXPECT_STREQ("y", line.argv()[6] + 9);
}

TEST(WriteNullableString16Test, NullIsMinusOneAndEmptyIsAString) {
  struct {
    const char* text;
    Bytes expected;
  } const cases[] = {
      {nullptr, Bytes().i32(-1)},
      {"", Bytes().str(u"")},
      {"ab", Bytes().str(u"ab")},
  };
  for (const auto& c : cases) {
    // Writes append to a parcel, so each case needs a new one.
    Parcel parcel;
    writeNullableString16(parcel, c.text);
    EXPECT_EQ(c.expected.bytes(), requestBytes(parcel)) << (c.text ? c.text : "null");
  }
}

}  // namespace
}  // namespace plovex
