/*
 * Keeps the process-wide registries of database drivers and copiers and the per-database
 * transaction managers, and defines the base driver, most of whose operations throw
 * EAbstractError, fail an assertion or return null. All shared state sits in one IntfState made by
 * the unit's start-up and destroyed at its finish, and State() asserts it exists, so nothing here
 * may run before start-up. openDataBase creates the name's manager before the concrete driver
 * opens, and closeDataBase removes it before the driver closes. Statements in between find the
 * manager by database name through getTransactionManager, which serves repeated lookups from a
 * cached entry. Registry readers receive copies taken under a shared lock.
 */
#include "qxDataBaseIntf.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "db/qxDataBaseIntfTransactions.h"
#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/files/FileSharing.h"
#include "platform/text/StrUtils.h"
#include "platform/files/Streams.h"
#include "platform/classes/TypInfo.h"

namespace qx {

namespace {

// What the unit creates at start-up. Each part has its own lock: drivers
// register from their units' start-up, while managers come and go with every
// open and close on any thread.
struct IntfState {
  // Guards both drivers and copiers; it is taken exclusively only to register.
  std::shared_mutex registryLock;
  std::vector<std::pair<std::string, const TQXDBIntf*>> drivers;
  std::vector<std::pair<std::string, const TQXDBCopier*>> copiers;

