/*
 * Tests the integer parsers against accepted and rejected texts, the EConvertError message, the
 * float parser's fixed dot and strict form, ASCII-only case folding and trimming, the wide
 * conversions' round trip and '?' replacement, and the hexadecimal texts.
 */
#include "StrUtils.h"

#include <gtest/gtest.h>

#include "platform/classes/Exceptions.h"
#include "Format.h"

namespace qx {
namespace {

TEST(StrToIntDef, PlatformIntegerRules) {
  const std::pair<const char*, int32_t> cases[] = {
      {"1", 1},           {"  42", 42},          {"-17", -17},      {"+5", 5},
      {"0x10", 16},       {"0X10", 16},          {"$10", 16},       {"$ff", 255},
      {"x1F", 31},        {"-$10", -16},         {"$FFFFFFFF", -1}, {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      // not numbers: the default
      {"", -99},          {"true", -99},         {"12 ", -99},      {"1.5", -99},
      {"0x", -99},        {"$", -99},            {"-", -99},        {"2147483648", -99},
      {"$100000000", -99}, {"\t1", -99},
  };
  // Streams the input text into any failure message so the failing case can be told apart.
  for (const auto& [text, value] : cases) EXPECT_EQ(value, StrToIntDef(text, -99)) << '"' << text << '"';
}

TEST(StrToInt, RaisesForWhatIsNotAnInteger) {
  // Leading zeros do not count against the 32-bit hex limit: 0x409 is 1033.
  EXPECT_EQ(1033, StrToInt("$0000000409"));
  try {
    StrToInt("$00zz");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ("'$00zz' is not a valid integer value", e.Message());
  }
}

TEST(TryStrToFloat, FixedSeparatorAndStrictForm) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5},  {" -2.25 ", -2.25}, {"+3", 3.0},         {"1E3", 1000.0}, {".5", 0.5},
      {"7.", 7.0},   {"1e-2", 0.01},     {"1,5", std::nullopt}, {".", std::nullopt},
      {"1e", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(value, TryStrToFloat(text)) << '"' << text << '"';
}

TEST(StrUtils, CaseAndTrim) {
  EXPECT_TRUE(SameText("LumbrixConf", "LUMBRIXCONF"));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_LT(CompareText("a", "B"), 0);
  // The UTF-8 bytes of é are not ASCII letters, so upper-casing leaves them as they are.
  EXPECT_EQ("ABC\xC3\xA9", UpperCase("abc\xC3\xA9"));
  EXPECT_EQ("a b", Trim(" \t a b \r\n"));
}

TEST(StrUtils, WideConversionRoundTripsAndReplacesBadInput) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(text, WideToAnsi(AnsiToWide(text)));
  // In the default UTF-8 code page, 0xFF can start no sequence and becomes one '?'.
  EXPECT_EQ(u"a?b", AnsiToWide("a\xFF" "b"));
  EXPECT_EQ(u"??", AnsiToWide("\xC0\xAF"));  // overlong form: each byte is bad
  // An unpaired high surrogate becomes '?' and the following x is kept.
  EXPECT_EQ("?x", WideToAnsi(u"\xD800x"));
}

TEST(StrUtils, Int64AndHexTexts) {
  EXPECT_EQ(-12, StrToInt64(" -12"));
  EXPECT_EQ(int64_t{1} << 40, StrToInt64("1099511627776"));
  try {
    StrToInt64("x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ("'x' is not a valid integer value", e.Message());
  }
  EXPECT_EQ("1F", IntToHex(31, 0));
  EXPECT_EQ("001F", IntToHex(31, 4));
  // The width is a minimum only.
  EXPECT_EQ("FFFFFFFF", IntToHex(0xFFFFFFFFu, 2));
}

}  // namespace
}  // namespace qx
