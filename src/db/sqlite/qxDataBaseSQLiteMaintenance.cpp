// Part of unit `qxDataBaseSQLite`: the integrity check (SQLite's quick
// check, and the external check library) and the online backup.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "db/sqlite/DBCheckUtils.h"
#include "db/sqlite/qxDataBaseSQLite.h"
#include "foundation/errors/qx7error.h"
#include "foundation/helpers/qxFileUt.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"

namespace qx {

namespace {

// Returned by checkDataBase when the database does not open.
constexpr int32_t kCannotOpen = 1000;
constexpr int kPagesPerStep = 100;
constexpr int kMaxStepFailures = 10;
constexpr uint32_t kStepFailurePauseMs = 1000;

// Function-local static set by SetSQLiteBackupSeams. Each member left empty falls back to the
// library call or a real sleep.
TSQLiteBackupSeams& BackupSeams() {
  static TSQLiteBackupSeams seams;
  return seams;
}

// Copies at most kPagesPerStep pages per call, so the source is free to other threads between
// calls.
int BackupStep(const TSQLite3Binding& library, sqlite3_backup* backup) {
  const TSQLiteBackupSeams& seams = BackupSeams();
  return seams.step ? seams.step(backup, kPagesPerStep) : library.sqlite3_backup_step(backup, kPagesPerStep);
}

void PauseAfterFailedStep() {
  const TSQLiteBackupSeams& seams = BackupSeams();
  if (seams.sleep)
    seams.sleep(kStepFailurePauseMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepFailurePauseMs));
}

// BUSY and LOCKED count as progress: they reset the failure count and retry at once, without
// pausing.
bool IsStepProgress(int result) {
  return result == SQLITE_OK || result == SQLITE_BUSY || result == SQLITE_LOCKED || result == SQLITE_DONE;
}

// The wrapper error class of a connection flavour: what a refused open raises.
bool IsWrapperError(const Exception& e) {
  // Compared by class name, so errors of other classes propagate out of checkDataBase.
  return std::string_view(e.ClassName()) == "ESQLite3Error";
}

// Whether `fileName` names one of the files the connection has open (its
// main database or an attached one), by any of its names: the same device
// and inode. REQUIRES: BaseLock.
bool IsFileOfConnection(TSQLite3Connection& connection, const std::string& fileName) {
  // A target that cannot be stat'ed cannot be one of the open files, so it is allowed.
  struct stat target {};
  if (stat(ToSystemPath(fileName).c_str(), &target) != 0) return false;
  std::unique_ptr<TSQLite3Statement> files(connection.Prepare("PRAGMA database_list"));
  while (files->NextRow()) {
    struct stat own {};
    // Column 2 of database_list is the file path. It is empty for databases with no file, which
    // are skipped.
    const std::string file = files->ColumnText(2);
    if (!file.empty() && stat(file.c_str(), &own) == 0 && own.st_dev == target.st_dev &&
        own.st_ino == target.st_ino)
      return true;
  }
  return false;
}

}  // namespace

void SetSQLiteBackupSeams(TSQLiteBackupSeams seams) {
  BackupSeams() = std::move(seams);
}

int32_t TqxdbSQLite::checkDataBase(const Ref<IQXDatabaseConfig>& config, const std::string& db) const {
  try {
    // Only the wrapper's refusal is mapped to kCannotOpen (1000); any other exception is rethrown.
    openQXDataBase(db, config);
  } catch (const Exception& e) {
    if (IsWrapperError(e)) return kCannotOpen;
    throw;
  }
  // Closes the database on every return after a successful open, including the returns on "ok" and
  // on errors.
  struct TCloseOnExit {
    const TqxdbSQLite* driver;
    const std::string& db;
    ~TCloseOnExit() { driver->closeQXDataBase(db); }
  } close{this, db};
  Ref<IDataSetLink> report = openQueryText(db, "pragma quick_check;", {});
  TDataSet* dataSet = report->DataSet();
  QX_ASSERT(dataSet && !dataSet->IsEmpty(), "Assertion failure");
  dataSet->First();
  // Only the first row's text is read: "ok" in any case gives 0, otherwise the count of its lines,
  // so a two-line report returns 2.
  const std::string first = dataSet->Fields()[0].AsString();
  if (SameText(first, "ok")) return 0;
  TStringList lines;
  lines.SetText(first);
  return lines.Count();
}

