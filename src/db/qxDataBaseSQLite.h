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
#include <memory>
#include <mutex>
#include <string>

#include "db/qxDataBaseIntf.h"
#include "platform/Units.h"
#include "sqlite/SQLite3Connection.h"

namespace qx {

QX_DECLARE_EXCEPTION(EqxdbIOintf, Exception);
QX_DECLARE_EXCEPTION(EqxSQLLiteError, Exception);

class TqxdbSQLite;

// One open (or configured) SQLite database.
class ISQLiteBaseInfo : public virtual IInterface {
 public:
  virtual std::recursive_mutex& BaseLock() = 0;
  // The connection. Raises EqxdbIOintf "SQLite3 error: database is not
  // connected." for an entry without one (closed, or holding only a
  // configuration). REQUIRES: BaseLock held.
  virtual TSQLite3Connection& dbObject() = 0;
  // Waits for BaseLock, then closes and frees the connection. Later uses of
  // the connection are refused (dbObject); the lock stays valid.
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
};

class TSQLiteBaseInfo final : public TInterfacedObject,
                              public ISQLiteBaseInfo,
                              public IQXDBCheck,
                              public IQXDBTransactionInfo {
 public:
  // `connection` may be null (an entry that only holds a configuration).
  TSQLiteBaseInfo(const TqxdbSQLite* driver, std::unique_ptr<TSQLite3Connection> connection, std::string name);
  ~TSQLiteBaseInfo() override;

  std::recursive_mutex& BaseLock() override { return baseLock_; }
  TSQLite3Connection& dbObject() override;
  void CloseConnection() override;
  void SetNotifier(const Ref<IQXDBNotify>& notifier) override;
  Ref<IQXDBNotify> Notifier() override;
  bool GetReadOnly() override { return readOnly_.load(); }
  void SetReadOnly(bool readOnly) override { readOnly_.store(readOnly); }
  Ref<IInterface> GetConfig() override;
  void SetConfig(const Ref<IInterface>& config) override;
  const TqxdbSQLite* Driver() override { return driver_; }
  std::string DataBaseName() override { return name_; }

 private:
  const TqxdbSQLite* const driver_;
  const std::string name_;
  std::recursive_mutex baseLock_;
  std::unique_ptr<TSQLite3Connection> connection_;  // under baseLock_
  Ref<IQXDBNotify> notifier_;                       // under baseLock_
  Ref<IInterface> config_;                          // under baseLock_
  std::atomic<bool> readOnly_{false};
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

// The abstract SQLite driver.
class TqxdbSQLite : public TQXDBIntf {
 public:
  const char* ClassName() const override { return "TqxdbSQLite"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }

  // Opens the configuration's file (read-write, created when missing, full
  // mutex), registers the SQL functions and the update hook, replaces db's
  // entry and sets synchronous=OFF, journal_mode=MEMORY and
  // busy_timeout=5000. A library that is not thread-safe raises Exception
  // "Invalid version <library> (%s): multi-threading not supported" (its
  // version) or "Unknown threadsafe mode <library> %d". Any failure closes
  // db's entry and goes on.
  void openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const override;
  void closeQXDataBase(const std::string& db) const override;
  Ref<IQXDatabaseConfig> getDataBaseConfig(const std::string& db) const override;
  void setDataBaseConfig(const std::string& db, const Ref<IInterface>& config) const override;
  // Tables are made by SQL: these three do nothing.
  void createTable(const std::string& db, const std::string& tableName, const TFieldDefs& fieldDefs) const override;
  void setTableIndexFields(const std::string& db, TDataSet* dataSet, const TStringList& fields) const override;
  void getTableIndex(const std::string& db, TDataSet* dataSet, TStringList& fields) const override;
  // The entry's interfaces; each raises for a name without entry.
  Ref<IQXDBVersionManager> getVersionManager(const std::string& db) const override;
  // None for a read-only database.
  Ref<IQXDBTransactionInfo> getTransactionInfo(const std::string& db) const override;
  Ref<IQXDBCheck> getDataBaseCheck(const std::string& db) const override;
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

 protected:
  TqxdbSQLite() = default;
  virtual ~TqxdbSQLite() = default;

 private:
  void CheckThreadSafeMode() const;
};

// Start-up creates the registry; shut-down releases it, closing every
// connection whose entry nobody else holds.
extern const UnitEntry qxDataBaseSQLiteUnit;

}  // namespace qx
