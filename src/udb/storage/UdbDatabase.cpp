#include "UdbDatabase.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "UdbNewFile.h"
#include "UdbNotify.h"
#include "platform/classes/Assert.h"
#include "platform/files/FileSharing.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// Writes and reads stop short of the largest 32-bit offset: page offsets are
// stored as 32-bit integers, and 0x7FFFFFFF marks a chain's end.
constexpr int64_t kUdbFileLimit = 0x7FFFFFFF;

constexpr auto kLockRetryDelay = std::chrono::milliseconds(1);
// How long a handle waits for a lock byte on equal terms before it claims
// the byte's gate, so that handles taking the lock again and again cannot
// keep it from a waiter.
constexpr auto kLockPatience = std::chrono::milliseconds(10);
// The handle holding a gate is the only one trying the lock: it looks more
// often, so that the lock stands free for as short a time as possible.
constexpr auto kGateRetryDelay = std::chrono::microseconds(100);

bool IsUdbMode(uint16_t mode) {
  return mode == udbModeShare || mode == udbModeReadOnly || mode == udbModeDenyWrite ||
         mode == udbModeExclusive;
}

std::string Cut(std::string_view text, size_t length) {
  return std::string(text.substr(0, length));
}

int32_t WriteBytes(FileHandle& file, int64_t offset, std::span<const uint8_t> bytes) {
  if (offset < 0 || offset + static_cast<int64_t>(bytes.size()) >= kUdbFileLimit) return udbFileWriteError;
  return file.WriteAt(offset, bytes.data(), bytes.size()).ok() ? udbOk : udbFileWriteError;
}

}  // namespace

TODatabase::TODatabase(FileEnv* env) : env_(env), coder_(NewDefaultUdbCoder()) {}

TODatabase::~TODatabase() {
  Close();
}

int32_t TODatabase::SetFileName(std::string_view name) {
  if (open_) return udbDatabaseOpen;
  fileName_ = Cut(name, kUdbMaxFileName);
  return udbOk;
}

int32_t TODatabase::SetPassword(std::string_view password) {
  if (open_) return udbDatabaseOpen;
  password_ = Cut(password, kUdbMaxPassword);
  coder_->SetKey(password_);
  return udbOk;
}

int32_t TODatabase::SetCoder(UdbCoderPtr& coder) {
  if (open_) return udbDatabaseOpen;
  coder_ = std::move(coder);
  return udbOk;
}

int32_t TODatabase::SetMode(uint16_t mode) {
  if (open_) return udbDatabaseOpen;
  if (!IsUdbMode(mode)) return udbWrongOpenMode;
  mode_ = mode;
  return udbOk;
}

int32_t TODatabase::AddTable(std::string_view name, uint8_t keyFieldCount, uint16_t pageSize) {
  QX_ASSERT(FindTable(name) < 0,
            "TODatabase.AddTable: table " + Cut(name, kUdbMaxTableName) + " already exists");
  if (open_) return udbDatabaseOpen;
  if (tables_.size() >= kUdbMaxTables) return udbTooManyTablesOrFields;
  tables_.push_back(std::make_unique<TOTable>(*this, TableCount(), name, keyFieldCount, pageSize));
  return udbOk;
}

int32_t TODatabase::AddField(int32_t table, std::string_view name, uint8_t type, uint16_t size) {
  if (open_) return udbDatabaseOpen;
  TOTable* described = Table(table);
  return described ? described->AddField(name, type, size) : int32_t{udbTableNotFound};
}

int32_t TODatabase::SetTapePath(std::string_view path) {
  if (open_) return udbDatabaseOpen;
  TUDBNotify::SetTapePath(*this, path);
  return udbOk;
}

std::string TODatabase::GetTapePath() const {
  return TUDBNotify::GetTapePath(*this);
}

int32_t TODatabase::Create() {
  if (open_) return udbDatabaseOpen;
  // The image is built first, so that tables no header can hold fail their
  // assertion before an existing file is touched.
  const TUdbNewFile file = BuildNewUdbFile(Descriptors(), *coder_);
  // Creating takes the file with no sharing before emptying it: a file that
  // another handle has open is refused and left as it was.
  std::unique_ptr<FileHandle> created;
  if (!env_->Open(ToSystemPath(fileName_), fmCreate, &created).ok()) return udbCanNotOpenFile;
  if (WriteBytes(*created, 0, file.image) != udbOk) return udbFileWriteError;
  version_ = file.version;
  return udbOk;
}

