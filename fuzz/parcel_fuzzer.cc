// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to a parcel as received content and reads them back in an arbitrary
// order of readers and positions, then prints the parcel.
//
// Input: byte 0 holds the number of object records (low 2 bits); then one byte per record, its
// offset divided by 4 (records that would not fit are dropped, as the sending side checks);
// then one byte with the number of operations (low 4 bits) and one byte per operation (low
// 3 bits: which, the rest: its argument); the remaining bytes are the parcel's content.
//
// A read that does not fit is the expected rejection: it must yield the empty value, leave the
// position and set the error state. A read that fits must advance by exactly its encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/text_output.h"

using namespace plovex;

namespace {

class NullBinder : public IBinder {
 public:
  int sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

class StringOutput : public TextOutput {
 public:
  void write(const char* piece, size_t length) override { text.append(piece, length); }
  std::string text;
};

/// Takes the next byte of the input, or 0 once it is used up.
struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

uint32_t loadUint32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

/// After a read: it either failed cleanly or moved forward by `expected` bytes.
void checkRead(const Parcel& parcel, size_t before, bool isEmpty, size_t expected) {
  if (parcel.dataPosition() == before) {
    FUZZ_CHECK(isEmpty);
    FUZZ_CHECK(parcel.errorCheck() == BAD_VALUE);
  } else {
    FUZZ_CHECK(parcel.dataPosition() == before + expected);
    FUZZ_CHECK(parcel.dataPosition() <= parcel.dataSize());
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// The printed form has the promised length, and its rows give back the parcel's bytes.
void checkPrintedForm(const Parcel& parcel) {
  StringOutput out;
  parcel.print(out, 0);
  const std::string& text = out.text;
  size_t size = parcel.dataSize();
  std::string header = "Parcel(" + std::to_string(size) + " bytes)";
  size_t rows = (size + 15) / 16;
  // Per row: line end and indent (3), offset (8), bytes area (2 + 16 * 3 + 1), "  |" less one
  // space, the characters and "|".
  FUZZ_CHECK(text.size() == header.size() + rows * 65 + size);
  FUZZ_CHECK(text.compare(0, header.size(), header) == 0);
  for (size_t row = 0; row < rows; ++row) {
    size_t rowStart = header.size() + row * 65 + row * 16;
    size_t count = std::min<size_t>(16, size - row * 16);
    FUZZ_CHECK(text.compare(rowStart, 3, "\n  ") == 0);
    unsigned offset = 0;
    for (size_t i = 0; i < 8; ++i) {
      int digit = hexValue(text[rowStart + 3 + i]);
      FUZZ_CHECK(digit >= 0);
      offset = offset * 16 + static_cast<unsigned>(digit);
    }
    FUZZ_CHECK(offset == row * 16);
    // After the offset: one space, then " xx" per byte with one more space after the eighth
    // (50 columns), "  |", the characters, "|".
    size_t bar = rowStart + 3 + 8 + 50 + 2;
    for (size_t i = 0; i < count; ++i) {
      size_t at = rowStart + 3 + 8 + 2 + i * 3 + (i >= 8 ? 1 : 0);
      int high = hexValue(text[at]);
      int low = hexValue(text[at + 1]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      uint8_t byte = parcel.data()[row * 16 + i];
      FUZZ_CHECK(high * 16 + low == byte);
      char shown = text[bar + 1 + i];
      FUZZ_CHECK(shown == ((byte >= 0x20 && byte <= 0x7e) ? static_cast<char>(byte) : '.'));
    }
    FUZZ_CHECK(text[bar] == '|');
    FUZZ_CHECK(text[bar + 1 + count] == '|');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader input{data, size};
  size_t recordCount = input.next() & 3;
  std::vector<uint8_t> recordSlots;
  for (size_t i = 0; i < recordCount; ++i) recordSlots.push_back(input.next());
  size_t operationCount = input.next() & 15;
  std::vector<uint8_t> operations;
  for (size_t i = 0; i < operationCount; ++i) operations.push_back(input.next());
  const uint8_t* content = input.data;
  size_t contentSize = input.size;

  sp<IBinder> binder = makeShared<NullBinder>();
  std::vector<uint32_t> offsets;
  std::vector<sp<IBinder>> objects;
  for (uint8_t slot : recordSlots) {
    uint32_t offset = slot * 4u;
    if (offset + 16 > contentSize) continue;
    offsets.push_back(offset);
    objects.push_back(slot % 2 == 0 ? binder : nullptr);
  }

  Parcel parcel;
  ParcelAccess::setContent(parcel, content, contentSize, offsets, objects);
  FUZZ_CHECK(parcel.dataSize() == contentSize);
  const uint8_t* bytes = parcel.data();

  for (uint8_t operation : operations) {
    size_t before = parcel.dataPosition();
    bool fits4 = before <= contentSize && contentSize - before >= 4;
    switch (operation & 7) {
      case 0: {
        int32_t value = parcel.readInt32();
        checkRead(parcel, before, value == 0, 4);
        if (parcel.dataPosition() != before)
          FUZZ_CHECK(static_cast<uint32_t>(value) == loadUint32(bytes + before));
        FUZZ_CHECK(fits4 == (parcel.dataPosition() != before));
        break;
      }
      case 1: {
        int64_t value = parcel.readInt64();
        checkRead(parcel, before, value == 0, 8);
        break;
      }
      case 2:
      case 3: {
        String16 text = parcel.readString16();
        size_t expected = 4;
        if (fits4) {
          int32_t length = static_cast<int32_t>(loadUint32(bytes + before));
          if (length >= 0) {
            expected = 4 + ((static_cast<size_t>(length) + 1) * 2 + 3) / 4 * 4;
            if (parcel.dataPosition() != before)
              FUZZ_CHECK(text.size() == static_cast<size_t>(length));
          } else {
            FUZZ_CHECK(parcel.dataPosition() == before + 4);  // the null string always fits
          }
        }
        checkRead(parcel, before, text.empty(), expected);
        break;
      }
      case 4: {
        sp<IBinder> object = parcel.readStrongBinder();
        checkRead(parcel, before, object == nullptr, 16);
        bool isRecord = false;
        for (size_t i = 0; i < offsets.size(); ++i) {
          if (offsets[i] == before) {
            isRecord = true;
            FUZZ_CHECK(object == objects[i]);
          }
        }
        FUZZ_CHECK(isRecord == (parcel.dataPosition() != before));
        break;
      }
      case 5: {
        bool matched = parcel.enforceInterface(String16("I"));
        if (matched) {
          FUZZ_CHECK(parcel.dataPosition() == before + 8);
          FUZZ_CHECK(loadUint32(bytes + before) == 1 && bytes[before + 4] == 'I' &&
                     bytes[before + 5] == 0);
        }
        if (parcel.dataPosition() == before)
          FUZZ_CHECK(!matched && parcel.errorCheck() == BAD_VALUE);
        break;
      }
      case 6:
        // Anywhere, also past the end: the next reads must then fail cleanly.
        parcel.setDataPosition(static_cast<size_t>(operation >> 3) * 3);
        break;
      case 7:
        FUZZ_CHECK(parcel.dataAvailable() == (before < contentSize ? contentSize - before : 0));
        break;
    }
  }

  checkPrintedForm(parcel);

  // A copy is the same parcel and holds its own references.
  Parcel copy(parcel);
  FUZZ_CHECK(copy.dataSize() == parcel.dataSize());
  FUZZ_CHECK(copy.objectOffsets() == parcel.objectOffsets());
  return 0;
}
