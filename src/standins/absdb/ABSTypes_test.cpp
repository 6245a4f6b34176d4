/*
 * Tests the pure type functions: texts made by TypeText parse back to the same type and size,
 * other spellings and malformed texts parse as shown, field types map both ways, and names are
 * quoted. The same file also checks the password hashing and the password records.
 */
#include "standins/absdb/ABSTypes.h"

#include <gtest/gtest.h>

#include "standins/absdb/ABSPassword.h"

namespace qx::absdb {
namespace {

TEST(ABSTypes, TypeTextsReadBackAsTheirTypeAndSize) {
  struct Case {
    TABSAdvancedFieldType type;
    int32_t size;
    const char* text;
  };
  // Each case is formatted with TypeText and parsed back, so both directions must agree on the
  // type and on the size.
  for (const Case& c :
       {Case{aftString, 20, "VARCHAR (20)"}, Case{aftChar, 3, "CHAR (3)"},
        Case{aftWideString, 8, "NVARCHAR (8)"}, Case{aftInteger, 0, "INTEGER"},
        Case{aftSmallint, 0, "SMALLINT"}, Case{aftLargeint, 0, "BIGINT"}, Case{aftDouble, 0, "FLOAT"},
        Case{aftDate, 0, "DATE"}, Case{aftDateTime, 0, "DATETIME"}, Case{aftBytes, 16, "BYTES (16)"},
        Case{aftBlob, 0, "BLOB"}, Case{aftMemo, 0, "CLOB"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TypeText(c.type, c.size), c.text);
    const TABSAdvFieldDef parsed = ParseTypeText(c.text);
    EXPECT_EQ(parsed.DataType, c.type);
    EXPECT_EQ(parsed.Size, c.size);
  }
}

TEST(ABSTypes, EveryNameOfATypeIsReadAndOddTextsAreUnknown) {
  EXPECT_EQ(ParseTypeText("string(5)").DataType, aftString);
  // Blanks around the name and inside the parentheses are trimmed, and lower-case names are
  // accepted.
  EXPECT_EQ(ParseTypeText(" varchar ( 5 ) ").Size, 5);
  EXPECT_EQ(ParseTypeText("Double").DataType, aftDouble);
  // TEXT is not among the known names, so it gives aftUnknown.
  EXPECT_EQ(ParseTypeText("TEXT").DataType, aftUnknown);
  EXPECT_EQ(ParseTypeText("VARCHAR (x)").DataType, aftUnknown);
  EXPECT_EQ(ParseTypeText("VARCHAR (5) NOT NULL").DataType, aftUnknown);
  EXPECT_EQ(SQLNameOf(aftUnknown), "Unknown");
}

TEST(ABSTypes, FieldTypesMapBothWays) {
  // Only these field types are checked for a round trip; each must reach a known column type and
  // come back unchanged.
  for (TFieldType type : {ftString, ftWideString, ftSmallint, ftInteger, ftFloat, ftDate, ftDateTime,
                          ftLargeint, ftBytes, ftBlob, ftMemo}) {
    EXPECT_NE(AdvancedTypeOf(type), aftUnknown) << int(type);
    EXPECT_EQ(FieldTypeOf(AdvancedTypeOf(type)), type);
  }
  EXPECT_EQ(AdvancedTypeOf(ftVariant), aftUnknown);
}

TEST(ABSTypes, NamesAreQuotedAsIdentifiers) {
  EXPECT_EQ(QuoteIdentifier("Plain"), "\"Plain\"");
  EXPECT_EQ(QuoteIdentifier("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(ABSPassword, Sha256OfKnownTexts) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(ABSPassword, RecordsKeepNoPasswordAndCheckIt) {
  // The salt is 32 characters long, and the digest does not contain the password's text.
  const TABSPasswordRecord record = MakePasswordRecord("secret");
  EXPECT_EQ(record.Salt.size(), 32u);
  EXPECT_EQ(record.Digest.find("secret"), std::string::npos);
  EXPECT_TRUE(PasswordMatches(record, "secret"));
  // A password that differs only in case does not match.
  EXPECT_FALSE(PasswordMatches(record, "Secret"));
  // Each new record gets a fresh salt.
  EXPECT_NE(MakePasswordRecord("secret").Salt, record.Salt);
  EXPECT_TRUE(PasswordMatches(MakePasswordRecord(""), "anything"));
}

}  // namespace
}  // namespace qx::absdb
