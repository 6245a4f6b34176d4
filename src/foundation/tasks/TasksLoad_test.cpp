// Loading the task library: failures and the optional entry points. The
// failures keep nothing loaded, so the cases may share a process in order.
#include <gtest/gtest.h>

#include <thread>

#include "foundation/tasks/Tasks.h"
#include "platform/classes/Exceptions.h"
#include "platform/testing/TempDir.h"
#include "standins/sorvane32/testing/SorvaneForTests.h"

namespace qx {
namespace {

std::string LoadFailure() {
  try {
    LoadTasksLibrary();
  } catch (const Exception& e) {
    EXPECT_STREQ("Exception", e.ClassName());
    return e.Message();
  }
  return "loaded";
}

TEST(TasksLoad, ALibraryThatCannotBeLoaded) {
  testing::ScopedTempDir dir;
  const std::string notALibrary = dir.WriteFile("text.so", "not a library");
  const struct {
    std::string fileName;
    const char* message;
  } cases[] = {
      {"libno-such-sorvane.so", "Library Sorvane32.DLL not loaded. Windows error 126."},
      {dir / "missing.so", "Library Sorvane32.DLL not loaded. Windows error 126."},
      {notALibrary, "Library Sorvane32.DLL not loaded. Windows error 193."},
  };
  for (const auto& c : cases) {
    SetTasksLibraryFileName(c.fileName);
    EXPECT_EQ(c.message, LoadFailure()) << c.fileName;
  }
  PrintAllStacks();  // looked up only in a loaded library: nothing happens
  EXPECT_THROW(GetTaskHandle(), Exception);
}

TEST(TasksLoad, ALibraryWithoutARequiredEntryPointIsNotKept) {
  SetTasksLibraryFileName(SORVANE32_WITHOUT_OBJECTDESTROIED);
  const char* message =
      "The procedure entry point ObjectDestroied could not be located in the dynamic library Sorvane32.DLL.";
  EXPECT_EQ(message, LoadFailure());
  EXPECT_EQ(message, LoadFailure());  // tried again, not left half-bound
}

TEST(TasksLoad, OptionalEntryPointsMayBeMissing) {
  SetTasksLibraryFileName(SORVANE32_REQUIRED_ONLY);
  EXPECT_EQ("loaded", LoadFailure());
  // Without its own answer, a task thread is one that its task information names.
  EXPECT_FALSE(IsInTrustedThread());
  testing::SorvaneForTests library(SORVANE32_REQUIRED_ONLY);
  library.Run([] { EXPECT_TRUE(IsInTrustedThread()); });
}

}  // namespace
}  // namespace qx
