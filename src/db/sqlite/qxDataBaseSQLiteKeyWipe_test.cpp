// The database key read from the settings file leaves no copy in memory
// the program has freed: every freed block is searched for it while the
// setting is loaded. Its own executable, as it replaces the global
// allocation functions.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "db/sqlite/qxDataBaseSQLiteKey.h"
#include "db/sqlite/testing/SQLiteTestDrivers.h"
#include "platform/testing/TempDir.h"

namespace {

constexpr char kKey[] = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5";
std::atomic<bool> searching{false};
std::atomic<int> freedCopies{0};

void SearchFreedBlock(void* block) {
  if (!block || !searching.load()) return;
  if (memmem(block, malloc_usable_size(block), kKey, sizeof kKey - 1)) ++freedCopies;
}

}  // namespace

void* operator new(size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  SearchFreedBlock(block);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  SearchFreedBlock(block);
  std::free(block);
}

namespace qx {
namespace {

TEST(DatabaseKeySetting, TheKeyFromTheSettingsFileLeavesNoFreedCopy) {
  unsetenv(kDatabaseKeyVariable);
  testing::SQLiteCoreUnits units;
  testing::ScopedTempDir dir;
  const std::string settings = dir.WriteFile(
      "keyed.ini", "; settings\r\n[Other]\r\nName=x\r\n[SQLCipher]\r\nKey=" + std::string(kKey) +
                       "\r\nMore=a longer value than a short text holds\r\n");
  searching = true;
  LoadDatabaseKeySetting(settings);
  searching = false;
  EXPECT_TRUE(CSQLite3Wrap::HasDatabaseKey());
  EXPECT_EQ(0, freedCopies.load());

  // A malformed key is wiped as well.
  const std::string malformed =
      dir.WriteFile("malformed.ini", "[SQLCipher]\r\nKey=" + std::string(kKey) + "zz\r\n");
  searching = true;
  LoadDatabaseKeySetting(malformed);
  searching = false;
  EXPECT_FALSE(CSQLite3Wrap::HasDatabaseKey());
  EXPECT_EQ(0, freedCopies.load());
}

}  // namespace
}  // namespace qx
