// SPDX-License-Identifier: Apache-2.0
#include "idl/model/description.h"

#include <string>

#include <gtest/gtest.h>

namespace plovex::idl {
namespace {

// One interface in each version, the same in both: every kind of type.
constexpr char VERSION_1[] = R"({
  "name": "a.IStore", "doc": "A store.",
  "methods": [
    {"code": 1, "name": "put", "oneway": false, "doc": "",
     "in": [{"name": "entry", "type": "a.Entry"}, {"name": "peer", "type": "a.IPeer?"}],
     "out": [{"name": "keys", "type": "list<list<s16?>>"}]},
    {"code": 2, "name": "ping", "oneway": true, "doc": "", "in": [], "out": []}
  ],
  "records": [
    {"name": "a.Entry", "doc": "", "fields": [
      {"name": "flag", "type": "bool", "doc": ""}, {"name": "n", "type": "u32", "doc": "x"},
      {"name": "big", "type": "i64", "doc": ""}, {"name": "data", "type": "bytes", "doc": ""},
      {"name": "any", "type": "binder", "doc": ""}, {"name": "kids", "type": "list<a.Entry>"}]}
  ]
})";

constexpr char VERSION_2[] = R"({
  "version": 2, "name": "a.IStore", "doc": "A store.",
  "methods": [
    {"code": 1, "name": "put", "oneway": false, "doc": "",
     "in": [{"name": "entry", "type": {"kind": "record", "name": "a.Entry"}},
            {"name": "peer", "type": {"kind": "interface", "name": "a.IPeer", "nullable": true}}],
     "out": [{"name": "keys", "type": {"kind": "list", "element":
               {"kind": "list", "element": {"kind": "s16", "nullable": true}}}}]},
    {"code": 2, "name": "ping", "oneway": true, "doc": "", "in": [], "out": []}
  ],
  "records": [
    {"name": "a.Entry", "doc": "", "fields": [
      {"name": "flag", "type": {"kind": "bool"}, "doc": ""},
      {"name": "n", "type": {"kind": "u32"}, "doc": "x"},
      {"name": "big", "type": {"kind": "i64"}, "doc": ""},
      {"name": "data", "type": {"kind": "bytes"}, "doc": ""},
      {"name": "any", "type": {"kind": "binder"}, "doc": ""},
      {"name": "kids", "type": {"kind": "list", "element": {"kind": "record", "name": "a.Entry"}},
       "later": "a member this reader does not know"}]}
  ],
  "interfaces": [{"name": "a.IPeer", "doc": "", "methods": []}]
})";

// Flattens a description into one string, so that a single comparison covers the whole model and a
// mismatch prints both sides. The method ping comes out as 2:ping!()->(), where ! marks oneway.
// Left out, and so not compared, are the version, parameter names, enums, and the docs of
// interfaces, methods and records.
std::string shape(const Description& d) {
  std::string out = d.subject + ";";
  for (const Interface& interface : d.interfaces) {
    out += interface.name + "{";
    for (const Method& m : interface.methods) {
      out += std::to_string(m.code) + ":" + m.name + (m.oneway ? "!" : "") + "(";
      // The kind is printed beside the text for inputs, so a name taken for a record in one
      // version and for an interface in the other shows up even if both print the same text.
      // Results and record fields are compared by text alone.
      for (const Field& f : m.in)
        out += typeString(f.type) + "/" + std::to_string(f.type.kind) + " ";
      out += ")->(";
      for (const Field& f : m.out) out += typeString(f.type) + " ";
      out += ")";
    }
    out += "}";
  }
  for (const Record& record : d.records) {
    out += record.name + "{";
    for (const Field& f : record.fields)
      out += typeString(f.type) + " " + f.name + ":" + f.doc + ";";
    out += "}";
  }
  return out;
}

