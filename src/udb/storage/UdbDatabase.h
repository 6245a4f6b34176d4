// The UDB engine's object for one database file.
//
// A `TODatabase` describes tables and fields before a file is created,
// writes a new file, opens and checks an existing one, and then owns the
// file handle, the page coder and one `TOTable` per table. Processes share a
// file through one-byte locks of it: the database byte 0x7FFF, held while the
// file grows, and byte 0x7C00 + i, held while table i is used. A busy byte is
// tried again every millisecond without limit; in the exclusive mode (18) no
// byte is ever locked. The object offers the read, write and flush
// primitives of the table storage, and the engine's record operations as one
// flat set of calls that name a table by its index.
//
// No operation raises for a failure: each returns 0 or a code of UdbCodes.h,
// and a failed operation leaves the object as it was. Broken rules of the
// caller (a duplicate table name, tables no header can hold) fail
// assertions.
//
// Files are reached only through the `FileEnv` given at construction. The
// password keys the page scrambler, which obfuscates and does not encrypt;
// it is never logged.
//
// The object is used by one thread at a time; it has no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "UdbCoder.h"
#include "UdbCodes.h"
#include "UdbLow.h"
#include "UdbTable.h"
#include "platform/files/FileEnv.h"

namespace qx {

// Open modes of a database file: platform open modes (FileSharing.h).
enum : uint16_t {
  udbModeShare = 66,      // read/write, deny none (the default)
  udbModeReadOnly = 64,   // read only, deny none
  udbModeDenyWrite = 34,  // read/write, deny write
  udbModeExclusive = 18,  // read/write, exclusive: no byte is ever locked
};

// What the crash safety of a file holds against.
//
// kProcessCrash (the default): a process may die at any point, the file
// stays sound and holds the state before or after each whole operation,
// because the operating system keeps every write made so far and in order.
// The file is flushed only after a page-list block is written. A power loss
// or a system crash may reorder or lose writes that were not flushed yet,
// and then nothing is promised beyond what the disk happened to keep.
//
// kPowerLoss: the same promise holds against a power loss. The file is
// flushed after every write the recovery depends on: after the scratch
// page, after each of the two control-page copies, after the write in place
// and after appended pages, so that each lands before the next is made, one
// control copy is always whole, and an operation that returned is on disk.
// It costs six flushes for a page written on its own.
enum class TUdbDurability : uint8_t {
  kProcessCrash,
  kPowerLoss,
};

inline constexpr size_t kUdbMaxPassword = 128;
inline constexpr size_t kUdbMaxFileName = 255;

class TODatabase {
 public:
  // Closed, with empty names, mode 66, version 3, no tables and the coder
  // the "aqtime" switch chooses (NewDefaultUdbCoder). `env` must outlive
  // the object.
  explicit TODatabase(FileEnv* env = FileEnv::Default());
  TODatabase(const TODatabase&) = delete;
  TODatabase& operator=(const TODatabase&) = delete;
  // Closes the file; frees the tables and the coder.
  ~TODatabase();

  // Set-up. Each answers 6 while the database is open and changes nothing.
  // The name is cut to 255 characters, the password to 128.
  int32_t SetFileName(std::string_view name);
  // Stores the password and keys the coder with it. Long values kept in a
  // blob side file (UdbBlobFile.h) are not covered: that file is scrambled
  // with constants of its format only, so they are as good as stored in the
  // clear whatever the password.
  int32_t SetPassword(std::string_view password);
  // Frees the current coder and owns `coder`, which is moved from only on
  // success.
  int32_t SetCoder(UdbCoderPtr& coder);
  // 8 for a mode other than 66, 64, 34 and 18.
  int32_t SetMode(uint16_t mode);
  // Appends a table description (name cut to 24). A name equal to an
  // existing table's, letter case aside, fails an assertion ("TODatabase.
  // AddTable: table NAME already exists") even while open; 6 when open,
  // 10 when 255 tables exist.
  int32_t AddTable(std::string_view name, uint8_t keyFieldCount, uint16_t pageSize);
  // 6 when open, 13 for a bad table index; else TOTable::AddField.
  int32_t AddField(int32_t table, std::string_view name, uint8_t type, uint16_t size);
  int32_t SetTapePath(std::string_view path);
  std::string GetTapePath() const;
  // May be changed at any time; kProcessCrash until set.
  void SetDurability(TUdbDurability durability) { durability_ = durability; }
  TUdbDurability Durability() const { return durability_; }
  // Called at the start of every close of an open database; may be empty.
  void SetBeforeClose(std::function<void()> hook) { beforeClose_ = std::move(hook); }