int32_t TODatabase::Open() {
  if (open_) return udbOk;
  std::unique_ptr<FileHandle> file;
  if (!env_->Open(ToSystemPath(fileName_), mode_, &file).ok()) return udbCanNotOpenFile;
  // A read that fails, like a file that ends early, leaves a short header,
  // which is not a UDB file.
  std::vector<uint8_t> head(kUdbHeaderSize);
  const FileResult read = file->ReadAt(0, head.data(), head.size());
  head.resize(read.ok() ? static_cast<size_t>(read.value) : 0);
  TUdbHeader header;
  if (const int32_t decoded = DecodeUdbHeader(head, *coder_, header); decoded != udbOk) return decoded;

  handle_ = std::move(file);
  version_ = header.version;
  dataStart_ = UdbNewFileSize(header.tables);
  open_ = true;
  dirty_ = false;
  tables_.clear();
  for (size_t i = 0; i < header.tables.size(); ++i) {
    const int32_t scratch = UdbScratchPageOffset(header.tables, i);
    tables_.push_back(std::make_unique<TOTable>(*this, static_cast<int32_t>(i), header.tables[i], scratch));
    // The first load takes the lock where the control page shows an
    // operation a crash interrupted, and finishes or undoes it, or where the
    // backup control copy is damaged or behind, and restores it. A table that
    // can not be loaded or replayed now does not fail the open: its flags
    // stay on disk, and each of its operations tries again and reports it.
    (void)tables_.back()->LoadAtOpen();
  }
  TUDBNotify::AfterOpen(*this);
  return udbOk;
}

void TODatabase::Close() {
  if (!open_) return;
  if (beforeClose_) beforeClose_();
  tables_.clear();
  handle_.reset();
  open_ = false;
  databaseLockDepth_ = 0;
  TUDBNotify::AfterClose(*this);
}

int32_t TODatabase::FindTable(std::string_view name) const {
  const std::string_view wanted = name.substr(0, kUdbMaxTableName);
  for (size_t i = 0; i < tables_.size(); ++i)
    if (SameText(tables_[i]->Description().name, wanted)) return static_cast<int32_t>(i);
  return -1;
}

const TOTable* TODatabase::FindTableObject(int32_t index) const {
  if (index < 0 || index >= TableCount()) return nullptr;
  return tables_[static_cast<size_t>(index)].get();
}

TOTable* TODatabase::Table(int32_t index) {
  return const_cast<TOTable*>(FindTableObject(index));
}

int32_t TODatabase::GetTableInfo(int32_t table, std::string& name, uint8_t& keyFieldCount,
                                 uint16_t& pageSize) const {
  const TOTable* found = FindTableObject(table);
  if (!found) return udbTableNotFound;
  name = found->Description().name;
  keyFieldCount = found->Description().keyFieldCount;
  pageSize = found->Description().pageSize;
  return udbOk;
}

int32_t TODatabase::GetFieldCount(int32_t table, int32_t& count) const {
  const TOTable* found = FindTableObject(table);
  if (!found) return udbTableNotFound;
  count = static_cast<int32_t>(found->Description().fields.size());
  return udbOk;
}

int32_t TODatabase::GetFieldInfo(int32_t table, int32_t field, std::string& name, uint8_t& type,
                                 uint16_t& size) const {
  const TOTable* found = FindTableObject(table);
  if (!found) return udbTableNotFound;
  const auto& fields = found->Description().fields;
  if (field < 0 || static_cast<size_t>(field) >= fields.size()) return udbFieldNotFound;
  const TUdbFieldDescriptor& descriptor = fields[static_cast<size_t>(field)];
  name = descriptor.name;
  type = descriptor.type;
  size = descriptor.size;
  return udbOk;
}

int32_t TODatabase::GetRecordSize(int32_t table, uint16_t& size) const {
  const TOTable* found = FindTableObject(table);
  if (!found) return udbTableNotFound;
  size = found->RecordSize();
  return udbOk;
}

int32_t TODatabase::GetRecordsPerPage(int32_t table, int32_t& count) const {
  const TOTable* found = FindTableObject(table);
  if (!found) return udbTableNotFound;
  count = found->RecordsPerPage();
  return udbOk;
}

size_t TODatabase::GetHeaderSize() const {
  return UdbHeaderSize(Descriptors(), version_);
}

std::vector<TUdbTableDescriptor> TODatabase::Descriptors() const {
  std::vector<TUdbTableDescriptor> descriptors;
  descriptors.reserve(tables_.size());
  for (const auto& table : tables_) descriptors.push_back(table->Description());
  return descriptors;
}