TEST(DescriptionTest, ReadsBothVersionsIntoTheSameModel) {
  Description one;
  Description two;
  std::string error;
  // These are assertions rather than expectations because the lines below dereference
  // subjectInterface() and index into the methods, which a failed read would leave empty.
  ASSERT_TRUE(readDescription(VERSION_1, one, error)) << error;
  ASSERT_TRUE(readDescription(VERSION_2, two, error)) << error;
  EXPECT_EQ(1, one.version);
  EXPECT_EQ(2, two.version);
  // The subject comes first; version 2 also holds the interface it refers to.
  EXPECT_EQ("a.IStore", two.subjectInterface()->name);
  ASSERT_NE(nullptr, two.findInterface("a.IPeer"));
  // Removes a.IPeer, the last interface of version 2, which version 1 does not define; without
  // this the shapes would differ. The index is not rebuilt, so the find functions of `two` must
  // not be used from here on. The shape is unaffected because it walks the lists directly.
  two.interfaces.pop_back();
  EXPECT_EQ(shape(one), shape(two));
  // A name that no record holds is an interface in version 1.
  const Type& peer = one.findInterface("a.IStore")->methods[0].in[1].type;
  // The text was "a.IPeer?": the ? becomes the nullable flag and is not part of the name that is
  // looked up.
  EXPECT_EQ(Type::INTERFACE, peer.kind);
  EXPECT_TRUE(peer.nullable);
  // "a.Entry" is spelled the same way as an interface reference would be; it resolves to a record
  // because "records" defines it.
  EXPECT_EQ(Type::RECORD, one.findInterface("a.IStore")->methods[0].in[0].type.kind);
  // The codes in use are 1 and 2, so 2 is the last that can be found and 3 the first that must
  // give null.
  EXPECT_NE(nullptr, findMethod(*one.subjectInterface(), 2));
  EXPECT_EQ(nullptr, findMethod(*one.subjectInterface(), 3));
}

// With "interfaces" and no top-level "name" the document has no subject. It also gives no
// "version", so it is read as version 1, and it leaves out every "doc", which the reader accepts.
TEST(DescriptionTest, ReadsAFilesDescription) {
  Description d;
  std::string error;
  ASSERT_TRUE(readDescription(R"({"interfaces": [{"name": "a.I", "methods": []},
                                                 {"name": "a.J", "methods": []}],
                                  "records": [{"name": "a.R", "fields": []}]})",
                              d, error))
      << error;
  EXPECT_EQ("", d.subject);
  EXPECT_EQ(nullptr, d.subjectInterface());
  EXPECT_EQ(2u, d.interfaces.size());
  // No call to index() comes before this lookup: a successful read has to leave the index built.
  EXPECT_NE(nullptr, d.findRecord("a.R"));
}

// The second member is the entire message, not a part of it, so rewording an error in the reader
// means changing its cases here.
struct BadCase {
  const char* json;
  const char* error;
};

