// The pack's datasets: the base that finds a dataset's database object,
// and the table with its keyed cursor.
//
// Both are memory tables of the dataset model (MemTable.h): a dataset of a
// file shows the rows it read when it opened, ordered by its active index,
// and reads them again before a search (Locate, FindKey, FindNearest) or a
// Refresh when anything changed them since: a change through any dataset or
// query of the same database object, or a commit of another connection. A
// table writes every posted or deleted row through to the file at once.
//
// The database name "MEMORY" (ASCII case ignored) names no file: a table
// of it is a MEMORY table whose rows live in the table object alone.
//
// Thread-safety: a dataset belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/MemTable.h"
#include "standins/absdb/ABSSchema.h"
#include "standins/absdb/ABSSession.h"

namespace qx::absdb {

inline constexpr std::string_view kMemoryDatabaseName = "MEMORY";

class TABSDataSet : public TADMemTable {
  QX_DECLARE_CLASS()

  explicit TABSDataSet(TComponent* owner);

  // The session of the database object; "" is the default session.
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string name) { sessionName_ = std::move(name); }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(std::string name) { databaseName_ = std::move(name); }
  bool InMemory() const;

  // The database object, connected. Raises EABSException "Session '%s' not
  // found" and "Database '%s' not found". REQUIRES: not InMemory().
  TABSDatabase& Database() const;

 protected:
  // Whether the rows shown may be older than the file's.
  bool RowsOutdated() const;
  // Remembers the file's state whose rows are now shown.
  void RowsAreCurrent();
  // After a change this dataset made itself (and shows): the rows stay
  // current when they were before it.
  void KeepRowsCurrentAcross(uint64_t changeCountBefore);

 private:
  std::string sessionName_;
  std::string databaseName_;
  uint64_t shownChangeCount_ = 0;
  int64_t shownDataVersion_ = 0;
};

class TABSTable : public TABSDataSet {
  QX_DECLARE_CLASS()

  explicit TABSTable(TComponent* owner);

  const std::string& TableName() const { return tableName_; }
  // REQUIRES: closed.
  void SetTableName(std::string name);

  // The columns as the pack describes them. CreateTable takes them when
  // there are any, else FieldDefs; opening a table of a file fills both.
  std::vector<TABSAdvFieldDef>& AdvFieldDefs() { return advFieldDefs_; }
  const std::vector<TABSAdvFieldDef>& AdvFieldDefs() const { return advFieldDefs_; }

  // Whether the file has the table (a MEMORY table: whether it is open).
  bool Exists() const;
  // Makes the table with its field and index definitions (a MEMORY table
  // opens empty with them). Raises EABSException "Table '%s' already
  // exists".
  void CreateTable();
  // Drops the table from the file (closes it first).
  void DeleteTable();
  // Deletes every row.
  void EmptyTable();
  // Adds an index to the table (open or closed) and to IndexDefs. Raises
  // EABSException "Index '%s' already exists".
  void AddIndex(const std::string& name, const std::string& fields, TIndexOptions options = {});
  // As the memory table's, and before the table of a file is open its
  // indexes are read from the file.
  void SetIndexName(const std::string& name);
  // The fields of the active index (IndexName's or IndexFieldNames').
  int32_t IndexFieldCount() const;
  TField& IndexFields(int32_t index) const;

  // The table's structure as the pack's SQL (structure only: no DROP TABLE,
  // no blob settings, no data). Raises EABSException "Table '%s' not found".
  std::string StructureSQL() const;

  // The keyed cursor of MemTable.h, on rows read again when outdated.
  bool FindKey(const std::vector<Variant>& keys);
  void FindNearest(const std::vector<Variant>& keys);
  bool Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) override;
  // Reads the rows again when they are outdated; the current row stays
  // current when it is still there, else the first becomes current.
  void Refresh();

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  void InternalPost() override;
  void InternalDelete() override;

 private:
  std::vector<std::string> IndexFieldNameList() const;
  void ReadStructure();
  void LoadRows();
  int64_t CurrentRowId() const;
  void WriteRow(bool inserting, int64_t rowId);

  std::string tableName_;
  std::vector<TABSAdvFieldDef> advFieldDefs_;
  std::map<TBookmark, int64_t> rowIds_;  // record -> SQLite row id
  int64_t lastInsertedRowId_ = 0;
};

}  // namespace qx::absdb
