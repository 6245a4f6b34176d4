/*
 * Tests for the record-level field functions: key values for each field type, comparison over
 * leading key fields, storing with its checks and cuts, and display text. Small helpers build a
 * field's stored bytes, so each case pairs a descriptor with the bytes a record would hold and the
 * result expected from them.
 */
#include "UdbFieldValues.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::Field;

// Writes the low 32 bits of the double's bit pattern at 0 and the high 32 at 4, which gives the
// eight bytes a double field holds in a record.
std::vector<uint8_t> DoubleBytes(double value) {
  std::vector<uint8_t> bytes(8);
  const auto bits = std::bit_cast<uint64_t>(value);
  PutUdbU32(bytes, 0, static_cast<uint32_t>(bits));
  PutUdbU32(bytes, 4, static_cast<uint32_t>(bits >> 32));
  return bytes;
}

// Puts the value in the first four bytes and zero-fills the rest; with size 8 a blob gets length
// `value` and heap position 0.
std::vector<uint8_t> I32Bytes(int32_t value, size_t size = 4) {
  std::vector<uint8_t> bytes(size, 0);
  PutUdbI32(bytes, 0, value);
  return bytes;
}

// Builds a string field's stored form, a length byte followed by the characters and zero padding.
// `size` must be at least the text length plus one, or the copy runs past the vector.
std::vector<uint8_t> TextBytes(const std::string& text, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), bytes.begin() + 1);
  return bytes;
}

// Doubles round halves to even: 3.5 gives 4, 2.5 gives 2, -2.5 gives -2 and -3.5 gives -4. 1e12
// and the infinities clamp to the 32-bit limits, while 2147483647.4 rounds down to the limit
// itself. Text that is not a whole integer, such as "12a" or "", gives 0.
TEST(UdbFieldValues, KeyValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    TUdbFieldDescriptor field;
    std::vector<uint8_t> stored;
    int32_t key;
  } cases[] = {
      {Field("B", udbFtByte), {200}, 200},
      {Field("S", udbFtSmallInt), {0xFE, 0xFF}, -2},
      {Field("L", udbFtLongInt), I32Bytes(-7), -7},
      {Field("D", udbFtDate), I32Bytes(36526), 36526},
      {Field("X", udbFtBinary, 3), {0xF0, 1, 2}, 0xF0},
      {Field("BL", udbFtBlob), I32Bytes(100, 8), 100},  // a blob's length
      {Field("C", udbFtComp), {1, 0, 0, 0, 5, 0, 0, 0}, 1},  // the low half
      {Field("F", udbFtDouble), DoubleBytes(3.5), 4},
      {Field("F", udbFtDouble), DoubleBytes(2.5), 2},
      {Field("F", udbFtDouble), DoubleBytes(-2.5), -2},
      {Field("F", udbFtDouble), DoubleBytes(-3.5), -4},
      {Field("F", udbFtDouble), DoubleBytes(2.4999), 2},
      {Field("F", udbFtDouble), DoubleBytes(1e12), 2147483647},
      {Field("F", udbFtDouble), DoubleBytes(-1e12), -2147483647 - 1},
      {Field("F", udbFtDouble), DoubleBytes(2147483647.4), 2147483647},
      {Field("F", udbFtDouble), DoubleBytes(inf), 2147483647},
      {Field("F", udbFtDouble), DoubleBytes(-inf), -2147483647 - 1},
      {Field("F", udbFtDouble), DoubleBytes(std::nan("")), 0},
      {Field("T", udbFtString, 10), TextBytes("123", 11), 123},
      {Field("T", udbFtString, 10), TextBytes("-45", 11), -45},
      {Field("T", udbFtString, 10), TextBytes("12a", 11), 0},
      {Field("T", udbFtString, 10), TextBytes("", 11), 0},
  };
  // The field name and type are streamed so a failing case can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(c.key, UdbKeyValue(c.field, c.stored)) << c.field.name << " type " << int(c.field.type);
}

// Each record is three bytes: a little-endian small integer, then a byte. In `low`, 0xFFFF reads
// as -1, so it sorts below 1 even though it is larger unsigned. `sameFirst` differs from `high`
// only in B (3 against 4), so comparing two fields gives -1 and comparing one gives 0. Zero fields
// always compare equal.
TEST(UdbFieldValues, ComparisonStopsAtTheFirstDifferenceOfTheFieldsInUse) {
  const TUdbTableDescriptor table{"T", 2, 512, {Field("A", udbFtSmallInt), Field("B", udbFtByte)}};
  const std::vector<uint8_t> low = {0xFF, 0xFF, 9};  // -1, 9
  const std::vector<uint8_t> high = {1, 0, 3};       // 1, 3
  EXPECT_EQ(-1, UdbCompareRecords(table, low, high, 2));  // signed: -1 < 1
  EXPECT_EQ(1, UdbCompareRecords(table, high, low, 1));
  const std::vector<uint8_t> sameFirst = {1, 0, 4};
  EXPECT_EQ(-1, UdbCompareRecords(table, high, sameFirst, 2));
  EXPECT_EQ(0, UdbCompareRecords(table, high, sameFirst, 1));
  EXPECT_EQ(0, UdbCompareRecords(table, high, low, 0));
}

