// The database-abstraction interface: the abstract driver, the driver and
// copier registries, the routines that find a file's driver and open or close
// a database through it, the configuration handed to a driver on open and the
// layer's exceptions.
//
// Drivers and copiers are never instantiated: each driver class is one
// immutable singleton, a "driver class" is a pointer to it, and the driver's
// operations are virtual const methods called through it. A driver names each
// open database by a database name ("db"), an alias chosen by the caller.
//
// Start-up creates the registries and the map of transaction managers and
// makes the error library record no call stack for the exception of a file in
// no registered format; as this loads the error library, a program that
// cannot load it stops at start-up. Driver units register their classes in
// their own start-up, after this unit's.
//
// Thread-safety: the registries and the manager map are locked inside, so
// they may be used from any thread once the unit has started. A driver class
// has no state of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/helpers/VarRecUt.h"
#include "foundation/helpers/dbutils.h"
#include "platform/classes/Exceptions.h"
#include "platform/classes/Interfaced.h"
#include "platform/processes/SyncObjects.h"
#include "platform/processes/Units.h"
#include "platform/text/VarRec.h"

namespace qx {

class TDataSet;
class TFieldDefs;
class TParams;
class TStream;
class TStringList;
class TQXDBIntf;

QX_DECLARE_EXCEPTION(EQXDBIntfError, Exception);
QX_DECLARE_EXCEPTION(ETransactionException, EQXDBIntfError);
QX_DECLARE_EXCEPTION(EOtherTransactionExists, ETransactionException);
QX_DECLARE_EXCEPTION(EQXDBIntfUnsupportedDbFormat, EQXDBIntfError);
QX_DECLARE_EXCEPTION(EQXDBIntfCannotOpenDbFile, EQXDBIntfError);

// Names of databases and tables in the layer's maps: ASCII letter case
// ignored, in CompareText's order. Inline, as a name is looked up on every
// statement.
struct TDBNameLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;  // the common case, without folding
      const unsigned char ca = Fold(a[i]), cb = Fold(b[i]);
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }

 private:
  static unsigned char Fold(char c) noexcept {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
};

// What a driver is given when a database is opened. Immutable.
class IQXDatabaseConfig : public virtual IInterface {
 public:
  virtual std::string FileName() const = 0;
  virtual std::string Password() const = 0;
  virtual int32_t IntValue() const = 0;
  virtual std::string StrValue() const = 0;
};

class TQXDatabaseConfig : public TInterfacedObject, public IQXDatabaseConfig {
 public:
  TQXDatabaseConfig(std::string fileName, std::string password, int32_t intValue, std::string strValue)
      : fileName_(std::move(fileName)),
        password_(std::move(password)),
        intValue_(intValue),
        strValue_(std::move(strValue)) {}

  std::string FileName() const override { return fileName_; }
  std::string Password() const override { return password_; }
  int32_t IntValue() const override { return intValue_; }
  std::string StrValue() const override { return strValue_; }

 private:
  const std::string fileName_;
  const std::string password_;
  const int32_t intValue_;
  const std::string strValue_;
};

Ref<IQXDatabaseConfig> CreateDatabaseConfig(std::string fileName, std::string password, int32_t intValue,
                                            std::string strValue);

// The version of a references database file, as the version manager reads
// and writes it.
struct TQXDBVersion {
  int32_t number = 0;
  int32_t minCompatible = 0;
  int32_t crc = 0;
};

// A driver's per-database versioning; each driver that offers one documents
// its behaviour.
class IQXDBVersionManager : public virtual IInterface {
 public:
  virtual void getRefsDataBaseFileVersion(const std::string& db, TQXDBVersion& version) = 0;
  virtual void setRefsDataBaseFileVersion(const std::string& db, const TQXDBVersion& version) = 0;
  virtual int64_t getDataVersion(const std::string& db) = 0;
  virtual void getTransactionGUID(const std::string& db, std::string& guid) = 0;
  virtual void setTransactionIdent(const std::string& db, int64_t ident) = 0;
  virtual void setDriver(const TQXDBIntf* driver, const std::string& db) = 0;
  virtual const TQXDBIntf* getDriver() = 0;
};

// The version manager of a driver whose files keep only file versions (a
// version table per database): the two file-version operations are its
// driver's; every other operation fails the assertion "Not implemented; use
// SQLite databases".
class TFileVersionManager : public TInterfacedObject, public IQXDBVersionManager {
 public:
  explicit TFileVersionManager(std::string db) : db_(std::move(db)) {}

