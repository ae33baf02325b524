// SPDX-License-Identifier: Apache-2.0
#include "platform/parcel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/parcel_access.h"
#include "platform/text_output.h"

namespace plovex {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies all dataSize() bytes, wherever the read position stands, so a comparison covers the whole
// content.
Bytes contentOf(const Parcel& parcel) {
  return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// The bytes go in unpadded and with no object offset recorded, so even 16 bytes shaped like an
// object record do not read back as a reference.
Parcel parcelOf(const Bytes& bytes) {
  Parcel parcel;
  parcel.writeRaw(bytes.data(), bytes.size());
  return parcel;
}

/// A reference that travels as a fixed record and counts nothing but its own references.
class FakeBinder : public IBinder {
 public:
  explicit FakeBinder(ObjectRecord record) : record_(record) {}
  // Fails whatever is sent, as these tests only write, read and count references and never call
  // through one.
  int sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    return UNKNOWN_TRANSACTION;
  }
  // A parcel writes this record for the reference, which lets a test choose the exact 16 bytes it
  // expects.
  ObjectRecord objectRecord() const override { return record_; }

 private:
  ObjectRecord record_;
};

// Gathers everything Parcel::print writes into one string, so that a test compares the whole
// printed form at once.
class StringOutput : public TextOutput {
 public:
  void write(const char* text, size_t length) override { text_.append(text, length); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string printed(const Parcel& parcel) {
  StringOutput out;
  parcel.print(out, 0);
  return out.text();
}

// One row of the encoding table: `write` runs on a fresh parcel, and `bytes` is the entire content
// expected afterwards, padding included.
struct EncodingCase {
  const char* name;
  std::function<void(Parcel&)> write;
  Bytes bytes;
};

TEST(ParcelTest, EncodesEachValueAsLaidOut) {
  // Eight different byte values in the record show any swap of bytes or of 32-bit halves: the
  // value must come out as 8, 7, 6 down to 1.
  sp<IBinder> handle =
      makeShared<FakeBinder>(ObjectRecord{ObjectRecord::HANDLE, 0, 0x0102030405060708});
  sp<IBinder> local = makeShared<FakeBinder>(ObjectRecord{ObjectRecord::LOCAL, 0, 5});
  // String sizes follow string16Size: "hi" takes 4 + paddedSize(2 * 3) = 4 + 8 = 12 bytes, two of
  // them padding, and "abc" takes 4 + paddedSize(2 * 4) = 12 with none. The length counts UTF-16
  // units, not characters: in the "units little-endian" row two characters make three units,
  // 0x20ac and the surrogate pair 0xd83d, 0xde00. A null reference still takes a full record of 16
  // zero bytes.
  const EncodingCase cases[] = {
      {"int32", [](Parcel& p) { p.writeInt32(7); }, {7, 0, 0, 0}},
      {"int32 negative", [](Parcel& p) { p.writeInt32(-2); }, {0xfe, 0xff, 0xff, 0xff}},
      {"int32 minimum", [](Parcel& p) { p.writeInt32(INT32_MIN); }, {0, 0, 0, 0x80}},
      {"uint32", [](Parcel& p) { p.writeUint32(0xA1B2C3D4); }, {0xd4, 0xc3, 0xb2, 0xa1}},
      {"int64",
       [](Parcel& p) { p.writeInt64(-2); },
       {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"int64 halves",
       [](Parcel& p) { p.writeInt64(0x1122334455667788); },
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"empty string", [](Parcel& p) { p.writeString16(String16()); }, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one unit, padded",
       [](Parcel& p) { p.writeString16(String16("a")); },
       {1, 0, 0, 0, 'a', 0, 0, 0}},
      {"two units, padded",
       [](Parcel& p) { p.writeString16(String16("hi")); },
       {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}},
      {"three units, no padding",
       [](Parcel& p) { p.writeString16(String16("abc")); },
       {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {"units little-endian",
       [](Parcel& p) { p.writeString16(String16("\xE2\x82\xAC\xF0\x9F\x98\x80")); },
       {3, 0, 0, 0, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde, 0, 0}},
      {"null string", [](Parcel& p) { p.writeNullString16(); }, {0xff, 0xff, 0xff, 0xff}},
      {"interface token",
       [](Parcel& p) { p.writeInterfaceToken(String16("I.x")); },
       {3, 0, 0, 0, 'I', 0, '.', 0, 'x', 0, 0, 0}},
      {"null reference", [](Parcel& p) { p.writeStrongBinder(nullptr); }, Bytes(16, 0)},
      {"handle reference",
       [&](Parcel& p) { p.writeStrongBinder(handle); },
       {2, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"local reference",
       [&](Parcel& p) { p.writeStrongBinder(local); },
       {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"raw, unpadded", [](Parcel& p) { p.writeRaw("abc", 3); }, {'a', 'b', 'c'}},
      {"values in call order",
       [](Parcel& p) {
         p.writeInt32(1);
         // Even an empty string takes 8 bytes here (length, 0 unit, padding), so the 2 that
         // follows starts at offset 12.
         p.writeString16(String16(""));
         p.writeInt32(2);
       },
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
  };
  for (const EncodingCase& row : cases) {
    Parcel parcel;
    row.write(parcel);
    EXPECT_EQ(row.bytes, contentOf(parcel)) << row.name;
  }
}

TEST(ParcelTest, KeepsEveryReferenceAndItsOffset) {
  sp<IBinder> first = makeShared<FakeBinder>(ObjectRecord{ObjectRecord::LOCAL, 0, 1});
  sp<IBinder> second = makeShared<FakeBinder>(ObjectRecord{ObjectRecord::HANDLE, 0, 9});
  {
    // The parcel has a scope of its own so that its destructor has run before the counts are
    // checked again at the end.
    Parcel parcel;
    parcel.writeInt32(3);
    parcel.writeStrongBinder(first);
    parcel.writeString16(String16("x"));
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(second);
    // The int32 puts the first record at 4; its 16 bytes end at 20, the string "x" takes 8 more,
    // so the null record is at 28 and the last one at 44. A null reference gets an offset and an
    // entry too, which keeps the two lists the same length.
    EXPECT_EQ((std::vector<uint32_t>{4, 28, 44}), parcel.objectOffsets());
    ASSERT_EQ(3u, parcel.objects().size());
    EXPECT_TRUE(parcel.objects()[0] == first);
    EXPECT_TRUE(parcel.objects()[1] == nullptr);
    EXPECT_TRUE(parcel.objects()[2] == second);
    // One count is the local variable `first`, the other the parcel's own reference.
    EXPECT_EQ(2, first->getStrongCount());

    // Skips the int32, as a reference can only be read from exactly where its record starts.
    parcel.setDataPosition(4);
    EXPECT_TRUE(parcel.readStrongBinder() == first);
    EXPECT_EQ(u"x", parcel.readString16().units());
    EXPECT_TRUE(parcel.readStrongBinder() == nullptr);
    EXPECT_TRUE(parcel.readStrongBinder() == second);
    // The last record starts at 44 and has 16 bytes, so reading it ends at 60.
    EXPECT_EQ(60u, parcel.dataPosition());
    EXPECT_EQ(OK, parcel.errorCheck());
  }
  EXPECT_EQ(1, first->getStrongCount());
  EXPECT_EQ(1, second->getStrongCount());
}

TEST(ParcelTest, ReadsBackWhatWasWritten) {
  Parcel parcel;
  parcel.writeInt32(-7);
  parcel.writeString16(String16("h\xC3\xA9llo"));
  parcel.writeNullString16();
  parcel.writeUint32(0xFFFFFFFF);
  parcel.writeInt64(INT64_MIN);
  parcel.writeString16(String16());

  // No rewind is needed before reading: writes append at the end and leave the read position at 0.
  EXPECT_EQ(-7, parcel.readInt32());
  EXPECT_EQ(String16("h\xC3\xA9llo"), parcel.readString16());
  // The int32 takes 4 bytes and the string 4 + paddedSize(2 * 6) = 16, as its six UTF-8 bytes are
  // only five units.
  EXPECT_EQ(20u, parcel.dataPosition());
  EXPECT_TRUE(parcel.readString16().empty());  // the null string
  // This value reads correctly only if the null string before it took just its 4 length bytes,
  // with no 0 unit or padding.
  EXPECT_EQ(0xFFFFFFFFu, parcel.readUint32());
  EXPECT_EQ(INT64_MIN, parcel.readInt64());
  EXPECT_TRUE(parcel.readString16().empty());
  EXPECT_EQ(parcel.dataSize(), parcel.dataPosition());
  EXPECT_EQ(0u, parcel.dataAvailable());
  EXPECT_EQ(OK, parcel.errorCheck());
}

// One failing read: `bytes` is the raw content, `position` is where the read starts, and
// `readYieldsEmpty` does the read and tells whether it returned the empty value of its type.
struct ShortReadCase {
  const char* name;
  Bytes bytes;
  size_t position;
  std::function<bool(const Parcel&)> readYieldsEmpty;
};

// Each read here does not fit: it must yield its empty value, leave the position where it was
// and set the error state, without touching a byte past the end (ASan watches that).
TEST(ParcelTest, ReadsThatDoNotFitSetTheErrorState) {
  auto int32 = [](const Parcel& p) { return p.readInt32() == 0; };
  auto uint32 = [](const Parcel& p) { return p.readUint32() == 0; };
  auto int64 = [](const Parcel& p) { return p.readInt64() == 0; };
  auto string16 = [](const Parcel& p) { return p.readString16().empty(); };
  auto binder = [](const Parcel& p) { return p.readStrongBinder() == nullptr; };
  // A string must fit with its 0 unit and padding: two units need 12 bytes, so both 8 and 10 are
  // refused. The largest length, 0x7fffffff, needs 4 + 2^32 bytes; computed in 32 bits that would
  // wrap to 4 and seem to fit into the 8 bytes given.
  const ShortReadCase cases[] = {
      {"int32 from nothing", {}, 0, int32},
      {"int32 from 3 bytes", {1, 2, 3}, 0, int32},
      {"int32 across the end", {1, 2, 3, 4, 5}, 2, int32},
      {"int32 past the end", {1, 2, 3, 4}, 9, int32},
      {"uint32 from 3 bytes", {1, 2, 3}, 0, uint32},
      {"int64 from 7 bytes", {1, 2, 3, 4, 5, 6, 7}, 0, int64},
      {"string16 from nothing", {}, 0, string16},
      {"string16 length cut", {2, 0}, 0, string16},
      {"string16 claims more units", {100, 0, 0, 0, 'a', 0, 0, 0}, 0, string16},
      {"string16 units without the zero unit", {2, 0, 0, 0, 'h', 0, 'i', 0}, 0, string16},
      {"string16 without padding", {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0}, 0, string16},
      {"string16 largest length", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}, 0, string16},
      {"string16 past the end", {0, 0, 0, 0}, 8, string16},
      {"binder where no record is", Bytes(16, 0), 0, binder},
      {"binder past the end", {}, 4, binder},
  };
  for (const ShortReadCase& row : cases) {
    Parcel parcel = parcelOf(row.bytes);
    // A position beyond the end is accepted and kept as it is; only the read that follows reports
    // the error.
    parcel.setDataPosition(row.position);
    EXPECT_TRUE(row.readYieldsEmpty(parcel)) << row.name;
    EXPECT_EQ(row.position, parcel.dataPosition()) << row.name;
    EXPECT_EQ(BAD_VALUE, parcel.errorCheck()) << row.name;
  }
}

// The error state is sticky, so a reader can do a series of reads and check once at the end.
// Neither moving the position nor a later good read clears it.
TEST(ParcelTest, ErrorStateStaysAfterLaterReadsSucceed) {
  Parcel parcel = parcelOf({5, 0, 0, 0, 1});
  // Only 3 of the 5 bytes lie after position 2, one too few for an int32.
  parcel.setDataPosition(2);
  EXPECT_EQ(0, parcel.readInt32());
  parcel.setDataPosition(0);
  EXPECT_EQ(5, parcel.readInt32());
  EXPECT_EQ(BAD_VALUE, parcel.errorCheck());
}

TEST(ParcelTest, NegativeStringLengthIsTheEmptyStringWithoutError) {
  for (int32_t length : {-1, -2, INT32_MIN}) {
    Parcel parcel;
    parcel.writeInt32(length);
    // Reading this 9 afterwards proves that a negative length takes up its own 4 bytes and nothing
    // more.
    parcel.writeInt32(9);
    EXPECT_TRUE(parcel.readString16().empty()) << length;
    EXPECT_EQ(9, parcel.readInt32()) << length;
    EXPECT_EQ(OK, parcel.errorCheck()) << length;
  }
}

// A reference is found by its recorded offset, here 0, and not by what the bytes look like; a read
// from the middle of a record yields null and does not move.
TEST(ParcelTest, BinderRecordMustStartAtTheReadPosition) {
  sp<IBinder> object = makeShared<FakeBinder>(ObjectRecord{ObjectRecord::LOCAL, 0, 3});
  Parcel parcel;
  parcel.writeStrongBinder(object);
  parcel.setDataPosition(4);  // inside the record
  EXPECT_TRUE(parcel.readStrongBinder() == nullptr);
  EXPECT_EQ(BAD_VALUE, parcel.errorCheck());
  EXPECT_EQ(4u, parcel.dataPosition());
}

TEST(ParcelTest, EnforceInterfaceComparesTheToken) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("example.IEcho"));
  parcel.writeInt32(7);
  EXPECT_TRUE(parcel.enforceInterface(String16("example.IEcho")));
  // A matching token is consumed, so the call's arguments can be read straight after the check.
  EXPECT_EQ(7, parcel.readInt32());

  parcel.setDataPosition(0);
  // The expected name is one character short of the token, so comparing only a common prefix would
  // wrongly accept it. A mismatch is an answer, not a malformed parcel, and leaves the error state
  // OK.
  EXPECT_FALSE(parcel.enforceInterface(String16("example.IEch")));
  EXPECT_EQ(OK, parcel.errorCheck());

  Parcel nullToken;
  nullToken.writeNullString16();
  // readString16 turns the null string into an empty one, but here the two must stay apart: a null
  // token does not match even an empty name.
  EXPECT_FALSE(nullToken.enforceInterface(String16()));

  Parcel empty;
  // With no bytes there is no token to read, so this is false and, unlike a mismatch, also sets
  // the error state.
  EXPECT_FALSE(empty.enforceInterface(String16()));
  EXPECT_EQ(BAD_VALUE, empty.errorCheck());
}

TEST(ParcelTest, SetContentReplacesEverythingAndRewinds) {
  sp<IBinder> object = makeShared<FakeBinder>(ObjectRecord{});
  Parcel parcel;
  parcel.writeInt32(1);
  parcel.readInt64();  // sets the error state
  // An int32 of 9, then at offset 4 a record of kind 2 (HANDLE) with value 4: 20 bytes in all.
  const Bytes received = {9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  ParcelAccess::setContent(parcel, received.data(), received.size(), {4}, {object});
  EXPECT_EQ(received, contentOf(parcel));
  EXPECT_EQ(0u, parcel.dataPosition());
  EXPECT_EQ(OK, parcel.errorCheck());
  EXPECT_EQ(9, parcel.readInt32());
  // The reference comes from the list handed to setContent, matched through offset 4, and is not
  // built from the record's bytes.
  EXPECT_TRUE(parcel.readStrongBinder() == object);
  EXPECT_EQ(2, object->getStrongCount());

  parcel.clear();
  EXPECT_EQ(0u, parcel.dataSize());
  EXPECT_TRUE(parcel.objectOffsets().empty());
  // clear() gives up the parcel's references at once, without waiting for its destructor.
  EXPECT_EQ(1, object->getStrongCount());
}

TEST(ParcelTest, CopiesShareReferencesAndMovesHandThemOver) {
  sp<IBinder> object = makeShared<FakeBinder>(ObjectRecord{ObjectRecord::LOCAL, 0, 2});
  Parcel original;
  original.writeInt32(4);
  original.writeStrongBinder(object);
  // Moves the read position to 4, so that the checks below can tell whether a copy takes it over.
  original.readInt32();

  Parcel copy(original);
  EXPECT_EQ(contentOf(original), contentOf(copy));
  EXPECT_EQ(original.objectOffsets(), copy.objectOffsets());
  // Held by `object`, `original` and `copy`: copying a parcel adds a reference to each object in
  // it.
  EXPECT_EQ(3, object->getStrongCount());
  EXPECT_EQ(4u, copy.dataPosition());
  copy.setDataPosition(0);
  // The position is copied by value, so rewinding the copy leaves the original where it was.
  EXPECT_EQ(4u, original.dataPosition());

  Parcel moved(std::move(copy));
  // A move hands the reference over instead of adding one, and leaves the source empty.
  EXPECT_EQ(3, object->getStrongCount());
  EXPECT_EQ(0u, copy.dataSize());
  EXPECT_TRUE(copy.objects().empty());
  // The move also carried the copy's position, 0; from the original's 4 this read would have hit
  // the record instead.
  EXPECT_EQ(4, moved.readInt32());
  EXPECT_TRUE(moved.readStrongBinder() == object);

  Parcel assigned;
  assigned.writeStrongBinder(object);
  // `object`, `original`, `moved` and `assigned` each hold one now.
  EXPECT_EQ(4, object->getStrongCount());
  assigned = std::move(moved);
  // Assigning releases the reference `assigned` had before and takes over the one from `moved`, so
  // the count drops from 4 to 3.
  EXPECT_EQ(3, object->getStrongCount());
  assigned = original;
  // The copy adds a reference and the replaced content gives one up, which leaves 3.
  EXPECT_EQ(3, object->getStrongCount());
  EXPECT_EQ(contentOf(original), contentOf(assigned));
}

// Counts up from 0x30, the digit 0, so that short runs stay printable and each column of a row
// shows a different character.
Bytes countingBytes(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
  return bytes;
}

// The rows below were taken once from `hexdump -C` of the same bytes.
TEST(ParcelTest, PrintsRowsAsHexdumpLaysThemOut) {
  struct PrintCase {
    Bytes bytes;
    std::string text;
  };
  // The text never ends in a newline, and an empty parcel prints its heading alone. The 9-byte row
  // tests the edges of the printable range: 0x20 and 0x7e appear as themselves, 0x1f, 0x7f, 0x80
  // and 0xff as dots. Its ninth byte follows the wider gap between the halves.
  const PrintCase cases[] = {
      {{}, "Parcel(0 bytes)"},
      {{0x41},
       "Parcel(1 bytes)\n"
       "  00000000  41                                                |A|"},
      {{0x68, 0x69, 0x00, 0x01},
       "Parcel(4 bytes)\n"
       "  00000000  68 69 00 01                                       |hi..|"},
      {countingBytes(16),
       "Parcel(16 bytes)\n"
       "  00000000  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|"},
      {countingBytes(17),
       "Parcel(17 bytes)\n"
       "  00000000  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|\n"
       "  00000010  40                                                |@|"},
      {{0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x00, 0x5c, 0x7c},
       "Parcel(9 bytes)\n"
       "  00000000  1f 20 7e 7f 80 ff 00 5c  7c                       |. ~....\\||"},
      {Bytes(32, 0),
       "Parcel(32 bytes)\n"
       "  00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
       "  00000010  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|"},
  };
  for (const PrintCase& row : cases) {
    EXPECT_EQ(row.text, printed(parcelOf(row.bytes))) << row.bytes.size() << " bytes";
  }
}

TEST(ParcelTest, PrintsTheDocumentedExample) {
  Parcel parcel;
  parcel.writeInt32(7);
  parcel.writeInt32(2);
  // The explicit length carries the 0 bytes inside the literal along, where a C string would stop
  // at the first; 4 + 4 + 4 gives the 12 bytes printed.
  parcel.writeRaw("h\0i\0", 4);
  EXPECT_EQ(
      "Parcel(12 bytes)\n"
      "  00000000  07 00 00 00 02 00 00 00  68 00 69 00              |........h.i.|",
      printed(parcel));
}

/// What `hexdump -vC` prints for `bytes`, rows indented as in the printed form, without its
/// closing offset line; empty when hexdump cannot be run.
std::string hexdumpRows(const Bytes& bytes) {
  // An array and not a pointer to a literal, because mkstemp replaces the X characters in place
  // with the name it chose.
  char path[] = "/tmp/plovex-parcel-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string output;
  if (written) {
    // The -v option makes hexdump print repeated rows in full instead of folding them into a
    // single asterisk line.
    FILE* pipe = popen((std::string("hexdump -vC ") + path).c_str(), "r");
    if (pipe != nullptr) {
      char buffer[256];
      size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
      // After a failed run even partial output is dropped, so the caller sees no rows instead of
      // some of them.
      if (pclose(pipe) != 0) output.clear();
    }
  }
  // Must come after pclose, which waits for hexdump to end, as hexdump opens the file by its name.
  unlink(path);
  std::string rows;
  size_t start = 0;
  size_t end;
  while ((end = output.find('\n', start)) != std::string::npos) {
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.find('|') == std::string::npos) continue;  // the closing offset
    // The newline goes before each row, so the result can be appended to the heading and ends
    // without one, as the printed form does.
    rows += "\n  " + line;
  }
  return rows;
}

// Every length of a short last row, both halves, against the real tool when it is installed.
TEST(ParcelTest, PrintedRowsMatchHexdumpForEveryRowLength) {
  if (access("/usr/bin/hexdump", X_OK) != 0) GTEST_SKIP() << "hexdump is not installed";
  // 1 to 48 covers every length of the last row, from 1 to 16, after zero, one and two full rows.
  for (size_t size = 1; size <= 48; ++size) {
    Bytes bytes(size);
    // The cast keeps the value modulo 256: i = 7 gives 270, stored as 14. The bytes thus mix
    // printable and unprintable values, and no two of the 48 are equal.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    // If hexdump cannot be run after all, the rows are empty and the comparison fails, as each
    // size here prints at least one row.
    std::string expected = "Parcel(" + std::to_string(size) + " bytes)" + hexdumpRows(bytes);
    EXPECT_EQ(expected, printed(parcelOf(bytes))) << size << " bytes";
  }
}

// A thread's parcels are handed out again to its next call, emptied; a call made while the
// thread is in one (a handler run during its wait) gets parcels of its own, and the outer
// call's are left as they were.
TEST(ReusedParcelsTest, ANestedCallGetsItsOwnAndEveryCallStartsEmpty) {
  // Kept past the life of `outer` only to compare addresses; it is not dereferenced.
  const Parcel* outerRequest = nullptr;
  {
    ReusedParcels outer;
    outerRequest = &outer.request();
    outer.request().writeInt32(7);
    outer.reply().writeInt32(8);
    {
      // Created while `outer` is still alive on the same thread, which is what makes this a nested
      // call.
      ReusedParcels nested;
      EXPECT_NE(&outer.request(), &nested.request());
      EXPECT_NE(&outer.reply(), &nested.reply());
      EXPECT_EQ(0u, nested.request().dataSize());
      nested.request().writeInt32(9);
    }
    // Still just the one int32: neither creating the nested pair nor writing to it emptied or
    // extended the outer request.
    EXPECT_EQ(4u, outer.request().dataSize());
    EXPECT_EQ(7, outer.request().readInt32());
    EXPECT_EQ(8, outer.reply().readInt32());
  }
  // `outer` is gone by now, so the thread's own pair is free to be handed out again, without the 7
  // and 8 left in it.
  ReusedParcels next;
  EXPECT_EQ(outerRequest, &next.request());  // the thread's own, again
  EXPECT_EQ(0u, next.request().dataSize());
  EXPECT_EQ(0u, next.reply().dataSize());
}

}  // namespace
}  // namespace plovex
