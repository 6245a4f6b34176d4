#include "CodePages.h"

#include <gtest/gtest.h>

#include "platform/classes/Exceptions.h"
#include "StrUtils.h"

namespace qx {
namespace {

TEST(CodePages, ConversionsBothWays) {
  struct Case {
    uint32_t codePage;
    std::u16string wide;
    std::string bytes;
  };
  const Case cases[] = {
      {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},  // "Привет"
      {866, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {1252, u"caf\u00E9 \u20AC", "caf\xE9 \x80"},
      {20866, u"\u0436", "\xD6"},
      {28605, u"\u20AC", "\xA4"},
      {65001, u"\u0416\u20AC", "\xD0\x96\xE2\x82\xAC"},
      {932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},  // "日本" in Shift-JIS
      {936, u"\u4E2D", "\xD6\xD0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes, WideToCodePage(c.wide, c.codePage)) << c.codePage;
    EXPECT_EQ(c.wide, CodePageToWide(c.bytes, c.codePage)) << c.codePage;
  }
}

TEST(CodePages, WhatAPageCannotHoldBecomesAQuestionMark) {
  // One byte per UTF-16 unit for a single-byte page, the emoji's pair included.
  EXPECT_EQ("a?\xCF?\x88", WideToCodePage(u"a\u00E9\u041F\u0100\u20AC", 1251));
  EXPECT_EQ("??", WideToCodePage(u"\U0001F600", 1251));
  EXPECT_EQ("x?", WideToCodePage(u"x\u0416", 1252));
  // A double-byte page takes the pair as one character.
  EXPECT_EQ("?", WideToCodePage(u"\U0001F600", 932));
  // An undefined byte of a single-byte page reads as the same number and
  // converts back to it; an invalid double-byte sequence reads as "?".
  EXPECT_EQ(u"\u0098", CodePageToWide("\x98", 1251));
  EXPECT_EQ("\x98", WideToCodePage(u"\u0098", 1251));
  EXPECT_EQ(u"a?", CodePageToWide("a\x93", 932));
}

TEST(CodePages, UnknownPagesAreRejected) {
  EXPECT_FALSE(IsValidCodePage(0));
  EXPECT_FALSE(IsValidCodePage(12345));
  EXPECT_TRUE(IsValidCodePage(65001));
  EXPECT_TRUE(IsSingleByteCodePage(866));
  EXPECT_FALSE(IsSingleByteCodePage(932));
  EXPECT_THROW(WideToCodePage(u"x", 12345), EOSError);
  EXPECT_THROW(CodePageToWide("x", 42), EOSError);
  EXPECT_THROW(SetAnsiCodePage(12345), EOSError);
  EXPECT_EQ(65001u, AnsiCodePage());
}

TEST(CodePages, AnsiCodePageIsAProcessSetting) {
  EXPECT_EQ("\xD0\x96", WideToAnsi(u"\u0416"));
  SetAnsiCodePage(1251);
  EXPECT_EQ("\xC6", WideToAnsi(u"\u0416"));
  EXPECT_EQ(u"\u0416", AnsiToWide("\xC6"));
  EXPECT_EQ("\xC6", WideToCodePage(u"\u0416", CP_ACP));
  SetAnsiCodePage(CP_UTF8);
  EXPECT_EQ(u"\u0416", AnsiToWide("\xD0\x96"));
}

TEST(CodePages, CharsetTable) {
  const std::pair<uint32_t, uint32_t> known[] = {
      {0, 1252}, {204, 1251}, {238, 1250}, {128, 932}, {161, 1253}};
  for (const auto& [charset, codePage] : known) EXPECT_EQ(codePage, CharsetToCodePage(charset)) << charset;
  EXPECT_EQ(std::nullopt, CharsetToCodePage(1));
  EXPECT_EQ(std::nullopt, CharsetToCodePage(255));
}

}  // namespace
}  // namespace qx