template <class Operation>
int32_t TODatabase::OnTable(int32_t index, bool load, Operation&& operation) {
  if (!open_) return udbDatabaseClosed;
  TOTable* table = Table(index);
  if (!table) return udbTableNotFound;
  if (load)
    if (const int32_t loaded = table->EnsureLoaded(); loaded != udbOk) return loaded;
  return operation(*table);
}

int32_t TODatabase::UnlockTable(int32_t table) {
  return OnTable(table, false, [](TOTable& t) { return t.Unlock(); });
}

int32_t TODatabase::GetChangeCounter(int32_t table, int32_t& counter) {
  return OnTable(table, false, [&counter](TOTable& t) { return t.GetChangeCounter(counter); });
}

int32_t TODatabase::SetChangeCounter(int32_t table, int32_t counter) {
  if (!open_) return udbDatabaseClosed;
  if (counter < 0) return udbNegativeChangeCounter;
  return OnTable(table, false, [counter](TOTable& t) { return t.SetChangeCounter(counter); });
}

int32_t TODatabase::GetRecordCount(int32_t table, int32_t& count) {
  return OnTable(table, true, [&count](TOTable& t) {
    count = t.Control().Get(TUdbControlField::RecordCount);
    return int32_t{udbOk};
  });
}

int32_t TODatabase::EmptyTable(int32_t table) {
  return OnTable(table, true, [](TOTable& t) { return t.EmptyTable(); });
}

int32_t TODatabase::Reserve(int32_t table, int32_t count) {
  return OnTable(table, true, [count](TOTable& t) { return t.Reserve(count); });
}

int32_t TODatabase::SetKeyMode(int32_t table) {
  return OnTable(table, true, [](TOTable& t) { return t.EnterKeyMode(); });
}

int32_t TODatabase::FindFirst(int32_t table, int32_t& position, bool& exact) {
  return OnTable(table, true, [&position, &exact](TOTable& t) { return t.FindFirst(position, exact); });
}

int32_t TODatabase::FindLast(int32_t table, int32_t& position) {
  return OnTable(table, true, [&position](TOTable& t) { return t.FindLast(position); });
}

int32_t TODatabase::GetFieldData(int32_t table, int32_t field, int32_t record, std::vector<uint8_t>& bytes) {
  return OnTable(table, true, [&](TOTable& t) { return t.GetFieldData(field, record, bytes); });
}

int32_t TODatabase::SetFieldValue(int32_t table, int32_t field, std::span<const uint8_t> value) {
  return OnTable(table, true, [&](TOTable& t) { return t.SetFieldValue(field, value); });
}

int32_t TODatabase::SetBlobLength(int32_t table, int32_t field, int32_t length, bool keep) {
  return OnTable(table, true, [&](TOTable& t) { return t.SetBlobLength(field, length, keep); });
}

int32_t TODatabase::WriteBlobPart(int32_t table, int32_t field, int32_t offset,
                                  std::span<const uint8_t> bytes) {
  return OnTable(table, true, [&](TOTable& t) { return t.WriteBlobPart(field, offset, bytes); });
}

int32_t TODatabase::ReadBlobPart(int32_t table, int32_t field, int32_t record, int32_t offset,
                                 std::span<uint8_t> bytes, int32_t& copied) {
  // The read loads the table itself, without the lock where it can.
  return OnTable(table, false,
                 [&](TOTable& t) { return t.ReadBlobPart(field, record, offset, bytes, copied); });
}

int32_t TODatabase::GetKeyValue(int32_t table, int32_t field, int32_t record, int32_t& value) {
  return OnTable(table, true, [&](TOTable& t) { return t.GetKeyValue(field, record, value); });
}

int32_t TODatabase::GetDisplayText(int32_t table, int32_t field, int32_t record, int32_t maxLength,
                                   std::string& text) {
  return OnTable(table, true, [&](TOTable& t) { return t.GetDisplayText(field, record, maxLength, text); });
}

int32_t TODatabase::DeleteRecords(int32_t table, int32_t first, int32_t count) {
  return OnTable(table, true, [&](TOTable& t) { return t.DeleteRecords(first, count); });
}

int32_t TODatabase::Append(int32_t table) {
  return OnTable(table, true, [](TOTable& t) { return t.BeginAppend(false); });
}

int32_t TODatabase::PacketAppend(int32_t table) {
  return OnTable(table, true, [](TOTable& t) { return t.BeginAppend(true); });
}

int32_t TODatabase::PacketEdit(int32_t table) {
  return OnTable(table, true, [](TOTable& t) { return t.BeginPacketEdit(); });
}

int32_t TODatabase::Edit(int32_t table, int32_t record) {
  return OnTable(table, true, [record](TOTable& t) { return t.BeginEdit(record); });
}

