/*
 * Tests XmlValue's construction, its text and Variant conversions, and the float, date and Base64
 * texts in both directions. They also cover the encoding-name table and its replaceable hook.
 * Table-driven cases list the expected text for each type code and code page, including those that
 * must give the error marker. The hook test restores the default so later tests see it.
 */
#include "XmlValue.h"

#include <gtest/gtest.h>

#include "XmlBase64.h"

namespace qx {
namespace {

const std::u16string kPrivet = u"\u041F\u0440\u0438\u0432\u0435\u0442";  // "Привет"

TEST(XmlValueToStr, EveryTypeCode) {
  // The 250 ms are there to show that the text form drops fractions of a second.
  const TDateTime moment = EncodeDateTime({2010, 5, 31, 13, 45, 0, 250});
  struct Case {
    XmlValue value;
    uint16_t codePage;
    std::string text;
  };
  const Case cases[] = {
      {XmlValue(), 65001, ""},
      {XmlValue::Null(), 65001, "{{null}}"},
      {XmlValue::Integer(varSmallint, -5), 65001, "-5"},
      {XmlValue::Integer(varInteger, -2147483648LL), 65001, "-2147483648"},
      {XmlValue::Integer(varShortInt, 255), 65001, "-1"},
      {XmlValue::Integer(varByte, -1), 65001, "255"},
      {XmlValue::Integer(varWord, 65535), 65001, "65535"},
      {XmlValue::Integer(varLongWord, 4294967295LL), 65001, "4294967295"},
      {XmlValue::Integer(varInt64, -9223372036854775807LL), 65001, "-9223372036854775807"},
      {XmlValue::Single(1.5f), 65001, "1.5"},
      {XmlValue::Single(1.1f), 65001, "1.10000002384186"},
      {XmlValue::Double(1.5), 65001, "1.5"},
      {XmlValue::Double(1e20), 65001, "1E20"},
      {XmlValue::Double(-1.5e-7), 65001, "-1.5E-7"},
      {XmlValue::Curr(Currency{125000}), 65001, "12.5"},
      {XmlValue::DateTime(moment), 65001, "2010-05-31T13:45:00"},
      {XmlValue::Boolean(true), 65001, "1"},
      {XmlValue::Integer(varBoolean, 1), 65001, "1"},
      {XmlValue::Boolean(false), 65001, "0"},
      {XmlValue::String("a<b"), 1251, "a<b"},
      {XmlValue::Bytes("foobar"), 65001, "Zm9vYmFy"},
      {XmlValue::Wide(kPrivet), 1251, "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {XmlValue::Wide(kPrivet), 866, "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {XmlValue::Wide(kPrivet), 65001, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {XmlValue::Wide(u"\u0416"), 0, "\xD0\x96"},  // the ANSI code page, UTF-8 here
      {XmlValue::Wide(u"x\u00E9"), 1251, "x?"},
      // What cannot be converted.
      {XmlValue::Wide(u"x"), 12345, "*** ERROR !!! ***"},
      {XmlValue::OfType(14), 65001, "*** ERROR !!! ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, XmlValueToStr(c.value, c.codePage)) << c.value.Type();
}

TEST(XmlValue, VariantTextDiffersWhereThePlatformDoes) {
  EXPECT_EQ("", XmlVarToStr(XmlValue::Null()));
  EXPECT_EQ("True", XmlVarToStr(XmlValue::Boolean(true)));
  EXPECT_EQ("False", XmlVarToStr(XmlValue::Boolean(false)));
  // The platform's own text forms differ from XmlValueToStr: Booleans become "True" or "False",
  // and dates use the platform's date format rather than the ISO-like one.
  EXPECT_EQ("31/05/2010 13:45:00",
            XmlVarToStr(XmlValue::DateTime(EncodeDateTime({2010, 5, 31, 13, 45, 0, 0}))));
  EXPECT_EQ("\xD0\x96", XmlVarToStr(XmlValue::Wide(u"\u0416")));
  EXPECT_EQ("7", XmlVarToStr(XmlValue::Integer(varInteger, 7)));
  try {
    XmlVarToStr(XmlValue::Bytes("x"));
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    // The platform's message names the target type as String, not the "Variant" named by
    // XmlValueToVariant's own error.
    EXPECT_EQ("Could not convert variant of type (Array Byte) into type (String)", e.Message());
  }
}

TEST(XmlValue, PayloadsKeepTheirWidths) {
  EXPECT_EQ(-1, XmlValue::Integer(varSmallint, 0xFFFF).AsInteger());
  EXPECT_EQ(0xFFFF, XmlValue::Integer(varWord, -1).AsInteger());
  EXPECT_EQ(u"a\u0416", XmlValue::Wide(u"a\u0416").AsWide());
  EXPECT_EQ(XmlValue::String("x"), XmlValue::String("x"));
  EXPECT_FALSE(XmlValue::String("x") == XmlValue::Bytes("x"));
  EXPECT_TRUE(XmlValue().IsEmpty());
  EXPECT_EQ(varNull, XmlValue::Null().Type());
}

TEST(XmlFloatText, BothDirections) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"}, {-0.25, "-0.25"}, {1e20, "1E20"}, {123456789012345.0, "123456789012345"}, {0, "0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(text, XmlFloatToStr(value));
    EXPECT_EQ(value, XmlStrToFloat(text));
  }
  // Printing rounds to fewer digits than a double holds, so 0.1 + 0.2 prints as "0.3" even though
  // it is not exactly 0.3.
  EXPECT_EQ("0.3", XmlFloatToStr(0.1 + 0.2));
  // Currency keeps four decimal places, so the scaled 123456 reads 12.3456.
  EXPECT_EQ("12.3456", XmlCurrToStr(Currency{123456}));
  EXPECT_THROW(XmlStrToFloat("1,5"), EConvertError);
}

TEST(XmlDateTimeText, BothDirections) {
  EXPECT_EQ("2010-05-31T13:45:00", XmlDateTimeToStr(EncodeDateTime({2010, 5, 31, 13, 45, 0, 250})));
  EXPECT_EQ("0001-01-01T00:00:00", XmlDateTimeToStr(EncodeDate(1, 1, 1)));
  struct Case {
    const char* text;
    TDateTime value;
  };
  const Case cases[] = {
      {"2010-05-31T13:45:00", EncodeDateTime({2010, 5, 31, 13, 45, 0, 0})},
      {"2010-05-31", EncodeDate(2010, 5, 31)},
      {"T13:45:00", EncodeTime(13, 45, 0, 0)},
      {"2010-05-31T13:45:07.250", EncodeDateTime({2010, 5, 31, 13, 45, 7, 250})},
      {"2010-05-31T13:45:07.250-03:00", EncodeDateTime({2010, 5, 31, 13, 45, 7, 250})},
      {"2010-05-31 13:45", EncodeDate(2010, 5, 31)},
      {"1899-12-29T06:00:00", EncodeDateTime({1899, 12, 29, 6, 0, 0, 0})},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.value, XmlStrToDateTime(c.text)) << c.text;
  // "13:45:00" is read as year 13 with month and day 0. The others name a day, hour or month out
  // of range, so each one reaches the platform's encoders and raises.
  for (const char* bad : {"13:45:00", "2010-02-30", "T25:00:00", "2010-13-01"})
    EXPECT_THROW(XmlStrToDateTime(bad), EConvertError) << bad;
  // What is written reads back.
  const TDateTime early = EncodeDateTime({1700, 3, 4, 5, 6, 7, 0});
  // Milliseconds are 0 because XmlDateTimeToStr drops them and the round trip could not keep them.
  EXPECT_DOUBLE_EQ(early, XmlStrToDateTime(XmlDateTimeToStr(early)));
}

TEST(Base64, Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(text, BinaryToBase64(bytes.data(), static_cast<int32_t>(bytes.size()), 0));
    EXPECT_EQ(bytes, Base64ToBinary(text));
  }
}

TEST(Base64, LineBreaks) {
  const std::string six = "foobar";
  const std::pair<int32_t, std::string> cases[] = {
      {0, "Zm9vYmFy"},     {3, "Zm9vYmFy"},  {5, "Zm9v\r\nYmFy\r\n"},
      {8, "Zm9vYmFy\r\n"}, {12, "Zm9vYmFy"}, {-4, "Zm9vYmFy"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(text, BinaryToBase64(six.data(), 6, line)) << line;
  // With lines of 4, the padded final group still gets its own break.
  EXPECT_EQ("Zm9v\r\nYg==\r\n", BinaryToBase64("foob", 4, 4));
}

TEST(Base64, LenientReader) {
  EXPECT_EQ("foobar", Base64ToBinary(" Zm9v\r\n Ym\tFy \r\n"));
  EXPECT_EQ("", Base64ToBinary(" \r\n"));
  // A group with "=" in the middle of the text leaves "*" where its bytes
  // would have been.
  EXPECT_EQ(std::string("i**i\xB7\x1D"), Base64ToBinary("aQ==abcd"));
  // Each text is rejected: a group that is short, has too much padding or holds a character
  // outside the alphabet.
  for (const char* bad : {"Zg=", "abc", "Z===", "Zm9v!", "Zm9*", "Zm9vY"}) {
    try {
      Base64ToBinary(bad);
      ADD_FAILURE() << bad;
    } catch (const XmlLibException& e) {
      EXPECT_EQ("Bad Base64 format", e.Message());
    }
  }
}

TEST(Encoding, CodePagesAndTheHook) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"utf-8", 65001}, {"UTF-8", 65001}, {"windows-1251", 1251},
      {"IBM866", 866},  {"cp866", 866},   {"KOI8-R", 0},
      {"", 0},          {"utf8", 0},
  };
  for (const auto& [name, codePage] : cases) EXPECT_EQ(codePage, EncodingCodePage(name)) << name;
  EXPECT_EQ(&EncodingCodePage, EncodingHook());
  // A lambda that captures nothing converts to the plain function pointer that TEncodingHook is.
  SetEncodingHook([](std::string_view) -> uint16_t { return 1251; });
  EXPECT_EQ(1251, EncodingHook()("utf-8"));
  // Restores the default hook, since the setting is process-wide and later tests read it.
  SetEncodingHook(&EncodingCodePage);
}

}  // namespace
}  // namespace qx