void TqxdbSQLite::backupDataBase(const std::string& db, const std::string& fileName) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  {
    // Deleting the database's own file would lose every row written after.
    std::lock_guard guard(entry->BaseLock());
    // The file's identity is compared by device and inode, so a hard link or a "./" path to the
    // database is refused too.
    if (IsFileOfConnection(entry->dbObject(), fileName))
      RaiseDriverError(
          Format("%s.backupDataBase: %s is a file of the database %s itself", {ClassName(), fileName, db}));
  }
  // The target is deleted before copying, so an older file there is replaced.
  SafeDeleteFile(fileName, false);
  const TSQLite3Binding& library = Library();
  std::unique_ptr<TSQLite3Connection> destination;
  sqlite3_backup* backup = nullptr;
  // Without a thread-safe library the whole copy runs in one step under the lock; with one, the
  // copy runs in steps with the lock released.
  const bool stepped = library.sqlite3_threadsafe() != 0;
  // Held while the destination opens and the backup starts, since both use the source connection.
  std::unique_lock guard(entry->BaseLock());
  TSQLite3Connection& source = entry->dbObject();
  destination = NewConnection();
  destination->Open(fileName);
  const TSQLiteBackupSeams& seams = BackupSeams();
  backup = seams.init ? seams.init(destination->Handle(), source.Handle())
                      : library.sqlite3_backup_init(destination->Handle(), "main", source.Handle(), "main");
  // The reason is read from the destination's handle; a null message becomes empty text.
  if (!backup) {
    const char* message = library.sqlite3_errmsg(destination->Handle());
    RaiseDriverError(Format("%s.backupDataBase: sqlite3_backup_init error %d, %s",
                            {ClassName(), library.sqlite3_errcode(destination->Handle()),
                             std::string(message ? message : "")}));
  }
  // Finishes the backup and closes the destination, under BaseLock, however
  // the copy ends.
  struct TFinishOnExit {
    const TSQLite3Binding& library;
    std::unique_lock<std::recursive_mutex>& guard;
    sqlite3_backup* backup;
    std::unique_ptr<TSQLite3Connection>& destination;
    ~TFinishOnExit() {
      // The loop runs unlocked, so the lock is taken again before finishing; destination.reset()
      // then closes the copy.
      if (!guard.owns_lock()) guard.lock();
      library.sqlite3_backup_finish(backup);
      destination.reset();
    }
  } finish{library, guard, backup, destination};
  if (!stepped) {
    library.sqlite3_backup_step(backup, -1);
    return;
  }
  // The lock is released so other threads can use the source between steps.
  guard.unlock();  // other threads use the source between steps
  int failures = 0;
  int result;
  do {
    result = BackupStep(library, backup);
    if (IsStepProgress(result)) {
      failures = 0;
      continue;
    }
    // Traced: 10 failures in a row pause 10 times; the 11th raises with its code. Any progress in
    // between resets the count to 0.
    if (++failures > kMaxStepFailures)
      RaiseDriverError(Format("%s.backupDataBase: sqlite3_backup_step error %d", {ClassName(), result}));
    PauseAfterFailedStep();
  } while (result != SQLITE_DONE);
}

// ---------------------------------------------------------------------------
// The external check

int32_t TSQLiteBaseInfo::RunExternalCheck(std::string& message) {
  message.clear();
  // No check is run unless one is flagged as needed; 0 then means nothing was checked.
  if (!checkNeeded_.load()) return 0;
  auto* configured = dynamic_cast<IQXDBCheckLibrary*>(GetConfig().get());
  // A configuration without a check library, or with an empty path, also returns 0.
  if (!configured) return 0;
  std::string path;
  configured->CheckLibraryPath(path);
  if (path.empty()) return 0;
  if (!IsCheckLibraryLoaded()) {
    std::string error;
    if (!LoadCheckLibrary(path, &error)) {
      // The loader's error becomes the message and eUnableToLoadDLL is reported with the path.
      message = error;
      ProcessErrorDescriptor(eUnableToLoadDLL, {path});
    }
  }
  TCheckDatabaseByHandle check = CheckDatabaseByHandleEntry();
  QX_ASSERT(check != nullptr, "The check library has no entry CheckDatabaseByHandle");
  sqlite3* handle;
  {
    // Only reading the handle is under baseLock_; the check itself runs without the lock.
    std::lock_guard guard(baseLock_);
    handle = dbObject().Handle();
  }
  int32_t failedIndex = 0;
  const char* failure = nullptr;
  const char* sql = nullptr;
  // The check returns 0 on success. Otherwise it returns its result, and the failure text and SQL
  // it returns may be null and are read as empty.
  const int32_t result = check(handle, "", &failedIndex, &failure, &sql);
  if (result == 0) {
    message = "No error";
    return 0;
  }
  message = failure ? failure : "";
  ProcessErrorDescriptor(eExternalCheckFailed, {message, failedIndex, std::string(sql ? sql : "")});
  return result;
}

}  // namespace qx
