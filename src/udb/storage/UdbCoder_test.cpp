/*
 * Tests the null coder's pass-through behaviour and fixed checksum, and the choice of the default
 * coder by command-line switch. It also covers how a password either replaces the coder or keys
 * the scrambler. The fixture sets the command line and reruns the unit's start-up, because the
 * switch is read only there.
 */
#include "UdbCoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "UdbScrambler.h"
#include "platform/processes/CommandLine.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(UdbNullCoder, StoresBytesAsTheyAreAndChecksumsToItsConstant) {
  TUdbNullCoder coder;
  coder.SetKey("ignored");
  Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes plain = bytes;
  coder.Scramble(bytes, 0);
  EXPECT_EQ(plain, bytes);
  coder.Unscramble(bytes, 2);
  EXPECT_EQ(plain, bytes);
  EXPECT_EQ(kUdbNullChecksum, coder.Checksum(bytes, 0));
  EXPECT_EQ(kUdbNullChecksum, coder.Checksum(Bytes(512, 0xFF), 2));
  EXPECT_EQ(0, coder.Identifier());
}

class UdbCoderChoice : public ::testing::Test {
 protected:
  // Rerunning start-up with an empty command line brings back the scrambler for the tests that
  // follow.
  void TearDown() override { Start({}); }
  static void Start(std::vector<std::string> args) {
    SetCommandLineArgs(std::move(args));
    UdbCoderUnit.init();
  }
};

TEST_F(UdbCoderChoice, AqtimeSwitchGivesTheNullCoder) {
  const struct {
    std::vector<std::string> args;
    uint16_t coder;
  } cases[] = {
      {{}, kUdbScramblerId},
      {{"-aqtime"}, kUdbNullCoderId},
      {{"file.udb", "/AQTime"}, kUdbNullCoderId},
      {{"aqtime"}, kUdbScramblerId},
      {{"-aqtimes"}, kUdbScramblerId},
  };
  for (const auto& c : cases) {
    Start(c.args);
    EXPECT_EQ(c.coder, NewDefaultUdbCoder()->Identifier()) << ::testing::PrintToString(c.args);
  }
}

TEST_F(UdbCoderChoice, SwitchIsReadOnceAtStartUp) {
  Start({"-aqtime"});
  // Changing the command line after start-up does not change the choice.
  SetCommandLineArgs({});
  EXPECT_EQ(kUdbNullCoderId, NewDefaultUdbCoder()->Identifier());
}

TEST(UdbPassword, PlainFormatPasswordReplacesTheCoderForGood) {
  UdbCoderPtr coder = std::make_unique<TUdbScrambler>();
  ApplyUdbPassword(coder, "**PLAINFMT**");
  EXPECT_EQ(kUdbNullCoderId, coder->Identifier());
  // Once replaced, the coder stays null, and a later password only keys it, which changes nothing.
  ApplyUdbPassword(coder, "secret");
  EXPECT_EQ(kUdbNullCoderId, coder->Identifier());
}

TEST(UdbPassword, OtherPasswordsKeyTheScrambler) {
  // The near misses differ from the plain-format password in case or by a trailing blank. Each one
  // must key the scrambler exactly as SetKey does on a fresh scrambler.
  for (const std::string_view password : {"secret", "**plainfmt**", "**PLAINFMT** ", ""}) {
    UdbCoderPtr coder = std::make_unique<TUdbScrambler>();
    ApplyUdbPassword(coder, password);
    ASSERT_EQ(kUdbScramblerId, coder->Identifier()) << password;
    TUdbScrambler expected;
    expected.SetKey(password);
    EXPECT_EQ(expected.KeyBlock(), static_cast<TUdbScrambler&>(*coder).KeyBlock()) << password;
  }
}

}  // namespace
}  // namespace qx
