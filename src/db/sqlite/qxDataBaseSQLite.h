// Unit `qxDataBaseSQLite`: the SQLite driver core shared by the plain and the
// encrypting driver. `TqxdbSQLite` is an abstract driver class; each
// descendant names its library, the library's name in messages, and the
// connection object it opens with.
//
// Every open database has one entry in the unit's registry, keyed by the
// database name (ASCII case ignored): a `TSQLiteBaseInfo` holding the
// connection, the BaseLock that serialises every use of it, the notifier,
// the read-only flag and the configuration. Opening a name again replaces its
// entry (the configuration carries over); closing leaves the entry without a
// connection, so the configuration survives until the next open.
//
// Every connection gets five SQL functions (TDateTimeToTXT, TDateOnlyToTXT,
// TTimeOnlyToTXT, StrValueToBlob, DBGenerateGUID) and an update hook that
// reports row changes of the main database to the entry's notifier. No C++
// exception crosses SQLite's callbacks: a function reports its failure as an
// SQL error, the hook logs it.
//
// Thread-safety: the registry locks itself; an entry's connection is used
// only under its BaseLock, which is re-entrant (the update hook, called
// during a step, takes it again on the same thread) and lives as long as the
// entry, so a thread waiting on it while another closes the entry is
// refused afterwards instead of waking on a freed lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/qxDataBaseIntf.h"
#include "platform/text/DateTime.h"
#include "platform/processes/Units.h"
#include "sqlite/SQLite3Connection.h"

namespace qx {

QX_DECLARE_EXCEPTION(EqxdbIOintf, Exception);
QX_DECLARE_EXCEPTION(EqxSQLLiteError, Exception);

class TqxdbSQLite;
class TSQLite3Statement;

// Names of tables and databases as SQLite compares them: ASCII case ignored.
using TSQLiteNameLess = TDBNameLess;
using TSQLiteNameSet = std::set<std::string, TSQLiteNameLess>;

// One journal transaction: a numbered change period of a database with its
// GUID. Used under the entry's BaseLock only.
class TSQliteTranInfo final {
 public:
  int64_t TranSIFR = 0;
  std::string TranGUID;
  TDateTime TranFrom = 0;  // in memory only
  TDateTime TranTill = 0;

  // The tables changed while the record was current; null until the first.
  const TSQLiteNameSet* TouchedTables() const { return touched_.get(); }
  // -1 when no table was ever touched.
  int32_t TouchedCount() const { return touched_ ? static_cast<int32_t>(touched_->size()) : -1; }
  void AddTouchedTable(const std::string& table);

 private:
  std::unique_ptr<TSQLiteNameSet> touched_;
};

// One open (or configured) SQLite database.
class ISQLiteBaseInfo : public virtual IInterface {
 public:
  virtual std::recursive_mutex& BaseLock() = 0;
  // The connection. Raises EqxdbIOintf "SQLite3 error: database is not
  // connected." for an entry without one (closed, or holding only a
  // configuration). REQUIRES: BaseLock held.
  virtual TSQLite3Connection& dbObject() = 0;
  virtual bool HasConnection() = 0;
  // Waits for BaseLock, empties the statement cache, then closes and frees
  // the connection. Later uses of the connection are refused (dbObject);
  // the lock stays valid.
  virtual void CloseConnection() = 0;
  // Hands the current notifier to the new one's Chain, then replaces it;
  // a null notifier just removes the current one.
  virtual void SetNotifier(const Ref<IQXDBNotify>& notifier) = 0;
  virtual Ref<IQXDBNotify> Notifier() = 0;
  virtual bool GetReadOnly() = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual Ref<IInterface> GetConfig() = 0;
  virtual void SetConfig(const Ref<IInterface>& config) = 0;
  virtual const TqxdbSQLite* Driver() = 0;
  virtual std::string DataBaseName() = 0;

  // The statement cache: the last 10 distinct statement texts (letter case
  // counts) that ran without rows, prepared. The connection owns the
  // statements. REQUIRES (all three): BaseLock held.
  // The cached statement of `text`, or null.
  virtual TSQLite3Statement* FindStatement(const std::string& text) = 0;
  // Caches `statement` under `text` (not cached yet); the 11th text evicts
  // and frees the oldest-cached one.
  virtual void setLastStatement(const std::string& text, TSQLite3Statement* statement) = 0;
  virtual size_t CachedStatementCount() = 0;