  // Writes a new file of the described tables under the file name,
  // replacing a file that exists, and leaves the database closed with the
  // version written. 6 when open; 1 when the file can not be created, which
  // includes a file that another handle has open (it is then left as it
  // was); 16 when a write fails. Fails an assertion, before the file is
  // touched, when the tables do not fit the header ("TODatabase.Create:
  // can`t fit head (too many tables/fields)") or a table can not be stored
  // (no fields).
  int32_t Create();
  // Opens the file under the mode and checks its header: 0 (also when
  // already open), 1 when the file can not be opened, 2 when it is shorter
  // than a header or its magic is wrong, 3 when it was stored under another
  // coder, 4 for a wrong password or an impossible header, 5 for a newer
  // version. On success the tables are the file's; on failure the database
  // stays closed with no file handle.
  int32_t Open();
  // Nothing when closed. Else calls the before-close hook, frees the tables
  // (releasing their locks) and closes the file.
  void Close();

  uint16_t Version() const { return version_; }
  const std::string& FileName() const { return fileName_; }
  // The environment the database reaches its file through; files kept
  // beside the database go through it too.
  FileEnv* Env() const { return env_; }
  uint16_t Mode() const { return mode_; }
  bool IsOpen() const { return open_; }
  int32_t TableCount() const { return static_cast<int32_t>(tables_.size()); }
  // The index of the first table whose name (cut to 24) equals `name`,
  // letter case aside; -1 when none does.
  int32_t FindTable(std::string_view name) const;
  // These answer 13 for a bad table index, GetFieldInfo 14 for a bad field.
  int32_t GetTableInfo(int32_t table, std::string& name, uint8_t& keyFieldCount, uint16_t& pageSize) const;
  int32_t GetFieldCount(int32_t table, int32_t& count) const;
  int32_t GetFieldInfo(int32_t table, int32_t field, std::string& name, uint8_t& type, uint16_t& size) const;
  int32_t GetRecordSize(int32_t table, uint16_t& size) const;
  int32_t GetRecordsPerPage(int32_t table, int32_t& count) const;
  // Bytes the descriptors take in the header in the current version's form.
  size_t GetHeaderSize() const;
  // The table object of `index`; null outside the tables.
  TOTable* Table(int32_t index);

  // Record operations. Each answers 7 when the database is not open and 13
  // for a bad table index; all but UnlockTable, GetChangeCounter and
  // SetChangeCounter then load the table's control page unless it was
  // loaded, answering that load's code when it fails.
  int32_t UnlockTable(int32_t table);
  int32_t GetChangeCounter(int32_t table, int32_t& counter);
  // 51 for a negative counter, before the table index is looked at.
  int32_t SetChangeCounter(int32_t table, int32_t counter);
  int32_t GetRecordCount(int32_t table, int32_t& count);
  int32_t EmptyTable(int32_t table);
  // The record layer (TOTable, UdbTableRecords.cpp) behind the same frame.
  int32_t Reserve(int32_t table, int32_t count);
  int32_t SetKeyMode(int32_t table);
  int32_t FindFirst(int32_t table, int32_t& position, bool& exact);
  int32_t FindLast(int32_t table, int32_t& position);
  int32_t GetFieldData(int32_t table, int32_t field, int32_t record, std::vector<uint8_t>& bytes);
  int32_t SetFieldValue(int32_t table, int32_t field, std::span<const uint8_t> value);
  int32_t SetBlobLength(int32_t table, int32_t field, int32_t length, bool keep = false);
  int32_t WriteBlobPart(int32_t table, int32_t field, int32_t offset, std::span<const uint8_t> bytes);
  int32_t ReadBlobPart(int32_t table, int32_t field, int32_t record, int32_t offset, std::span<uint8_t> bytes,
                       int32_t& copied);
  int32_t GetKeyValue(int32_t table, int32_t field, int32_t record, int32_t& value);
  int32_t GetDisplayText(int32_t table, int32_t field, int32_t record, int32_t maxLength, std::string& text);
  int32_t DeleteRecords(int32_t table, int32_t first, int32_t count);
  int32_t Append(int32_t table);
  int32_t PacketAppend(int32_t table);
  int32_t PacketEdit(int32_t table);
  int32_t Edit(int32_t table, int32_t record);
  int32_t Post(int32_t table, int32_t& position);
  int32_t Cancel(int32_t table);
  int32_t PacketPost(int32_t table, int32_t& position);

