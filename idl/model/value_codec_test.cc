// SPDX-License-Identifier: Apache-2.0
#include "idl/model/value_codec.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/interface_codec.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"

namespace plovex::idl {
namespace {

// An interface with one record of most kinds, read from its JSON as the tools read it.
Description storeDescription() {
  // a.Entry refers to a.Tag, which is listed after it. a.IPeer is only named, which is enough
  // because the codec never looks an interface type up.
  Description d;
  std::string error;
  bool ok = readDescription(R"({
    "name": "a.IStore", "methods": [
      {"code": 1, "name": "put", "in": [{"name": "entry", "type": "a.Entry"},
                                        {"name": "count", "type": "u32"}],
       "out": [{"name": "peer", "type": "a.IPeer"}]}],
    "records": [
      {"name": "a.Entry", "fields": [
        {"name": "key", "type": "s16"}, {"name": "note", "type": "s16?"},
        {"name": "on", "type": "bool"}, {"name": "big", "type": "i64"},
        {"name": "data", "type": "bytes"}, {"name": "tags", "type": "list<a.Tag>"}]},
      {"name": "a.Tag", "fields": [{"name": "n", "type": "i32"}]}]})",
                            d, error);
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(ok) << error;
  return d;
}

// Builds a type without parsing one. For a LIST the caller must still push the element type, since
// the codec takes `element.front()`.
Type named(Type::Kind kind, const std::string& name = "", bool nullable = false) {
  Type type;
  type.kind = kind;
  type.name = name;
  type.nullable = nullable;
  return type;
}

