/*
 * Tests converting UTF-8 text into the 8-bit encoding of a charset number, along with the UTF-8 to
 * UTF-16 decoding and the charset to code page lookup that the conversion relies on.
 */
#include "Utf8Charset.h"

#include <gtest/gtest.h>

#include "platform/classes/Exceptions.h"

namespace qx {
namespace {

const std::string kPrivetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"

TEST(Utf8Charset, Utf8ToCharset) {
  EXPECT_EQ("\xCF\xF0\xE8\xE2\xE5\xF2", Utf8ToCharset(kPrivetUtf8, 204));
  // An embedded zero byte ends the input, so only the units before it are converted and the
  // trailing bytes are dropped.
  EXPECT_EQ("\xCF\xF0", Utf8ToCharset(std::string("\xD0\x9F\xD1\x80\0\xD0\xB8", 7), 204));
  EXPECT_EQ("", Utf8ToCharset("", 204));
  EXPECT_EQ(kPrivetUtf8, Utf8ToCharset(kPrivetUtf8, 1));  // the ANSI page, UTF-8 here
  try {
    Utf8ToCharset("\xC3\x28", 204);
    // Malformed UTF-8 must raise a plain Exception, not an EOSError, and the message must quote
    // the offending bytes.
    FAIL();
  } catch (const EOSError&) {
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("Exception", e.ClassName());
    EXPECT_EQ("Wrong charset: utf8 is needed (\xC3\x28)", e.Message());
  }
  EXPECT_THROW(Utf8ToCharset("abc", 77), EOSError);  // a charset the table does not hold
  EXPECT_THROW(Utf8ToCharset("abc", 2), EOSError);   // symbol: page 42, which nothing converts
}

TEST(Utf8Charset, Utf8ToWideAndCharsetCodePage) {
  EXPECT_EQ(u"\u041F\u0440\u0438\u0432\u0435\u0442", Utf8ToWide(kPrivetUtf8));
  // Unlike Utf8ToCharset, Utf8ToWide returns an empty result for malformed input instead of
  // raising.
  EXPECT_EQ(u"", Utf8ToWide("\xC3\x28"));
  EXPECT_EQ(u"", Utf8ToWide(""));
  // Decoding also stops at the first zero byte.
  EXPECT_EQ(u"a", Utf8ToWide(std::string("a\0b", 3)));
  EXPECT_EQ(0u, CharsetCodePage(1));
  EXPECT_EQ(1251u, CharsetCodePage(204));
  try {
    CharsetCodePage(77);
    FAIL();
  } catch (const EOSError& e) {
    // An unknown charset raises an EOSError that carries system error code 22.
    EXPECT_EQ("System Error.  Code: 22.\nInvalid argument", e.Message());
  }
}

}  // namespace
}  // namespace qx
