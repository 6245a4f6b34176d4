#include "db/sqlite/qxDataBaseSQLite.h"

#include <algorithm>

#include "db/sqlite/qxDataBaseSQLiteHooks.h"
#include "platform/classes/StringList.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

namespace {

// Read-write, created when missing, full mutex.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 0x10006);
constexpr int32_t kBusyTimeoutMs = 5000;
// Statements kept prepared per database.
constexpr size_t kStatementCacheLimit = 10;

constexpr const char* kCreateLockList =
    "CREATE TEMP TABLE [TRANLOCKLIST] ([DBJOB] CHARACTER(38) PRIMARY KEY, [TASKS] INT32);";

struct TRegistry {
  using Entries = std::map<std::string, Ref<ISQLiteBaseInfo>, TSQLiteNameLess>;
  std::mutex lock;
  Entries entries;
  // The entry found last: every statement looks its database up, mostly
  // the same one under the same spelling. Null once that entry is erased.
  const Entries::value_type* lastFound = nullptr;
};

std::unique_ptr<TRegistry> registry;

TRegistry& Registry() {
  QX_ASSERT(registry != nullptr, "qxDataBaseSQLite is not started");
  return *registry;
}

void InitDataBaseSQLite() {
  registry = std::make_unique<TRegistry>();
}

void FiniDataBaseSQLite() {
  registry.reset();
}

// Runs `sql` on db's connection under its BaseLock.
void ExecuteOnEntry(ISQLiteBaseInfo& entry, const std::string& sql) {
  std::lock_guard guard(entry.BaseLock());
  entry.dbObject().Execute(sql);
}

}  // namespace

void TSQliteTranInfo::AddTouchedTable(const std::string& table) {
  if (!touched_) touched_ = std::make_unique<TSQLiteNameSet>();
  touched_->insert(table);
}

// ---------------------------------------------------------------------------
// TSQLiteBaseInfo

TSQLiteBaseInfo::TSQLiteBaseInfo(const TqxdbSQLite* driver, std::unique_ptr<TSQLite3Connection> connection,
                                 std::string name)
    : driver_(driver), name_(std::move(name)), connection_(std::move(connection)) {}

TSQLiteBaseInfo::~TSQLiteBaseInfo() {
  CloseConnection();
}

TSQLite3Connection& TSQLiteBaseInfo::dbObject() {
  std::lock_guard guard(baseLock_);
  if (!connection_) throw EqxdbIOintf("SQLite3 error: database is not connected.");
  return *connection_;
}

bool TSQLiteBaseInfo::HasConnection() {
  std::lock_guard guard(baseLock_);
  return connection_ != nullptr;
}

void TSQLiteBaseInfo::CloseConnection() {
  // The lock outlives the connection: a thread that waits on it now finds
  // the entry closed when it gets it.
  std::lock_guard guard(baseLock_);
  ClearStatementCache();  // the connection frees the statements themselves
  connection_.reset();
}

const TqxdbSQLite* TSQLiteBaseInfo::Driver() {
  std::lock_guard guard(identityLock_);
  return driver_;
}

std::string TSQLiteBaseInfo::DataBaseName() {
  std::lock_guard guard(identityLock_);
  return name_;
}

void TSQLiteBaseInfo::setDriver(const TQXDBIntf* driver, const std::string& db) {
  const auto* sqliteDriver = dynamic_cast<const TqxdbSQLite*>(driver);
  QX_ASSERT(sqliteDriver != nullptr, "TSQLiteBaseInfo.setDriver: not an SQLite driver");
  std::lock_guard guard(identityLock_);
  driver_ = sqliteDriver;
  name_ = db;
}

const TQXDBIntf* TSQLiteBaseInfo::getDriver() {
  return Driver();
}

TSQLite3Statement* TSQLiteBaseInfo::FindStatement(const std::string& text) {
  // A script runs one statement many times in a row: the last one found is
  // compared first, before the search through the texts.
  if (lastFound_ && lastFound_->first == text) return lastFound_->second;
  const auto found = statements_.find(text);
  if (found == statements_.end()) return nullptr;
  lastFound_ = &*found;
  return found->second;
}

