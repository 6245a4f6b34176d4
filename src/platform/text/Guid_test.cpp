#include "Guid.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

// Checks the text form against a fixed GUID, and that two fresh GUIDs differ and carry the version
// 4 and variant bits.
TEST(Guid, TextFormAndRandomVersion4) {
  const TGUID fixed{0x0123ABCD, 0x45EF, 0x0A1B, {0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39}};
  EXPECT_EQ("{0123ABCD-45EF-0A1B-C2D3-E4F506172839}", GUIDToString(fixed));
  const TGUID a = CreateGUID();
  const TGUID b = CreateGUID();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(0x4000, a.D3 & 0xF000);
  EXPECT_EQ(0x80, a.D4[0] & 0xC0);
}

}  // namespace
}  // namespace qx