TEST(UdbFieldValues, StoringChecksAndCutsValues) {
  // A string field of size 11 keeps 10 of 16 characters, bytes after the
  // text as they were.
  const TUdbFieldDescriptor text = Field("T", udbFtString, 10);
  // Filling with 0xEE makes any byte the store leaves untouched visible.
  std::vector<uint8_t> stored(11, 0xEE);
  EXPECT_EQ(udbOk, UdbStoreFieldValue(text, TextBytes("ABCDEFGHIJKLMNOP", 17), stored));
  EXPECT_EQ(10, stored[0]);
  EXPECT_EQ("ABCDEFGHIJ", std::string(stored.begin() + 1, stored.end()));
  // The shorter text overwrites only the length byte and two characters, so stored[3] still holds
  // 'C' from the earlier ten-character text.
  EXPECT_EQ(udbOk, UdbStoreFieldValue(text, TextBytes("XY", 3), stored));
  EXPECT_EQ(2, stored[0]);
  EXPECT_EQ('C', stored[3]);

  const TUdbFieldDescriptor real = Field("F", udbFtDouble);
  std::vector<uint8_t> number(8, 0);
  EXPECT_EQ(udbValueNotValid, UdbStoreFieldValue(real, DoubleBytes(std::numeric_limits<double>::infinity()), number));
  EXPECT_EQ(udbValueNotValid, UdbStoreFieldValue(real, DoubleBytes(std::nan("")), number));
  EXPECT_EQ(std::vector<uint8_t>(8, 0), number);
  EXPECT_EQ(udbOk, UdbStoreFieldValue(real, DoubleBytes(-0.5), number));
  EXPECT_EQ(DoubleBytes(-0.5), number);

  const TUdbFieldDescriptor date = Field("D", udbFtDate);
  std::vector<uint8_t> day(4, 0);
  // Day numbers -1 and 401769 fall outside 0..kUdbLastDate and are refused; the last valid day
  // itself is stored and displays as 31.12.2999.
  EXPECT_EQ(udbValueNotValid, UdbStoreFieldValue(date, I32Bytes(-1), day));
  EXPECT_EQ(udbValueNotValid, UdbStoreFieldValue(date, I32Bytes(kUdbLastDate + 1), day));
  EXPECT_EQ(udbOk, UdbStoreFieldValue(date, I32Bytes(kUdbLastDate), day));
  EXPECT_EQ("31.12.2999", UdbDisplayText(date, day, 255));
}

// Day 0 is 30 December 1899, so day 2 shows as 01.01.1900. Out-of-range days still format, with a
// negative, zero-padded year. The 64-bit integer bytes 0xFF… read as -1, and a 1 in byte 4 reads
// as 2^32 = 4294967296. A maxLength of 3 cuts "hello" to "hel", and 0 gives an empty string.
TEST(UdbFieldValues, DisplayTexts) {
  // The blob's length goes in bytes 0..3 and its heap position in 4..7; the text shows position
  // first, giving "4102:100".
  std::vector<uint8_t> blob(8);
  PutUdbI32(blob, 0, 100);
  PutUdbI32(blob, 4, 4102);
  const struct {
    TUdbFieldDescriptor field;
    std::vector<uint8_t> stored;
    int32_t maxLength;
    std::string text;
  } cases[] = {
      {Field("B", udbFtByte), {255}, 255, "255"},
      {Field("S", udbFtSmallInt), {0x00, 0x80}, 255, "-32768"},
      {Field("L", udbFtLongInt), I32Bytes(-2147483647 - 1), 255, "-2147483648"},
      {Field("F", udbFtDouble), DoubleBytes(1.5), 255, "1.5"},
      {Field("F", udbFtDouble), DoubleBytes(1e20), 255, "1E20"},
      {Field("F", udbFtDouble), DoubleBytes(1.0 / 3), 255, "0.333333333333333"},
      {Field("D", udbFtDate), I32Bytes(2), 255, "01.01.1900"},
      {Field("D", udbFtDate), I32Bytes(36526), 255, "01.01.2000"},
      // Day numbers outside the valid range, as a damaged record holds them.
      {Field("D", udbFtDate), I32Bytes(-700000), 255, "18.06.-0017"},
      {Field("D", udbFtDate), I32Bytes(-693594), 255, "31.12.0000"},
      {Field("D", udbFtDate), I32Bytes(kUdbLastDate + 1), 255, "01.01.3000"},
      {Field("T", udbFtString, 10), TextBytes("hello", 11), 255, "hello"},
      {Field("T", udbFtString, 10), TextBytes("hello", 11), 3, "hel"},
      {Field("X", udbFtBinary, 4), {1, 2, 3, 4}, 255, "<Binary data>"},
      {Field("BL", udbFtBlob), blob, 255, "4102:100"},
      {Field("C", udbFtComp), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 255, "-1"},
      {Field("C", udbFtComp), {0, 0, 0, 0, 1, 0, 0, 0}, 255, "4294967296"},
      {Field("L", udbFtLongInt), I32Bytes(12345), 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, UdbDisplayText(c.field, c.stored, c.maxLength)) << c.text;
  // Never more than 255 characters.
  const TUdbFieldDescriptor longText = Field("T", udbFtString, 255);
  // A 255-character string with maxLength 1000 still yields 255 characters, because the 255 cap
  // applies after maxLength.
  EXPECT_EQ(255u, UdbDisplayText(longText, TextBytes(std::string(255, 'a'), 256), 1000).size());
}

}  // namespace
}  // namespace qx