// Every member the reader takes is checked, and the message says which.
TEST(DescriptionTest, RefusesWhatIsMalformedNamingWhere) {
  // Reading stops at the first fault, so an input with two faults would tie its case to the order
  // of the checks. Some rules show only by comparing cases: inputs and results of a method share
  // one set of names, as do interfaces and records; a control character in a quoted name is
  // printed as ?; and a type given as a string is refused once "version" is 2. The last case is a
  // loop by value, a.A to a.B to a.A, whereas VERSION_1 has a record holding a list of itself and
  // is accepted.
  const BadCase CASES[] = {
      {"", "not valid JSON"},
      {"[1]", "not an interface description (not an object)"},
      {"{}", "not an interface description (no \"methods\" and no \"interfaces\")"},
      {R"({"version": 3, "name": "a.I", "methods": []})",
       "version: unknown version (this reader reads 1 and 2)"},
      {R"({"name": "a.I", "methods": {}})", "methods: not a list"},
      {R"({"name": 7, "methods": []})", "name: not a string"},
      {R"({"name": "a..I", "methods": []})", "name: 'a..I' is not a qualified name"},
      {R"({"name": "a.I\u001b[2J", "methods": []})", "name: 'a.I?[2J' is not a qualified name"},
      {R"({"name": "a.I", "doc": "x\u0007", "methods": []})", "doc: holds a control character"},
      {R"({"name": "a.I", "methods": [{"name": "f", "in": [], "out": []}]})",
       "methods[0]: no \"code\""},
      {R"({"name": "a.I", "methods": [{"code": 0, "name": "f", "in": [], "out": []}]})",
       "methods[0].code: not a method code (1 to 16777215)"},
      {R"({"name": "a.I", "methods": [{"code": 1598311494, "name": "f", "in": [], "out": []}]})",
       "methods[0].code: not a method code (1 to 16777215)"},
      {R"({"name": "a.I", "methods": [{"code": 1.5, "name": "f", "in": [], "out": []}]})",
       "methods[0].code: not a method code (1 to 16777215)"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f", "in": []}]})",
       "methods[0]: no \"out\""},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f", "oneway": 1, "in": [], "out": []}]})",
       "methods[0].oneway: not true or false"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f", "oneway": true, "in": [],
           "out": [{"name": "x", "type": "i32"}]}]})",
       "methods[0].out: a oneway method has no results"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f", "in": [], "out": []},
                                      {"code": 1, "name": "g", "in": [], "out": []}]})",
       "methods[1].code: code 1 is taken"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f", "in": [], "out": []},
                                      {"code": 2, "name": "f", "in": [], "out": []}]})",
       "methods[1].name: 'f' is defined already"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": "i32"}], "out": [{"name": "x", "type": "i32"}]}]})",
       "methods[0]: the parameter 'x' is defined twice"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": "list<i32"}], "out": []}]})",
       "methods[0].in[0].type: 'list<i32' is not a type"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": "bool?"}], "out": []}]})",
       "methods[0].in[0].type: 'bool?' is not a type"},
      {R"({"name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": "a.R?"}], "out": []}],
           "records": [{"name": "a.R", "fields": []}]})",
       "methods[0].in[0].type: a record may not be null"},
      {R"({"version": 2, "name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": "i32"}], "out": []}]})",
       "methods[0].in[0].type: not a type object"},
      {R"({"version": 2, "name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": {"kind": "float"}}], "out": []}]})",
       "methods[0].in[0].type.kind: 'float' is not a kind of type"},
      {R"({"version": 2, "name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": {"kind": "i32", "nullable": true}}], "out": []}]})",
       "methods[0].in[0].type.nullable: only s16 and interface references may be null"},
      {R"({"version": 2, "name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": {"kind": "list"}}], "out": []}]})",
       "methods[0].in[0].type: no \"element\""},
      {R"({"version": 2, "name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": {"kind": "record", "name": "a.Gone"}}], "out": []}]})",
       "methods[0].in[0].type: unknown record 'a.Gone'"},
      {R"({"version": 2, "name": "a.I", "methods": [{"code": 1, "name": "f",
           "in": [{"name": "x", "type": {"kind": "interface", "name": "a.R"}}], "out": []}],
           "records": [{"name": "a.R", "fields": []}]})",
       "methods[0].in[0].type: 'a.R' is not an interface"},
      {R"({"name": "a.I", "methods": [], "records": [{"name": "a.R", "fields": [
           {"name": "x", "type": "i32"}, {"name": "x", "type": "i32"}]}]})",
       "records[0].fields[1]: 'x' is defined already"},
      {R"({"name": "a.I", "methods": [], "records": [{"name": "a.I", "fields": []}]})",
       "records[0].name: 'a.I' is defined already"},
      {R"({"name": "a.I", "methods": [], "records": [
           {"name": "a.A", "fields": [{"name": "b", "type": "a.B"}]},
           {"name": "a.B", "fields": [{"name": "a", "type": "a.A"}]}]})",
       "records: record 'a.A' holds itself"},
  };
  for (const BadCase& c : CASES) {
    Description d;
    // A marker to prove that a refused document leaves the caller's description alone. A reader
    // that filled it in while parsing would replace this with "a.I" in many of the cases.
    d.subject = "untouched";
    std::string error;
    // Expectations let the loop go on after a mismatch, and printing the JSON tells which case
    // failed, as the cases have no names.
    EXPECT_FALSE(readDescription(c.json, d, error)) << c.json;
    EXPECT_EQ(c.error, error) << c.json;
    EXPECT_EQ("untouched", d.subject);
  }
}

