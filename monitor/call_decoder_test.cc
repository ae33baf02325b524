// SPDX-License-Identifier: Apache-2.0
#include "monitor/call_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idl/json_writer.h"
#include "idl/program.h"
#include "monitor/output.h"
#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::monitor {
namespace {

// The description of the interface in `text`, as plovex-idl writes it.
std::string describe(const std::string& text) {
  // Gives the same text for whatever path is asked, so "t.idl" need not exist on disk and `text`
  // should import nothing.
  idl::FileReader reader = [&](const std::string&, std::string& out, std::string&) {
    out = text;
    return true;
  };
  idl::Program program;
  idl::Error error;
  // EXPECT rather than ASSERT, as gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(idl::loadProgram("t.idl", reader, program, error)) << error.text();
  return idl::describeInterface(program, program.files.front().interfaces.front());
}

// draw's parameters and the records they use cover each ValueType kind, add has a result to match
// in a reply, and poke is one-way. The tests rely on the codes 1 to 3.
constexpr char SHAPES[] = R"(
package shapes;
record Point { i32 x; i32 y; }
record Label { s16 text; s16? note; }
interface shapes.IShapes {
  1: add(i32 a, i32 b) -> (i32 sum);
  2: draw(list<Point> points, Label label, bytes blob, binder target, bool filled, u32 n, i64 big)
     -> ();
  3: oneway poke(s16 who);
}
)";

// The catalog is filled from what the idl library writes, so these tests also check that its JSON
// and addDescription agree. gtest builds a new fixture for each test, so no pending call carries
// over.
class CallDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(catalog_.addDescription(describe(SHAPES), error)) << error;
  }

  // The connection is fixed at 7, so `tx` alone pairs a reply with its call. dataSize matches the
  // bytes, which makes the event a whole one unless a test changes it.
  static wire::Event event(uint32_t kind, uint32_t code, const Parcel& parcel, uint32_t tx = 1,
                           int32_t status = 0, uint32_t flags = 0) {
    wire::Event event;
    event.header.kind = kind;
    event.header.code = code;
    event.header.transactionId = tx;
    event.header.callerConnection = 7;
    event.header.status = status;
    event.header.flags = flags;
    event.data.assign(parcel.data(), parcel.data() + parcel.dataSize());
    event.header.dataSize = static_cast<uint32_t>(parcel.dataSize());
    return event;
  }
  // The parcel depends only on the interface; the code travels in the header, through event().
  static Parcel request(uint32_t code) {
    (void)code;
    Parcel parcel;
    parcel.writeInterfaceToken(String16("shapes.IShapes"));
    return parcel;
  }

  // Must stand before decoder_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse. SetUp can fill it afterwards because the decoder searches it at each
  // call.
  InterfaceCatalog catalog_;
  CallDecoder decoder_{catalog_, &escapeText};
};

TEST_F(CallDecoderTest, ACallAndItsReplyDecodeByName) {
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(-3);
  DecodedParcel decoded;
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call), decoded));
  EXPECT_EQ("shapes.IShapes.add(a=2, b=-3)", decoded.text);
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"add","in":{"a":2,"b":-3}})", decoded.json);
  Parcel reply;
  // The result alone, without a token, as decode expects of a reply.
  reply.writeInt32(-1);
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply), decoded));
  EXPECT_EQ("-> (sum=-1)", decoded.text);
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"add","out":{"sum":-1}})", decoded.json);
  // The reply was matched once.
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply), decoded));

  std::string text;
  // `decoded` still holds the reply, since the failed decode above left it untouched; that is why
  // the call's event prints with "-> (sum=-1)". The 44 bytes are 36 of token and two int32 values.
  appendText(text, event(wire::EVENT_CALL, 1, call), &decoded);
  EXPECT_TRUE(text.ends_with(" data 44 objects 0\n  -> (sum=-1)\n")) << text;
  std::string json;
  appendJson(json, event(wire::EVENT_CALL, 1, call), &decoded);
  EXPECT_TRUE(json.ends_with(",\"decoded\":" + decoded.json + "}\n")) << json;
}