  int64_t getDataVersion(const std::string& name) final;
  void getTransactionGUID(const std::string& name, std::string& guid) final;
  void setTransactionIdent(const std::string& name, int64_t ident) final;
  void setDriver(const TQXDBIntf* driver, const std::string& db) final;
  const TQXDBIntf* getDriver() final;

 protected:
  const std::string& Db() const { return db_; }

 private:
  const std::string db_;
};

// What a caller hands to a driver's setNotifier to hear of row changes.
// Drivers call it on the thread that made the change.
class IQXDBNotify : public virtual IInterface {
 public:
  // Receives the notifier this one replaces, so that it can pass changes on.
  virtual void Chain(const Ref<IQXDBNotify>& previous) = 0;
  // A row of `table` changed: kind 1 insert, 2 update, 3 delete, 0 other;
  // the row is named by its key fields and their values.
  virtual void RowChange(const std::string& table, uint8_t kind, const std::vector<std::string>& keyNames,
                         ArrayOfConst keyValues) = 0;
};

// A driver's journal of change periods; the base driver answers nil.
class IQXDBTransactionInfo : public virtual IInterface {
 public:
  // The GUID of the database's current change period.
  virtual void CurrentTransactionGUID(std::string& guid) = 0;
};

// A driver's external database check; the base driver answers nil.
class IQXDBCheck : public virtual IInterface {
 public:
  // 0 when the database passed or no check is asked for; `message` says why.
  virtual int32_t RunExternalCheck(std::string& message) = 0;
  virtual void ReserveCheck(ArrayOfConst args) = 0;
  // Asks for the check on the next RunExternalCheck.
  virtual void SetCheckNeeded() = 0;
};

// A query's result as rows of typed values under column names. Column names
// are kept upper-cased (ASCII); every row holds one value per column.
class IQXQueryResult : public virtual IInterface {
 public:
  // The stored name; empty for an index outside the columns.
  virtual std::string ColumnName(int32_t index) = 0;
  // The first column whose stored name equals `name` upper-cased; -1 when
  // none does.
  virtual int32_t ColumnIndex(const std::string& name) = 0;
  // The stored row itself, valid until the next AddRow.
  // REQUIRES: 0 <= index < RowCount().
  virtual const TArrayOfConst& GetRow(int32_t index) = 0;
  virtual int32_t RowCount() = 0;
  // Appends a row of empty values and returns its index.
  virtual int32_t AddRow() = 0;
  // Never implemented; always an assertion failure "not implemented".
  virtual void SetRowRange(int32_t first, int32_t last) = 0;
  // Replaces the value at (row, column) by an owned copy of the one value of
  // `value`. REQUIRES: both indexes in range.
  virtual void SetRowValue(int32_t row, int32_t column, ArrayOfConst value) = 0;
};

// The row store under its own name; the same operations.
class IVarRecStorage : public IQXQueryResult {};

// What a caller passes as a query argument to mean "binary value". The
// layer implements none; callers supply it.
class IQXBlobData : public virtual IInterface {
 public:
  virtual const void* Data() = 0;
  virtual int32_t Size() = 0;
};

// Serialises the transactions of all threads on one database and lets the
// owning thread nest levels; the back-end transaction is started, committed
// and rolled back only at the outermost level. Safe from any thread.
class ITransactionManager : public virtual IInterface {
 public:
  // Opens a level. A plain start (neither flag) requires that no transaction
  // runs, in the manager or in the back end. Another thread's transaction
  // raises EOtherTransactionExists at once, unless `waitForOther`: then the
  // start waits up to 2000 ms for it to end.
  virtual void StartTransaction(bool allowNested, const std::string& from, bool waitForOther) = 0;
  virtual int32_t TransactionDepth() = 0;
  // Ends the calling thread's level; the back end commits at the outermost
  // one. Refused, with the level kept, after an inner rollback.
  virtual void Commit() = 0;
  // Ends the calling thread's level; the first rollback of a nest rolls the
  // back end back. While outer levels remain it raises, so that the enclosing
  // level fails too.
  virtual void Rollback() = 0;
  // Commits the back-end transaction and starts it again, keeping the levels.
  virtual void CommitAndRestart() = 0;
  // Whether a thread other than the caller runs a transaction; raises
  // EOtherTransactionExists for it when `raiseIfOther`.
  virtual bool CheckOtherThread(bool raiseIfOther) = 0;
  // True when no level is open or the caller owns it, without any lock, for
  // the check every statement makes; false leaves the answer to
  // CheckOtherThread.
  virtual bool FreeForCaller() = 0;
  // Raises ETransactionException unless `driver` created the manager.
  virtual void CheckDriver(const TQXDBIntf* driver) = 0;
  virtual THandle GetMutex() = 0;
  // The running transaction ("TqxdbUDB(Main) from <caller>") or
  // "<no transaction>".
  virtual std::string Describe() = 0;
  virtual bool InTransactionHere() = 0;
};

