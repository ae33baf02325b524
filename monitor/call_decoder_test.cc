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
  // The reader ignores the path it is asked for and returns `text` for each one, so "t.idl" needs
  // no file on disk.
  idl::FileReader reader = [&](const std::string&, std::string& out, std::string&) {
    out = text;
    return true;
  };
  idl::Program program;
  idl::Error error;
  EXPECT_TRUE(idl::loadProgram("t.idl", reader, program, error)) << error.text();
  // Describes only the first interface declared in `text`; later ones matter only as something the
  // first refers to. The text must declare at least one, since front() of an empty vector is
  // undefined.
  return idl::describeInterface(program, program.files.front().interfaces.front());
}

// The tests write their parcels by hand in the field order declared here and pick methods by these
// codes, so a change of type, order or code must be carried into them. Code 9 must stay
// undeclared: one test relies on it.
constexpr char SHAPES[] = R"(
package shapes;
record Point { i32 x; i32 y; }
record Label { s16 text; s16? note; }
interface shapes.IShapes {
  1: add(i32 a, i32 b) -> (i32 sum);
  2: draw(list<Point> points, Label label, bytes blob, binder target, bool filled, u32 n, i64 big)
     -> ();
  3: oneway poke(s16 who);
  4: echo(s16 text) -> (s16 echoed, bytes raw);
}
)";

// Each test gets a new fixture, so calls waiting for a reply do not carry over from one test to
// another. `catalog_` is declared before `decoder_` because the decoder keeps a reference to it.
class CallDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(catalog_.addDescription(describe(SHAPES), error)) << error;
  }

  // The connection is fixed at 7, so a reply finds its call by `tx` alone. `dataSize` equals the
  // bytes captured, which marks the parcel as whole; a test of a cut parcel raises it afterwards.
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
  // Writes only the token that a call starts with. The caller appends the arguments in declared
  // order, and the method's code travels in the event header, not in the parcel.
  static Parcel request(uint32_t code) {
    (void)code;
    Parcel parcel;
    parcel.writeInterfaceToken(String16("shapes.IShapes"));
    return parcel;
  }

  InterfaceCatalog catalog_;
  CallDecoder decoder_{catalog_, &escapeText};
};

TEST_F(CallDecoderTest, ACallAndItsReplyDecodeByName) {
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(-3);
  DecodedParcel decoded;
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call), decoded));
  EXPECT_EQ("shapes.IShapes.add(a=2, b=-3)", decoded.text());
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"add","in":{"a":2,"b":-3}})", decoded.json());
  Parcel reply;
  reply.writeInt32(-1);
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply), decoded));
  EXPECT_EQ("-> (sum=-1)", decoded.text());
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"add","out":{"sum":-1}})", decoded.json());
  // The reply was matched once.
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply), decoded));

  std::string text;
  // `decoded` still holds the reply's results here, as the failed decode above is expected to
  // leave it alone; hence a CALL line followed by "-> (sum=-1)". The 44 bytes are the token, 4 for
  // its length and 30 for 14 units and a terminator, padded to 36, plus two int32 arguments.
  appendText(text, event(wire::EVENT_CALL, 1, call), &decoded);
  EXPECT_TRUE(text.ends_with(" data 44 objects 0\n  -> (sum=-1)\n")) << text;
  std::string json;
  appendJson(json, event(wire::EVENT_CALL, 1, call), &decoded);
  EXPECT_TRUE(json.ends_with(",\"decoded\":" + decoded.json() + "}\n")) << json;
}

