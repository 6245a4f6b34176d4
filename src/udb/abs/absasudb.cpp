/*
 * Keeps UDB files and tables of the embedded database pack for the rest of the system. A
 * process-wide state, made at start-up and deleted at shut-down, holds every file object and a
 * registry of in-memory table wrappers. A file object reads and writes per-table versions through
 * one shared cursor on "UPDATEVERSIONS", serialised by its own lock. Field wrappers map pack field
 * types to UDB types and change a blob by reading its whole value, editing it and storing it back.
 * An in-memory table keeps its version in its wrapper and reports each change to the memory cache,
 * whose writer copies the table with CopyMemoryTable, taking the registry lock first and then the
 * table's lock.
 */
#include "udb/abs/absasudb.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/classes/Assert.h"
#include "platform/text/DateTime.h"
#include "platform/text/StrUtils.h"
#include "platform/data/DBFields.h"
#include "standins/absdb/ABSBatchMove.h"
#include "udb/abs/absMemCache.h"
#include "udb/abs/absasudbFindKey.h"

namespace qx {

namespace {

// Column names of the rows of "UPDATEVERSIONS": one row per table, matched by name.
constexpr std::string_view kTableNameColumn = "TableName";
constexpr std::string_view kTableVersColumn = "TableVers";
// Polling step of LockTable: only sleeps are counted, so a 1000 ms timeout makes at most 20
// attempts.
constexpr int kLockStepMs = 50;
// How long CopyMemoryTable waits for a busy in-memory table before it raises.
constexpr int32_t kCopyLockTimeoutMs = 1000;

// The process-wide state of the unit, from start-up to shut-down.
struct TAbsAsUdbState {
  // Guards `files`; it is held only for short list operations and never while a file object is
  // freed.
  std::mutex filesLock;
  std::vector<TABSasUDBFile*> files;
  // Guarded by RegistryLock().
  std::vector<std::pair<std::string, TABSAsUDBTable*>> inMemoryTables;
};

// Null before StartUnit and after FinishUnit; code that can run after shut-down tests it directly
// instead of calling State(), which asserts.
TAbsAsUdbState* state = nullptr;

// The registry's lock outlives the unit: the memory cache's writer may be
// copying a table while the unit shuts down, and must find the registry
// gone rather than its lock freed under it.
std::recursive_mutex& RegistryLock() {
  // Recursive, so a thread that already holds the registry, for example through
  // TInMemoryTablesLock, can lock it again.
  static std::recursive_mutex lock;
  return lock;
}

TAbsAsUdbState& State() {
  QX_ASSERT(state != nullptr, "UDB tables of the database pack used before start-up");
  return *state;
}

void StartUnit() {
  state = new TAbsAsUdbState();
  // The state is made first, so the copy procedure finds the registry as soon as it is registered.
  registerCopyProc(&CopyMemoryTable, nullptr);
}

void FinishUnit() {
  if (state == nullptr) return;
  // Each file object leaves the list as it is freed.
  for (;;) {
    // Free runs BeforeDestruction, which takes filesLock to erase the object; so the last entry is
    // picked under the lock and freed outside it. Each Free shortens the list, which ends the
    // loop.
    TABSasUDBFile* last = nullptr;
    {
      std::lock_guard guard(state->filesLock);
      if (state->files.empty()) break;
      last = state->files.back();
    }
    last->Free();
  }
  // Waits for any copy that holds the registry; once `state` is null, FindInMemoryTable answers
  // null.
  std::lock_guard guard(RegistryLock());
  delete state;
  state = nullptr;
}

}  // namespace

const UnitEntry absasudbUnit = {"absasudb", &StartUnit, &FinishUnit};

// --- File object ------------------------------------------------------------

const TClassInfo& TABSasUDBFile::StaticClassInfo() {
  // The factory lets this class be created through its class info.
  static const TClassInfo info(
      TClassDef<TABSasUDBFile>("TABSasUDBFile", TComponent::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

TABSasUDBFile::TABSasUDBFile(TComponent* owner)
    : TComponent(owner), database_(new absdb::TABSDatabase(this)), versions_(new absdb::TABSTable(this)) {
  database_->SetSilentMode(true);
  database_->SetMultiUser(true);
  versions_->SetTableName(std::string(kUpdateVersionsTableName));
  // State() asserts start-up, so a file object cannot be made before the unit starts.
  std::lock_guard guard(State().filesLock);
  State().files.push_back(this);
}

void TABSasUDBFile::BeforeDestruction() {
  // After shut-down there is no list to leave.
  if (state != nullptr) {
    std::lock_guard guard(state->filesLock);
    std::erase(state->files, this);
  }
  TComponent::BeforeDestruction();
}

bool TABSasUDBFile::LocateVersionRow(const std::string& tableName) {
  // Opened on first use with the database's name at that moment, so the database must be named
  // before the first version call.
  if (!versions_->Active()) {
    versions_->SetDatabaseName(database_->DatabaseName());
    versions_->Open();
  }
  // Matched without letter case: SetTableVersion("t", 5) appends row "T"/5, and a later
  // SetTableVersion("T", 6) edits that row to 6.
  return versions_->Locate(kTableNameColumn, Variant(tableName), {loCaseInsensitive});
}

int32_t TABSasUDBFile::GetTableVersion(const std::string& tableName) {
  // The cursor is shared with SetTableVersion: a read that moved it during a
  // write would post the version into the wrong row.
  std::lock_guard guard(lock_);
  // A table with no row counts as version 0.
  if (!LocateVersionRow(tableName)) return 0;
  return versions_->FieldByName(kTableVersColumn).AsInteger();
}

void TABSasUDBFile::SetTableVersion(const std::string& tableName, int32_t version) {
  std::lock_guard guard(lock_);
  const bool found = LocateVersionRow(tableName);
  try {
    if (found) {
      versions_->Edit();
    } else {
      versions_->Append();
      versions_->FieldByName(kTableNameColumn).SetAsString(UpperCase(tableName));
    }
    versions_->FieldByName(kTableVersColumn).SetAsInteger(version);
    versions_->Post();
  } catch (...) {
    // Drops the half-made edit or append, so the shared cursor is back in browse state for the
    // next caller.
    versions_->Cancel();
    throw;
  }
}

TABSasUDBFile* FindUDBFile(std::string_view databaseName) {
  // The pointer is returned after the lock is released.
  std::lock_guard guard(State().filesLock);
  for (TABSasUDBFile* file : State().files)
    if (SameText(file->Database().DatabaseName(), databaseName)) return file;
  return nullptr;
}

// --- Field wrapper ----------------------------------------------------------

const TClassInfo& TABSAsUDBField::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TABSAsUDBField>("TABSAsUDBField", TComponent::StaticClassInfo()));
  return info;
}

TABSAsUDBField::TABSAsUDBField(TABSAsUDBTable* owner, TField* field)
    : TComponent(owner), table_(owner), field_(field) {}

TABSUDBType TABSAsUDBField::getUDBType() const {
  switch (field_->DataType()) {
    case ftString:
    case ftWideString:
      return absUdbString;
    case ftSmallint:
      return absUdbInt16;
    case ftInteger:
      return absUdbInt32;
    case ftFloat:
      return absUdbDouble;
    case ftDate:
      return absUdbDate;
    case ftDateTime:
    // A date-time is reported as a 64-bit integer, the same as a large integer.
    case ftLargeint:
      return absUdbInt64;
    case ftBytes:
      return absUdbBinary;
    case ftBlob:
      return absUdbBlob;
    default:
      return absUdbNone;
  }
}

int32_t TABSAsUDBField::getAsInteger() const {
  // The integer part of a TDateTime is its day number; the conversion drops the time of day.
  if (field_->DataType() == ftDate) return static_cast<int32_t>(field_->AsDateTime());
  return field_->AsInteger();
}

void TABSAsUDBField::setAsInteger(int32_t value) {
  if (field_->DataType() == ftDate) {
    // A day number becomes that day at midnight.
    field_->SetAsDateTime(static_cast<TDateTime>(value));
  } else {
    field_->SetAsInteger(value);
  }
}

std::string TABSAsUDBField::getAsString() const {
  // Fixed bytes are not shown as text; saveToStream gives their contents.
  if (field_->DataType() == ftBytes) return "<Binary data>";
  return field_->AsString();
}

void TABSAsUDBField::setAsString(const std::string& value) { field_->SetAsString(value); }

std::string TABSAsUDBField::BlobBytes(const char* operation) const {
  // Every blob operation reads the whole value as a string.
  QX_ASSERT(field_->DataType() == ftBlob, std::string("TABSAsUDBField.") + operation + ": illegal blob field");
  return field_->AsString();
}

void TABSAsUDBField::SetBlobBytes(std::string bytes) { field_->SetAsVariant(Variant::ByteArray(std::move(bytes))); }

int32_t TABSAsUDBField::getBlobSize() const { return static_cast<int32_t>(BlobBytes("getBlobSize").size()); }

int32_t TABSAsUDBField::readBlob(int32_t position, void* buffer, uint16_t count) const {
  // The message names saveToStream, as every blob operation but
  // getBlobSize always reported.
  const std::string bytes = BlobBytes("saveToStream");
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t length = count;
  // Clamped to the bytes left: with 10 bytes, position 8 and count 5 give 2 bytes; position 12
  // gives 0 and nothing is copied.
  if (position + length > size) length = std::max<int64_t>(size - position, 0);
  if (length > 0) std::copy_n(bytes.data() + position, length, static_cast<char*>(buffer));
  return static_cast<int32_t>(length);
}

void TABSAsUDBField::writeBlob(int32_t position, const void* buffer, uint16_t count) {
  std::string bytes = BlobBytes("saveToStream");
  const size_t end = static_cast<size_t>(position) + count;
  // Writing past the end grows the value with zero bytes: 10 bytes, position 12 and count 4 give
  // 16 bytes, 10 and 11 being zero.
  if (bytes.size() < end) bytes.resize(end, '\0');
  std::copy_n(static_cast<const char*>(buffer), count, bytes.data() + position);
  SetBlobBytes(std::move(bytes));
}

void TABSAsUDBField::setBlobSize(int32_t size) {
  std::string bytes = BlobBytes("saveToStream");
  // A negative size empties the value.
  bytes.resize(static_cast<size_t>(std::max(size, 0)), '\0');
  SetBlobBytes(std::move(bytes));
}

void TABSAsUDBField::saveToStream(TStream& stream) const {
  const bool fixedBytes = field_->DataType() == ftBytes;
  // Fixed bytes are read directly, because BlobBytes asserts a blob field.
  const std::string bytes = fixedBytes ? field_->AsString() : BlobBytes("saveToStream");
  stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TABSAsUDBField::loadFromStream(TStream& stream) {
  const TFieldType type = field_->DataType();
  QX_ASSERT(type == ftBlob || type == ftBytes, "TABSAsUDBField.loadFromStream: illegal blob field");
  // The whole stream is read from position 0, whatever its current position is.
  std::string bytes(static_cast<size_t>(stream.GetSize()), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (type == ftBlob) {
    SetBlobBytes(std::move(bytes));
  } else {
    field_->SetAsString(bytes);
  }
}

// --- Table wrapper ----------------------------------------------------------

const TClassInfo& TABSAsUDBTable::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TABSAsUDBTable>("TABSAsUDBTable", TComponent::StaticClassInfo()));
  return info;
}

TABSAsUDBTable::TABSAsUDBTable(TComponent* owner, absdb::TABSTable* table, std::string databaseName,
                               bool inMemory)
    : TComponent(owner),
      inMemory_(inMemory),
      table_(table),
      tableName_(table->TableName()),
      databaseName_(std::move(databaseName)) {
  for (int32_t i = 0; i < table->FieldCount(); ++i)
    fields_.push_back(new TABSAsUDBField(this, &table->Fields()[i]));
  if (inMemory_) {
    std::lock_guard guard(RegistryLock());
    // Registered under the id from the names taken at construction.
    State().inMemoryTables.emplace_back(TableId(), this);
  }
}

void TABSAsUDBTable::BeforeDestruction() {
  std::lock_guard guard(RegistryLock());
  // The registry lock is taken even for a wrapper that is not in memory.
  if (inMemory_ && state != nullptr) {
    std::erase_if(state->inMemoryTables, [this](const auto& entry) { return entry.second == this; });
  }
  TComponent::BeforeDestruction();
}

TABSasUDBFile& TABSAsUDBTable::UDBFile() {
  if (udbFile_ == nullptr) udbFile_ = FindUDBFile(databaseName_);
  if (udbFile_ == nullptr) throw EABSUtilsException("No UDB file for database %s", {databaseName_});
  return *udbFile_;
}

bool TABSAsUDBTable::LockTable(int32_t timeoutMs) {
  if (!inMemory_) return true;
  // With no timeout it blocks until the lock is free and does not check the table's state.
  if (timeoutMs == 0) {
    lock_.lock();
    return true;
  }
  for (int32_t elapsed = 0; elapsed < timeoutMs; elapsed += kLockStepMs) {
    if (lock_.try_lock()) {
      // The lock is kept only in browse state; during an edit or insert it is released and tried
      // again after the next step.
      if (table_->State() == dsBrowse) return true;
      lock_.unlock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockStepMs));
  }
  return false;
}

void TABSAsUDBTable::UnlockTable() {
  if (inMemory_) lock_.unlock();
}

int32_t TABSAsUDBTable::GetVersion() {
  // An in-memory table's version lives in its wrapper until the memory cache writes it to the
  // file.
  if (inMemory_) return version_;
  return UDBFile().GetTableVersion(tableName_);
}

void TABSAsUDBTable::SetVersion(int32_t version) {
  if (inMemory_) {
    version_ = version;
    // Queues the table for the memory cache's writer under its id.
    tableChanged(TableId(), version);
  } else {
    UDBFile().SetTableVersion(tableName_, version);
  }
}

std::string TABSAsUDBTable::DatabaseFileName() const {
  // An in-memory table's data belongs to the file of its UDB file.
  if (inMemory_ || table_->InMemory()) {
    TABSasUDBFile* file = FindUDBFile(databaseName_);
    return file != nullptr ? file->Database().DatabaseFileName() : std::string();
  }
  return table_->Database().DatabaseFileName();
}

// --- Registry and copy ------------------------------------------------------

TInMemoryTablesLock::TInMemoryTablesLock() { RegistryLock().lock(); }
TInMemoryTablesLock::~TInMemoryTablesLock() { RegistryLock().unlock(); }

TABSAsUDBTable* FindInMemoryTable(std::string_view tableId) {
  // Called after shut-down, there is no registry to search.
  if (state == nullptr) return nullptr;  // after shut-down
  for (const auto& [id, table] : state->inMemoryTables)
    if (SameText(id, tableId)) return table;
  return nullptr;
}

void CopyMemoryTable(void* /*data*/, const std::string& tableId, absdb::TABSTable& target) {
  // Held for the whole copy, so the wrapper cannot leave the registry, which takes this lock in
  // BeforeDestruction, while its table is read.
  TInMemoryTablesLock registry;
  TABSAsUDBTable* table = FindInMemoryTable(tableId);
  if (table == nullptr) throw Exception("No table with ID %s", {tableId});
  if (!table->LockTable(kCopyLockTimeoutMs)) throw Exception("Unable to lock table with id %s", {tableId});
  try {
    TOwned<absdb::TABSBatchMove> move(new absdb::TABSBatchMove(nullptr));
    move->SetSource(&table->Table());
    move->SetDestination(&target);
    // batCopy makes the target again; the sort index orders the copied rows by the UDB key.
    move->SetMode(absdb::batCopy);
    move->SetIndexName(std::string(kUDBSortIndexName));
    move->Execute();
  } catch (...) {
    // Both the failure path and the normal path release the table's lock exactly once.
    table->UnlockTable();
    throw;
  }
  table->UnlockTable();
}

}  // namespace qx
