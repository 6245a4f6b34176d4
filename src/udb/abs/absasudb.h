// UDB tables kept inside files of the embedded database pack.
//
// A UDB "file" is a database of the pack, a UDB table the pack's table of
// the same name, its UDB key the table's index "UDBSortIndex", and the
// per-table version numbers rows of the table "UPDATEVERSIONS" (TableName,
// TableVers). A table may be held as a MEMORY table while the system works
// on it; such a table is entered in a process-wide registry under its id
// (database name + "." + table name) and written back to its file by the
// memory cache (absMemCache.h), which copies it with CopyMemoryTable.
//
// Thread-safety: the file list and the registry of in-memory tables lock
// themselves. A file object's version reads and writes are serialised by its
// own lock. An in-memory table is guarded by its wrapper's Lock
// (LockTable/UnlockTable); the lock order is registry, then table.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes/Units.h"
#include "standins/absdb/ABSSession.h"
#include "standins/absdb/ABSTable.h"

namespace qx {

inline constexpr std::string_view kUDBSortIndexName = "UDBSortIndex";
inline constexpr std::string_view kUpdateVersionsTableName = "UPDATEVERSIONS";

// The UDB field types of the pack's fields.
enum TABSUDBType : uint8_t {
  absUdbInt16 = 1,
  absUdbInt32 = 2,
  absUdbDouble = 3,
  absUdbDate = 4,
  absUdbString = 5,
  absUdbBinary = 6,
  absUdbBlob = 7,
  absUdbInt64 = 8,
  absUdbNone = 255,
};

// A UDB file: one database of the pack, silent and multi-user. Its user
// names the database (Database()) and connects it. Every file object is in
// the process-wide list from construction to destruction.
class TABSasUDBFile : public TComponent {
  QX_DECLARE_CLASS()

  explicit TABSasUDBFile(TComponent* owner);

  absdb::TABSDatabase& Database() const { return *database_; }

  // The table's version from "UPDATEVERSIONS" (table name compared without
  // letter case); 0 when there is no row. Raises the pack's errors.
  int32_t GetTableVersion(const std::string& tableName);
  // Writes the table's version: changes its row, or appends one under the
  // upper-cased name. A failure cancels the edit and raises again.
  void SetTableVersion(const std::string& tableName, int32_t version);

 protected:
  void BeforeDestruction() override;

 private:
  // REQUIRES: lock_ held. Opens "UPDATEVERSIONS" when needed and positions
  // it on the table's row; false when there is none.
  bool LocateVersionRow(const std::string& tableName);

  absdb::TABSDatabase* database_;
  absdb::TABSTable* versions_;
  // Serialises every use of `versions_`, whose cursor all callers share.
  std::recursive_mutex lock_;
};

// The first file object whose database name equals `databaseName` (ASCII
// case ignored), or null.
TABSasUDBFile* FindUDBFile(std::string_view databaseName);

class TABSAsUDBTable;

// A field of a wrapped table, with UDB-style access.
class TABSAsUDBField : public TComponent {
  QX_DECLARE_CLASS()

  TABSAsUDBField(TABSAsUDBTable* owner, TField* field);

  TField& Field() const { return *field_; }
  TABSAsUDBTable& Table() const { return *table_; }

  TABSUDBType getUDBType() const;
  const std::string& getName() const { return field_->FieldName(); }
  // A date field as its day number.
  int32_t getAsInteger() const;
  void setAsInteger(int32_t value);
  // A fixed-bytes field reads as "<Binary data>".
  std::string getAsString() const;
  void setAsString(const std::string& value);

  // Blob access; each asserts a blob field.
  int32_t getBlobSize() const;
  // Copies up to `count` bytes from `position`; returns how many.
  int32_t readBlob(int32_t position, void* buffer, uint16_t count) const;
  void writeBlob(int32_t position, const void* buffer, uint16_t count);
  void setBlobSize(int32_t size);
  // A blob field's bytes, or a fixed-bytes field's text.
  void saveToStream(TStream& stream) const;
  void loadFromStream(TStream& stream);

 private:
  std::string BlobBytes(const char* operation) const;
  void SetBlobBytes(std::string bytes);

  TABSAsUDBTable* table_;
  TField* field_;
};

// A table of a UDB file with UDB-style operations. The table object stays
// its maker's; it must be open while the wrapper lives. An in-memory
// wrapper enters itself in the registry of in-memory tables under its id
// and leaves it at destruction.
class TABSAsUDBTable : public TComponent {
  QX_DECLARE_CLASS()

  // `databaseName` is the UDB file's, also for an in-memory table.
  TABSAsUDBTable(TComponent* owner, absdb::TABSTable* table, std::string databaseName, bool inMemory);

  absdb::TABSTable& Table() const { return *table_; }
  const std::string& TableName() const { return tableName_; }
  const std::string& DatabaseName() const { return databaseName_; }
  bool InMemory() const { return inMemory_; }
  // DatabaseName + "." + TableName.
  std::string TableId() const { return databaseName_ + "." + tableName_; }
  // The file object of DatabaseName, found on first use and kept. Raises
  // EABSUtilsException when there is none.
  TABSasUDBFile& UDBFile();

  // Not in memory: true at once. 0: waits as long as needed. Otherwise tries
  // every 50 ms for `timeoutMs` to hold Lock while the table is in browse
  // state; true holding it.
  bool LockTable(int32_t timeoutMs);
  void UnlockTable();

  int32_t GetVersion();
  // In memory: tells the memory cache that the table changed.
  void SetVersion(int32_t version);

  std::string DatabaseFileName() const;
  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TABSAsUDBField& Fields(int32_t index) const { return *fields_.at(static_cast<size_t>(index)); }

 protected:
  void BeforeDestruction() override;

 private:
  TABSasUDBFile* udbFile_ = nullptr;
  bool inMemory_;
  std::recursive_mutex lock_;
  absdb::TABSTable* table_;
  std::string tableName_;
  std::string databaseName_;
  int32_t version_ = 0;
  std::vector<TABSAsUDBField*> fields_;
};

// The wrapper registered under `tableId` (ASCII case ignored), or null
// (also after shut-down). REQUIRES: the caller holds the registry
// (TInMemoryTablesLock).
TABSAsUDBTable* FindInMemoryTable(std::string_view tableId);

// Holds the registry of in-memory tables.
class TInMemoryTablesLock {
 public:
  TInMemoryTablesLock();
  ~TInMemoryTablesLock();
  TInMemoryTablesLock(const TInMemoryTablesLock&) = delete;
  TInMemoryTablesLock& operator=(const TInMemoryTablesLock&) = delete;
};

// Copies the live in-memory table `tableId` into `target` (made again with
// its fields and indexes, ordered by "UDBSortIndex"), holding the registry
// and the table's Lock. Raises Exception "No table with ID %s" and "Unable
// to lock table with id %s" (the lock waited for 1000 ms). `data` is
// unused: the memory cache passes what it was registered with.
void CopyMemoryTable(void* data, const std::string& tableId, absdb::TABSTable& target);

// Start-up makes the file list and the registry and registers
// CopyMemoryTable with the memory cache; shut-down frees the file objects
// left, last first.
extern const UnitEntry absasudbUnit;

}  // namespace qx