TEST_F(CallDecoderTest, EveryKindOfValueShowsInBothForms) {
  Parcel call = request(2);
  // A list is its count followed by its elements, and each record starts with its size in bytes: 8
  // for the two i32 of a Point. The loop gives {0, 0} and {1, -1}.
  call.writeInt32(2);
  for (int i = 0; i < 2; ++i) {
    call.writeInt32(8);
    call.writeInt32(i);
    call.writeInt32(-i);
  }
  // A Label written by a newer writer: one more field, which is skipped.
  call.writeInt32(16 + 4 + 4);  // the text (5 units), the null note, the unknown int32
  // Five units: the letter, a quote, a newline, an escape character and U+202E, given as three
  // UTF-8 bytes. With its length and terminator the string takes 4 + 12 = 16 bytes, the first term
  // of the record's size; that size is what lets a reader step over the 99 below.
  call.writeString16(String16("a\"\n\x1b\xE2\x80\xAE"));
  call.writeNullString16();
  call.writeInt32(99);
  // A length of 3 in little-endian order, the three bytes, then one zero that pads to a multiple
  // of four. The padding must not show in the decoded blob.
  const uint8_t blob[] = {3, 0, 0, 0, 0xAB, 0x01, 0xFF, 0};
  call.writeRaw(blob, sizeof blob);
  call.writeStrongBinder(nullptr);
  // Any nonzero int32 reads as true, so 5 must show as `true`, not as a number. The next two
  // values lie outside the int32 range, so reading them with the wrong width or sign would change
  // the output.
  call.writeInt32(5);
  call.writeUint32(4000000000u);
  call.writeInt64(-9000000000);
  DecodedParcel decoded;
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 2, call), decoded));
  EXPECT_EQ(
      "shapes.IShapes.draw(points=[{x=0, y=0}, {x=1, y=-1}], "
      "label={text=\"a\\\"\\n\\x1b\\u202e\", note=null}, blob=<ab01ff>, target=null, "
      "filled=true, n=4000000000, big=-9000000000)",
      decoded.text());
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"draw","in":{"points":[{"x":0,"y":0},)"
            R"({"x":1,"y":-1}],"label":{"text":"a\"\u000a\u001b)"
            "\xE2\x80\xAE"
            R"(","note":null},"blob":"ab01ff",)"
            R"("target":null,"filled":true,"n":4000000000,"big":-9000000000}})",
            decoded.json());
}

TEST_F(CallDecoderTest, WhatDoesNotDecodeIsLeftToTheHexRows) {
  DecodedParcel decoded;
  // The arguments would fit `add`; only the token names an interface that the catalog lacks.
  Parcel other;
  other.writeInterfaceToken(String16("shapes.IOther"));
  other.writeInt32(1);
  other.writeInt32(2);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 1, other), decoded));
  Parcel unknownCode = request(9);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 9, unknownCode), decoded));
  Parcel shortCall = request(1);
  shortCall.writeInt32(2);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 1, shortCall), decoded));
  // The list claims 1000 elements, but no data follows the count.
  Parcel badList = request(2);
  badList.writeInt32(1000);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_CALL, 2, badList), decoded));
  // Cut by --snaplen: the captured bytes are fewer than the parcel's.
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(3);
  wire::Event cut = event(wire::EVENT_CALL, 1, call, 5);
  // The header now claims 48 bytes while 44 were captured. The arguments themselves are complete,
  // so the size mismatch alone must cause the refusal.
  cut.header.dataSize += 4;
  EXPECT_FALSE(decoder_.decode(cut, decoded));
  // A failed call's reply carries no results; a reply to a call not seen is not decoded.
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call, 6), decoded));
  // The status is a failure and the parcel is empty, so there are neither results nor a message to
  // show.
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, Parcel(), 6, BAD_VALUE), decoded));
  Parcel reply;
  reply.writeInt32(5);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, 77), decoded));
  // A one-way call decodes, and waits for no reply.
  Parcel poke = request(3);
  poke.writeString16(String16("me"));
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 3, poke, 8, 0, FLAG_ONE_WAY), decoded));
  EXPECT_EQ("shapes.IShapes.poke(who=\"me\")", decoded.text());
}

TEST_F(CallDecoderTest, CallsWaitingForTheirReplyAreBounded) {
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(3);
  DecodedParcel decoded;
  // Makes 4097 calls with distinct ids, one more than the limit of 4096, so the call with id 1 is
  // pushed out. Id 2 is then the oldest one left, and its reply decoding below shows that only one
  // call was dropped.
  for (uint32_t tx = 1; tx <= MAX_PENDING_CALLS + 1; ++tx) {
    ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call, tx), decoded));
  }
  Parcel reply;
  reply.writeInt32(5);
  EXPECT_FALSE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, 1), decoded));
  EXPECT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, MAX_PENDING_CALLS + 1), decoded));
  EXPECT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 1, reply, 2), decoded));
}

