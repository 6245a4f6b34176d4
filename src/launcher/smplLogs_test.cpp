#include "smplLogs.h"

#include <gtest/gtest.h>

#include <regex>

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
  EXPECT_EQ("100% done", TSimpleLogger::FormatLine(7, "100% done"));
  EXPECT_EQ("%d stays", TSimpleLogger::FormatLine(200, "%d stays"));
  EXPECT_EQ("n = 5", TSimpleLogger::FormatLine(7, "n = %d", {5}));
}

}  // namespace
}  // namespace qx
