/*
 * Tests the logger's line format for every level, including the unformatted pass-through from
 * level 7 up, and one file session: Open empties the old file, lines reach the file with CR LF,
 * nothing is written after Close, and a path that cannot be opened raises EFOpenError.
 */
#include "smplLogs.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/classes/Exceptions.h"
#include "platform/files/Files.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

TEST(TSimpleLogger, FormatLineByLevel) {
  const std::pair<uint8_t, const char*> tags[] = {{0, " [DEBX] "}, {1, " [LOGX] "}, {2, " [PRGX] "}, {3, " [WRNX] "},
                                                  {4, " [ERRX] "}, {5, " [VERX] "}, {6, " [TXTX] "}};
  for (const auto& [level, tag] : tags) {
    const std::string line = TSimpleLogger::FormatLine(level, "Job is done");
    EXPECT_TRUE(std::regex_match(line, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\]" + std::regex_replace(
                                                      std::string(tag), std::regex("[\\[\\]]"), "\\$&") +
                                                  "Job is done")))
        << line;
  }
  // Levels 7 and 200 are past the seven tags, so no prefix is added; with no arguments a "%" is
  // left as text, while {5} at level 7 is still formatted.
  EXPECT_EQ("100% done", TSimpleLogger::FormatLine(7, "100% done"));
  EXPECT_EQ("%d stays", TSimpleLogger::FormatLine(200, "%d stays"));
  EXPECT_EQ("n = 5", TSimpleLogger::FormatLine(7, "n = %d", {5}));
}

TEST(TSimpleLogger, OpenEmptiesTheFileAndKeepsLevel2OffTheConsoleWhenAsked) {
  const testing::ScopedTempDir dir;
  const std::string log = dir.WriteFile("run.log", "old content that must go");
  // With consoleOutput false, level 2 lines do not go to standard output, but the file still gets
  // the "opened" line.
  TSimpleLogger::Open(log, false);
  TSimpleLogger::Log(4, "%s: %s", {"E", "m"});
  TSimpleLogger::Log(7, "50%");
  TSimpleLogger::Close();
  const std::string written = *ReadWholeFile(log);
  const std::string text = std::regex_replace(written, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\]"), "[T]");
  EXPECT_EQ("[T] [PRGX] Log file '" + log + "' opened...\r\n[T] [ERRX] E: m\r\n50%\r\n", text);
  TSimpleLogger::Log(1, "after close");  // reaches standard output only
  EXPECT_EQ(written, *ReadWholeFile(log));
  EXPECT_THROW(TSimpleLogger::Open(dir / "no/such/folder.log", true), EFOpenError);
  TSimpleLogger::Close();
}

}  // namespace
}  // namespace qx
