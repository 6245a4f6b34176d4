// The program's unit table, started and stopped in a probe program that links
// the same table as the launcher.
#include "ProgramUnits.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/text/StrUtils.h"
#include "platform/testing/ChildProcess.h"

namespace qx {
namespace {

std::vector<std::string> UnitNames() {
  const auto run = testing::RunChild({PROGRAM_UNITS_PROBE, "names"});
  EXPECT_EQ(0, run.exitCode);
  std::vector<std::string> names;
  for (size_t start = 0; start < run.output.size();) {
    const size_t end = run.output.find('\n', start);
    names.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

TEST(ProgramUnits, TheProbeListsTheLaunchersTable) {
  std::vector<std::string> names;
  for (const UnitEntry& unit : ProgramUnits()) names.push_back(unit.name);
  EXPECT_EQ(names, UnitNames());
}

// Every unit starts and finishes without a word on standard output; the
// driver units' registrations are seen; nothing but the main thread is left.
TEST(ProgramUnits, StartAndStop) {
  const auto run = testing::RunChild({PROGRAM_UNITS_PROBE, "start"});
  EXPECT_EQ(0, run.exitCode);
  EXPECT_TRUE(std::regex_match(run.output, std::regex("started\n(driver [a-z0-9]+\n)*(copier [^\n]+\n)*finished\nthreads 1\n")))
      << run.output;
  const size_t abs = run.output.find("driver abs\n"), xml = run.output.find("driver xml\n");
  const size_t udb = run.output.find("driver udb\n");
  EXPECT_NE(std::string::npos, xml) << run.output;
  EXPECT_LT(udb, abs) << run.output;
  EXPECT_LT(abs, xml) << run.output;  // registration order is the order files are tried in
  EXPECT_NE(std::string::npos, run.output.find("copier TqxdbABS->TqxdbABS\n")) << run.output;
}

// The error library's treatment of codes, as each unit sets it at start-up
// (the stand-in records the calls): the codes that raise, the codes it
// ignores and the special treatment cleared, unit by unit in start-up order.
// Asked for, they are the only lines the run adds.
TEST(ProgramUnits, EachUnitSetsTheCodesItRaisesAndIgnores) {
  const auto plain = testing::RunChild({PROGRAM_UNITS_PROBE, "start"});
  const auto run = testing::RunChild({PROGRAM_UNITS_PROBE, "start", "--codes"});
  EXPECT_EQ(0, run.exitCode);
  std::string settings, rest;
  for (size_t start = 0, end; start < run.output.size(); start = end + 1) {
    end = run.output.find('\n', start);
    const std::string line = run.output.substr(start, end + 1 - start);
    (line.starts_with("codes ") ? settings : rest) += line;
  }
  EXPECT_EQ(
      "codes Localize ignore 7\n"
      "codes UPropFldUDB raise 4127 4129\n"
      "codes absMemCache clear 28\n"
      "codes Tasks raise 110 141 154\n"
      "codes refprov raise 4123\n"
      "codes BlobCache raise 361\n"
      "codes referent raise 404 424\n"
      "codes referent ignore 4 21 22 24 25\n",
      settings);
  EXPECT_EQ(plain.output, rest);
}

// A start-up that fails at unit K finishes units K-1 down to 0, each once,
// then ends the process with run-time error 217.
TEST(ProgramUnits, FailureAtEveryPositionFinishesTheUnitsBefore) {
  const std::vector<std::string> names = UnitNames();
  ASSERT_FALSE(names.empty());
  for (size_t k = 0; k < names.size(); ++k) {
    const auto run = testing::RunChild({PROGRAM_UNITS_PROBE, "fail", std::to_string(k)});
    EXPECT_EQ(217, run.exitCode) << k;
    std::string finished;
    for (size_t i = k; i-- > 0;) finished += "fini " + names[i] + "\n";
    EXPECT_TRUE(std::regex_match(run.output, std::regex(finished + "Runtime error 217 at [0-9A-F]{8}\n")))
        << k << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace qx