TEST_F(CallDecoderTest, EveryKindOfValueShowsInBothForms) {
  Parcel call = request(2);
  call.writeInt32(2);
  for (int i = 0; i < 2; ++i) {
    // The record's size comes before its fields: 8 for the two int32 values x and y.
    call.writeInt32(8);
    call.writeInt32(i);
    call.writeInt32(-i);
  }
  // A Label written by a newer writer: one more field, which is skipped.
  call.writeInt32(16 + 4 + 4);  // the text (5 units), the null note, the unknown int32
  // The last three bytes are one character, U+202E, so the string has 5 units. It mixes a quote,
  // control characters and a direction mark, which the two forms escape differently.
  call.writeString16(String16("a\"\n\x1b\xE2\x80\xAE"));
  call.writeNullString16();
  // The field unknown to the description; unless leaveRecord passes over it, the blob would be
  // read from the wrong place.
  call.writeInt32(99);
  // Written raw as the parcel lays it out: the count 3 in four bytes, the three bytes themselves,
  // and one filler byte up to a multiple of four.
  const uint8_t blob[] = {3, 0, 0, 0, 0xAB, 0x01, 0xFF, 0};
  call.writeRaw(blob, sizeof blob);
  call.writeStrongBinder(nullptr);
  // Any value but 0 reads as true, not just 1.
  call.writeInt32(5);
  // Above the int32 maximum of 2147483647, so reading it as signed would show -294967296.
  call.writeUint32(4000000000u);
  call.writeInt64(-9000000000);
  DecodedParcel decoded;
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 2, call), decoded));
  EXPECT_EQ(
      "shapes.IShapes.draw(points=[{x=0, y=0}, {x=1, y=-1}], "
      "label={text=\"a\\\"\\n\\x1b\\u202e\", note=null}, blob=<ab01ff>, target=null, "
      "filled=true, n=4000000000, big=-9000000000)",
      decoded.text);
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"draw","in":{"points":[{"x":0,"y":0},)"
            R"({"x":1,"y":-1}],"label":{"text":"a\"\u000a\u001b)"
            "\xE2\x80\xAE"
            R"(","note":null},"blob":"ab01ff",)"
            R"("target":null,"filled":true,"n":4000000000,"big":-9000000000}})",
            decoded.json);
}

TEST_F(CallDecoderTest, WhatDoesNotDecodeIsLeftToTheHexRows) {
  DecodedParcel decoded;
  Parcel other;
  // The values would fit add, so the unknown token is the only reason for the refusal.
  other.writeInterfaceToken(String16("shapes.IOther"));
  other.writeInt32(1);
  other.writeInt32(2);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 1, other), decoded));
  Parcel unknownCode = request(9);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 9, unknownCode), decoded));
  Parcel shortCall = request(1);
  // One of add's two parameters: the second read runs past the end.
  shortCall.writeInt32(2);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 1, shortCall), decoded));
  Parcel badList = request(2);
  // A list that announces 1000 points and holds none.
  badList.writeInt32(1000);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 2, badList), decoded));
  // Cut by --snaplen: the captured bytes are fewer than the parcel's.
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(3);
  wire::Event cut = event(wire::EVENT_CALL, 1, call, 5);
  // The header now claims four bytes more than were captured, though the values themselves are
  // complete.
  cut.header.dataSize += 4;
  EXPECT_FALSE(decoder_.decode(cut, decoded));
  // A failed call's reply carries no results; a reply to a call not seen is not decoded.
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call, 6), decoded));
  // The call with id 6 was remembered, so it is the non-zero status that makes this fail.
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, Parcel(), 6, BAD_VALUE), decoded));
  Parcel reply;
  reply.writeInt32(5);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, 77), decoded));
  // A one-way call decodes, and waits for no reply.
  Parcel poke = request(3);
  poke.writeString16(String16("me"));
  // With the flag set, decode does not remember the call, so it takes no place among the pending
  // ones.
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 3, poke, 8, 0, FLAG_ONE_WAY), decoded));
  EXPECT_EQ("shapes.IShapes.poke(who=\"me\")", decoded.text);
}

TEST_F(CallDecoderTest, CallsWaitingForTheirReplyAreBounded) {
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(3);
  DecodedParcel decoded;
  // Runs to 4097, one call past the bound, so the last one pushes out the call with id 1.
  for (uint32_t tx = 1; tx <= MAX_PENDING_CALLS + 1; ++tx) {
    ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call, tx), decoded));
  }
  Parcel reply;
  reply.writeInt32(5);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, 1), decoded));
  EXPECT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, MAX_PENDING_CALLS + 1), decoded));
  // Id 2 was next in line to be forgotten; that it still decodes shows that one call was dropped
  // and no more.
  EXPECT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, 2), decoded));
}

TEST(InterfaceCatalogTest, RefusesMalformedDescriptions) {
  // Some reasons come from the JSON parser with a byte position, counted from 0: in the row with
  // the stray x, the object takes bytes 0 to 29, a space is byte 30 and the x is byte 31. Changing
  // the parser's wording changes these rows too.
  const std::pair<const char*, const char*> rows[] = {
      {"", "unexpected end at byte 0"},
      {"[]", "not an interface description"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f", "in": [], "out": "x"}]})",
       "a malformed method"},
      {R"({"name": "a.I", "methods": [{"code": -1, "name": "f", "in": [], "out": []}]})",
       "a malformed method"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f",
          "in": [{"name": "x", "type": "list<i32"}], "out": []}]})",
       "a malformed method"},
      {R"({"name": "a.I", "methods": [], "records": [{"name": "a.R"}]})", "a malformed record"},
      {R"({"name": "a.I", "methods": []} x)", "text after the value at byte 31"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
       "nested too deep at byte 64"},
  };
  for (const auto& [json, why] : rows) {
    // A new catalog and an empty error for each row, so that no row sees what an earlier one left.
    InterfaceCatalog catalog;
    std::string error;
    EXPECT_FALSE(catalog.addDescription(json, error)) << json;
    EXPECT_EQ(why, error) << json;
  }
}

}  // namespace
}  // namespace plovex::monitor
