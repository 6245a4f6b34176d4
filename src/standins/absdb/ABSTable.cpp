/*
 * Implements the pack's datasets on top of the memory table. TABSDataSet finds its database object
 * through the session and database names on every use. It remembers the change count and data
 * version its rows were read at, so it can tell when they are outdated. TABSTable reads columns,
 * indexes and rows from SQLite when it opens, and maps each record's bookmark to its SQLite rowid.
 * Posts and deletes are written to the file immediately, and searches read the rows again first
 * when outdated. A MEMORY table skips all file work and behaves as the plain memory table.
 */
#include "standins/absdb/ABSTable.h"

#include <memory>
#include <optional>

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx::absdb {

// ---------------------------------------------------------------------------
// TABSDataSet

const TClassInfo& TABSDataSet::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TABSDataSet>("TABSDataSet", TADMemTable::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

// Logging is off, so posted rows are not kept as pending changes in the memory table.
TABSDataSet::TABSDataSet(TComponent* owner) : TADMemTable(owner) {
  SetLogChanges(false);
}

// Matching ignores ASCII case, so "memory" and "Memory" both name no file.
bool TABSDataSet::InMemory() const {
  return SameText(databaseName_, kMemoryDatabaseName);
}

// There is no cached pointer; each call looks up again and opens the database. A dataset whose
// session or database was destroyed raises on its next file access.
TABSDatabase& TABSDataSet::Database() const {
  TABSSession* session = FindSession(sessionName_);
  if (!session) throw EABSException(Format("Session '%s' not found", {sessionName_}));
  TABSDatabase* database = session->FindDatabase(databaseName_);
  if (!database) throw EABSException(Format("Database '%s' not found", {databaseName_}));
  database->Open();
  return *database;
}

// ChangeCount counts changes noted through this database object, and DataVersion reflects commits
// by other connections. A difference in either means the rows must be read again.
bool TABSDataSet::RowsOutdated() const {
  TABSDatabase& database = Database();
  return database.ChangeCount() != shownChangeCount_ || database.DataVersion() != shownDataVersion_;
}

// LoadRows calls this before its SELECT, tying the rows it reads to this state.
void TABSDataSet::RowsAreCurrent() {
  TABSDatabase& database = Database();
  shownChangeCount_ = database.ChangeCount();
  shownDataVersion_ = database.DataVersion();
}

// Example: shown 5, before 5, after the write 6, so shown becomes 6 and nothing is read again. If
// shown was 4 because some other change came first, it stays 4 and the next search reads again.
void TABSDataSet::KeepRowsCurrentAcross(uint64_t changeCountBefore) {
  if (shownChangeCount_ == changeCountBefore) shownChangeCount_ = Database().ChangeCount();
}

// ---------------------------------------------------------------------------
// TABSTable

const TClassInfo& TABSTable::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TABSTable>("TABSTable", TABSDataSet::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

TABSTable::TABSTable(TComponent* owner) : TABSDataSet(owner) {}

void TABSTable::SetTableName(std::string name) {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
  tableName_ = std::move(name);
}

// Raises if the table is missing. Size is kept only for types that take one. Indexes and advanced
// definitions are replaced wholesale.
void TABSTable::ReadStructure() {
  TABSTableStructure structure;
  if (!ReadTableStructure(Database().Connection(), tableName_, structure))
    throw EABSException(Format("Table '%s' not found", {tableName_}));
  FieldDefs().Clear();
  for (const TABSAdvFieldDef& field : structure.Fields)
    FieldDefs().Add(field.Name, FieldTypeOf(field.DataType), TakesSize(field.DataType) ? field.Size : 0,
                    field.Required);
  IndexDefs() = structure.Indexes;
  advFieldDefs_ = structure.Fields;
}

void TABSTable::LoadRows() {
  TABSConnection& connection = Database().Connection();
  RowsAreCurrent();
  std::string sql = "SELECT rowid";
  // Column 0 is rowid, so field i is read from column i + 1.
  for (int32_t i = 0; i < FieldDefs().Count(); ++i) sql += ", " + QuoteIdentifier(FieldDefs().Items(i).Name);
  std::unique_ptr<TSQLite3Statement> rows(connection.Prepare(sql + " FROM " + QuoteIdentifier(tableName_)));
  while (connection.StepRow(*rows)) {
    std::vector<Variant> values;
    for (int32_t i = 0; i < FieldDefs().Count(); ++i)
      values.push_back(ReadColumn(*rows, i + 1, FieldDefs().Items(i).DataType));
    // Each new record's bookmark is keyed to its rowid, which later updates and deletes address.
    rowIds_[AddStoredRecord(std::move(values))] = rows->ColumnInt64(0);
  }
}

// The structure is read before the base class opens so FieldDefs already holds the file's columns.
// Rows are loaded only once the memory table is open.
void TABSTable::InternalOpen() {
  if (!InMemory()) ReadStructure();
  TADMemTable::InternalOpen();
  if (!InMemory()) LoadRows();
}

void TABSTable::InternalClose() {
  TADMemTable::InternalClose();
  // Bookmarks mean nothing once the table is closed, so the map is emptied.
  rowIds_.clear();
}

int64_t TABSTable::CurrentRowId() const {
  const auto found = rowIds_.find(GetBookmark());
  if (found == rowIds_.end()) DatabaseError("Record not found", this);
  return found->second;
}

// Only fkData fields are written, so calculated and lookup fields are left out. Example for an
// update of A and B: "SET A = ?, B = ? WHERE rowid = ?", with values bound at 1 and 2 and the
// rowid at 3.
void TABSTable::WriteRow(bool inserting, int64_t rowId) {
  TABSConnection& connection = Database().Connection();
  std::vector<TField*> fields;
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (Fields()[i].FieldKind() == fkData) fields.push_back(&Fields()[i]);
  std::string sql;
  if (inserting) {
    std::string names, marks;
    for (const TField* field : fields) {
      names += (names.empty() ? "" : ", ") + QuoteIdentifier(field->FieldName());
      marks += marks.empty() ? "?" : ", ?";
    }
    sql = "INSERT INTO " + QuoteIdentifier(tableName_) + " (" + names + ") VALUES (" + marks + ")";
  } else {
    std::string sets;
    for (const TField* field : fields)
      sets += (sets.empty() ? "" : ", ") + QuoteIdentifier(field->FieldName()) + " = ?";
    sql = "UPDATE " + QuoteIdentifier(tableName_) + " SET " + sets + " WHERE rowid = ?";
  }
  std::unique_ptr<TSQLite3Statement> write(connection.Prepare(sql));
  int index = 1;
  for (const TField* field : fields) BindValue(*write, index++, field->GetValue(), field->DataType());
  if (!inserting) write->BindInt64(index, rowId);
  // The count is taken before NoteChange so KeepRowsCurrentAcross can tell whether the rows were
  // current before this write.
  const uint64_t before = Database().ChangeCount();
  connection.StepRow(*write);
  // This is read straight after the step on the same handle, before anything else can insert.
  if (inserting) lastInsertedRowId_ = connection.Library().sqlite3_last_insert_rowid(connection.Handle());
  Database().NoteChange();
  KeepRowsCurrentAcross(before);
}

void TABSTable::InternalPost() {
  // The file is written before the memory post, so a failing statement leaves the record unposted.
  // An inserted record's bookmark only exists after the base post, so its rowid is mapped
  // afterwards.
  if (InMemory()) return TADMemTable::InternalPost();
  const bool inserting = State() == dsInsert;
  WriteRow(inserting, inserting ? 0 : CurrentRowId());
  TADMemTable::InternalPost();
  if (inserting) rowIds_[GetBookmarkData(*ActiveBuffer())] = lastInsertedRowId_;
}

void TABSTable::InternalDelete() {
  if (!InMemory()) {
    // The bookmark is saved before the base delete moves the cursor.
    const TBookmark bookmark = GetBookmark();
    TABSConnection& connection = Database().Connection();
    std::unique_ptr<TSQLite3Statement> erase(
        connection.Prepare("DELETE FROM " + QuoteIdentifier(tableName_) + " WHERE rowid = ?"));
    erase->BindInt64(1, CurrentRowId());
    const uint64_t before = Database().ChangeCount();
    connection.StepRow(*erase);
    Database().NoteChange();
    KeepRowsCurrentAcross(before);
    rowIds_.erase(bookmark);
  }
  TADMemTable::InternalDelete();
}

bool TABSTable::Exists() const {
  if (InMemory()) return Active();
  TABSTableStructure structure;
  return ReadTableStructure(Database().Connection(), tableName_, structure);
}

void TABSTable::CreateTable() {
  if (Exists()) throw EABSException(Format("Table '%s' already exists", {tableName_}));
  // Advanced definitions, when present, take precedence and rebuild FieldDefs so both sides match.
  // Otherwise they are derived from FieldDefs.
  if (!advFieldDefs_.empty()) {
    FieldDefs().Clear();
    for (const TABSAdvFieldDef& field : advFieldDefs_)
      FieldDefs().Add(field.Name, FieldTypeOf(field.DataType), TakesSize(field.DataType) ? field.Size : 0,
                      field.Required);
  }
  if (InMemory()) return CreateDataSet();
  std::vector<TABSAdvFieldDef> fields = advFieldDefs_;
  if (fields.empty())
    for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
      const TFieldDef& def = FieldDefs().Items(i);
      fields.push_back({def.Name, AdvancedTypeOf(def.DataType), def.Size, def.Required});
    }
  TABSConnection& connection = Database().Connection();
  // The savepoint makes the table and all its indexes appear together. On failure it is rolled
  // back and released, then the error is raised again.
  connection.Run("SAVEPOINT absdb_create");
  try {
    connection.Run(CreateTableSQL(tableName_, fields));
    for (int32_t i = 0; i < IndexDefs().Count(); ++i)
      connection.Run(CreateIndexSQL(tableName_, IndexDefs().Items(i), true));
  } catch (...) {
    connection.Run("ROLLBACK TO absdb_create");
    connection.Run("RELEASE absdb_create");
    throw;
  }
  connection.Run("RELEASE absdb_create");
  Database().NoteChange();
}

void TABSTable::DeleteTable() {
  // Close happens even for a MEMORY table, which is then simply gone.
  Close();
  if (InMemory()) return;
  Database().Connection().Run("DROP TABLE " + QuoteIdentifier(tableName_));
  Database().NoteChange();
}

void TABSTable::EmptyTable() {
  if (InMemory()) {
    if (Active()) EmptyDataSet();
    return;
  }
  Database().Connection().Run("DELETE FROM " + QuoteIdentifier(tableName_));
  // NoteChange raises the change count, so the following Refresh sees the rows as outdated and
  // reloads an empty set when open.
  Database().NoteChange();
  Refresh();
}

void TABSTable::AddIndex(const std::string& name, const std::string& fields, TIndexOptions options) {
  // A closed file table reads its indexes first so the duplicate check sees the file's indexes.
  if (!InMemory() && !Active()) ReadStructure();
  if (IndexDefs().IndexOf(name) >= 0) throw EABSException(Format("Index '%s' already exists", {name}));
  TIndexDef index{name, fields, options};
  if (!InMemory()) {
    Database().Connection().Run(CreateIndexSQL(tableName_, index, true));
    Database().NoteChange();
  }
  IndexDefs().Add(name, fields, options);
}

void TABSTable::SetIndexName(const std::string& name) {
  // An index name not yet known on a closed file table triggers reading the file's indexes before
  // the base class checks it.
  if (!name.empty() && !Active() && !InMemory() && IndexDefs().IndexOf(name) < 0) ReadStructure();
  TADMemTable::SetIndexName(name);
}

// With IndexName set, the list is that index's fields, or empty if the name is unknown. Otherwise
// each IndexFieldNames entry is cut at ':' and trimmed, so "Name:D" gives "Name".
std::vector<std::string> TABSTable::IndexFieldNameList() const {
  std::vector<std::string> names;
  if (!IndexName().empty()) {
    const int32_t at = IndexDefs().IndexOf(IndexName());
    if (at >= 0) names = SplitFieldNames(IndexDefs().Items(at).Fields);
    return names;
  }
  for (const std::string& part : SplitFieldNames(IndexFieldNames()))
    names.push_back(Trim(part.substr(0, part.find(':'))));
  return names;
}

int32_t TABSTable::IndexFieldCount() const {
  return static_cast<int32_t>(IndexFieldNameList().size());
}

// The list is rebuilt on each call. An out-of-range index raises EListError.
TField& TABSTable::IndexFields(int32_t index) const {
  const std::vector<std::string> names = IndexFieldNameList();
  if (index < 0 || index >= static_cast<int32_t>(names.size()))
    throw EListError(Format("List index out of bounds (%d)", {index}));
  return FieldByName(names[static_cast<size_t>(index)]);
}

std::string TABSTable::StructureSQL() const {
  TABSTableStructure structure;
  // A MEMORY table describes itself from FieldDefs and IndexDefs; a file table reads from the
  // file.
  if (InMemory()) {
    for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
      const TFieldDef& def = FieldDefs().Items(i);
      structure.Fields.push_back({def.Name, AdvancedTypeOf(def.DataType), def.Size, def.Required});
    }
    structure.Indexes = IndexDefs();
  } else if (!ReadTableStructure(Database().Connection(), tableName_, structure)) {
    throw EABSException(Format("Table '%s' not found", {tableName_}));
  }
  return absdb::StructureSQL(tableName_, structure);
}

void TABSTable::Refresh() {
  // Returns early when closed, in memory or already current. CheckBrowseMode comes first so a
  // pending edit is handled before the rows are replaced.
  if (!Active() || InMemory() || !RowsOutdated()) return;
  CheckBrowseMode();
  const std::optional<int64_t> keep = IsEmpty() ? std::nullopt : std::optional<int64_t>(CurrentRowId());
  DisableControls();
  try {
    EmptyDataSet();
    rowIds_.clear();
    LoadRows();
    First();
    // The kept rowid is found by scanning the map. If the row is gone, the cursor stays on the
    // first record from First().
    if (keep)
      for (const auto& [bookmark, rowId] : rowIds_)
        if (rowId == *keep) {
          GotoBookmark(bookmark);
          break;
        }
  } catch (...) {
    // Controls are enabled again on both the failing and the normal path.
    EnableControls();
    throw;
  }
  EnableControls();
}

bool TABSTable::FindKey(const std::vector<Variant>& keys) {
  // Each search first reads the rows again when outdated, so it sees other connections' commits.
  Refresh();
  return TADMemTable::FindKey(keys);
}

void TABSTable::FindNearest(const std::vector<Variant>& keys) {
  Refresh();
  TADMemTable::FindNearest(keys);
}

bool TABSTable::Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) {
  Refresh();
  return TADMemTable::Locate(keyFields, keyValues, options);
}

}  // namespace qx::absdb
