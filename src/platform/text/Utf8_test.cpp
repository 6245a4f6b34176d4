/*
 * Checks the UTF-8 decoders against one table of well-formed and malformed byte sequences. The
 * strict decoder refuses bad input, the lenient one replaces it, and IsValidUtf8 must agree with
 * the strict decoder in every case. The file also covers the encoder's round trip and the
 * byte-keeping codec, which turns any byte string into UTF-16 units and back without change.
 */
#include "Utf8.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Utf8, StrictDecoderRejectsEveryMalformedForm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::u16string> strict;
    std::u16string lenient;
  };
  const Case cases[] = {
      {"ascii", "abc", u"abc", u"abc"},
      {"two bytes", "\xD0\x96", u"\u0416", u"\u0416"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600"},
      {"zero byte kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3)},
      {"bad second byte", "\xC3\x28", std::nullopt, u"?("},
      {"stray continuation", "\x80x", std::nullopt, u"?x"},
      {"overlong slash", "\xC0\xAF", std::nullopt, u"??"},
      {"overlong three", "\xE0\x80\xAF", std::nullopt, u"???"},
      {"surrogate", "\xED\xA0\x80", std::nullopt, u"???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, u"????"},
      {"truncated at end", "a\xE2\x82", std::nullopt, u"a??"},
      {"invalid lead", "\xFF", std::nullopt, u"?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.strict, Utf8DecodeStrict(c.bytes)) << c.name;
    // IsValidUtf8 must accept exactly the inputs for which the strict decoder returns a value.
    EXPECT_EQ(c.strict.has_value(), IsValidUtf8(c.bytes)) << c.name;
    EXPECT_EQ(c.lenient, Utf8DecodeLenient(c.bytes)) << c.name;
  }
}

TEST(Utf8, EncoderRoundTripsAndMarksUnpairedSurrogates) {
  const std::u16string text = u"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Utf8Encode(text));
  EXPECT_EQ(text, Utf8DecodeStrict(Utf8Encode(text)));
  // Each unpaired surrogate, whether high or low, is written as a single "?", while the paired
  // units around it encode normally.
  EXPECT_EQ("?x?", Utf8Encode(u"\xD800x\xDC00"));
}

// The byte-keeping codec is the identity on 8-bit text, whatever it holds,
// and reads well-formed text as the other decoders do.
TEST(Utf8, KeepingBytesRoundTripsEveryText) {
  const std::string texts[] = {"abc",      "\xD0\x96",     "\xF0\x9F\x98\x80", "\xC3\x28",  "\x80x",
                               "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\xFF\xFE"};
  for (const std::string& text : texts) {
    const std::u16string units = Utf8DecodeKeepingBytes(text);
    EXPECT_EQ(text, Utf8EncodeKeepingBytes(units)) << text;
    // The byte-keeping decoder is compared with the strict one only on valid text, because the
    // strict one returns nothing on anything else.
    if (IsValidUtf8(text)) {
      EXPECT_EQ(Utf8DecodeStrict(text), units) << text;
    }
  }
  // A byte that belongs to no valid sequence becomes the unit 0xDC00 plus the byte, so 0xFF comes
  // back as U+DCFF and is turned back into that byte on encoding.
  EXPECT_EQ(u"a\xDCFF", Utf8DecodeKeepingBytes("a\xFF"));
  // Units that stand for no byte are unpaired surrogates like any other.
  EXPECT_EQ("??", Utf8EncodeKeepingBytes(u"\xDC41\xD800"));
}

}  // namespace
}  // namespace qx
