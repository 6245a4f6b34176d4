/*
 * Tracks which in-memory tables changed and writes each one back into its database file after a
 * quiet period, on a writer thread that wakes every 250 ms. tableChanged adds or re-stamps one
 * queue line per table id. Each cycle, takeDueChange picks the first due line, copyTableData fills
 * a MEMORY snapshot through the registered copy procedure, and saveDataOntoDisk merges it and
 * records the version in one transaction. finishChange then drops the line, requeues it at the
 * tail, or leaves it when a newer change arrived meanwhile. The queue and the copy procedure share
 * queueLock_, while the session and database objects belong to the writer thread alone.
 */
#include "udb/abs/absMemCache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "foundation/tasks/WinDebug.h"
#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "platform/text/StrUtils.h"
#include "standins/absdb/ABSBatchMove.h"
#include "standins/absdb/ABSQuery.h"
#include "udb/abs/absasudb.h"

namespace qx {

TErrorDescriptor memCacheCopyFailed = {
    7232, false, false, false, false, {0}, "MemoryCache: table data copy fail (tableid: %s), message: %s (%s)", 0};
TErrorDescriptor memCacheSaveFailed = {
    7234, false, false, false, false, {0}, "MemoryCache: saveDataOntoDisk, table: %s, exception: %s (%s)", 0};
TErrorDescriptor memCacheThreadFailed = {
    7235, false, false, false, false, {0}, "MemoryCache: TCacheWriteThread, exception: %s (%s)", 0};
TErrorDescriptor memCacheVersionFailed = {
    7237, false, false, false, false, {0}, "MemoryCache: setTableVersion, table: %s, exception: %s (%s)", 0};

namespace {

constexpr int kCycleMs = 250;
// A line is due when the stamps, read as numbers, differ by more than this.
constexpr int64_t kQuietStampDifference = 10;
constexpr std::string_view kCacheDatabasePrefix = "ABSMemoryCache";

// Atomic so the free functions can load the cache from any thread while start-up and shut-down
// swap it.
std::atomic<TABSMemoryCache*> cache{nullptr};

void Log(std::string_view format, ArrayOfConst args) {
  if (NeedProcessForCode(28)) ProcessFormatError(28, format, args);
}

// The id's pieces at ".": the database name and the table name.
std::pair<std::string, std::string> SplitTableId(const std::string& tableId) {
  const size_t dot = tableId.find('.');
  if (dot == std::string::npos) return {tableId, std::string()};
  const size_t next = tableId.find('.', dot + 1);
  return {tableId.substr(0, dot), tableId.substr(dot + 1, next == std::string::npos ? next : next - dot - 1)};
}

// Any non-digit makes the whole stamp 0, and an empty stamp is 0 as well; a line with such a stamp
// is then due at once.
int64_t StampNumber(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

void StartUnit() {
  ClearErrorSpecials(28);
  cache.store(new TABSMemoryCache(&Now));
}

// Deleting the cache joins the writer thread, after any write in progress.
void FinishUnit() { delete cache.exchange(nullptr); }

}  // namespace

const UnitEntry absMemCacheUnit = {"absMemCache", &StartUnit, &FinishUnit};

std::string CacheStamp(TDateTime time) { return FormatDateTime("yyyymmddhhnnss", time); }

TABSMemoryCache* MemoryCache() { return cache.load(); }

void tableChanged(const std::string& tableId, int32_t version) {
  if (TABSMemoryCache* c = cache.load()) c->tableChanged(tableId, version);
}

void registerCopyProc(TCopyTableProc proc, void* data) {
  if (TABSMemoryCache* c = cache.load()) c->registerCopyProc(proc, data);
}

namespace {

std::function<void()>& AfterMergeCommitHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void SetAfterMergeCommitHookForTesting(std::function<void()> hook) {
  AfterMergeCommitHook() = std::move(hook);
}

void SetMemoryCacheForTesting(TCacheClock clock) {
  // Frees any existing cache first, joining its writer if it has one.
  delete cache.exchange(nullptr);
  if (clock) cache.store(new TABSMemoryCache(std::move(clock), false));
}

// --- The writer thread ------------------------------------------------------

// Writes one due table per cycle until told to stop; the stop wakes it at
// once, and it ends after the write in progress.
class TABSMemoryCache::TWriter {
 public:
  // thread_ is declared last, so the owner, lock, condition and flag all exist before Run starts
  // on the new thread.
  explicit TWriter(TABSMemoryCache& owner) : owner_(owner), thread_([this] { Run(); }) {}
  ~TWriter() {
    {
      std::lock_guard guard(lock_);
      // Set under the lock so the waiting predicate cannot miss it between its check and its
      // sleep.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TWriter(const TWriter&) = delete;
  TWriter& operator=(const TWriter&) = delete;

 private:
  void Run() {
    SetThreadNameForDebugger(pthread_self(), "TCacheWriteThread");
    for (;;) {
      {
        std::unique_lock guard(lock_);
        // The predicate returns true only on stop, which ends Run. A timeout runs one cycle, with
        // the lock released so the destructor can still signal while a write is in progress.
        if (wake_.wait_for(guard, std::chrono::milliseconds(kCycleMs), [this] { return stopping_; })) return;
      }
      // Errors are reported and the loop goes on, so one failed table does not stop the writer.
      try {
        owner_.WriteDueTable();
      } catch (const Exception& e) {
        ProcessErrorDescriptor(memCacheThreadFailed, {e.Message(), e.ClassName()});
      } catch (const std::exception& e) {
        ProcessErrorDescriptor(memCacheThreadFailed, {std::string(e.what()), "std::exception"});
      }
    }
  }

  TABSMemoryCache& owner_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// --- The cache --------------------------------------------------------------

TABSMemoryCache::TABSMemoryCache(TCacheClock clock, bool startWriter) : clock_(std::move(clock)) {
  if (startWriter) writer_ = std::make_unique<TWriter>(*this);
}

TABSMemoryCache::~TABSMemoryCache() {
  // The writer is joined first because it uses the session and databases freed next; the databases
  // go before the session that owns them.
  writer_.reset();
  // The session's database objects, last first.
  while (!cacheDatabases_.empty()) cacheDatabases_.pop_back();
  cacheSession_.reset();
}

void TABSMemoryCache::tableChanged(const std::string& tableId, int32_t version) {
  // The stamp is built outside the lock. An existing line, matched by id ignoring letter case,
  // keeps its place in the queue but gets the new stamp, which restarts its quiet period.
  std::string value = CacheStamp(clock_()) + "." + std::to_string(version);
  std::lock_guard guard(queueLock_);
  for (auto& [id, stamp] : queue_) {
    if (SameText(id, tableId)) {
      stamp = std::move(value);
      return;
    }
  }
  queue_.emplace_back(tableId, std::move(value));
}

void TABSMemoryCache::registerCopyProc(TCopyTableProc proc, void* data) {
  std::lock_guard guard(queueLock_);
  copyProc_ = proc;
  copyProcData_ = data;
}

std::vector<std::string> TABSMemoryCache::QueueLines() const {
  std::lock_guard guard(queueLock_);
  std::vector<std::string> lines;
  for (const auto& [id, stamp] : queue_) lines.push_back(id + "=" + stamp);
  return lines;
}

bool TABSMemoryCache::takeDueChange(TDueChange& change) {
  // Within a minute, a line stamped at second 20 becomes due at second 31, where the difference is
  // 11. A line stamped at second 55 is due at second 00 of the next minute, where the difference
  // is 45.
  const int64_t now = StampNumber(CacheStamp(clock_()));
  std::lock_guard guard(queueLock_);
  for (const auto& [id, value] : queue_) {
    // Exactly two pieces: the stamp and the version.
    const size_t dot = value.find('.');
    // Skips a value with no dot or with more than one dot.
    if (dot == std::string::npos || value.find('.', dot + 1) != std::string::npos) continue;
    if (now - StampNumber(std::string_view(value).substr(0, dot)) <= kQuietStampDifference) continue;
    // The line stays queued during the write; finishChange compares it with this stamp afterwards.
    change.id = id;
    change.stamp = value;
    // A version that does not parse becomes 0.
    change.version = StrToIntDef(std::string_view(value).substr(dot + 1), 0);
    change.tableName = SplitTableId(id).second;
    Log("TABSMemoryCache: found changes (table %s, stamp: %s), queue size: %d",
        {id, value, static_cast<int32_t>(queue_.size())});
    return true;
  }
  return false;
}

void TABSMemoryCache::copyTableData(const std::string& tableId, absdb::TABSTable& target) {
  TCopyTableProc proc;
  void* data;
  {
    std::lock_guard guard(queueLock_);
    // Copied under the lock and called outside it, so tableChanged is not blocked during the copy.
    proc = copyProc_;
    data = copyProcData_;
  }
  QX_ASSERT(proc != nullptr, "TABSMemoryCache.copyTableData: no CopyProc");
  try {
    proc(data, tableId, target);
    Log("TABSMemoryCache.copyTableData: table data copy done (tableid: %s, recordCount: %d)",
        {tableId, target.RecordCount()});
  } catch (const Exception& e) {
    ProcessErrorDescriptor(memCacheCopyFailed, {tableId, e.Message(), e.ClassName()});
    throw;
  }
}

bool TABSMemoryCache::WriteDueTable() {
  TDueChange change;
  if (!takeDueChange(change)) return false;
  bool success = false;
  try {
    // A MEMORY table named "memCache" plus the table name, filled by the copy procedure and then
    // merged.
    TOwned<absdb::TABSTable> snapshot(new absdb::TABSTable(nullptr));
    snapshot->SetDatabaseName(std::string(absdb::kMemoryDatabaseName));
    snapshot->SetTableName("memCache" + change.tableName);
    copyTableData(change.id, *snapshot);
    saveDataOntoDisk(*snapshot, SplitTableId(change.id).first, change.version, change.tableName);
    success = true;
  } catch (...) {
    // Reported where it happened; the change stays queued.
  }
  finishChange(change.id, change.stamp, success);
  return true;
}

absdb::TABSDatabase& TABSMemoryCache::initCacheSession(const std::string& databaseName) {
  // One session is made on first use and kept for the life of the cache.
  if (!cacheSession_) {
    cacheSession_.reset(new absdb::TABSSession(nullptr));
    cacheSession_->SetAutoSessionName(true);
  }
  const std::string name = std::string(kCacheDatabasePrefix) + databaseName;
  // One database object per pack, named with the prefix, is opened once and reused by later
  // writes.
  if (absdb::TABSDatabase* known = cacheSession_->FindDatabase(name)) return *known;
  const absdb::TABSDatabase* source = absdb::DefaultSession().FindDatabase(databaseName);
  QX_ASSERT(source != nullptr, "TABSMemoryCache.initCacheSession: no db!");
  // It takes the file name and password of the same-named database of the default session;
  // cacheDatabases_ owns it.
  auto& made = cacheDatabases_.emplace_back(new absdb::TABSDatabase(nullptr));
  made->SetSessionName(cacheSession_->SessionName());
  made->SetDatabaseName(name);
  made->SetDatabaseFileName(source->DatabaseFileName());
  made->SetPassword(source->Password());
  made->SetSilentMode(true);
  made->SetMultiUser(true);
  made->Open();
  return *made;
}

void TABSMemoryCache::saveDataOntoDisk(absdb::TABSTable& snapshot, const std::string& databaseName,
                                       int32_t version, const std::string& tableName) {
  Log("TABSMemoryCache.saveDataOntoDisk, table: %s, tableVersion: %d, recordCount: %d",
      {tableName, version, snapshot.RecordCount()});
  try {
    absdb::TABSDatabase& database = initCacheSession(databaseName);
    TOwned<absdb::TABSTable> table(new absdb::TABSTable(nullptr));
    table->SetSessionName(cacheSession_->SessionName());
    table->SetDatabaseName(database.DatabaseName());
    table->SetTableName(tableName);
    table->Open();
    // Tick counts are unsigned, so the elapsed time below stays right across a wrap.
    const uint32_t started = GetTickCount();
    database.StartTransaction();
    try {
      TOwned<absdb::TABSBatchMove> move(new absdb::TABSBatchMove(nullptr));
      move->SetSource(&snapshot);
      move->SetDestination(table.get());
      // Synchronize mode under the sort index brings the disk table in line with the snapshot.
      move->SetMode(absdb::batSynchronize);
      move->SetIndexName(std::string(kUDBSortIndexName));
      move->Execute();
      // In the merge's transaction: the table never holds data newer than
      // its recorded version, whenever the process ends.
      setTableVersion(databaseName, tableName, version);
      database.Commit(true);
    } catch (...) {
      // On any failure of the move, version or commit, nothing of the merge stays.
      database.Rollback();
      throw;
    }
    if (AfterMergeCommitHook()) AfterMergeCommitHook()();
    Log("TABSMemoryCache.saveDataOntoDisk, table: %s, overallTime: %d",
        {tableName, static_cast<int32_t>(GetTickCount() - started)});
  } catch (const Exception& e) {
    ProcessErrorDescriptor(memCacheSaveFailed, {databaseName + "." + tableName, e.Message(), e.ClassName()});
    throw;
  }
}

void TABSMemoryCache::setTableVersion(const std::string& databaseName, const std::string& tableName,
                                      int32_t version) {
  try {
    TOwned<absdb::TABSQuery> query(new absdb::TABSQuery(nullptr));
    query->SetSessionName(cacheSession_->SessionName());
    query->SetDatabaseName(std::string(kCacheDatabasePrefix) + databaseName);
    const auto run = [&query, &tableName, version](const char* sql) {
      query->SetSQL(sql);
      query->ParamByName("TABLENAME").SetAsString(tableName);
      query->ParamByName("TABLEVERS").SetValue(Variant(version));
      query->ExecSQL();
      return query->RowsAffected();
    };
    // The UPPER comparison matches the name ignoring letter case. When no row is updated, a row is
    // inserted, so each table keeps one version row.
    if (run("UPDATE UPDATEVERSIONS SET TABLEVERS = (:TABLEVERS) WHERE UPPER(TABLENAME) = UPPER(:TABLENAME)") == 0)
      run("INSERT INTO UPDATEVERSIONS (TABLENAME, TABLEVERS) VALUES (:TABLENAME, :TABLEVERS)");
  } catch (const Exception& e) {
    // Reported only, so a failed version statement does not undo the merge.
    ProcessErrorDescriptor(memCacheVersionFailed, {tableName, e.Message(), e.ClassName()});
  }
}

void TABSMemoryCache::finishChange(const std::string& tableId, const std::string& stamp, bool success) {
  std::lock_guard guard(queueLock_);
  const auto line = std::find_if(queue_.begin(), queue_.end(),
                                 [&tableId](const auto& entry) { return SameText(entry.first, tableId); });
  // A different stamp means the table changed while it was written; the line stays where it is and
  // is written again once due.
  if (line != queue_.end() && line->second != stamp) {
    Log(success ? "TABSMemoryCache: table %s written, subsequent changes exists (%s)"
                : "TABSMemoryCache: table %s write fail, subsequent changes exists (%s)",
        {tableId, stamp});
    return;
  }
  if (line != queue_.end()) queue_.erase(line);
  if (success) {
    Log("TABSMemoryCache: table %s written, no subsequent changes", {tableId});
  } else {
    // The requeued line keeps its old stamp, so it is already due and is retried after the lines
    // ahead of it.
    queue_.emplace_back(tableId, stamp);
    Log("TABSMemoryCache: table %s write fail, moved to queue tail", {tableId});
  }
}

}  // namespace qx
