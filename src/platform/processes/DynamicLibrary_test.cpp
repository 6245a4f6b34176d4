/*
 * Checks that a library is found by the system search and its entry points are bound by name. Also
 * checks that each kind of load failure carries its Win32 code and a non-empty loader text.
 */
#include "DynamicLibrary.h"

#include <gtest/gtest.h>

#include "platform/testing/TempDir.h"

namespace qx {
namespace {

TEST(DynamicLibrary, LoadsBySystemSearchAndBindsByName) {
  TLibraryLoadError error;
  HMODULE module = LoadLibrary("libm.so.6", &error);
  ASSERT_NE(nullptr, module) << error.detail;
  EXPECT_NE(nullptr, GetProcAddress(module, "cos"));
  EXPECT_EQ(nullptr, GetProcAddress(module, "NoSuchEntryPoint"));
  FreeLibrary(module);
}

TEST(DynamicLibrary, FailuresCarryTheNearestWin32Code) {
  const testing::ScopedTempDir dir;
  const std::string garbage = dir.WriteFile("libgarbage.so", "this is not a library");
  // A bare name found nowhere and a path to a missing file both give 126. An existing file that
  // holds only text gives 193.
  const struct {
    std::string name;
    int32_t code;
  } cases[] = {
      {"libqx_no_such_library.so", 126},
      {dir / "missing.so", 126},
      {garbage, 193},
  };
  for (const auto& c : cases) {
    TLibraryLoadError error;
    EXPECT_EQ(nullptr, LoadLibrary(c.name, &error)) << c.name;
    EXPECT_EQ(c.code, error.code) << c.name << ": " << error.detail;
    EXPECT_FALSE(error.detail.empty());
  }
}

}  // namespace
}  // namespace qx
