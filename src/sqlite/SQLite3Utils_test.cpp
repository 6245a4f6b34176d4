/*
 * Checks the version ordering with missing, surplus, long and non-numeric parts, and the length
 * rules of the UTF-8 decoding.
 */
#include "sqlite/SQLite3Utils.h"

#include <gtest/gtest.h>

#include "platform/classes/Exceptions.h"

namespace qx {
namespace {

TEST(CompareVersions, OrdersDottedVersionsPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Expected results use the function's 0, 1, 2 convention: 2 means the first version is the
  // smaller.
  const Case cases[] = {
      {"3.31.0.0", "3.31.0", 0},   {"3.31.0.0", "3.30.1", 1},   {"3.31.0.0", "4.0.0.0", 2},
      {"3.31.0.0", "3.51.3", 2},   {"3.31.0.0", "3.9.9.9", 1},  {"3", "3.0.0.0", 0},
      {"3.31.0.0", "3.31.0.1", 2}, {"3.31.0.0", "3.31.0.0.7", 0},  // parts past the fourth do not count
      {"3.10000", "3.9999", 1},    // a fifth digit counts by its value
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, CompareVersions(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(CompareVersions, APartThatIsNoNumberIsAConversionError) {
  EXPECT_THROW(CompareVersions("3.31.0.0", "3.x"), EConvertError);
  // "3..1" has an empty second part, which counts as no number rather than as zero.
  EXPECT_THROW(CompareVersions("3..1", "3"), EConvertError);
}

TEST(SQLite3Utils, WideFromUTF8TakesTheLengthAsThePartSays) {
  // The array holds a NUL after "ab", so a negative length stops there, while an explicit length
  // of 4 reads past it and keeps the NUL.
  const char bytes[] = "ab\0cd";
  EXPECT_EQ(u"ab", WideFromUTF8(bytes, -1));
  EXPECT_EQ(u"", WideFromUTF8(bytes, 0));
  EXPECT_EQ(std::u16string(u"ab\0c", 4), WideFromUTF8(bytes, 4));
  EXPECT_EQ(u"", WideFromUTF8(nullptr, -1));
  EXPECT_EQ(u"\u00e9\u20ac", WideFromUTF8("\xC3\xA9\xE2\x82\xAC", -1));
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", UTF8FromWide(u"\u00e9\u20ac"));
}

}  // namespace
}  // namespace qx
