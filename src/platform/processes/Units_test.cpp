/*
 * Runs the probe program as a child for the start-up order and the failure halt, and a scoped
 * runner in the test itself for the reverse finish.
 */
#include "Units.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/testing/ChildProcess.h"

namespace qx {
namespace {

TEST(Units, StartInOrderAndFinishInReverse) {
  const auto run = testing::RunChild({UNITS_PROBE, "ok"});
  EXPECT_EQ(0, run.exitCode);
  // The third unit has no fini, so only second and first are finished after main.
  EXPECT_EQ("init first\ninit second\ninit third\nmain\nfini second\nfini first\n", run.output);
}

TEST(Units, StartUpFailureFinishesStartedUnitsAndHaltsWith217) {
  const auto run = testing::RunChild({UNITS_PROBE, "fail"});
  EXPECT_EQ(217, run.exitCode);
  // The second unit's start-up raises, so only the first was started and is finished before the
  // halt line.
  EXPECT_TRUE(std::regex_match(run.output, std::regex("init first\nfini first\nRuntime error 217 at [0-9A-F]{8}\n")))
      << run.output;
}

TEST(Units, RunnerIsScopedForTests) {
  // Static so that the capture-less lambdas, which convert to plain function pointers, can reach
  // it.
  static std::string trace;
  trace.clear();
  static const UnitEntry units[] = {
      {"a", [] { trace += "+a"; }, [] { trace += "-a"; }},
      {"b", [] { trace += "+b"; }, [] { trace += "-b"; }},
  };
  { UnitRunner runner(units); }
  EXPECT_EQ("+a+b-b-a", trace);
}

}  // namespace
}  // namespace qx
