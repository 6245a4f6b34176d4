// The stand-in loaded as the drivers load it: by absolute path, entries by name.
#include "CheckLib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CheckLib, AnswersWhatItIsToldAndRemembersTheHandle) {
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not at the
  // first call.
  void* library = dlopen(CHECKLIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  // These three are the entries the drivers look up by name.
  for (const char* entry : {"CheckDataBase", "CheckDatabaseByHandle", "DONEDLL"})
    EXPECT_NE(nullptr, dlsym(library, entry)) << entry;
  auto check = reinterpret_cast<CheckDatabaseByHandleFn>(dlsym(library, "CheckDatabaseByHandle"));
  auto setAnswer = reinterpret_cast<CheckLibSetAnswerFn>(dlsym(library, "CheckLibSetAnswer"));
  auto lastHandle = reinterpret_cast<CheckLibLastHandleFn>(dlsym(library, "CheckLibLastHandle"));
  auto calls = reinterpret_cast<CheckLibCallsFn>(dlsym(library, "CheckLibCalls"));

  int32_t index = -1;
  const char* message = nullptr;
  const char* sql = nullptr;
  int handle = 0;
  // The library only stores the pointer and never reads through it, so the address of a local int
  // serves as the handle.
  auto* connection = reinterpret_cast<sqlite3*>(&handle);
  // The first check gets the initial answer: 0 and "passed".
  EXPECT_EQ(0, check(connection, "", &index, &message, &sql));
  EXPECT_STREQ("passed", message);
  EXPECT_EQ(static_cast<void*>(connection), lastHandle());
  setAnswer(7, 2, "broken page", "pragma integrity_check");
  // A null handle is accepted and is still answered with what was set.
  EXPECT_EQ(7, check(nullptr, "", &index, &message, &sql));
  EXPECT_EQ(2, index);
  EXPECT_STREQ("broken page", message);
  EXPECT_STREQ("pragma integrity_check", sql);
  // The count covers both checks in this test, so it assumes no other check has run in this
  // process.
  EXPECT_EQ(2, calls());
}

}  // namespace
