/*
 * Tests TIniFile against files written into a temporary directory: case-insensitive lookup, first
 * occurrence winning across repeated sections, quoting, integer forms, and missing files or FIFOs.
 */
#include "IniFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/testing/Fifo.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

class IniFileTest : public ::testing::Test {
 protected:
  // Each call overwrites the same test.ini, so each TIniFile built from it sees only that text.
  std::string Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  testing::ScopedTempDir dir_;
  std::string path_ = dir_ / "test.ini";
};

TEST_F(IniFileTest, ReadsWithPlatformSemantics) {
  const TIniFile ini(Write(
      "; comment\r\n[other]\r\nTESTMODE=7\r\n[LumbrixConf]\r\n testmode = 0x10 \r\nTestPath=\r\n"
      "quoted=\"a b\"\r\nTESTMODE=3\n[LUMBRIXCONF]\nlate=1\nTESTMODE=9\n"));
  // 16 is the first TESTMODE of the first [LumbrixConf], 0x10, which wins over 3 later in that
  // section and 9 in its repeat; the 7 belongs to [other].
  EXPECT_EQ(16, ini.ReadInteger("LUMBRIXCONF", "TESTMODE", 0));
  EXPECT_TRUE(ini.ValueExists("lumbrixconf", "testpath"));
  EXPECT_EQ("", ini.ReadString("LUMBRIXCONF", "TESTPATH", "default"));
  EXPECT_EQ("a b", ini.ReadString("LUMBRIXCONF", "quoted", ""));
  // late exists only in the upper-case repeat of the section, which FindEntry still searches.
  EXPECT_EQ(1, ini.ReadInteger("LUMBRIXCONF", "late", 0));
  EXPECT_EQ("default", ini.ReadString("LUMBRIXCONF", "missing", "default"));
  EXPECT_EQ(5, ini.ReadInteger("nosection", "TESTMODE", 5));
}

TEST_F(IniFileTest, IntegerValues) {
  // The default passed below is -1, which is what "true" and the empty value expect, while "0"
  // expects a real zero.
  const std::pair<const char*, int32_t> cases[] = {{"1", 1}, {"0x10", 16}, {"$10", 16}, {"true", -1}, {"0", 0}, {"", -1}};
  for (const auto& [value, expected] : cases) {
    const TIniFile ini(Write(std::string("[s]\nk=") + value + "\n"));
    EXPECT_EQ(expected, ini.ReadInteger("s", "k", -1)) << value;
  }
}

// A FIFO in the ini file's place reads as a missing file, at once: the
// program would otherwise hang at start-up on its own settings.
TEST_F(IniFileTest, AFifoReadsAsEmptyWithoutWaiting) {
  const testing::FifoInPlace fifo(dir_ / "fifo.ini");
  const TIniFile ini(fifo.path());
  EXPECT_FALSE(ini.SectionExists("LUMBRIXCONF"));
  EXPECT_FALSE(fifo.WasWaitedOn());
}

TEST_F(IniFileTest, MissingFileReadsAsEmpty) {
  // The directory does not exist, so the read fails and every lookup returns its default.
  const TIniFile ini(dir_ / "no-such-dir/x.ini");
  EXPECT_FALSE(ini.SectionExists("LUMBRIXCONF"));
  EXPECT_EQ(0, ini.ReadInteger("LUMBRIXCONF", "TESTMODE", 0));
}

}  // namespace
}  // namespace qx