// The abstract driver. Operations the base gives no body raise EAbstractError;
// the others refuse or answer nil as their comments say.
class TQXDBIntf {
 public:
  TQXDBIntf(const TQXDBIntf&) = delete;
  TQXDBIntf& operator=(const TQXDBIntf&) = delete;

  // The base driver class itself.
  static const TQXDBIntf* Class();

  // The Delphi class name ("TqxdbUDB"), used in messages and copier keys.
  virtual const char* ClassName() const { return "TQXDBIntf"; }
  // The class this one derives from; null for the base.
  virtual const TQXDBIntf* ClassParent() const { return nullptr; }

  virtual int32_t internalExecuteQueryText(const std::string& db, const TStringList& lines,
                                           ArrayOfConst args) const;
  virtual int32_t internalListdbQueryParam(const std::string& db, const TStringList& lines,
                                           TStringList& names) const;
  virtual void openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const;
  virtual void closeQXDataBase(const std::string& db) const;
  // A new manager for (this class, db), stored in the manager map in place
  // of any earlier one.
  virtual Ref<ITransactionManager> createTransactionManager(const std::string& db) const;
  // Whether the file is at least as long as `signature` and starts with it
  // byte for byte. A file that cannot be opened raises EFOpenError.
  virtual bool fileStartsWith(const std::string& fileName, const std::string& signature) const;
  virtual void InternalStartTransaction(const std::string& db) const;
  virtual void InternalCommit(const std::string& db) const;
  virtual void InternalRollback(const std::string& db) const;
  virtual bool InternalIsInTransaction(const std::string& db) const;
  // Nil: the base keeps no configuration.
  virtual Ref<IQXDatabaseConfig> getDataBaseConfig(const std::string& db) const;
  virtual void setDataBaseConfig(const std::string& db, const Ref<IInterface>& config) const;
  virtual bool isDataBaseFile(const std::string& fileName) const;
  virtual void createDataBase(const std::string& fileName, const std::string& password) const;
  virtual void createTable(const std::string& db, const std::string& tableName,
                           const TFieldDefs& fieldDefs) const;
  virtual void setTableIndexFields(const std::string& db, TDataSet* dataSet, const TStringList& fields) const;
  virtual void getTableIndex(const std::string& db, TDataSet* dataSet, TStringList& fields) const;
  // 0 when the database is sound.
  virtual int32_t checkDataBase(const Ref<IQXDatabaseConfig>& config, const std::string& db) const;
  virtual void qxDataBaseInfo(const std::string& db, TStringList& info) const;
  virtual Ref<IQXDBVersionManager> getVersionManager(const std::string& db) const;
  virtual void backupDataBase(const std::string& db, const std::string& fileName) const;
  virtual Ref<IQXDBTransactionInfo> getTransactionInfo(const std::string& db) const;
  virtual Ref<IQXDBCheck> getDataBaseCheck(const std::string& db) const;
  virtual Ref<IDataSetLink> executeQuery(const std::string& db, const TStringList& lines,
                                         ArrayOfConst args) const;
  virtual Ref<IQXQueryResult> executeQueryData(const std::string& db, const TStringList& lines,
                                               ArrayOfConst args) const;
  virtual int32_t executeQueryDirect(const std::string& db, const TStringList& lines,
                                     ArrayOfConst args) const;
  virtual void attachDataBase(const std::string& db, const std::string& fileName,
                              const std::string& alias) const;
  virtual void attachDataBaseChecked(const std::string& db, const std::string& fileName,
                                     const std::string& alias) const;
  virtual void getTableList(const std::string& db, const std::string& schema, TStringList& names) const;
  virtual Ref<IDataSetLink> openTable(const std::string& db, const std::string& tableName) const;
  virtual bool findKey(const std::string& db, TDataSet* dataSet, std::span<const int32_t> keyValues) const;
  // Whether this class is `driver` or derives from it; the base ignores `db`.
  virtual bool isKindOf(const std::string& db, const TQXDBIntf* driver) const;
  virtual void setNotifier(const std::string& db, const Ref<IInterface>& notifier) const;
  // Only leaving read-only mode (False) is accepted by the base.
  virtual void setReadOnly(const std::string& db, bool readOnly) const;
  virtual void ClearTable(const std::string& db, const std::string& tableName) const;

