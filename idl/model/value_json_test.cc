// SPDX-License-Identifier: Apache-2.0
#include "idl/model/value_json.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plovex::idl {
namespace {

Description description() {
  Description d;
  std::string error;
  bool ok = readDescription(R"({
    "name": "a.I", "methods": [
      {"code": 1, "name": "f", "in": [{"name": "p", "type": "a.Pair"},
                                      {"name": "peer", "type": "a.IPeer?"}],
       "out": []}],
    "records": [{"name": "a.Pair", "fields": [
      {"name": "n", "type": "u32"}, {"name": "s", "type": "s16?"}, {"name": "b", "type": "bytes"},
      {"name": "l", "type": "list<i64>"}, {"name": "on", "type": "bool"}]}]})",
                            d, error);
  EXPECT_TRUE(ok) << error;
  return d;
}

std::string bracketed(std::string_view text) { return "[" + std::string(text) + "]"; }

TEST(ValueJsonTest, ShowsEveryKindAsJsonAndAsText) {
  Value record = Value::ofRecord();
  record.addField("n", Value::ofInteger(4294967295));
  record.addField("s", Value::ofString(String16("q\"\n\x1b")));
  record.addField("b", Value::ofBytes({0x0a, 0xff}));
  record.addField("l", Value::ofList({Value::ofInteger(-1), Value::ofInteger(2)}));
  record.addField("on", Value::ofBoolean(false));
  Value reference;
  reference.kind = Value::REFERENCE;
  reference.object = {ObjectRecord::HANDLE, 0, 3};
  Value values = Value::ofList({record, reference, Value::null()});
  EXPECT_EQ(R"([{"n":4294967295,"s":"q\"\u000a\u001b","b":"0aff","l":[-1,2],"on":false},)"
            R"({"handle":3},null])",
            valueJson(values));
  EXPECT_EQ(R"([{n=4294967295, s="[q"
)"
            "\x1b"
            R"(]", b=<0aff>, l=[-1, 2], on=false}, object(handle 3), null])",
            valueText(values, bracketed));

  std::vector<Field> fields(2);
  fields[0].name = "a";
  fields[1].name = "b";
  std::vector<Value> two = {Value::ofInteger(2), Value::ofString(String16("x"))};
  EXPECT_EQ(R"({"a":2,"b":"x"})", parametersJson(fields, two));
  EXPECT_EQ(R"(a=2, b="[x]")", parametersText(fields, two, bracketed));
}

TEST(ValueJsonTest, ReadsParametersByPositionOrByName) {
  Description d = description();
  const Method& f = d.subjectInterface()->methods[0];
  std::vector<Value> byPosition;
  std::vector<Value> byName;
  std::string error;
  ASSERT_TRUE(parametersFromJson(R"([{"n": 7, "s": null, "b": "0AfF", "l": [-9223372036854775808],
                                      "on": true}, null])",
                                 f.in, d, byPosition, error))
      << error;
  ASSERT_TRUE(parametersFromJson(R"({"peer": null, "p": {"on": true, "l": [-9223372036854775808],
                                     "b": "0aff", "s": null, "n": 7}})",
                                 f.in, d, byName, error))
      << error;
  EXPECT_EQ(byPosition, byName);
  // Fields keep the record's order, whatever the JSON's.
  EXPECT_EQ((std::vector<std::string>{"n", "s", "b", "l", "on"}), byName[0].names);
  EXPECT_EQ((std::vector<uint8_t>{0x0a, 0xff}), byName[0].items[2].bytes);
  EXPECT_EQ(Value::NULL_VALUE, byName[1].kind);
}

TEST(ValueJsonTest, TurnsAStringIntoAnObjectThroughTheCallersLookup) {
  Description d = description();
  const Method& f = d.subjectInterface()->methods[0];
  std::vector<Value> values;
  std::string error;
  EXPECT_FALSE(parametersFromJson(R"([{}, "svc"])", f.in, d, values, error));
  EXPECT_EQ("peer: a reference is written as null here", error);
  ReferenceLookup refuse = [](const std::string& name, sp<IBinder>&, std::string& why) {
    why = "no service " + name;
    return false;
  };
  EXPECT_FALSE(parametersFromJson(R"([{}, "svc"])", f.in, d, values, error, refuse));
  EXPECT_EQ("peer: no service svc", error);
}

struct BadJson {
  const char* json;
  const char* error;
};