TEST(DescriptionTest, BoundsTheDocumentBeforeParsingIt) {
  std::string error;
  Description d;
  // The outer object is one level and the 64 brackets add 64 more, making 65, one past the default
  // limit. They sit in a member the reader does not know, which shows that passing a member over
  // does not exempt it from the nesting limit.
  std::string deep =
      R"({"name": "a.I", "methods": [], "x": )" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_FALSE(readDescription(deep, d, error));
  EXPECT_EQ("nested more than 64 deep", error);
  // Brackets inside strings are text, not nesting.
  std::string text = R"({"name": "a.I", "methods": [], "doc": ")" + std::string(100, '[') + "\"}";
  EXPECT_TRUE(readDescription(text, d, error)) << error;

  // The run of x alone is 1048576 bytes, exactly the limit, so the text around it is what takes
  // the document over.
  std::string large =
      R"({"name": "a.I", "methods": [], "doc": ")" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_FALSE(readDescription(large, d, error));
  EXPECT_EQ("larger than 1048576 bytes", error);

  // Only this limit is lowered and the others keep their defaults. Three valid methods against a
  // maximum of 2 then leave the count as the sole reason to refuse, and the message has to quote
  // the limit passed in, not the default.
  DescriptionLimits few;
  few.maxMembers = 2;
  EXPECT_FALSE(readDescription(R"({"name": "a.I", "methods": [
      {"code": 1, "name": "f", "in": [], "out": []}, {"code": 2, "name": "g", "in": [], "out": []},
      {"code": 3, "name": "h", "in": [], "out": []}]})",
                               d, error, few));
  EXPECT_EQ("methods: more than 2 entries", error);
}

// A chain of records each holding the next by value is as deep as a decoder follows, no more.
TEST(DescriptionTest, RefusesRecordsNestedDeeperThanADecoderReads) {
  // Builds a document with records a.R0 up to a.R(length - 1), each with one field of the next
  // record's type and the last with none. For example, chain(2) gives a.R0 holding a.R1, and a.R1
  // with an empty field list.
  auto chain = [](int length) {
    std::string records;
    for (int i = 0; i < length; ++i) {
      std::string next =
          i + 1 < length ? R"({"name": "x", "type": "a.R)" + std::to_string(i + 1) + "\"}" : "";
      // The comma goes before each record but the first, since a trailing one would not be valid
      // JSON.
      records += std::string(i == 0 ? "" : ",") + R"({"name": "a.R)" + std::to_string(i) +
                 R"(", "fields": [)" + next + "]}";
    }
    return R"({"name": "a.I", "methods": [], "records": [)" + records + "]}";
  };
  Description d;
  std::string error;
  // The two lengths straddle the limit: a.R0 to a.R63 is 64 records deep and passes, and one more
  // fails. The JSON itself is only five levels deep at either length (document, records, record,
  // fields, field), so the refusal comes from following the types, not from maxNesting. The error
  // names a.R0, the outermost record of the chain.
  EXPECT_TRUE(readDescription(chain(64), d, error)) << error;
  EXPECT_FALSE(readDescription(chain(65), d, error));
  EXPECT_EQ("records: records nest more than 64 deep in 'a.R0'", error);
}

}  // namespace
}  // namespace plovex::idl