  // Primitives of the table storage. REQUIRES: the database is open.
  const UdbCoder& Coder() const { return *coder_; }
  // One level of the database lock (byte 0x7FFF), taken while the file
  // grows. 0, or 50 when the platform refuses the lock for another reason
  // than its being held; the depth rises only when the lock was obtained.
  int32_t LockDatabase();
  // 0 or 17; nothing at depth 0.
  int32_t UnlockDatabase();
  int32_t DatabaseLockDepth() const { return databaseLockDepth_; }
  // Where the fixed pages of the open file end: data pages and page-list
  // blocks lie at or past this offset.
  int64_t DataStart() const { return dataStart_; }
  // Locks one byte, waiting 1 ms between tries while another handle holds
  // it: 0 or 50. Releases one byte: 0 or 17. In mode 18 both do nothing.
  // The wait is fair between handles: one that has waited long is let
  // through before handles that keep taking the byte (its gate, in
  // UdbLow.h).
  int32_t LockByte(int32_t byte);
  int32_t UnlockByte(int32_t byte);
  // Writes all of `bytes` at `offset`: 0, or 16 when offset + length is not
  // below 0x7FFFFFFF or the write fails. A write marks the file dirty.
  int32_t Write(int64_t offset, std::span<const uint8_t> bytes);
  // Reads all of `bytes` from `offset`: 0, or 17 when the read fails or the
  // file ends first.
  int32_t Read(int64_t offset, std::span<uint8_t> bytes);
  // The file's size, or -1 when it can not be had.
  int64_t FileSize();
  // A view of the `length` bytes from `offset` of the file this database
  // has open (FileHandle::MapRange), not of what its name names now; null
  // while closed or where none can be had.
  std::unique_ptr<MappedFileRange> MapFileRange(int64_t offset, size_t length);
  // Flushes the file's buffers when something was written since the last
  // flush: 0, or 16 when the flush fails.
  int32_t Flush();
  bool Dirty() const { return dirty_; }

 private:
  std::vector<TUdbTableDescriptor> Descriptors() const;
  // True unless another handle holds the gate byte `gate` (as last seen,
  // when it was looked at less than a retry delay ago).
  bool GateOpen(int32_t gate);
  const TOTable* FindTableObject(int32_t index) const;
  // The frame of every record operation: the open and index checks, the
  // control-page load when `load` is set, then `operation` on the table.
  template <class Operation>
  int32_t OnTable(int32_t index, bool load, Operation&& operation);

  FileEnv* env_;
  UdbCoderPtr coder_;
  std::unique_ptr<FileHandle> handle_;
  std::string password_;
  uint16_t version_ = kUdbLatestVersion;
  std::string fileName_;
  uint16_t mode_ = udbModeShare;
  bool open_ = false;
  bool dirty_ = false;
  std::vector<std::unique_ptr<TOTable>> tables_;
  int32_t databaseLockDepth_ = 0;
  struct GateLook {
    int32_t gate = -1;
    std::chrono::steady_clock::time_point at{};
    bool open = true;
  } gateLook_;
  std::function<void()> beforeClose_;
  TUdbDurability durability_ = TUdbDurability::kProcessCrash;
  int64_t dataStart_ = 0;
};

}  // namespace qx