TEST(ValueJsonTest, RefusesJsonThatDoesNotFitTheTypesNamingWhere) {
  Description d = description();
  const Method& f = d.subjectInterface()->methods[0];
  const BadJson CASES[] = {
      {"[{}]", "1 values for 2 parameters"},
      {"{\"p\": {}}", "peer: missing"},
      {"{\"p\": {}, \"peer\": null, \"x\": 1}", "no parameter named \"x\""},
      {"7", "the values are an array or an object"},
      {"[{\"n\": -1}, null]", "p.n: out of the range of u32"},
      {"[{\"n\": 4294967296}, null]", "p.n: out of the range of u32"},
      {"[{\"n\": 1.5}, null]", "p.n: not a value of u32"},
      {"[{\"b\": \"abc\"}, null]", "p.b: bytes are an even count of hex digits"},
      {"[{\"b\": \"zz\"}, null]", "p.b: bytes are written as hex digits"},
      {"[{\"l\": [1, \"2\"]}, null]", "p.l[1]: not a value of i64"},
      {"[{\"l\": [9223372036854775808]}, null]", "p.l[0]: out of the range of i64"},
      {"[{\"on\": 1}, null]", "p.on: not a value of bool"},
      {"[{\"q\\u001b\": 1}, null]", "p: 'a.Pair' has no field \"q\\u001b\""},
      {"[{\"s\": 5}, null]", "p.s: not a value of s16?"},
      {"[[], null]", "p: not a value of a.Pair"},
      {"[{} null]", "not valid JSON"},
  };
  for (const BadJson& c : CASES) {
    std::vector<Value> values;
    std::string error;
    EXPECT_FALSE(parametersFromJson(c.json, f.in, d, values, error)) << c.json;
    EXPECT_EQ(c.error, error) << c.json;
  }
  Value value;
  std::string error;
  EXPECT_FALSE(
      valueFromJson(std::string(65, '[') + std::string(65, ']'), f.in[0].type, d, value, error));
  EXPECT_EQ("nested more than 64 deep", error);
}

TEST(ValueJsonTest, EnumeratorsShowTheirNamesAndUnknownValuesTheirNumbers) {
  Description d;
  std::string error;
  ASSERT_TRUE(readDescription(R"({"version": 2, "name": "a.I", "methods": [],
      "enums": [{"name": "a.Color", "values": [{"name": "RED", "value": 1},
                                               {"name": "BLUE", "value": -3}]}]})",
                              d, error))
      << error;
  Type colors;
  colors.kind = Type::LIST;
  colors.element.emplace_back();
  colors.element.back().kind = Type::ENUM;
  colors.element.back().name = "a.Color";
  Value value;
  ASSERT_TRUE(valueFromJson(R"(["BLUE", 1, 99])", colors, d, value, error)) << error;
  EXPECT_EQ(R"(["BLUE","RED",99])", valueJson(value));
  EXPECT_EQ("[BLUE, RED, 99]", valueText(value, bracketed));
  EXPECT_FALSE(valueFromJson(R"(["GREEN"])", colors, d, value, error));
  EXPECT_EQ("[0]: 'a.Color' has no enumerator \"GREEN\"", error);
  EXPECT_FALSE(valueFromJson("[2147483648]", colors, d, value, error));
  EXPECT_EQ("[0]: out of the range of i32", error);
}

TEST(ValueJsonTest, RealsTakeTheFewestDigitsThatReadBackAndJsonsWordsForTheRest) {
  struct Row {
    double number;
    bool single;
    const char* text;
  };
  const Row ROWS[] = {
      {0.1, false, "0.1"},
      {static_cast<float>(0.1), true, "0.1"},
      {static_cast<float>(0.1), false, "0.10000000149011612"},
      {100, false, "100"},
      {1e20, false, "1e+20"},
      {-0.0, false, "-0"},
      {1.0 / 3, true, "0.33333334"},
      {5e-324, false, "5e-324"},
  };
  for (const Row& row : ROWS) EXPECT_EQ(row.text, realText(row.number, row.single));
  double infinity = std::numeric_limits<double>::infinity();
  Value values = Value::ofList({Value::ofReal(std::numeric_limits<double>::quiet_NaN()),
                                Value::ofReal(-infinity), Value::ofReal(2.5)});
  EXPECT_EQ(R"(["NaN","-Infinity",2.5])", valueJson(values));
  EXPECT_EQ("[nan, -inf, 2.5]", valueText(values, bracketed));

  Type reals;
  reals.kind = Type::LIST;
  reals.element.emplace_back();
  reals.element.back().kind = Type::F32;
  Description d;
  Value back;
  std::string error;
  ASSERT_TRUE(valueFromJson(R"(["NaN", "-Infinity", 2.5, 7])", reals, d, back, error)) << error;
  EXPECT_EQ("[nan, -inf, 2.5, 7]", valueText(back, bracketed));
  EXPECT_FALSE(valueFromJson("[1e39]", reals, d, back, error));
  EXPECT_EQ("[0]: out of the range of f32", error);
  EXPECT_FALSE(valueFromJson(R"(["1.5"])", reals, d, back, error));
  EXPECT_EQ("[0]: not a value of f32", error);
}

}  // namespace
}  // namespace plovex::idl