void TSQLiteBaseInfo::setLastStatement(const std::string& text, TSQLite3Statement* statement) {
  QX_ASSERT(statements_.emplace(text, statement).second, "TBaseInfo.setLastStatement: fail");
  statementOrder_.push_back(text);
  if (statements_.size() <= kStatementCacheLimit) return;
  const auto oldest = statements_.find(statementOrder_.front());
  statementOrder_.erase(statementOrder_.begin());
  if (lastFound_ == &*oldest) lastFound_ = nullptr;
  delete oldest->second;  // finalises it and leaves the connection's list
  statements_.erase(oldest);
}

void TSQLiteBaseInfo::ClearStatementCache() {
  lastFound_ = nullptr;
  statements_.clear();
  statementOrder_.clear();
}

void TSQLiteBaseInfo::addTouchedTable(std::string_view database, std::string_view table) {
  if (!SameText(database, "main") || GetReadOnly()) return;
  if (SameText(table, "TRANDBTABLES") || SameText(table, "TRANDBSTRUCT")) return;
  std::lock_guard guard(baseLock_);
  if (current_) current_->AddTouchedTable(std::string(table));
}

void TSQLiteBaseInfo::SetNotifier(const Ref<IQXDBNotify>& notifier) {
  std::lock_guard guard(baseLock_);
  if (notifier_ && notifier) notifier->Chain(notifier_);
  notifier_ = notifier;
}

Ref<IQXDBNotify> TSQLiteBaseInfo::Notifier() {
  std::lock_guard guard(baseLock_);
  return notifier_;
}

Ref<IInterface> TSQLiteBaseInfo::GetConfig() {
  std::lock_guard guard(baseLock_);
  return config_;
}

void TSQLiteBaseInfo::SetConfig(const Ref<IInterface>& config) {
  std::lock_guard guard(baseLock_);
  config_ = config;
}

// ---------------------------------------------------------------------------
// Registry

Ref<ISQLiteBaseInfo> FindDataBaseInfo(const std::string& db, bool required) {
  TRegistry& r = Registry();
  {
    std::lock_guard guard(r.lock);
    if (r.lastFound && r.lastFound->first == db) return r.lastFound->second;
    if (auto found = r.entries.find(db); found != r.entries.end()) {
      r.lastFound = &*found;
      return found->second;
    }
  }
  if (required) throw EqxdbIOintf("Unable to find data base with name '%S'", {db});
  return nullptr;
}

Ref<ISQLiteBaseInfo> RegisterDataBaseInfo(const TqxdbSQLite* driver, const std::string& db,
                                          std::unique_ptr<TSQLite3Connection> connection) {
  TRegistry& r = Registry();
  Ref<ISQLiteBaseInfo> entry(new TSQLiteBaseInfo(driver, std::move(connection), db));
  Ref<ISQLiteBaseInfo> replaced;  // let go outside the registry's lock: its close may wait
  std::lock_guard guard(r.lock);
  auto found = r.entries.find(db);
  if (found != r.entries.end()) {
    entry->SetConfig(found->second->GetConfig());
    replaced = std::move(found->second);
    if (r.lastFound == &*found) r.lastFound = nullptr;
    r.entries.erase(found);  // the new entry is kept under the new spelling
  }
  r.entries.emplace(db, entry);
  return entry;
}

bool CloseDataBaseInfo(const std::string& db) {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, false);
  if (entry) entry->CloseConnection();
  return entry != nullptr;
}

// ---------------------------------------------------------------------------
// TqxdbSQLite

namespace {

// The class reference of the abstract driver: it names the class and has
// no library of its own.
class TAbstractSQLiteDriver final : public TqxdbSQLite {
 public:
  const char* LibraryLabel() const override { return ""; }
  const TSQLite3Binding& Library() const override { Abstract("Library"); }
  std::unique_ptr<TSQLite3Connection> NewConnection() const override { Abstract("NewConnection"); }
  [[noreturn]] void RaiseDriverError(std::string message) const override { throw Exception(std::move(message)); }
};

}  // namespace

const TqxdbSQLite* TqxdbSQLite::Class() {
  static const TAbstractSQLiteDriver driver;
  return &driver;
}

