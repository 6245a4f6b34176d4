// The binding when the error library cannot be used. Built once per case:
// HALVEX32_FILE names a library beside the program that is missing, or that
// lacks a required entry point; EXPECTED_FAILURE is the message every use
// raises.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "errors.h"
#include "platform/files/Paths.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

void ExpectFailure(const std::string& expected) {
  try {
    NeedProcessForCode(500);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_STREQ("Exception", e.ClassName());
    EXPECT_EQ(expected, e.Message());
  }
}

TEST(LoadFailure, EveryUseRaisesAndNothingStaysLoaded) {
  SetErrorsLibraryName(HALVEX32_FILE);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ExpectFailure(EXPECTED_FAILURE);
    EXPECT_FALSE(ErrorsLibraryLoaded());
    EXPECT_EQ(nullptr, ErrorsLibraryHandle());
  }
  const std::string beside = ExtractFilePath(ProgramPath()) + HALVEX32_FILE;
  EXPECT_EQ(nullptr, dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "the library was not let go";
}

TEST(LoadFailure, ShutDownAfterAFailedStartUpNeitherLoadsNorRaises) {
  SetErrorsLibraryName(HALVEX32_FILE);
  static const UnitEntry units[] = {
      errorsUnit,
      {"registers a class name", [] { AddIgnoreStackExceptionClassName("EQXDBIntfUnsupportedDbFormat"); },
       nullptr},
  };
  EXPECT_THROW(UnitRunner{units}, Exception);
  EXPECT_FALSE(ErrorsLibraryLoaded());
  EXPECT_NO_THROW(DoneErrorsLibrary());
}

TEST(LoadFailure, AFileThatIsNoLibrary) {
  const testing::ScopedTempDir dir;
  const std::string garbage = dir.WriteFile("libhalvex32.so", "not a library");
  SetErrorsLibraryName(garbage);
  ExpectFailure("Library " + garbage + " not loaded. Windows error 193.");
  EXPECT_FALSE(ErrorsLibraryLoadError().detail.empty());
  SetErrorsLibraryName(HALVEX32_FILE);
}

}  // namespace
}  // namespace qx