int32_t TODatabase::Post(int32_t table, int32_t& position) {
  return OnTable(table, true, [&position](TOTable& t) { return t.Post(position); });
}

int32_t TODatabase::Cancel(int32_t table) {
  return OnTable(table, true, [](TOTable& t) { return t.Cancel(); });
}

int32_t TODatabase::PacketPost(int32_t table, int32_t& position) {
  return OnTable(table, true, [&position](TOTable& t) { return t.PacketPost(position); });
}

int32_t TODatabase::LockDatabase() {
  if (databaseLockDepth_ == 0)
    if (const int32_t locked = LockByte(kUdbDatabaseLockByte); locked != udbOk) return locked;
  ++databaseLockDepth_;
  return udbOk;
}

int32_t TODatabase::UnlockDatabase() {
  if (databaseLockDepth_ == 0) return udbOk;
  if (--databaseLockDepth_ > 0) return udbOk;
  return UnlockByte(kUdbDatabaseLockByte);
}

int32_t TODatabase::LockByte(int32_t byte) {
  if (mode_ == udbModeExclusive) return udbOk;
  if (!handle_) return udbLockError;
  // A handle that lets the lock go and takes it again at once would win
  // nearly every time against handles that retry once a millisecond. So a
  // handle that waited past its patience closes the byte's gate, and while
  // the gate is closed by another handle nobody else tries the lock: the
  // waiter gets it once its holder lets it go.
  const int32_t gate = UdbLockGateByte(byte);
  const auto start = std::chrono::steady_clock::now();
  bool gateHeld = false;
  for (;;) {
    if (gateHeld || GateOpen(gate)) {
      const FileResult locked = handle_->TryLock(byte, 1);
      if (locked.ok() || locked.error != EAGAIN) {
        if (gateHeld) {
          (void)handle_->Unlock(gate, 1);
          gateLook_ = {};  // what it saw before it held the gate is past
        }
        return locked.ok() ? udbOk : udbLockError;
      }
    }
    if (!gateHeld && std::chrono::steady_clock::now() - start >= kLockPatience)
      gateHeld = handle_->TryLock(gate, 1).ok();
    std::this_thread::sleep_for(gateHeld ? kGateRetryDelay : kLockRetryDelay);
  }
}

bool TODatabase::GateOpen(int32_t gate) {
  // A handle taking a lock many times a millisecond looks at the gate once
  // a millisecond: a waiter is then let through after at most that much
  // more, and a lock costs no more calls than it did.
  const auto now = std::chrono::steady_clock::now();
  if (gateLook_.gate == gate && now - gateLook_.at < kLockRetryDelay) return gateLook_.open;
  bool open = true;
  if (const FileResult closed = handle_->TryLock(gate, 1); closed.ok())
    (void)handle_->Unlock(gate, 1);
  else
    open = closed.error != EAGAIN;  // a refusal for another reason shows at the lock itself
  gateLook_ = {gate, now, open};
  return open;
}

int32_t TODatabase::UnlockByte(int32_t byte) {
  if (mode_ == udbModeExclusive) return udbOk;
  if (!handle_) return udbFileReadError;
  for (;;) {
    const FileResult unlocked = handle_->Unlock(byte, 1);
    if (unlocked.ok()) return udbOk;
    if (unlocked.error != EAGAIN) return udbFileReadError;
  }
}

int32_t TODatabase::Write(int64_t offset, std::span<const uint8_t> bytes) {
  if (!handle_) return udbFileWriteError;
  const int32_t written = WriteBytes(*handle_, offset, bytes);
  if (written == udbOk) dirty_ = true;
  return written;
}

int32_t TODatabase::Read(int64_t offset, std::span<uint8_t> bytes) {
  if (!handle_ || offset < 0) return udbFileReadError;
  const FileResult read = handle_->ReadAt(offset, bytes.data(), bytes.size());
  return read.ok() && read.value == static_cast<int64_t>(bytes.size()) ? udbOk : udbFileReadError;
}

std::unique_ptr<MappedFileRange> TODatabase::MapFileRange(int64_t offset, size_t length) {
  return handle_ ? handle_->MapRange(offset, length) : nullptr;
}

int64_t TODatabase::FileSize() {
  if (!handle_) return -1;
  const FileResult size = handle_->Size();
  return size.ok() ? size.value : -1;
}

int32_t TODatabase::Flush() {
  if (!open_ || !dirty_) return udbOk;
  if (!handle_->Flush().ok()) return udbFileWriteError;
  dirty_ = false;
  return udbOk;
}

}  // namespace qx
