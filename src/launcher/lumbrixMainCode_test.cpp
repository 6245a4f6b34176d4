/*
 * Checks ParseParams on command lines set with SetCommandLineArgs: completion with defaults, the
 * two error messages, and a folder given as the converter.
 */
#include "lumbrixMainCode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/processes/CommandLine.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

using Params = TQXPluginLumbrix::ParamList;

// The converter path must name an existing file; the tests use one of their own.
class ParseParamsTest : public ::testing::Test {
 protected:
  // A real file, so the existence check passes wherever its path is given.
  void SetUp() override { converter_ = dir_.WriteFile("converter", "#!/bin/sh\n", 0755); }
  Params Parse(std::vector<std::string> args) {
    SetCommandLineArgs(std::move(args));
    Params params;
    TQXPluginLumbrix::ParseParams(params);
    return params;
  }
  testing::ScopedTempDir dir_;
  std::string converter_;
};

TEST_F(ParseParamsTest, CompletesTheList) {
  EXPECT_EQ((Params{"a", "f", "s", "7", "op", converter_}), Parse({"a", "f", "s", "7", "op", converter_}));
  // Empty items 3 and 4 stay empty, and a seventh item is kept.
  EXPECT_EQ((Params{"a", "f", "s", "", "", converter_, "x"}), Parse({"a", "f", "s", "", "", converter_, "x"}));
}

TEST_F(ParseParamsTest, DefaultConverterMustExist) {
  // Both the three-argument list and an empty converter item fall back to the default, which these
  // tests never create, so both raise.
  for (const auto& args : {std::vector<std::string>{"a", "f", "s"}, {"a", "f", "s", "1", "load", ""}}) {
    try {
      Parse(args);
      FAIL();
    } catch (const EQXPluginLumbrix& e) {
      EXPECT_EQ("File component \"sql\\Ferrolink.exe\" does not exist", e.Message());
    }
  }
}

TEST_F(ParseParamsTest, TooFewArguments) {
  try {
    Parse({"a", "f"});
    FAIL();
  } catch (const EQXPluginLumbrix& e) {
    EXPECT_EQ("Too low parameters count 2, need 3 at least", e.Message());
    EXPECT_STREQ("EQXPluginLumbrix", e.ClassName());
  }
}

TEST_F(ParseParamsTest, FolderIsNoConverter) {
  EXPECT_THROW(Parse({"a", "f", "s", "0", "load", dir_.path()}), EQXPluginLumbrix);
}

}  // namespace
}  // namespace qx