  // The first registered driver whose isDataBaseFile accepts the file;
  // EQXDBIntfUnsupportedDbFormat when none does. A driver's test that raises
  // ends the search with its exception.
  static const TQXDBIntf* findQXDBFormat(const std::string& fileName);
  // Opens the file under `db` with a fresh transaction manager; the driver's
  // own configuration for db, when it keeps one, wins over the file name and
  // password. A driver's failure becomes EQXDBIntfCannotOpenDbFile with its
  // message; the manager stays registered then.
  void openDataBase(const std::string& fileName, const std::string& password, const std::string& db) const;
  // Forgets db's transaction manager, then closes the database.
  void closeDataBase(const std::string& db) const;
  // db's manager, checked to belong to this driver class; EQXDBIntfError
  // when db has none.
  Ref<ITransactionManager> getTransactionManager(const std::string& db) const;
  static void removeTransactionManager(const std::string& db);
  // getTransactionManager(db)->CheckOtherThread(true), without taking a
  // reference to the manager while it is free for the caller.
  void checkOtherThreadTransaction(const std::string& db) const;

  // Runs a script of batches separated by lines that equal "GO" (ASCII case
  // ignored, no trimming) through internalExecuteQueryText, each with the
  // same `args`, after checking that no other thread runs a transaction on
  // db. Returns the last batch's result, -1 when no batch held a line. The
  // first failing batch ends the script with its exception.
  int32_t executeQueryText(const std::string& db, const TStringList& lines, ArrayOfConst args) const;
  // executeQuery of `queryText` split into lines at CR, LF or CR LF.
  Ref<IDataSetLink> openQueryText(const std::string& db, const std::string& queryText,
                                  ArrayOfConst args) const;
  // Sets parameter i from argument i by its value class: text, wide text
  // (converted to the parameter's wide value), 64-bit integer, float, an
  // IQXBlobData's bytes as text (a nil interface leaves the parameter as it
  // is) or null for a nil pointer. REQUIRES: as many parameters as
  // arguments. Other value classes raise EQXDBIntfError.
  static void queryParamToParamsCollection(ArrayOfConst args, TParams& params);

 protected:
  TQXDBIntf() = default;
  ~TQXDBIntf() = default;

  // Raises the platform's abstract-operation error for `operation`.
  [[noreturn]] void Abstract(const char* operation) const;
};

// The abstract copier of tables between two databases; its operation comes
// with the copier framework.
class TQXDBCopier {
 public:
  TQXDBCopier(const TQXDBCopier&) = delete;
  TQXDBCopier& operator=(const TQXDBCopier&) = delete;

  virtual const char* ClassName() const { return "TQXDBCopier"; }

  // Copies the tables named in `tables` of the source file into the
  // destination file; each copier says what a null list means. True when
  // the copy was made. The base raises EAbstractError.
  virtual bool Copy(const std::string& sourceFile, const std::string& sourcePassword, const TStringList* tables,
                    const std::string& destinationPassword, const std::string& destinationFile) const;

 protected:
  TQXDBCopier() = default;
  ~TQXDBCopier() = default;
};

// Appends the driver under `name` unless the class is registered already,
// under any name. The order of registration is the order findQXDBFormat
// tries the drivers in.
void registerDriver(const std::string& name, const TQXDBIntf* driver);
// Appends the copier under "<source class>-><destination class>".
void registerCopier(const TQXDBIntf* source, const TQXDBIntf* destination, const TQXDBCopier* copier);

// Copies of the registries, in registration order.
std::vector<std::pair<std::string, const TQXDBIntf*>> RegisteredDrivers();
std::vector<std::pair<std::string, const TQXDBCopier*>> RegisteredCopiers();

// A new, empty row store for the columns, names upper-cased.
Ref<IQXQueryResult> createVarRecStorage(const std::vector<std::string>& columnNames);

// Whether both streams are given and hold the same bytes; both are read
// from their start, and when their sizes agree they end at their end.
bool StreamsEqual(TStream* a, TStream* b);
// The bytes of pairs of hexadecimal digits (either case, first digit high),
// half as many as the digits (an odd last digit is dropped). A pair that is
// not hexadecimal ends the conversion; the bytes from there on are zero.
std::string HexToBinText(std::string_view hexText);

extern const UnitEntry qxDataBaseIntfUnit;

}  // namespace qx