// Fields are added in the order a.Entry declares them. The round trip depends on it, because
// equality compares names in order, and so does the refusal test that reaches the tags through
// `items.back()`.
Value entryValue() {
  Value entry = Value::ofRecord();
  entry.addField("key", Value::ofString(String16("k\xc3\xa9")));
  entry.addField("note", Value::null());
  entry.addField("on", Value::ofBoolean(true));
  // Needs more than 32 bits, so a codec that cut an i64 short would be noticed.
  entry.addField("big", Value::ofInteger(-5000000000));
  entry.addField("data", Value::ofBytes({1, 2, 3}));
  Value tag = Value::ofRecord();
  tag.addField("n", Value::ofInteger(-7));
  entry.addField("tags", Value::ofList({tag}));
  return entry;
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// The codec writes what the typed helpers the generated code calls write.
TEST(ValueCodecTest, WritesTheBytesOfTheGeneratedCode) {
  // Builds the same record twice, once from a Value and once by hand with the typed helpers, and
  // compares raw bytes. A plain round trip would miss an error made alike in reading and writing.
  Description d = storeDescription();
  ValueCodec codec(d);
  Parcel dynamic;
  std::string error;
  ASSERT_TRUE(codec.write(dynamic, named(Type::RECORD, "a.Entry"), entryValue(), error)) << error;

  Parcel typed;
  size_t start = beginRecord(typed);
  writeValue(typed, String16("k\xc3\xa9"));
  writeValue(typed, std::optional<String16>());
  writeValue(typed, true);
  writeValue(typed, int64_t{-5000000000});
  writeValue(typed, std::vector<uint8_t>{1, 2, 3});
  // A list is its count followed by its elements, here a single record with its own begin and end.
  typed.writeInt32(1);
  size_t tag = beginRecord(typed);
  writeValue(typed, int32_t{-7});
  endRecord(typed, tag);
  endRecord(typed, start);
  EXPECT_EQ(bytesOf(typed), bytesOf(dynamic));

  // And reads them back as they were.
  ParcelDecoder decoder(dynamic);
  Value read;
  ASSERT_TRUE(codec.read(decoder, named(Type::RECORD, "a.Entry"), read));
  EXPECT_EQ(entryValue(), read);
  // Nothing left over shows that the read consumed the record exactly.
  EXPECT_EQ(0u, decoder.remaining());
}

// An older writer sends fewer fields, a newer one more: each reader takes what it knows.
TEST(ValueCodecTest, ReadsRecordsOfOlderAndNewerWriters) {
  Description d = storeDescription();
  ValueCodec codec(d);
  Parcel older;
  size_t start = beginRecord(older);
  writeValue(older, String16("only"));
  endRecord(older, start);
  ParcelDecoder fewer(older);
  Value read;
  ASSERT_TRUE(codec.read(fewer, named(Type::RECORD, "a.Entry"), read));
  // Fields that were not sent are absent rather than filled with zeros, so `names` tells what the
  // writer knew.
  EXPECT_EQ((std::vector<std::string>{"key"}), read.names);

  Parcel newer;
  start = beginRecord(newer);
  writeValue(newer, int32_t{4});
  writeValue(newer, String16("a field a.Tag does not know yet"));
  endRecord(newer, start);
  // A marker behind the record: reading 99 below proves that the unknown second field was skipped
  // to the record's end and no further.
  newer.writeInt32(99);
  ParcelDecoder more(newer);
  ASSERT_TRUE(codec.read(more, named(Type::RECORD, "a.Tag"), read));
  EXPECT_EQ((std::vector<std::string>{"n"}), read.names);
  EXPECT_EQ(99, more.readInt32());
}

// `words` are written one after the other as int32 and then read as `type`; `what` only labels a
// failure.
struct RefusedParcel {
  const char* what;
  std::vector<int32_t> words;
  Type type;
};

// What the generated code refuses, the codec refuses.
TEST(ValueCodecTest, RefusesWhatTheGeneratedCodeRefuses) {
  Description d = storeDescription();
  // The case announces 3 elements with a single word behind the count.
  Type listOfTags = named(Type::LIST);
  listOfTags.element.push_back(named(Type::RECORD, "a.Tag"));
  const RefusedParcel CASES[] = {
      {"a count past the data", {3, 0}, listOfTags},
      {"a negative record size", {-4, 0}, named(Type::RECORD, "a.Tag")},
      {"a record size past the data", {8, 0}, named(Type::RECORD, "a.Tag")},
      {"a field cut by its record's size", {2, 0}, named(Type::RECORD, "a.Tag")},
      {"a negative byte count", {-2}, named(Type::BYTES)},
      {"a null where a reference may not be null", {0, 0, 0, 0}, named(Type::INTERFACE, "a.IPeer")},
      {"nothing at all", {}, named(Type::I32)},
  };
  // The mode changes only how references are read, so the null interface case takes a different
  // branch in each; the others must fail alike in both.
  for (ReferenceReading mode : {ReferenceReading::OBJECTS, ReferenceReading::RECORDS}) {
    ValueCodec codec(d, mode);
    for (const RefusedParcel& c : CASES) {
      Parcel parcel;
      for (int32_t word : c.words) parcel.writeInt32(word);
      parcel.setDataPosition(0);
      ParcelDecoder decoder(parcel);
      Value value;
      EXPECT_FALSE(codec.read(decoder, c.type, value)) << c.what;
      // A false result alone is not enough: the decoder must be failed as well, so that a caller
      // who checks only the decoder sees the refusal.
      EXPECT_TRUE(decoder.failed()) << c.what;
    }
  }
}

TEST(ValueCodecTest, ReadsReferenceRecordsAsTheyAreForAReaderWithoutObjects) {
  // Each reference takes four words. The first must come out as a record with its handle and no
  // object, the second, all zeros, as a plain null value.
  Description d = storeDescription();
  ValueCodec codec(d, ReferenceReading::RECORDS);
  Parcel parcel;
  for (uint32_t word : {2u, 0u, 9u, 0u}) parcel.writeUint32(word);  // a handle, 9
  for (uint32_t word : {0u, 0u, 0u, 0u}) parcel.writeUint32(word);
  ParcelDecoder decoder(parcel);
  Value first;
  Value second;
  ASSERT_TRUE(codec.read(decoder, named(Type::INTERFACE, "a.IPeer"), first));
  ASSERT_TRUE(codec.read(decoder, named(Type::BINDER, "", true), second));
  EXPECT_EQ(Value::REFERENCE, first.kind);
  EXPECT_EQ(ObjectRecord::HANDLE, first.object.kind);
  EXPECT_EQ(9u, first.object.value);
  EXPECT_EQ(Value::NULL_VALUE, second.kind);
}

// `error` is compared whole, so a change of wording in the codec has to be made here too.
struct RefusedValue {
  Value value;
  Type type;
  const char* error;
};

TEST(ValueCodecTest, RefusesValuesThatDoNotFitTheirTypeNamingWhere) {
  Description d = storeDescription();
  ValueCodec codec(d);
  Value unknownField = entryValue();
  unknownField.addField("colour", Value::ofInteger(1));
  Value badTag = entryValue();
  // Steps from the last field, tags, to its first element and then to that record's only field,
  // which matches the expected path "tags[0].n".
  badTag.items.back().items[0].items[0] = Value::ofString(String16("x"));
  Type tags = named(Type::LIST);
  tags.element.push_back(named(Type::I32));
  // Bare values have no path and so no prefix. The integers lie just outside their ranges:
  // 2147483648 is one more than the largest i32, and -1 is one less than the smallest u32.
  const RefusedValue CASES[] = {
      {Value::ofInteger(2147483648), named(Type::I32), "2147483648 is not i32"},
      {Value::ofInteger(-1), named(Type::U32), "-1 is not u32"},
      {Value::ofString(String16("1")), named(Type::I64), "a string where i64 goes"},
      {Value::null(), named(Type::S16), "null where s16 goes"},
      {Value::null(), named(Type::INTERFACE, "a.IPeer"),
       "null where a.IPeer goes (it may not be null)"},
      {Value::ofList({Value::ofInteger(1), Value::ofBoolean(true)}), tags,
       "[1]: a boolean where i32 goes"},
      {unknownField, named(Type::RECORD, "a.Entry"), "'a.Entry' has no field 'colour'"},
      {badTag, named(Type::RECORD, "a.Entry"), "tags[0].n: a string where i32 goes"},
  };
  for (const RefusedValue& c : CASES) {
    Parcel parcel;
    std::string error;
    EXPECT_FALSE(codec.write(parcel, c.type, c.value, error)) << c.error;
    EXPECT_EQ(c.error, error);
  }
}

TEST(ValueCodecTest, WritesARequestAndGivesMissingFieldsTheirZeroValue) {
  Description d = storeDescription();
  ValueCodec codec(d);
  const Interface& store = *d.subjectInterface();
  // Holds one of the six fields, so the other five go through writeZero.
  Value sparse = Value::ofRecord();
  sparse.addField("on", Value::ofBoolean(true));
  Parcel request;
  std::string error;
  ASSERT_TRUE(codec.writeRequest(request, store, store.methods[0],
                                 {sparse, Value::ofInteger(4294967295)}, error))
      << error;

  // The expected request, spelled out by hand: the token, then the record with "on" between zero
  // values, then the count. The second empty string stands for the s16? field `note`, which gets
  // "" and not null.
  Parcel typed;
  typed.writeInterfaceToken(String16("a.IStore"));
  size_t start = beginRecord(typed);
  writeValue(typed, String16());
  writeValue(typed, String16());
  writeValue(typed, true);
  writeValue(typed, int64_t{0});
  writeValue(typed, std::vector<uint8_t>());
  typed.writeInt32(0);
  endRecord(typed, start);
  // 4294967295 is the largest u32, so it checks that the upper bound itself is accepted.
  typed.writeUint32(4294967295u);
  EXPECT_EQ(bytesOf(typed), bytesOf(request));

  // The one value would fit the first parameter, yet the count is checked first and refuses the
  // call.
  EXPECT_FALSE(codec.writeParameters(request, store.methods[0].in, {sparse}, error));
  EXPECT_EQ("1 values for 2 parameters", error);
}

TEST(ValueCodecTest, StopsAtRecordsNestedDeeperThanAReaderTakes) {
  Description d;
  std::string error;
  ASSERT_TRUE(readDescription(R"({"name": "a.I", "methods": [], "records": [
      {"name": "a.Node", "fields": [{"name": "kids", "type": "list<a.Node>"}]}]})",
                              d, error))
      << error;
  Value node = Value::ofRecord();
  // The innermost node has no kids; the loop wraps it 100 times, making 101 nested records, well
  // past the 64 allowed.
  node.addField("kids", Value::ofList({}));
  for (int i = 0; i < 100; ++i) {
    Value parent = Value::ofRecord();
    parent.addField("kids", Value::ofList({node}));
    node = parent;
  }
  ValueCodec codec(d);
  Parcel parcel;
  EXPECT_FALSE(codec.write(parcel, named(Type::RECORD, "a.Node"), node, error));
  // Searched for rather than compared, because the message starts with a long path of repeated
  // "kids[0]" steps.
  EXPECT_NE(std::string::npos, error.find("records nested more than 64 deep")) << error;
}

