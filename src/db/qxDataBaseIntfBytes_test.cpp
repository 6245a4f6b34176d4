/*
 * Tests two helpers of the database layer, one table of cases each: HexToBinText, which turns
 * hexadecimal text into bytes two digits at a time, and StreamsEqual, which compares two streams
 * by size and then by content. Each row runs under SCOPED_TRACE, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/qxDataBaseIntf.h"
#include "platform/files/MemoryStreams.h"

namespace qx {
namespace {

TEST(HexToBinText, PairsOfDigitsBecomeBytes) {
  const struct {
    const char* hex;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"0aFF1", "\x0A\xFF"},  // the odd last digit is dropped
      {"00ff7F", std::string("\x00\xFF\x7F", 3)},
      {"A", ""},
      // A pair that is not hexadecimal stops the conversion; the result
      // keeps half the input's length.
      {"41zz42", std::string("A\0\0", 3)},
      {"4g41", std::string("\0\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexToBinText(c.hex), c.bytes);
  }
}

TEST(StreamsEqual, ComparesSizeAndBytes) {
  // The case names treat 10000 bytes as more than one read, so the last row checks that a
  // difference found only after the first read still counts.
  const std::string big(10000, 'x');
  std::string bigChangedAtEnd = big;
  bigChangedAtEnd.back() = 'y';
  const struct {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"both empty", "", "", true},
      {"same bytes", std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"one byte differs", "abc", "abd", false},
      {"different sizes", "abc", "abcd", false},
      {"longer than one read", big, big, true},
      {"differs past the first read", big, bigChangedAtEnd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStringStream a(c.a);
    TStringStream b(c.b);
    // Neither stream starts at position zero. Rows such as "same bytes" only come out equal if the
    // comparison reads each stream from its start.
    a.SetPosition(1);
    b.SetPosition(static_cast<int64_t>(c.b.size()));
    EXPECT_EQ(StreamsEqual(&a, &b), c.equal);
    // Positions are checked only when the sizes match, since a size mismatch can be answered
    // without reading at all.
    if (c.a.size() == c.b.size()) {
      EXPECT_EQ(a.GetPosition(), a.GetSize()) << "read from the start to the end";
      EXPECT_EQ(b.GetPosition(), b.GetSize());
    }
  }
}

TEST(StreamsEqual, AMissingStreamIsNeverEqual) {
  TStringStream stream("");
  EXPECT_FALSE(StreamsEqual(&stream, nullptr));
  EXPECT_FALSE(StreamsEqual(nullptr, &stream));
  // Null on either side, or on both, answers false rather than raising.
  EXPECT_FALSE(StreamsEqual(nullptr, nullptr));
}

}  // namespace
}  // namespace qx
