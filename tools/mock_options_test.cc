// SPDX-License-Identifier: Apache-2.0
#include "tools/mock_options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace plovex {
namespace {

// Parses {"plovex-mock", words...}.
bool parse(std::initializer_list<const char*> words, MockOptions& options, std::string& error) {
  // The parser starts at argv[1], so a program name has to fill the first place. No null pointer
  // ends the array, as the parser goes by the count.
  std::vector<const char*> argv{"plovex-mock"};
  argv.insert(argv.end(), words);
  return parseMockOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

// Gives the first service every service option and the second one only --reply, so that a value
// stored with the wrong service shows up. --log stands before the services and --socket after
// them, to cover both positions.
TEST(MockOptionsTest, EveryOptionReachesItsOwnService) {
  MockOptions options;
  std::string error;
  ASSERT_TRUE(parse({"--log",
                     "/tmp/log",
                     "--service",
                     "first",
                     "--descriptor",
                     "a.IFirst",
                     "--descriptor-status",
                     "-5",
                     "--descriptor-extra",
                     "--descriptor-delay",
                     "250",
                     "--reply",
                     "echo",
                     "--status",
                     "7",
                     "--die-on-call",
                     "--service",
                     "second",
                     "--reply",
                     "hex:00fF7a",
                     "--socket",
                     "/tmp/s.sock"},
                    options, error))
      << error;
  // Came after the options of the second service, yet belongs to the process.
  EXPECT_EQ("/tmp/s.sock", options.socketPath);
  EXPECT_EQ("/tmp/log", options.logPath);
  // ASSERT, not EXPECT: the indexing below would run past the end if a service were missing.
  ASSERT_EQ(2u, options.services.size());

  const ServiceScript& first = options.services[0];
  EXPECT_EQ("first", first.name);
  EXPECT_EQ("a.IFirst", first.descriptor);
  // Given as a separate word that starts with '-', which must be read as the value and not as an
  // option.
  EXPECT_EQ(-5, first.descriptorStatus);
  EXPECT_TRUE(first.descriptorExtra);
  EXPECT_EQ(250u, first.descriptorDelayMs);
  EXPECT_EQ(ServiceScript::Reply::ECHO, first.reply);
  EXPECT_EQ(7, first.status);
  EXPECT_TRUE(first.dieOnCall);

  // Nothing of the first service leaks into the second, which keeps the defaults.
  const ServiceScript& second = options.services[1];
  EXPECT_EQ("second", second.name);
  EXPECT_EQ("plovex.IMock", second.descriptor);
  EXPECT_EQ(0, second.descriptorStatus);
  EXPECT_FALSE(second.descriptorExtra);
  EXPECT_EQ(0u, second.descriptorDelayMs);
  EXPECT_EQ(ServiceScript::Reply::BYTES, second.reply);
  // The text "00fF7a" mixes the cases of its digits: "fF" is 15 * 16 + 15 = 255.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xff, 0x7a}), second.replyBytes);
  EXPECT_EQ(0, second.status);
  EXPECT_FALSE(second.dieOnCall);
}

// Covers the edges of what is accepted: both ways to give a value, empty values in each of them,
// and the largest and smallest numbers.
TEST(MockOptionsTest, ValuesMayBeEmptyOrInlineAndNumbersReachTheirLimits) {
  MockOptions options;
  std::string error;
  ASSERT_TRUE(parse({"--service", "a", "--descriptor", "", "--status", "-2147483648", "--service=b",
                     "--descriptor=x=y", "--reply=hex:", "--status=2147483647",
                     "--descriptor-delay=4294967295", "--service", "c", "--descriptor="},
                    options, error))
      << error;
  ASSERT_EQ(3u, options.services.size());
  // An empty next word counts as a value; were it taken as missing, the default "plovex.IMock"
  // would remain. The last check of this test does the same for "--descriptor=".
  EXPECT_EQ("", options.services[0].descriptor);
  // The magnitude 2147483648 is allowed only with the minus sign; USAGE_ERRORS has the same digits
  // without it.
  EXPECT_EQ(INT32_MIN, options.services[0].status);
  EXPECT_EQ("b", options.services[1].name);
  // Only the first '=' separates the name from the value.
  EXPECT_EQ("x=y", options.services[1].descriptor);
  // "hex:" without digits still selects BYTES, so an explicit empty reply differs from the default
  // EMPTY.
  EXPECT_EQ(ServiceScript::Reply::BYTES, options.services[1].reply);
  EXPECT_TRUE(options.services[1].replyBytes.empty());
  EXPECT_EQ(INT32_MAX, options.services[1].status);
  EXPECT_EQ(UINT32_MAX, options.services[1].descriptorDelayMs);
  EXPECT_EQ("", options.services[2].descriptor);
}

// Each line has something wrong after the stopping option, an unknown name in one and a bad number
// in the other. Success shows that the parse never got that far.
TEST(MockOptionsTest, HelpAndVersionStopTheParseWhereTheyStand) {
  MockOptions options;
  std::string error;
  ASSERT_TRUE(parse({"--help", "--no-such-option"}, options, error));
  EXPECT_TRUE(options.help);
  MockOptions other;
  // Here --version comes after a complete service, so the stop also works in the middle of a line.
  ASSERT_TRUE(parse({"--service", "a", "--version", "--status", "x"}, other, error));
  EXPECT_TRUE(other.version);
  EXPECT_FALSE(other.help);
}

// One bad command line, without the program name, and the exact message it must produce.
struct UsageErrorCase {
  std::vector<const char*> words;
  const char* error;
};

// The rows cover missing or misplaced options, repeats, unknown words and bad values. Limits are
// tested one step outside: 2147483648 for a signed number and 4294967296 for a delay. The repeated
// service has another one between its two uses, so comparing with the previous name alone would
// not catch it.
const UsageErrorCase USAGE_ERRORS[] = {
    {{}, "no --service given"},
    {{"--socket", "/tmp/s"}, "no --service given"},
    {{"--status", "1", "--service", "a"}, "--status must follow a --service"},
    {{"--die-on-call"}, "--die-on-call must follow a --service"},
    {{"--service"}, "--service needs a value"},
    {{"--service", "a", "--status"}, "--status needs a value"},
    {{"--service", "a", "--service", "b", "--service", "a"}, "service 'a' given twice"},
    {{"--service", "a", "--status", "1", "--status", "2"}, "--status given twice for service 'a'"},
    {{"--service", "a", "--reply", "echo", "--reply=hex:00"},
     "--reply given twice for service 'a'"},
    {{"--service", "a", "--bogus"}, "unknown option --bogus"},
    {{"--service", "a", "-x"}, "unknown option -x"},
    {{"--service", "a", "stray"}, "unexpected argument 'stray'"},
    {{"--service", "a", "--die-on-call=1"}, "--die-on-call takes no value"},
    {{"--service", "a", "--status", "abc"}, "--status needs a 32-bit decimal integer, not 'abc'"},
    {{"--service", "a", "--status", ""}, "--status needs a 32-bit decimal integer, not ''"},
    {{"--service", "a", "--status", "2147483648"},
     "--status needs a 32-bit decimal integer, not '2147483648'"},
    {{"--service", "a", "--status", "+1"}, "--status needs a 32-bit decimal integer, not '+1'"},
    {{"--service", "a", "--status", " 1"}, "--status needs a 32-bit decimal integer, not ' 1'"},
    {{"--service", "a", "--status", "12abc"},
     "--status needs a 32-bit decimal integer, not '12abc'"},
    {{"--service", "a", "--descriptor-status", "0x10"},
     "--descriptor-status needs a 32-bit decimal integer, not '0x10'"},
    {{"--service", "a", "--descriptor-delay", "-1"},
     "--descriptor-delay needs a decimal number of milliseconds, not '-1'"},
    {{"--service", "a", "--descriptor-delay", "1.5"},
     "--descriptor-delay needs a decimal number of milliseconds, not '1.5'"},
    {{"--service", "a", "--descriptor-delay", "4294967296"},
     "--descriptor-delay needs a decimal number of milliseconds, not '4294967296'"},
    {{"--service", "a", "--reply", "Echo"}, "--reply needs 'echo' or 'hex:BYTES', not 'Echo'"},
    {{"--service", "a", "--reply", "hex"}, "--reply needs 'echo' or 'hex:BYTES', not 'hex'"},
    {{"--service", "a", "--reply", "hex:0"},
     "--reply hex: needs whole pairs of hex digits, not '0'"},
    {{"--service", "a", "--reply", "hex:0g"},
     "--reply hex: needs whole pairs of hex digits, not '0g'"},
    {{"--service", "a", "--reply", "hex:00 11"},
     "--reply hex: needs whole pairs of hex digits, not '00 11'"},
};

TEST(MockOptionsTest, UsageErrorsNameTheOptionAndLeaveTheOptionsAlone) {
  for (const UsageErrorCase& row : USAGE_ERRORS) {
    // Built by hand because the parse helper takes an initializer_list, which can't be made from
    // the vector in a row.
    std::vector<const char*> argv{"plovex-mock"};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    MockOptions options;
    // A marker that differs from the default, so that even overwriting `options` with a fresh
    // MockOptions would be noticed.
    options.socketPath = "untouched";
    std::string error;
    // All rows run in one test, so the expected message is printed to tell which row failed.
    EXPECT_FALSE(parseMockOptions(static_cast<int>(argv.size()), argv.data(), options, error))
        << row.error;
    EXPECT_EQ(row.error, error);
    EXPECT_EQ("untouched", options.socketPath);
    // Many rows name a valid service before the error; it must not reach the caller either.
    EXPECT_TRUE(options.services.empty());
  }
}

}  // namespace
}  // namespace plovex