TEST_F(CallDecoderTest, PlatformQueriesAndTheirRepliesShowByName) {
  Parcel empty;
  Parcel descriptor;
  descriptor.writeString16(String16("example.IEcho"));
  Parcel description;
  description.writeString16(String16("sha256:ab"));
  // Length 3, the bytes "{} " and one byte of padding. The decoded forms give the size of the
  // description, not its content.
  const uint8_t json[] = {3, 0, 0, 0, '{', '}', ' ', 0};
  description.writeRaw(json, sizeof json);
  Parcel cutDescription;
  cutDescription.writeString16(String16("sha256:ab"));
  // Claims 100 bytes of description with none behind it, so the reply must not decode even though
  // its digest is readable.
  cutDescription.writeInt32(100);
  struct Row {
    uint32_t kind;
    uint32_t code;
    const Parcel* parcel;
    const char* text;  // "" when it does not decode
    const char* json;
  };
  const Row rows[] = {
      {wire::EVENT_CALL, INTERFACE_DESCRIPTOR_CODE, &empty, "INTERFACE_DESCRIPTOR()",
       R"({"query":"INTERFACE_DESCRIPTOR","in":{}})"},
      {wire::EVENT_CALL, INTERFACE_DESCRIPTION_CODE, &empty, "INTERFACE_DESCRIPTION()",
       R"({"query":"INTERFACE_DESCRIPTION","in":{}})"},
      {wire::EVENT_REPLY, INTERFACE_DESCRIPTOR_CODE, &descriptor,
       "-> (descriptor=\"example.IEcho\")",
       R"({"query":"INTERFACE_DESCRIPTOR","out":{"descriptor":"example.IEcho"}})"},
      {wire::EVENT_ANSWERED, INTERFACE_DESCRIPTOR_CODE, &descriptor,
       "-> (descriptor=\"example.IEcho\")",
       R"({"query":"INTERFACE_DESCRIPTOR","out":{"descriptor":"example.IEcho"}})"},
      {wire::EVENT_REPLY, INTERFACE_DESCRIPTION_CODE, &description,
       "-> (digest=\"sha256:ab\", description=3 bytes of JSON)",
       R"({"query":"INTERFACE_DESCRIPTION","out":{"digest":"sha256:ab","description_size":3}})"},
      {wire::EVENT_REPLY, INTERFACE_DESCRIPTION_CODE, &cutDescription, "", ""},
      {wire::EVENT_CALL, INTERFACE_DESCRIPTOR_CODE, &descriptor, "", ""},
  };
  for (const Row& row : rows) {
    DecodedParcel decoded;
    bool shown = decoder_.decode(event(row.kind, row.code, *row.parcel), decoded);
    EXPECT_EQ(row.text[0] != 0, shown) << row.text;
    if (!shown) continue;
    EXPECT_EQ(row.text, decoded.text());
    EXPECT_EQ(row.json, decoded.json());
  }
  std::string line;
  // Without a decoded parcel the line still names the query, with its numeric code in parentheses.
  appendText(line, event(wire::EVENT_CALL, INTERFACE_DESCRIPTOR_CODE, empty));
  EXPECT_NE(std::string::npos, line.find(" code INTERFACE_DESCRIPTOR (1598968902) two-way "))
      << line;
}

TEST_F(CallDecoderTest, AFailingReplyShowsItsMessageEscaped) {
  // `more` adds four bytes after the string, so the message is no longer the whole data and must
  // be refused.
  auto message = [](const std::u16string& text, bool more = false) {
    Parcel parcel;
    parcel.writeString16(String16(text.data(), text.size()));
    if (more) parcel.writeInt32(0);
    return parcel;
  };
  Parcel null;
  null.writeNullString16();
  // A null `text` means that the message must decode but its wording is not compared, as for the
  // one of exactly 512 units; 513 units must be refused.
  struct Row {
    Parcel parcel;
    const char* text;  // "" when no message is taken
  };
  const Row rows[] = {
      {message(u"division by zero\n\x202e"), "message \"division by zero\\n\\u202e\""},
      {message(std::u16string(MAX_REPLY_MESSAGE_UNITS, u'x')), nullptr},
      {message(std::u16string(MAX_REPLY_MESSAGE_UNITS + 1, u'x')), ""},
      {message(u"and more", true), ""},
      {null, ""},
      {Parcel(), ""},
  };
  for (const Row& row : rows) {
    DecodedParcel decoded;
    // No call with transaction id 3 was decoded, so a message must show without knowing the method
    // it answers.
    bool shown = decoder_.decode(event(wire::EVENT_REPLY, 1, row.parcel, 3, BAD_VALUE), decoded);
    EXPECT_EQ(row.text == nullptr || row.text[0] != 0, shown) << row.parcel.dataSize();
    if (shown && row.text != nullptr) {
      EXPECT_EQ(row.text, decoded.text());
    }
  }
  // With the call seen, the JSON names its method too.
  Parcel call = request(1);
  call.writeInt32(2);
  call.writeInt32(3);
  DecodedParcel decoded;
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 1, call, 9), decoded));
  ASSERT_TRUE(
      decoder_.decode(event(wire::EVENT_REPLY, 1, message(u"no\x1b"), 9, BAD_VALUE), decoded));
  EXPECT_EQ(R"({"interface":"shapes.IShapes","method":"add","message":"no\u001b"})",
            decoded.json());
}