  // The journal: the records of the open period list, in load and creation
  // order, and the table codes. REQUIRES: BaseLock held.
  virtual std::vector<std::unique_ptr<TSQliteTranInfo>>& TransactionList() = 0;
  virtual TSQliteTranInfo* CurrentTransaction() = 0;
  virtual void SetCurrentTransaction(TSQliteTranInfo* record) = 0;
  virtual std::map<std::string, std::string, TSQLiteNameLess>& TablesMap() = 0;
  // Records that `table` of `database` changed (the update hook's part):
  // only for "main", a writable entry and tables other than TRANDBTABLES
  // and TRANDBSTRUCT, into the current record.
  virtual void addTouchedTable(std::string_view database, std::string_view table) = 0;
};

class TSQLiteBaseInfo final : public TInterfacedObject,
                              public ISQLiteBaseInfo,
                              public IQXDBCheck,
                              public IQXDBTransactionInfo,
                              public IQXDBVersionManager {
 public:
  // `connection` may be null (an entry that only holds a configuration).
  TSQLiteBaseInfo(const TqxdbSQLite* driver, std::unique_ptr<TSQLite3Connection> connection, std::string name);
  ~TSQLiteBaseInfo() override;

  std::recursive_mutex& BaseLock() override { return baseLock_; }
  TSQLite3Connection& dbObject() override;
  bool HasConnection() override;
  void CloseConnection() override;
  void SetNotifier(const Ref<IQXDBNotify>& notifier) override;
  Ref<IQXDBNotify> Notifier() override;
  bool GetReadOnly() override { return readOnly_.load(); }
  void SetReadOnly(bool readOnly) override { readOnly_.store(readOnly); }
  Ref<IInterface> GetConfig() override;
  void SetConfig(const Ref<IInterface>& config) override;
  const TqxdbSQLite* Driver() override;
  std::string DataBaseName() override;

  TSQLite3Statement* FindStatement(const std::string& text) override;
  void setLastStatement(const std::string& text, TSQLite3Statement* statement) override;
  size_t CachedStatementCount() override { return statements_.size(); }

  std::vector<std::unique_ptr<TSQliteTranInfo>>& TransactionList() override { return transactions_; }
  TSQliteTranInfo* CurrentTransaction() override { return current_; }
  void SetCurrentTransaction(TSQliteTranInfo* record) override { current_ = record; }
  std::map<std::string, std::string, TSQLiteNameLess>& TablesMap() override { return tablesMap_; }
  void addTouchedTable(std::string_view database, std::string_view table) override;

  // IQXDBTransactionInfo: the GUID of the current period, after starting a
  // new one when the current one is no longer usable (older than 15 s and
  // changed more than the journal and version tables).
  void CurrentTransactionGUID(std::string& guid) override;

  // IQXDBCheck: the external check library (DBCheckUtils.h).
  int32_t RunExternalCheck(std::string& message) override;
  void ReserveCheck(ArrayOfConst) override {}
  void SetCheckNeeded() override { checkNeeded_.store(true); }

  // IQXDBVersionManager over the table VERSION; names are matched in
  // ASCII upper case with "=", never as patterns.
  void getRefsDataBaseFileVersion(const std::string& db, TQXDBVersion& version) override;
  void setRefsDataBaseFileVersion(const std::string& db, const TQXDBVersion& version) override;
  int64_t getDataVersion(const std::string& db) override;
  void getTransactionGUID(const std::string& db, std::string& guid) override;
  void setTransactionIdent(const std::string& db, int64_t ident) override;
  void setDriver(const TQXDBIntf* driver, const std::string& db) override;
  const TQXDBIntf* getDriver() override;

 private:
  // The journal's steps (qxDataBaseSQLiteJournal.cpp). REQUIRES: BaseLock.
  // The current record, after closing it and starting a new one when it is
  // no longer usable. REQUIRES: a level of the database's transaction
  // manager, taken before BaseLock.
  TSQliteTranInfo* dbActualTransaction();
  bool isActualTransaction(TSQliteTranInfo* record);
  bool touchesOnlyJournal(const TSQliteTranInfo& record);
  int32_t saveTransactionRecord(const TSQliteTranInfo& record);
  int32_t saveTranDBTablesLst(const TSQliteTranInfo& record);
  void checkTablesCodes();
  int32_t loadTablesCodes();
  void ClearStatementCache();

  mutable std::mutex identityLock_;
  const TqxdbSQLite* driver_;  // under identityLock_
  std::string name_;           // under identityLock_
  std::recursive_mutex baseLock_;
  std::unique_ptr<TSQLite3Connection> connection_;  // under baseLock_
  Ref<IQXDBNotify> notifier_;                       // under baseLock_
  Ref<IInterface> config_;                          // under baseLock_
  std::atomic<bool> readOnly_{false};
  std::atomic<bool> checkNeeded_{false};
  // Statement cache, under baseLock_: text -> statement, and the texts in
  // the order they were cached.
  std::map<std::string, TSQLite3Statement*> statements_;
  const std::pair<const std::string, TSQLite3Statement*>* lastFound_ = nullptr;  // an entry of statements_
  std::vector<std::string> statementOrder_;
  // Journal, under baseLock_.
  std::vector<std::unique_ptr<TSQliteTranInfo>> transactions_;
  TSQliteTranInfo* current_ = nullptr;
  std::map<std::string, std::string, TSQLiteNameLess> tablesMap_;
};

// The registry. Each raises when the unit is not started.
// The entry of `db`, or null; when `required`, a missing entry raises
// EqxdbIOintf "Unable to find data base with name '%S'".
Ref<ISQLiteBaseInfo> FindDataBaseInfo(const std::string& db, bool required);
// A new entry for `db` over `connection` (may be null), carrying the
// configuration of the entry it replaces. The replaced entry closes its
// connection when its last reference goes.
Ref<ISQLiteBaseInfo> RegisterDataBaseInfo(const TqxdbSQLite* driver, const std::string& db,
                                          std::unique_ptr<TSQLite3Connection> connection);
// Closes the connection of `db`'s entry and keeps the entry; false when
// there is none.
bool CloseDataBaseInfo(const std::string& db);

// Loads db's journal records (rows of TRANSACTIONS not marked DBSTATUS -1)
// and makes the last one current. -1 when the database has no TRANSACTIONS
// table, else the number of records.
int32_t LoadTransactions(const TqxdbSQLite* driver, const std::string& db);

// The journal's clock; null restores the system's. For tests.
void SetSQLiteJournalClock(std::function<TDateTime()> now);
// The backup's start, step and pause; null members restore the library's
// calls and a real sleep. For tests.
struct TSQLiteBackupSeams {
  std::function<sqlite3_backup*(sqlite3* destination, sqlite3* source)> init;
  std::function<int(sqlite3_backup* backup, int pages)> step;
  std::function<void(uint32_t milliseconds)> sleep;
};
void SetSQLiteBackupSeams(TSQLiteBackupSeams seams);

// The abstract SQLite driver. Descendants name their library and connection
// flavour; every operation is shared.
class TqxdbSQLite : public TQXDBIntf {
 public:
  // The abstract class itself, as a class reference (isKindOf). Its
  // connection-level operations are not to be called.
  static const TqxdbSQLite* Class();

