/*
 * Tests for Format and the float and currency conversions of Format.h. They compare each
 * directive's text with an expected string, and they check that bad directives raise EConvertError
 * with its message and class name. Other cases check that widths and total output stay bounded,
 * and that FloatToStr writes the general forms. Further cases check that TryStrToFloat follows the
 * platform syntax and reads back what FloatToStr writes, and that CurrToStr prints up to four
 * decimals.
 */
#include "Format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/classes/Exceptions.h"

namespace qx {
namespace {

TEST(Format, Directives) {
  const std::string name = "converter";
  const int64_t big = -12345678901234;
  const double half = 1.5;
  struct Case {
    std::string expected;
    std::string actual;
  };
  // All texts are formatted while the array is built, so a throw from any case fails the whole
  // test.
  const Case cases[] = {
      {"Too low parameters count 2, need 3 at least",
       Format("Too low parameters count %d, need %d at least", {2, 3})},
      {"Log file 'x.log' opened...", Format("Log file '%S' opened...", {"x.log"})},
      {"\"converter\"", Format("\"%s\"", {name})},
      {"100%", Format("%d%%", {100})},
      {"b a b", Format("%1:s %0:s %s", {"a", "b"})},
      {"[   42][42   ]", Format("[%5d][%-5d]", {42, 42})},
      {"-007", Format("%.3d", {-7})},
      {"-12345678901234", Format("%d", {big})},
      {"4294967295", Format("%u", {-1})},
      {"FF 000000FF", Format("%x %.8x", {255, 255})},
      {"abc", Format("%.3s", {"abcdef"})},
      {"  x", Format("%*s", {3, "x"})},
      {"c", Format("%s", {'c'})},
      {"1.50", Format("%f", {half})},
      {"1.5", Format("%g", {half})},
      {"1.50000000000000E+000", Format("%e", {half})},
      {"1,234,567.50", Format("%n", {1234567.5})},
      {"w\xC3\xA9", Format("%s", {std::u16string(u"w\u00e9")})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, BadDirectivesRaiseConvertError) {
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
  // A "%" with nothing after it is invalid.
  EXPECT_THROW(Format("%", {1}), EConvertError);
  EXPECT_THROW(Format("%q", {1}), EConvertError);
  try {
    Format("%d", {"x"});
  } catch (const EConvertError& e) {
    EXPECT_EQ("Format '%d' invalid or incompatible with argument", e.Message());
    EXPECT_STREQ("EConvertError", e.ClassName());
  }
}

// A format may come from a dictionary file: no width, precision or number of
// directives may make one call produce an unbounded text.
TEST(Format, WidthsAndOutputAreBounded) {
  // Exactly kMaxFieldWidth is still allowed, from digits and from "*" alike.
  EXPECT_EQ(1'000'000u, Format("%1000000s", {"x"}).size());
  EXPECT_EQ(1'000'000u, Format("%*s", {1'000'000, "x"}).size());
  EXPECT_THROW(Format("%1000001s", {"x"}), EConvertError);
  EXPECT_THROW(Format("%*s", {2'000'000'000, "x"}), EConvertError);
  // A "*" precision is held to the same limit as a width.
  EXPECT_THROW(Format("%.*d", {2'000'000'000, 7}), EConvertError);
  EXPECT_THROW(Format("%-*x", {1'000'001, 7}), EConvertError);
  std::string many;
  for (int i = 0; i < 100; ++i) many += "%1000000s";
  const std::vector<TVarRec> args(100, TVarRec("x"));
  // 100 fields of 1,000,000 bytes would be 100 MB; Format raises once the output passes 67,108,864
  // bytes, after the 68th field.
  EXPECT_THROW(Format(many, args), EConvertError);
}

TEST(FloatToStr, GeneralForm) {
  // 0.000001 has exponent -5 and goes to scientific form, and the 16-digit integer is rounded to
  // 15 digits and also goes to scientific form.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {1, "1"},         {-2.5, "-2.5"},    {1e20, "1E20"},
      {1.5e-7, "1.5E-7"}, {0.00001, "0.00001"}, {0.000001, "1E-6"}, {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"}, {0.1 + 0.2, "0.3"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text, FloatToStr(value)) << value;
}

TEST(StrToFloat, PlatformSyntax) {
  // A comma is not a decimal separator, a tab is not trimmed, and "0x10" is not accepted as
  // hexadecimal.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5},
      {" -2 ", -2.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1E20", 1e20},
      {"1.5e-7", 1.5e-7},
      {"1.23456789012346E15", 1.23456789012346e15},
      {"", std::nullopt},
      {"1,5", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1e999", std::nullopt},
      {"\t1", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(value, TryStrToFloat(text)) << '"' << text << '"';
  // What FloatToStr writes reads back.
  for (double v : {1.5, -1e-300, 123456789012345.0, HUGE_VAL, -HUGE_VAL})
    EXPECT_EQ(v, StrToFloat(FloatToStr(v)));
  // NaN is checked with isnan because it never compares equal.
  EXPECT_TRUE(std::isnan(StrToFloat("NAN")));
  try {
    StrToFloat("x1");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ("'x1' is not a valid floating point value", e.Message());
  }
}

TEST(CurrToStr, GeneralForm) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {15000, "1.5"},
      {-1, "-0.0001"},
      {30000, "3"},
      {123456789, "12345.6789"},
      {INT64_MAX, "922337203685477.5807"},
      {INT64_MIN, "-922337203685477.5808"},
  };
  for (const auto& [scaled, text] : cases) EXPECT_EQ(text, CurrToStr(Currency{scaled})) << scaled;
}

}  // namespace
}  // namespace qx