// A reply of 1 MiB is written out as it is read: the text never holds much more than SPILL_AT
// bytes, however large the value, and what is written out is the whole value.
TEST_F(CallDecoderTest, ALargeValueIsWrittenOutAsItIsRead) {
  Parcel call = request(4);
  // The call must be decoded first: the reply's layout comes from the method remembered under
  // transaction 11.
  call.writeString16(String16("x"));
  DecodedParcel decoded;
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_CALL, 4, call, 11), decoded));
  Parcel reply;
  const std::u16string separators(1 << 19, u'\x2028');
  reply.writeString16(String16(separators.data(), separators.size()));
  const std::vector<uint8_t> raw(1 << 20, 0xAB);
  reply.writeInt32(static_cast<int32_t>(raw.size()));
  reply.writeRaw(raw.data(), raw.size());
  ASSERT_TRUE(decoder_.decode(event(wire::EVENT_REPLY, 4, reply, 11), decoded));
  for (bool json : {false, true}) {
    std::string out;
    std::string written;
    size_t largest = 0;
    const Spill spill = [&](std::string& text) {
      // The size is taken before the text is emptied, so `largest` is the most that was held when
      // a spill was asked for.
      largest = std::max(largest, text.size());
      written += text;
      text.clear();
      return true;
    };
    ASSERT_TRUE(json ? decoded.appendJson(out, spill) : decoded.appendText(out, spill));
    // What remains below the spill threshold is still in `out` when the writer returns, so it has
    // to be added before comparing.
    written += out;
    EXPECT_LT(largest, SPILL_AT + 6 * 4096 + 16) << json;
    EXPECT_EQ(json ? decoded.json() : decoded.text(), written);
    const std::string separator = json ? "\xe2\x80\xa8" : "\\u2028";
    // The closing quote right after a separator shows that the string was written to its end,
    // across all the spills.
    EXPECT_NE(std::string::npos, written.find(separator + "\"")) << json;
  }
}

// The reader's own checks are the model's (idl/model/description_test.cc); the catalog keeps
// the first description of an interface, and takes from a description only the interface it
// describes, not those it references.
TEST(InterfaceCatalogTest, KeepsTheFirstDescriptionOfTheInterfaceItDescribes) {
  InterfaceCatalog catalog;
  std::string error;
  EXPECT_FALSE(catalog.addDescription("{\"name\": \"a.I\", \"methods\": [}", error));
  EXPECT_EQ("not valid JSON", error);
  ASSERT_TRUE(catalog.addDescription(describe("interface a.IFirst { 1: one(a.IOther o); }\n"
                                              "interface a.IOther { 1: other(); }\n"),
                                     error))
      << error;
  // Adding a second description of the same interface succeeds, yet it is not kept: the lookup
  // below must find method 1 and not method 2.
  ASSERT_TRUE(catalog.addDescription(describe("interface a.IFirst { 2: two(); }\n"), error))
      << error;
  FoundInterface first = catalog.find("a.IFirst");
  ASSERT_TRUE(first.interface != nullptr && first.description != nullptr);
  EXPECT_TRUE(idl::findMethod(*first.interface, 1) != nullptr &&
              idl::findMethod(*first.interface, 2) == nullptr);
  EXPECT_EQ(0u, first.digest.find("sha256:"));
  EXPECT_EQ(nullptr, catalog.find("a.IOther").interface);
  EXPECT_EQ(1u, catalog.size());
}

}  // namespace
}  // namespace plovex::monitor
