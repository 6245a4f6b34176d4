// The memory cache of UDB tables held in memory (absasudb.h): it remembers
// which in-memory tables changed, and its writer thread writes each changed
// table back into its database file once the table has been quiet for a
// while: the live table is copied into a fresh MEMORY snapshot (through the
// copy procedure registered with the cache), the snapshot is merged into the
// table on disk in a transaction, and the table's version is recorded in
// "UPDATEVERSIONS".
//
// The queue holds one line per table id, "id=YYYYMMDDHHNNSS.version", in
// first-changed order. A line is due when the current local time, written
// as the same 14 digits and read as a number, passes its stamp by more than
// 10 (not seconds: across a minute the difference jumps by 41). One table is
// written per cycle of 250 ms; a failed write goes to the queue's tail and
// is retried.
//
// One cache exists per process, from the unit's start-up (which starts the
// writer thread) to its shut-down (which stops the thread and waits for it).
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "platform/text/DateTime.h"
#include "platform/processes/Units.h"
#include "standins/absdb/ABSTable.h"

namespace qx {

extern TErrorDescriptor memCacheCopyFailed;      // 7232
extern TErrorDescriptor memCacheSaveFailed;      // 7234
extern TErrorDescriptor memCacheThreadFailed;    // 7235
extern TErrorDescriptor memCacheVersionFailed;   // 7237

// The procedure that copies the live table `tableId` into `target`.
using TCopyTableProc = void (*)(void* data, const std::string& tableId, absdb::TABSTable& target);

// The cache's clock: the local time. Tests set one of their own.
using TCacheClock = std::function<TDateTime()>;

// "YYYYMMDDHHNNSS" of a local time.
std::string CacheStamp(TDateTime time);

// Operations on the process's cache; each does nothing when there is none.
// Queues (or re-stamps) the table's line with the current time and version.
void tableChanged(const std::string& tableId, int32_t version);
void registerCopyProc(TCopyTableProc proc, void* data);

class TABSMemoryCache;

// The process's cache, or null.
TABSMemoryCache* MemoryCache();

class TABSMemoryCache {
 public:
  // Starts the writer thread (unless `startWriter` is false, for tests that
  // drive the cycle themselves).
  explicit TABSMemoryCache(TCacheClock clock, bool startWriter = true);
  // Tells the writer to stop and waits for it (a write in progress ends
  // first), then frees the cache's database objects.
  ~TABSMemoryCache();
  TABSMemoryCache(const TABSMemoryCache&) = delete;
  TABSMemoryCache& operator=(const TABSMemoryCache&) = delete;

  void tableChanged(const std::string& tableId, int32_t version);
  void registerCopyProc(TCopyTableProc proc, void* data);
  // The queue's lines, "id=stamp.version", in order.
  std::vector<std::string> QueueLines() const;

  // One cycle of the writer: takes the first due table, if any, copies and
  // writes it; true when a table was taken (whether or not its write
  // succeeded).
  bool WriteDueTable();

  // Merges `snapshot` into the table `tableName` of the database named
  // `databaseName` (of the default session) under "UDBSortIndex" and
  // records `version` in "UPDATEVERSIONS", in one transaction. Raises what
  // failed (after reporting it); a failed version statement is reported
  // only, and the merge still commits.
  void saveDataOntoDisk(absdb::TABSTable& snapshot, const std::string& databaseName, int32_t version,
                        const std::string& tableName);

 private:
  struct TDueChange {
    std::string id;
    std::string stamp;  // the value taken: "stamp.version"
    int32_t version = 0;
    std::string tableName;
  };
  class TWriter;

  bool takeDueChange(TDueChange& change);
  void copyTableData(const std::string& tableId, absdb::TABSTable& target);
  absdb::TABSDatabase& initCacheSession(const std::string& databaseName);
  void setTableVersion(const std::string& databaseName, const std::string& tableName, int32_t version);
  void finishChange(const std::string& tableId, const std::string& stamp, bool success);

  TCacheClock clock_;
  mutable std::mutex queueLock_;
  std::vector<std::pair<std::string, std::string>> queue_;  // id, stamp.version
  TCopyTableProc copyProc_ = nullptr;
  void* copyProcData_ = nullptr;
  // Used by the writer thread alone.
  std::unique_ptr<absdb::TABSSession, TObjectDeleter> cacheSession_;
  std::vector<std::unique_ptr<absdb::TABSDatabase, TObjectDeleter>> cacheDatabases_;
  std::unique_ptr<TWriter> writer_;
};

// For tests: makes the process's cache with `clock` and no writer thread,
// or frees it (null clock). REQUIRES: the unit is not started.
void SetMemoryCacheForTesting(TCacheClock clock);
// For tests: `hook` runs right after a merge's transaction has committed
// (a test ends the process there); null for none.
void SetAfterMergeCommitHookForTesting(std::function<void()> hook);

// Start-up clears the error library's special handling of code 28 and makes
// the cache with its running writer; shut-down frees it.
extern const UnitEntry absMemCacheUnit;

}  // namespace qx
