/*
 * Exercises Variant through tables of values and expected results: the type code each constructor
 * and factory produces, conversions to text and to numbers, the messages of failed casts, arrays
 * with ==, and VarSameValue across kinds.
 */
#include "Variant.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Variant, TypeCodesAreOleCodes) {
  // The expected codes are the OLE numbers. 256 is the 8-bit string code, and 0x2011 is the array
  // flag combined with the byte code.
  const std::pair<Variant, uint16_t> cases[] = {
      {Variant(), 0},          {Variant::Null(), 1},          {Variant(int16_t{1}), 2},
      {Variant(1), 3},         {Variant(1.5f), 4},            {Variant(1.5), 5},
      {Variant(Currency{1}), 6}, {Variant::FromDate(1), 7},   {Variant(u"w"), 8},
      {Variant(true), 11},     {Variant(int8_t{1}), 16},      {Variant(uint8_t{1}), 17},
      {Variant(uint16_t{1}), 18}, {Variant(uint32_t{1}), 19}, {Variant(int64_t{1}), 20},
      {Variant("s"), 256},     {Variant::ByteArray("ab"), 0x2011},
  };
  for (const auto& [value, code] : cases) EXPECT_EQ(code, value.VarType()) << VarTypeName(code);
}

TEST(Variant, ConversionsToText) {
  const std::pair<Variant, const char*> cases[] = {
      {Variant(), ""},
      {Variant(-5), "-5"},
      {Variant(int64_t{1} << 40), "1099511627776"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(0.5), "0.5"},
      {Variant(1e20), "1E20"},
      {Variant(0.1f), "0.1"},
      {Variant(Currency{12345}), "1.2345"},
      {Variant(Currency{-25000}), "-2.5"},
      {Variant::FromDate(2.5), "01/01/1900 12:00:00"},
      {Variant::FromDate(3), "02/01/1900"},
      {Variant(u"\u00e9t\u00e9"), "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text, value.AsString()) << VarTypeName(value.VarType());
}

TEST(Variant, ConversionsToNumbers) {
  EXPECT_EQ(-1, Variant(true).AsInteger());
  // Doubles and currency both round ties to the even neighbour, which gives 2 for 2.5 and 4 for
  // 3.5.
  EXPECT_EQ(2, Variant(2.5).AsInteger());  // half to even
  EXPECT_EQ(4, Variant(3.5).AsInteger());
  EXPECT_EQ(2, Variant(Currency{25000}).AsInteger());
  EXPECT_EQ(4, Variant(Currency{35000}).AsInteger());
  EXPECT_EQ(42, Variant(" 42").AsInteger());
  // A leading "$" marks hexadecimal, so "$10" is 16.
  EXPECT_EQ(16, Variant("$10").AsInteger());
  // "1.5" is not an integer, so it is parsed as a float and then rounded to 2.
  EXPECT_EQ(2, Variant("1.5").AsInteger());
  EXPECT_EQ(0, Variant().AsInteger());
  EXPECT_DOUBLE_EQ(1.25, Variant("1.25").AsFloat());
  EXPECT_DOUBLE_EQ(-2.5, Variant(Currency{-25000}).AsFloat());
  EXPECT_EQ(15000, Variant("1.5").AsCurrency().scaled);
  EXPECT_TRUE(Variant("true").AsBoolean());
  EXPECT_FALSE(Variant("0").AsBoolean());
  EXPECT_TRUE(Variant(7).AsBoolean());
}

TEST(Variant, FailedConversionsNameBothTypes) {
  const std::pair<Variant, std::string> cases[] = {
      {Variant::Null(), "Could not convert variant of type (Null) into type (Integer)"},
      {Variant("abc"), "Could not convert variant of type (String) into type (Integer)"},
      {Variant(int64_t{1} << 40), "Could not convert variant of type (Int64) into type (Integer)"},
      {Variant::ByteArray("x"), "Could not convert variant of type (Array Byte) into type (Integer)"},
  };
  for (const auto& [value, message] : cases) {
    try {
      value.AsInteger();
      ADD_FAILURE() << message;
    } catch (const EVariantTypeCastError& e) {
      EXPECT_EQ(message, e.Message());
      EXPECT_STREQ("EVariantTypeCastError", e.ClassName());
    }
  }
  // VarToStr exists for this case: it maps Null to "" where AsString raises.
  EXPECT_THROW(Variant::Null().AsString(), EVariantTypeCastError);
  EXPECT_EQ("", VarToStr(Variant::Null()));
}

TEST(Variant, ArraysAndEquality) {
  const Variant a = Variant::ArrayOf({Variant(1), Variant("x")});
  // 0x200C is the array flag combined with varVariant, the code ArrayOf gives.
  EXPECT_EQ(0x200C, a.VarType());
  EXPECT_EQ(1, a.ArrayHighBound());
  EXPECT_EQ(Variant("x"), a.Element(1));
  EXPECT_THROW(a.Element(2), EVariantError);
  // The explicit length keeps the leading zero byte in the string.
  const Variant bytes = Variant::ByteArray(std::string("\x00\xFF", 2));
  EXPECT_EQ(Variant(uint8_t{255}), bytes.Element(1));
  EXPECT_EQ(std::string("\x00\xFF", 2), bytes.Bytes());
  EXPECT_EQ(a, Variant::ArrayOf({Variant(1), Variant("x")}));
  // == needs identical type codes, unlike VarSameValue.
  EXPECT_FALSE(Variant(1) == Variant(int64_t{1}));  // another type code
  EXPECT_THROW(Variant(1).ArrayHighBound(), EVariantError);
}

TEST(Variant, SameValueComparesAcrossKinds) {
  struct Case {
    Variant a, b;
    bool same;
  };
  const Case cases[] = {
      {Variant("abc"), Variant(u"abc"), true},   {Variant("abc"), Variant("ABC"), false},
      {Variant("5"), Variant(5), true},          {Variant(5), Variant(5.0), true},
      {Variant(int64_t{1} << 40), Variant((int64_t{1} << 40) + 1), false},
      {Variant("True"), Variant(true), true},    {Variant(""), Variant(), true},
      {Variant::Null(), Variant::Null(), true},  {Variant::Null(), Variant(), false},
      {Variant(), Variant(0), true},             {Variant("1.5"), Variant(1.5), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.same, VarSameValue(c.a, c.b)) << VarToStr(c.a) << " = " << VarToStr(c.b);
  // A non-numeric text beside a number raises instead of returning false.
  EXPECT_THROW(VarSameValue(Variant("abc"), Variant(5)), EVariantTypeCastError);
}

}  // namespace
}  // namespace qx
