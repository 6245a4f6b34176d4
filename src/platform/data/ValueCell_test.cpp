#include "ValueCell.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace qx {
namespace {

// Every kind of value comes back with its type code and value, texts on both
// sides of what a cell holds in place; a cell set again drops what it held.
TEST(TValueCell, GivesBackTheVariantItWasGiven) {
  const std::vector<Variant> values = {
      Variant(),
      Variant::Null(),
      Variant(int8_t{-5}),
      Variant(uint8_t{200}),
      Variant(int16_t{-30000}),
      Variant(uint16_t{60000}),
      Variant(INT32_MIN),
      Variant(UINT32_MAX),
      Variant(INT64_MIN),
      Variant(true),
      Variant(false),
      Variant::FromError(-7),
      Variant(Currency{-123456789}),
      Variant(0.1),
      Variant(-0.0),
      Variant(1.5f),
      Variant::FromDate(45000.75),
      Variant(""),
      Variant("twelve bytes"),
      Variant("thirteen byte"),
      Variant(std::string("with\0nul", 8)),
      Variant(std::string(300, 'x')),
      Variant(u""),
      Variant(u"six u\u0100"),
      Variant(u"seven u"),
      Variant::ByteArray(std::string("\0\xff", 2)),
      Variant::ByteArray(std::string(40, '\x7f')),
      Variant::ArrayOf({Variant(1), Variant("two")}),
  };
  TValueCell cell;
  for (const Variant& value : values) {
    cell.Set(value);
    const Variant back = cell.Get();
    EXPECT_EQ(value.VarType(), back.VarType()) << VarTypeName(value.VarType());
    EXPECT_TRUE(value == back) << VarTypeName(value.VarType());
    EXPECT_EQ(value.VarType(), cell.VarType());
  }
  // The typed setters store what the Variant forms hold.
  cell.SetWhole(varInteger, 42);
  EXPECT_TRUE(Variant(42) == cell.Get());
  cell.SetBytes(varString, std::string(20, 'a'));
  EXPECT_EQ(std::string(20, 'a'), cell.Bytes());
  cell.SetWide(u"wide text of some length");
  EXPECT_TRUE(Variant(u"wide text of some length") == cell.Get());
  cell.SetFloat(varDate, 2.5);
  EXPECT_TRUE(Variant::FromDate(2.5) == cell.Get());
  cell.SetNull();
  EXPECT_TRUE(cell.IsNull());
}

// Copies own what they point to; a move leaves its source Empty.
TEST(TValueCell, CopiesAndMovesKeepTheValue) {
  for (const Variant& value : {Variant(std::string(50, 'l')), Variant::ArrayOf({Variant(1)}), Variant(7)}) {
    TValueCell original;
    original.Set(value);
    TValueCell copy;
    copy.SetBytes(varString, std::string(30, 'x'));  // replaced, not leaked
    copy.CopyFrom(original);
    original.SetNull();
    EXPECT_TRUE(value == copy.Get());
    TValueCell moved(std::move(copy));
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_TRUE(value == moved.Get());
    original = std::move(moved);
    EXPECT_TRUE(value == original.Get());
  }
}

}  // namespace
}  // namespace qx