  const char* ClassName() const override { return "TqxdbSQLite"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }

  // Runs the first statement of the lines' text (each line followed by
  // CR LF) once with the arguments bound by position, through the
  // statement cache; returns the connection's change count. A failing step
  // raises EqxdbIOintf "Unable (%d, %s: %s) to execute queries on DB
  // %s:\r\n%s\r\n%s"; a bad statement raises the wrapper's error.
  int32_t internalExecuteQueryText(const std::string& db, const TStringList& lines,
                                   ArrayOfConst args) const override;
  // Appends the statement's parameter names (without their prefix
  // character; "" for "?") and returns how many there are.
  int32_t internalListdbQueryParam(const std::string& db, const TStringList& lines,
                                   TStringList& names) const override;
  // Opens the configuration's file (read-write, created when missing, full
  // mutex), registers the SQL functions and the update hook, replaces db's
  // entry and sets busy_timeout=5000, synchronous=OFF and
  // journal_mode=DELETE (the rollback journal on disk). A library that is not thread-safe raises Exception
  // "Invalid version <library> (%s): multi-threading not supported" (its
  // version) or "Unknown threadsafe mode <library> %d". Any failure so far
  // closes db's entry and goes on. Then creates the temporary TRANLOCKLIST
  // and loads the journal; failures there leave the database open.
  void openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const override;
  void closeQXDataBase(const std::string& db) const override;
  // The connection's transaction; commit and rollback of the plain flavour
  // are refused on other threads than the one that began it.
  void InternalStartTransaction(const std::string& db) const override;
  void InternalCommit(const std::string& db) const override;
  void InternalRollback(const std::string& db) const override;
  bool InternalIsInTransaction(const std::string& db) const override;
  Ref<IQXDatabaseConfig> getDataBaseConfig(const std::string& db) const override;
  void setDataBaseConfig(const std::string& db, const Ref<IInterface>& config) const override;
  // Creates the file by opening and closing it; the password is not used.
  void createDataBase(const std::string& fileName, const std::string& password) const override;
  // Tables are made by SQL: these three do nothing.
  void createTable(const std::string& db, const std::string& tableName, const TFieldDefs& fieldDefs) const override;
  void setTableIndexFields(const std::string& db, TDataSet* dataSet, const TStringList& fields) const override;
  void getTableIndex(const std::string& db, TDataSet* dataSet, TStringList& fields) const override;
  // Opens, runs "pragma quick_check;" and closes: 0 sound, 1000 when the
  // wrapper refuses the open, else the lines of the first problem report.
  int32_t checkDataBase(const Ref<IQXDatabaseConfig>& config, const std::string& db) const override;
  // The entry's interfaces; each raises for a name without entry.
  Ref<IQXDBVersionManager> getVersionManager(const std::string& db) const override;
  // Copies the open database into `fileName` (replaced) with the online
  // backup, 100 pages a step; eleven failed steps in a row raise
  // "<class>.backupDataBase: sqlite3_backup_step error %d". A file of the
  // database itself (main or attached, by any name) is refused before
  // anything is deleted: "<class>.backupDataBase: %s is a file of the
  // database %s itself".
  void backupDataBase(const std::string& db, const std::string& fileName) const override;
  // None for a read-only database.
  Ref<IQXDBTransactionInfo> getTransactionInfo(const std::string& db) const override;
  Ref<IQXDBCheck> getDataBaseCheck(const std::string& db) const override;
  // The rows as a memory table behind an owning link; a link over no
  // dataset for a statement without columns or an entry without connection.
  Ref<IDataSetLink> executeQuery(const std::string& db, const TStringList& lines, ArrayOfConst args) const override;
  // The rows as a row set; none for a statement without columns.
  Ref<IQXQueryResult> executeQueryData(const std::string& db, const TStringList& lines,
                                       ArrayOfConst args) const override;
  int32_t executeQueryDirect(const std::string& db, const TStringList& lines, ArrayOfConst args) const override;
  // ATTACH the file (a quoted literal) under the alias (a quoted name).
  void attachDataBase(const std::string& db, const std::string& fileName, const std::string& alias) const override;
  void attachDataBaseChecked(const std::string& db, const std::string& fileName,
                             const std::string& alias) const override;
  // The tables of the main database, or of the attached `schema`.
  void getTableList(const std::string& db, const std::string& schema, TStringList& names) const override;
  // The table's rows, without those whose DBSTATUS is -1.
  Ref<IDataSetLink> openTable(const std::string& db, const std::string& tableName) const override;
  // Nothing for a name without entry; an interface that is no IQXDBNotify
  // counts as none.
  void setNotifier(const std::string& db, const Ref<IInterface>& notifier) const override;
  // Both values are accepted.
  void setReadOnly(const std::string& db, bool readOnly) const override;

  // The library's name in this driver's messages ("sqlite3.dll").
  virtual const char* LibraryLabel() const = 0;
  virtual const TSQLite3Binding& Library() const = 0;
  // A closed connection object of this driver's flavour.
  virtual std::unique_ptr<TSQLite3Connection> NewConnection() const = 0;
  // Raises the driver unit's own EqxdbSQLiteError.
  [[noreturn]] virtual void RaiseDriverError(std::string message) const = 0;

  // Binds argument i to parameter i + 1 by its value class.
  void SaveStatementParam(TSQLite3Statement& statement, ArrayOfConst args) const;

 protected:
  TqxdbSQLite() = default;
  virtual ~TqxdbSQLite() = default;

 private:
  void CheckThreadSafeMode() const;
  void OpenConnection(const std::string& db, const Ref<IQXDatabaseConfig>& config) const;
  void Attach(const std::string& db, const std::string& fileName, const std::string& alias, bool checked) const;
};

// Start-up creates the registry; shut-down releases it, closing every
// connection whose entry nobody else holds.
extern const UnitEntry qxDataBaseSQLiteUnit;

}  // namespace qx