  using Managers = std::map<std::string, Ref<ITransactionManager>, TDBNameLess>;
  // Guards managers. Insertions and erasures take it exclusively, so an entry cannot vanish under
  // a reader holding it shared.
  std::shared_mutex managerLock;
  Managers managers;
  // The manager found last: every statement looks its database's manager up,
  // mostly the same one under the same spelling. Set by readers under the
  // shared lock (hence atomic), cleared when that manager is erased.
  std::atomic<const Managers::value_type*> lastManager{nullptr};
};

// Null outside the unit's start-up to finish span.
std::unique_ptr<IntfState> state;

IntfState& State() {
  QX_ASSERT(state != nullptr, "qxDataBaseIntf is not started");
  return *state;
}

// A fresh state on each start, with empty registries and no managers. It also registers the class
// name of the error findQXDBFormat throws when no driver accepts a file.
void InitDataBaseIntf() {
  state = std::make_unique<IntfState>();
  AddIgnoreStackExceptionClassName("EQXDBIntfUnsupportedDbFormat");
}

// Drops every registry and manager; from here on State() asserts.
void FiniDataBaseIntf() {
  state.reset();
}

}  // namespace

Ref<IQXDatabaseConfig> CreateDatabaseConfig(std::string fileName, std::string password, int32_t intValue,
                                            std::string strValue) {
  return MakeRef<TQXDatabaseConfig>(std::move(fileName), std::move(password), intValue, std::move(strValue));
}

// ---------------------------------------------------------------------------
// Registries

void registerDriver(const std::string& name, const TQXDBIntf* driver) {
  IntfState& s = State();
  std::unique_lock lock(s.registryLock);
  // Registering the same driver object twice is ignored even under another name, and the first
  // name stays.
  for (const auto& entry : s.drivers) {
    if (entry.second == driver) return;
  }
  s.drivers.emplace_back(name, driver);
}

void registerCopier(const TQXDBIntf* source, const TQXDBIntf* destination, const TQXDBCopier* copier) {
  IntfState& s = State();
  // The key is built before locking, e.g. "TqxdbABS->TqxdbABS" for a same-format copier.
  std::string key = std::string(source->ClassName()) + "->" + destination->ClassName();
  std::unique_lock lock(s.registryLock);
  // Copiers are not deduplicated, so registering a pair twice gives two entries with the same key.
  s.copiers.emplace_back(std::move(key), copier);
}

std::vector<std::pair<std::string, const TQXDBIntf*>> RegisteredDrivers() {
  IntfState& s = State();
  std::shared_lock lock(s.registryLock);
  // The copy lets callers iterate without the lock while drivers may still register.
  return s.drivers;
}

std::vector<std::pair<std::string, const TQXDBCopier*>> RegisteredCopiers() {
  IntfState& s = State();
  std::shared_lock lock(s.registryLock);
  return s.copiers;
}

// ---------------------------------------------------------------------------
// Class operations of the base driver

const TQXDBIntf* TQXDBIntf::Class() {
  // One shared instance of the base class, so comparing driver pointers is enough to identify it.
  static const TQXDBIntf instance;
  return &instance;
}

// Reports "Class.operation: abstract operation" using the dynamic class name.
void TQXDBIntf::Abstract(const char* operation) const {
  throw EAbstractError("%s.%s: abstract operation", {ClassName(), operation});
}

int32_t TQXDBIntf::internalExecuteQueryText(const std::string&, const TStringList&, ArrayOfConst) const {
  Abstract("internalExecuteQueryText");
}

int32_t TQXDBIntf::internalListdbQueryParam(const std::string&, const TStringList&, TStringList&) const {
  Abstract("internalListdbQueryParam");
}

void TQXDBIntf::openQXDataBase(const std::string&, const Ref<IQXDatabaseConfig>&) const {
  Abstract("openQXDataBase");
}

void TQXDBIntf::closeQXDataBase(const std::string&) const {
  Abstract("closeQXDataBase");
}

Ref<ITransactionManager> TQXDBIntf::createTransactionManager(const std::string& db) const {
  Ref<ITransactionManager> manager = MakeRef<TTransactionManager>(this, db);
  IntfState& s = State();
  std::unique_lock lock(s.managerLock);
  // operator[] inserts an empty slot for a new name. For a name that matches under TDBNameLess,
  // the existing node is reused, so a lastManager pointing at it stays valid and now yields the
  // new manager.
  Ref<ITransactionManager>& slot = s.managers[db];
  // The replaced manager is released after the lock.
  Ref<ITransactionManager> replaced = std::exchange(slot, manager);
  lock.unlock();
  return manager;
}

// Only signature.size() bytes from the start are read. For a 16-byte signature, a 10-byte file
// returns false before any read, and a failure to open propagates from TFileStream.
bool TQXDBIntf::fileStartsWith(const std::string& fileName, const std::string& signature) const {
  TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
  if (file.GetSize() < static_cast<int64_t>(signature.size())) return false;
  std::string head(signature.size(), '\0');
  file.ReadBuffer(head.data(), static_cast<int32_t>(head.size()));
  return head == signature;
}

void TQXDBIntf::InternalStartTransaction(const std::string&) const {
  Abstract("InternalStartTransaction");
}
void TQXDBIntf::InternalCommit(const std::string&) const {
  Abstract("InternalCommit");
}
void TQXDBIntf::InternalRollback(const std::string&) const {
  Abstract("InternalRollback");
}
bool TQXDBIntf::InternalIsInTransaction(const std::string&) const {
  Abstract("InternalIsInTransaction");
}

// Null here makes openDataBase build the configuration from its own arguments.
Ref<IQXDatabaseConfig> TQXDBIntf::getDataBaseConfig(const std::string&) const {
  return nullptr;
}

void TQXDBIntf::setDataBaseConfig(const std::string&, const Ref<IInterface>&) const {}

bool TQXDBIntf::isDataBaseFile(const std::string&) const {
  Abstract("isDataBaseFile");
}

void TQXDBIntf::createDataBase(const std::string&, const std::string&) const {
  Abstract("createDataBase");
}

void TQXDBIntf::createTable(const std::string&, const std::string&, const TFieldDefs&) const {
  Abstract("createTable");
}

void TQXDBIntf::setTableIndexFields(const std::string&, TDataSet*, const TStringList&) const {
  Abstract("setTableIndexFields");
}

void TQXDBIntf::getTableIndex(const std::string&, TDataSet*, TStringList&) const {
  Abstract("getTableIndex");
}

int32_t TQXDBIntf::checkDataBase(const Ref<IQXDatabaseConfig>&, const std::string&) const {
  Abstract("checkDataBase");
}

// Raises EQXDBIntfError, naming the class, instead of filling the list.
void TQXDBIntf::qxDataBaseInfo(const std::string&, TStringList&) const {
  throw EQXDBIntfError("%S.qxDataBaseInfo: unable to load database info", {ClassName()});
}

Ref<IQXDBVersionManager> TQXDBIntf::getVersionManager(const std::string&) const {
  Abstract("getVersionManager");
}

void TQXDBIntf::backupDataBase(const std::string& db, const std::string& fileName) const {
  throw EQXDBIntfError("%S.backupDataBase('%s', '%s'): unable to backup database",
                       {ClassName(), db, fileName});
}

Ref<IQXDBTransactionInfo> TQXDBIntf::getTransactionInfo(const std::string&) const {
  return nullptr;
}

Ref<IQXDBCheck> TQXDBIntf::getDataBaseCheck(const std::string&) const {
  return nullptr;
}

Ref<IDataSetLink> TQXDBIntf::executeQuery(const std::string&, const TStringList&, ArrayOfConst) const {
  Abstract("executeQuery");
}

Ref<IQXQueryResult> TQXDBIntf::executeQueryData(const std::string&, const TStringList&, ArrayOfConst) const {
  return nullptr;
}

int32_t TQXDBIntf::executeQueryDirect(const std::string&, const TStringList&, ArrayOfConst) const {
  Abstract("executeQueryDirect");
}

void TQXDBIntf::attachDataBase(const std::string&, const std::string&, const std::string&) const {
  Abstract("attachDataBase");
}

void TQXDBIntf::attachDataBaseChecked(const std::string&, const std::string&, const std::string&) const {
  Abstract("attachDataBaseChecked");
}

void TQXDBIntf::getTableList(const std::string&, const std::string&, TStringList&) const {
  Abstract("getTableList");
}

Ref<IDataSetLink> TQXDBIntf::openTable(const std::string&, const std::string&) const {
  Abstract("openTable");
}

bool TQXDBIntf::findKey(const std::string&, TDataSet*, std::span<const int32_t>) const {
  QX_ASSERT(false, "TQXDBIntf.findKey: not implemented");
  return false;
}

// Walks from this class up through ClassParent and is true when driver is this class or any
// ancestor; the database name plays no part.
bool TQXDBIntf::isKindOf(const std::string&, const TQXDBIntf* driver) const {
  for (const TQXDBIntf* cls = this; cls != nullptr; cls = cls->ClassParent()) {
    if (cls == driver) return true;
  }
  return false;
}

void TQXDBIntf::setNotifier(const std::string&, const Ref<IInterface>&) const {
  Abstract("setNotifier");
}

void TQXDBIntf::setReadOnly(const std::string&, bool readOnly) const {
  // Only read-write is accepted, and setReadOnly(false) has no effect.
  QX_ASSERT(!readOnly, "ReadOnly mode don't supported");
}

void TQXDBIntf::ClearTable(const std::string&, const std::string&) const {
  QX_ASSERT(false, "ClearTable wasn't implemented");
}

bool TQXDBCopier::Copy(const std::string&, const std::string&, const TStringList*, const std::string&,
                       const std::string&) const {
  throw EAbstractError("%s.Copy: abstract operation", {ClassName()});
}

// ---------------------------------------------------------------------------
// Finding, opening and closing databases

const TQXDBIntf* TQXDBIntf::findQXDBFormat(const std::string& fileName) {
  // The tests run on a copy, so that a driver test may itself use the
  // registry (and a slow one holds no lock).
  for (const auto& entry : RegisteredDrivers()) {
    // Drivers are asked in registration order and the first to accept wins. An exception from a
    // driver's check, such as a missing file, ends the search.
    if (entry.second->isDataBaseFile(fileName)) return entry.second;
  }
  throw EQXDBIntfUnsupportedDbFormat("(TQXDBIntf.findQXDBFormat) File is not QXDB: " + fileName);
}

void TQXDBIntf::openDataBase(const std::string& fileName, const std::string& password,
                             const std::string& db) const {
  // The manager is made first and replaces any manager held under the same name.
  createTransactionManager(db);
  Ref<IQXDatabaseConfig> config = getDataBaseConfig(db);
  // A configuration the driver already holds for db takes precedence over fileName and password.
  if (!config) config = CreateDatabaseConfig(fileName, password, 0, "");
  try {
    openQXDataBase(db, config);
  } catch (const Exception& e) {
    // Any Exception from the driver becomes EQXDBIntfCannotOpenDbFile with the same message, so
    // callers catch one type.
    throw EQXDBIntfCannotOpenDbFile(e.Message());
  }
}

void TQXDBIntf::closeDataBase(const std::string& db) const {
  // A name without a manager is a no-op on the removal side, so the driver's close still runs.
  removeTransactionManager(db);
  closeQXDataBase(db);
}

namespace {

// db's manager or null. REQUIRES: the manager lock, shared at least.
ITransactionManager* FindManager(IntfState& s, const std::string& db) {
  // The fast path compares names with ==, so only the exact spelling hits. Another spelling falls
  // to the map, which matches with TDBNameLess, and then repoints the cache. Relaxed ordering
  // suffices because the pointer is used only under managerLock, and erasure takes that lock
  // exclusively.
  const IntfState::Managers::value_type* last = s.lastManager.load(std::memory_order_relaxed);
  if (last && last->first == db) return last->second.get();
  const auto found = s.managers.find(db);
  if (found == s.managers.end()) return nullptr;
  // Concurrent readers may each store an entry; whichever lands last is still a live entry.
  s.lastManager.store(&*found, std::memory_order_relaxed);
  return found->second.get();
}

}  // namespace

Ref<ITransactionManager> TQXDBIntf::getTransactionManager(const std::string& db) const {
  Ref<ITransactionManager> manager;
  {
    IntfState& s = State();
    std::shared_lock lock(s.managerLock);
    manager = FindManager(s, db);
  }
  // The manager is kept by reference, so it survives a concurrent close until this call returns
  // it.
  if (!manager) throw EQXDBIntfError("No requested transaction manager for %s by %s", {db, ClassName()});
  manager->CheckDriver(this);
  return manager;
}

void TQXDBIntf::checkOtherThreadTransaction(const std::string& db) const {
  {
    IntfState& s = State();
    std::shared_lock lock(s.managerLock);
    ITransactionManager* manager = FindManager(s, db);
    // A manager that reports FreeForCaller needs only the driver check, done here under the shared
    // lock.
    if (manager && manager->FreeForCaller()) {
      manager->CheckDriver(this);
      return;
    }
  }
  // The slow path takes the manager's state lock: outside the manager lock.
  getTransactionManager(db)->CheckOtherThread(true);
}

// Takes the lock exclusively, so no reader can hold the cached pointer while the entry is erased.
void TQXDBIntf::removeTransactionManager(const std::string& db) {
  // The manager may go with its last reference here: it is released after
  // the lock (declared first, destroyed last).
  Ref<ITransactionManager> removed;
  IntfState& s = State();
  std::unique_lock lock(s.managerLock);
  const auto found = s.managers.find(db);
  // An unknown name is a no-op.
  if (found == s.managers.end()) return;
  if (s.lastManager.load(std::memory_order_relaxed) == &*found)
    s.lastManager.store(nullptr, std::memory_order_relaxed);
  removed = std::move(found->second);
  s.managers.erase(found);
}

namespace {
// The message every TFileVersionManager operation below asserts with.
constexpr const char* kFileVersionsOnly = "Not implemented; use SQLite databases";
}  // namespace

// Like the four after it, this never returns: it always fails the assertion.
int64_t TFileVersionManager::getDataVersion(const std::string&) {
  AssertFailed(kFileVersionsOnly, __FILE_NAME__, __LINE__);
}

void TFileVersionManager::getTransactionGUID(const std::string&, std::string&) {
  AssertFailed(kFileVersionsOnly, __FILE_NAME__, __LINE__);
}

void TFileVersionManager::setTransactionIdent(const std::string&, int64_t) {
  AssertFailed(kFileVersionsOnly, __FILE_NAME__, __LINE__);
}

void TFileVersionManager::setDriver(const TQXDBIntf*, const std::string&) {
  AssertFailed(kFileVersionsOnly, __FILE_NAME__, __LINE__);
}

const TQXDBIntf* TFileVersionManager::getDriver() {
  AssertFailed(kFileVersionsOnly, __FILE_NAME__, __LINE__);
}

// Binds the state's creation and destruction to the unit runner's start and finish.
const UnitEntry qxDataBaseIntfUnit = {"qxDataBaseIntf", &InitDataBaseIntf, &FiniDataBaseIntf};

}  // namespace qx