// f32 and f64 are IEEE 754 bits, little-endian; an integer is taken where a number goes.
TEST(ValueCodecTest, RealsAreTheirBitsAndReadBackAsTheyWere) {
  Description d = storeDescription();
  ValueCodec codec(d);
  Parcel dynamic;
  std::string error;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each number is one that a detour through text or a plain comparison could lose: -0.0 equals
  // 0.0 under ==, and a NaN does not equal even itself, so the test compares bytes.
  for (double number : {0.1, -0.0, 1e300, nan, -std::numeric_limits<double>::infinity()}) {
    ASSERT_TRUE(codec.write(dynamic, named(Type::F64), Value::ofReal(number), error)) << error;
    ASSERT_TRUE(codec.write(dynamic, named(Type::F32), Value::ofReal(number), error)) << error;
  }
  ASSERT_TRUE(codec.write(dynamic, named(Type::F64), Value::ofInteger(3), error)) << error;
  Parcel typed;
  for (double number : {0.1, -0.0, 1e300, nan, -std::numeric_limits<double>::infinity()}) {
    writeValue(typed, number);
    writeValue(typed, static_cast<float>(number));
  }
  // Matches the integer 3 written as an f64 above: it must go out as the double 3.0, not as an
  // i64.
  writeValue(typed, 3.0);
  EXPECT_EQ(bytesOf(typed), bytesOf(dynamic));

  ParcelDecoder decoder(dynamic);
  Value value;
  ASSERT_TRUE(codec.read(decoder, named(Type::F64), value));
  EXPECT_EQ(Value::ofReal(0.1), value);
  ASSERT_TRUE(codec.read(decoder, named(Type::F32), value));
  // The expected value is narrowed first, because 0.1 as a float widens back to a slightly
  // different double, about 0.1000000015.
  EXPECT_EQ(Value::ofReal(static_cast<float>(0.1), true), value);
  // An integer is accepted for a real, but a string of digits is not converted.
  EXPECT_FALSE(codec.write(dynamic, named(Type::F32), Value::ofString(String16("1")), error));
  EXPECT_EQ("a string where f32 goes", error);
}

}  // namespace
}  // namespace plovex::idl
