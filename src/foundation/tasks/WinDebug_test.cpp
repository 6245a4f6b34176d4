/*
 * Checks that a long thread name reads back cut to 15 bytes and a short one whole.
 */
#include "foundation/tasks/WinDebug.h"

#include <gtest/gtest.h>

#include <thread>

namespace qx {
namespace {

std::string NameOf(pthread_t thread) {
  // Room for 15 name bytes plus the terminator.
  char name[16] = {};
  pthread_getname_np(thread, name, sizeof name);
  return name;
}

TEST(WinDebug, NamesAThreadCutTo15Bytes) {
  std::string seen;
  std::thread worker([&seen] {
    SetThreadNameForDebugger(pthread_self(), "ABSMemoryCacheWriter");
    seen = NameOf(pthread_self());
  });
  worker.join();
  // Of the 20 bytes of the name, the first 15 remain.
  EXPECT_EQ("ABSMemoryCacheW", seen);

  std::thread other([&seen] {
    SetThreadNameForDebugger(pthread_self(), "tasks");
    seen = NameOf(pthread_self());
  });
  other.join();
  EXPECT_EQ("tasks", seen);
}

}  // namespace
}  // namespace qx