void TqxdbSQLite::CheckThreadSafeMode() const {
  const int mode = Library().sqlite3_threadsafe();
  if (mode == 0)
    throw Exception(std::string("Invalid version ") + LibraryLabel() + " (%s): multi-threading not supported",
                    {Library().sqlite3_libversion()});
  if (mode != 1 && mode != 2)
    throw Exception(std::string("Unknown threadsafe mode ") + LibraryLabel() + " " + IntToStr(mode));
}

void TqxdbSQLite::openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const {
  OpenConnection(db, config);
  TStringList lockList;
  lockList.Add(kCreateLockList);
  internalExecuteQueryText(db, lockList, {});
  LoadTransactions(this, db);
}

void TqxdbSQLite::OpenConnection(const std::string& db, const Ref<IQXDatabaseConfig>& config) const {
  QX_ASSERT(config != nullptr, "an SQLite database is opened without configuration");
  std::unique_ptr<TSQLite3Connection> connection = NewConnection();
  try {
    CheckThreadSafeMode();
    connection->OpenV2(config->FileName(), kOpenFlags);
    RegisterSQLFunctions(*connection);
    TSQLite3Connection& opened = *connection;
    Ref<ISQLiteBaseInfo> entry = RegisterDataBaseInfo(this, db, std::move(connection));
    InstallUpdateHook(opened, static_cast<TSQLiteBaseInfo*>(entry.get()));
    // The time-out first: the other two read the file, which waits while
    // another connection commits. The rollback journal stays on disk, so
    // that a process killed inside a transaction leaves what its next
    // opener rolls back; a journal in memory would die with the process
    // while the pages it wrote stayed in the file. The journal does not
    // change the file's format.
    ExecuteOnEntry(*entry, Format("PRAGMA busy_timeout=%d;", {kBusyTimeoutMs}));
    ExecuteOnEntry(*entry, "PRAGMA synchronous=OFF;");
    ExecuteOnEntry(*entry, "PRAGMA journal_mode=DELETE;");
  } catch (...) {
    CloseDataBaseInfo(db);
    throw;
  }
}

void TqxdbSQLite::closeQXDataBase(const std::string& db) const {
  CloseDataBaseInfo(db);
}

Ref<IQXDatabaseConfig> TqxdbSQLite::getDataBaseConfig(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, false);
  if (!entry) return nullptr;
  return Ref<IQXDatabaseConfig>(dynamic_cast<IQXDatabaseConfig*>(entry->GetConfig().get()));
}

void TqxdbSQLite::setDataBaseConfig(const std::string& db, const Ref<IInterface>& config) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, false);
  if (!entry) entry = RegisterDataBaseInfo(this, db, nullptr);
  entry->SetConfig(config);
}

void TqxdbSQLite::createTable(const std::string&, const std::string&, const TFieldDefs&) const {}

void TqxdbSQLite::setTableIndexFields(const std::string&, TDataSet*, const TStringList&) const {}

void TqxdbSQLite::getTableIndex(const std::string&, TDataSet*, TStringList&) const {}

Ref<IQXDBVersionManager> TqxdbSQLite::getVersionManager(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  return Ref<IQXDBVersionManager>(dynamic_cast<IQXDBVersionManager*>(entry.get()));
}

Ref<IQXDBTransactionInfo> TqxdbSQLite::getTransactionInfo(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  if (entry->GetReadOnly()) return nullptr;
  return Ref<IQXDBTransactionInfo>(dynamic_cast<IQXDBTransactionInfo*>(entry.get()));
}

Ref<IQXDBCheck> TqxdbSQLite::getDataBaseCheck(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  return Ref<IQXDBCheck>(dynamic_cast<IQXDBCheck*>(entry.get()));
}

void TqxdbSQLite::setNotifier(const std::string& db, const Ref<IInterface>& notifier) const {
  if (Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, false))
    entry->SetNotifier(Ref<IQXDBNotify>(dynamic_cast<IQXDBNotify*>(notifier.get())));
}

void TqxdbSQLite::setReadOnly(const std::string& db, bool readOnly) const {
  FindDataBaseInfo(db, true)->SetReadOnly(readOnly);
}

const UnitEntry qxDataBaseSQLiteUnit = {"qxDataBaseSQLite", InitDataBaseSQLite, FiniDataBaseSQLite};

}  // namespace qx
