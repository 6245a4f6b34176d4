// Fuzz target: the contents of a UDB file past its header. A null-coded file
// (its checksums check nothing, so every structural check is reached) with
// records of every field type and blob values over several heap pages gets
// the input as patches of its control pages, its data pages and its records'
// blob fields, and as edits of stored blob values: parts written in place,
// values grown, posted or cancelled, the last edit perhaps ended by a crash
// at one of its writes. Then every record, field, key and blob is read
// through the components (whose open replays what a crash left) and the
// dataset layer, and one blob is edited. Damaged contents must end in a typed
// error of the system's own (the engine's codes raised as EUdbError, a
// damaged date's EConvertError, a dataset's EDatabaseError) or read as
// values, never crashing, looping, failing an internal check, throwing
// anything else, touching memory outside the buffers or sizing memory by a
// number the file merely claims.
//
// Each input is kept cheap, so that the test command's few seconds reach the
// edits and their replay: the file lives in memory (/dev/shm where there is
// one) and is rewritten in place, and the sanitizer's quarantine of freed
// memory is kept to what many inputs free (FuzzQuarantine.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "FuzzQuarantine.h"
#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/CrashingFileEnv.h"
#include "udb/components/UdbFile.h"
#include "udb/components/UdbTableComponent.h"
#include "udb/dataset/UdbDataTable.h"
#include "udb/longvalues/UPropFldUDB.h"
#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbCoder.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"
#include "udb/storage/UdbFieldValues.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPageSize = 512;
const std::string kPlain(qx::kUdbPlainFormatPassword);

// In memory where the system offers a folder for it; removed at exit (the
// name is never destroyed, so that it outlives the exit handlers).
const std::string& FilePath() {
  static const std::string* const path = [] {
    const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto* name = new std::string(folder + "/udb_records_fuzz." + std::to_string(getpid()) + ".udb");
    std::atexit([] { std::remove(FilePath().c_str()); });
    return name;
  }();
  return *path;
}

Bytes ReadFile() {
  std::ifstream in(FilePath(), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every input's file is written over the last one in place, through one
// descriptor held for the whole run.
void WriteFile(const Bytes& bytes) {
  static const int fd = open(FilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    std::abort();
}

// The file before the patches, and where the patches go.
struct BaseFile {
  Bytes bytes;
  size_t controlStart = 0, controlEnd = 0;  // the control pages of both tables
  size_t dataStart = 0;                     // data pages from here to the end
  std::vector<size_t> blobFields;           // file offsets of stored blob fields
  size_t backupControl[2] = {};             // the tables' backup control copies
};

// Table "ALL" (keyed by a 3-character string and a small integer): a field
// of every type, a blob with its length companion; table "PLAIN" (no key):
// an integer and a blob. Pages of 512 bytes, so records and blobs span
// several pages of both chains.
void Describe(qx::TODatabase& database) {
  using namespace qx;
  database.AddTable("ALL", 2, kPageSize);
  database.AddField(0, "CODE", udbFtString, 3);
  database.AddField(0, "N", udbFtSmallInt, 2);
  database.AddField(0, "B", udbFtByte, 1);
  database.AddField(0, "L", udbFtLongInt, 4);
  database.AddField(0, "F", udbFtDouble, 8);
  database.AddField(0, "D", udbFtDate, 4);
  database.AddField(0, "S", udbFtString, 12);
  database.AddField(0, "V", udbFtBinary, 6);
  database.AddField(0, "DATA", udbFtBlob, 8);
  database.AddField(0, "BLEN_DATA", udbFtLongInt, 4);
  database.AddField(0, "W", udbFtComp, 8);
  database.AddTable("PLAIN", 0, kPageSize);
  database.AddField(1, "ID", udbFtLongInt, 4);
  database.AddField(1, "NOTE", udbFtBlob, 8);
}

void Fill(qx::TUdbTable& table, int32_t records) {
  for (int32_t r = 0; r < records; ++r) {
    table.Append();
    for (int32_t f = 0; f < table.FieldCount(); ++f) {
      qx::TUdbField& field = *table.GetField(f);
      if (field.Type() == qx::udbFtBlob) {
        std::string value(static_cast<size_t>(r * 97 % 700), static_cast<char>('a' + r));
        qx::TStringStream stream(value);
        field.LoadFromStream(stream);
      } else if (field.Type() == qx::udbFtString && field.Size() > 4) {
        field.SetAsString("s" + std::to_string(r));
      } else if (field.Size() <= 4) {
        field.SetAsInteger(field.FieldName() == "BLEN_DATA" ? r * 97 % 700 : r * 7 + f);
      }
    }
    table.Post();
  }
}

BaseFile MakeBase() {
  BaseFile base;
  std::remove(FilePath().c_str());
  {
    qx::TODatabase creator;
    creator.SetFileName(FilePath());
    qx::UdbCoderPtr coder = std::make_unique<qx::TUdbNullCoder>();
    creator.SetCoder(coder);
    Describe(creator);
    if (creator.Create() != qx::udbOk) std::abort();
  }
  auto* file = new qx::TUdbFile(nullptr);
  file->SetFileName(FilePath());
  file->SetPassword(kPlain);
  file->SetAlias("FuzzBase");
  // ALL's records fill a page and start the next; PLAIN's fit one page.
  for (const auto& [name, records] : {std::pair{"ALL", 9}, std::pair{"PLAIN", 5}}) {
    auto* table = new qx::TUdbTable(file);
    table->SetAlias("FuzzBase");
    table->SetTableName(name);
    table->Open();
    Fill(*table, records);
  }
  qx::TODatabase& database = file->Database();
  base.controlStart = static_cast<size_t>(qx::UdbControlPageOffset(0));
  base.controlEnd = static_cast<size_t>(qx::UdbControlPageOffset(2));
  base.dataStart = SIZE_MAX;
  const qx::TUdbTableDescriptor descriptions[] = {database.Table(0)->Description(),
                                                  database.Table(1)->Description()};
  for (int32_t t = 0; t < 2; ++t) {
    qx::TOTable& table = *database.Table(t);
    base.backupControl[t] =
        static_cast<size_t>(qx::UdbScratchPageOffset(descriptions, size_t(t))) + kPageSize;
    for (uint8_t chain = 0; chain < 2; ++chain)
      for (int32_t page = 0; page < table.PageCount(chain); ++page) {
        int32_t offset = 0;
        table.PageOffset(chain, page, offset);
        base.dataStart = std::min(base.dataStart, static_cast<size_t>(offset));
      }
    const size_t blobAt = qx::UdbFieldOffset(table.Description(), t == 0 ? 8 : 1);
    for (int32_t r = 0; r < table.RecordCount(); ++r) {
      int32_t offset = 0;
      table.PageOffset(0, r / table.RecordsPerPage(), offset);
      base.blobFields.push_back(static_cast<size_t>(offset) + qx::kUdbPageHeaderSize +
                                static_cast<size_t>(r % table.RecordsPerPage()) * table.RecordSize() +
                                blobAt);
    }
  }
  file->Free();
  base.bytes = ReadFile();
  std::remove(FilePath().c_str());
  if (base.blobFields.empty() || base.dataStart >= base.bytes.size()) std::abort();
  return base;
}

const BaseFile& Base() {
  static const BaseFile base = MakeBase();
  return base;
}

// The page counts of both chains in every control copy, cut to the pages
// the file holds. Chains that claim more pages than exist, or link to
// themselves, are walked page by page by the engine; this target leaves
// those to the chain walk's own bounds and reaches everything past them.
void BoundPageCounts(Bytes& file) {
  const auto pages = static_cast<int32_t>(file.size() / kPageSize);
  std::vector<size_t> copies = {size_t(qx::UdbControlPageOffset(0)), size_t(qx::UdbControlPageOffset(1))};
  for (size_t t = 0; t < 2; ++t) copies.push_back(Base().backupControl[t]);
  for (const size_t copy : copies)
    for (const size_t field : {2, 6}) {
      const std::span<uint8_t> count(file.data() + copy + field, 4);
      if (qx::GetUdbI32(count, 0) > pages) qx::PutUdbI32(count, 0, pages);
    }
}

// An edit of a stored blob value, made through the engine after the
// patches: the record's value is grown first (keeping its bytes) or not,
// `bytes` are written at `offset` of it, and the edit is posted or
// cancelled. With `crashAt` of 0 or more the edit is the last one, and a
// crash ends it at that write of its own, dropped or torn.
struct BlobEdit {
  int32_t table = 0;
  int32_t record = 0;
  int32_t offset = 0;
  bool grow = false;
  bool cancel = false;
  int64_t crashAt = -1;
  bool torn = false;
  Bytes bytes;
};

// The input as patches of the file and edits: a selector byte (modulo 4:
// the control pages, the data pages, a record's blob field, an edit; for a
// patch, bit 2: it may cover a page's checksum word), a 16-bit offset, a
// length byte (1 to 32 bytes follow, modulo 32), then the bytes. An edit's
// offset holds the record (bits 0-3), the table (bit 4) and the offset in
// the value (bits 5-13), and its bytes, where the input ends first, are
// filled up with copies of the length byte; its selector's bit 2 cancels
// it, bit 3 grows the value, bits 4-7 when not 0 crash it at write
// 2 x (bits 4-7 - 1) of its own, torn when the length byte's bit 5 is set;
// no edit follows a crash.
Bytes Patched(const uint8_t* data, size_t size, std::vector<BlobEdit>& edits) {
  const BaseFile& base = Base();
  Bytes file = base.bytes;
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t selector = data[at];
    const size_t offset = data[at + 1] | size_t{data[at + 2]} << 8;
    size_t length = data[at + 3] % 32 + 1;
    const bool torn = (data[at + 3] & 0x20) != 0;
    at += 4;
    length = std::min(length, size - at);
    if (selector % 4 == 3) {
      if (edits.empty() || edits.back().crashAt < 0) {
        BlobEdit& edit = edits.emplace_back();
        edit.record = static_cast<int32_t>(offset & 0xF);
        edit.table = static_cast<int32_t>(offset >> 4 & 1);
        edit.offset = static_cast<int32_t>(offset >> 5 & 0x1FF);
        edit.cancel = (selector & 4) != 0;
        edit.grow = (selector & 8) != 0;
        edit.crashAt = (selector >> 4) == 0 ? -1 : 2 * ((selector >> 4) - 1);
        edit.torn = torn;
        // Where the input ends first, copies of the length byte fill the
        // part, so that even the fuzzer's first short inputs edit.
        edit.bytes.assign(data[at - 1] % 32 + 1, data[at - 1]);
        std::copy_n(data + at, length, edit.bytes.begin());
      }
      at += length;
      continue;
    }
    size_t target = 0, limit = 0;
    switch (selector % 4) {
      case 0:
        target = base.controlStart + offset % (base.controlEnd - base.controlStart);
        limit = base.controlEnd;
        break;
      case 1:
        target = base.dataStart + offset % (file.size() - base.dataStart);
        limit = file.size();
        break;
      default:
        target = base.blobFields[offset % base.blobFields.size()];
        limit = target + 8;
        break;
    }
    // Checksum words only when asked: a bad checksum is a path of its own.
    if ((selector & 4) == 0 && target % kPageSize < 2) target = target - target % kPageSize + 2;
    for (size_t i = 0; i < length && target + i < limit; ++i) file[target + i] = data[at + i];
    at += length;
  }
  BoundPageCounts(file);
  return file;
}

// Records read of each table: a damaged control page may claim any number,
// each of which then reads as damaged; past the records written, more only
// repeat that.
constexpr int32_t kRecordsRead = 40;

// Runs `operation`; a damaged record's error ends only that operation. Every
// exception of the system derives from qx::Exception, and one of those is a
// clean answer to damaged contents, except a failed internal check
// (EAssertionFailed), which is a fault as much as a standard library's
// exception (std::bad_alloc, std::logic_error...): those end the run.
template <class Operation>
void Try(Operation&& operation) {
  try {
    operation();
  } catch (const qx::EAssertionFailed&) {
    throw;
  } catch (const qx::Exception&) {
  }
}

void ReadRecord(qx::TUdbTable& table, std::vector<std::vector<int32_t>>& keys) {
  std::vector<int32_t> key;
  for (int32_t f = 0; f < table.FieldCount(); ++f) {
    qx::TUdbField& field = *table.GetField(f);
    Try([&] { key.push_back(field.GetAsInteger()); });
    Try([&] { field.GetAsString(); });
    Try([&] { field.GetData(); });
    if (field.Type() != qx::udbFtBlob) continue;
    Try([&] {
      qx::TStringStream stream("");
      field.SaveToStream(stream);
    });
    Try([&] { qx::ReadLongValue(&field); });
    Try([&] {
      bool more = false;
      qx::ReadLongValueChunk(&field, 3, 50, more);
    });
  }
  keys.push_back(key);
}

void ReadTable(qx::TUdbFile& file, const char* name, int32_t keyFields, int32_t blobField) {
  auto* table = new qx::TUdbTable(&file);
  Try([&] {
    table->SetAlias("Fuzz");
    table->SetTableName(name);
    table->Open();
    std::vector<std::vector<int32_t>> keys;
    int32_t records = 0;
    for (table->First(); !table->Eof() && records++ < kRecordsRead; table->Next()) ReadRecord(*table, keys);
    for (std::vector<int32_t> key : keys) {
      if (keyFields == 0) break;
      key.resize(static_cast<size_t>(keyFields));
      Try([&] { table->FindKey(key); });
      Try([&] { table->SetRange({key.front()}, key); });
      Try([&] { table->SetRange({}, {}); });
    }
    // An edit of a blob that the record may place anywhere.
    table->First();
    if (table->Eof()) return;
    table->Edit();
    const uint8_t bytes[20] = {1, 2, 3};
    Try([&] { table->GetField(blobField)->WritePart(0, bytes); });
    table->Cancel();
  });
  table->Free();
}

void ReadThroughComponents() {
  auto* file = new qx::TUdbFile(nullptr);
  Try([&] {
    file->SetFileName(FilePath());
    file->SetPassword(kPlain);
    file->SetAlias("Fuzz");
    file->Open();
    ReadTable(*file, "ALL", 2, 8);
    ReadTable(*file, "PLAIN", 0, 1);
  });
  file->Free();
}

void ReadThroughDatasets() {
  qx::TUdbDatabase database;
  Try([&] {
    database.SetAlias("FuzzData");
    database.SetFileName(FilePath());
    database.SetPassword(kPlain);
    database.SetActive(true);
    for (int32_t t = 0; t < database.TableCount(); ++t) {
      qx::IqxTable* table = database.GetTable(t);
      if (table == nullptr) continue;
      qx::TDataSet& data = *table->DataSet();
      Try([&] {
        data.Open();
        int32_t records = 0;
        for (data.First(); !data.Eof() && records++ < kRecordsRead; data.Next()) {
          for (int32_t f = 0; f < data.Fields().Count(); ++f) {
            qx::TField& field = data.Fields()[f];
            Try([&] { field.AsString(); });
            if (!field.IsBlob()) continue;
            Try([&] {
              const std::unique_ptr<qx::TStream> stream = data.CreateBlobStream(field, qx::bmRead);
              char bytes[64];
              stream->Seek(-5, qx::TSeekOrigin::soEnd);
              stream->Read(bytes, sizeof bytes);
            });
          }
        }
        // A read-write stream holds the value it changes.
        data.First();
        if (data.Eof()) return;
        data.Edit();
        for (int32_t f = 0; f < data.Fields().Count(); ++f) {
          qx::TField& field = data.Fields()[f];
          if (!field.IsBlob()) continue;
          Try([&] {
            const std::unique_ptr<qx::TStream> stream = data.CreateBlobStream(field, qx::bmReadWrite);
            stream->Seek(2, qx::TSeekOrigin::soBeginning);
            stream->Write("abc", 3);
          });
        }
        data.Cancel();
      });
    }
  });
}

// Makes the edits on the file through the engine, the last one through a
// file layer that crashes it where it says, and reads each edited value
// back before the next. The engine answers damaged contents with its codes.
void Edit(const std::vector<BlobEdit>& edits) {
  if (edits.empty()) return;
  static qx::testing::CrashingFileEnv env;
  env.Reset();
  qx::TODatabase database(&env);
  database.SetFileName(FilePath());
  qx::UdbCoderPtr coder = std::make_unique<qx::TUdbNullCoder>();
  database.SetCoder(coder);
  if (database.Open() != qx::udbOk) return;
  for (const BlobEdit& edit : edits) {
    const int32_t field = edit.table == 0 ? 8 : 1;
    if (edit.crashAt >= 0) {
      env.Reset();
      using Fault = qx::testing::CrashingFileEnv::Fault;
      env.CrashAt(edit.crashAt, edit.torn ? Fault::kTear : Fault::kDrop, 256);
    }
    if (database.Edit(edit.table, edit.record) != qx::udbOk) continue;
    if (edit.grow) {
      const auto length = static_cast<int32_t>(edit.offset + edit.bytes.size());
      database.SetBlobLength(edit.table, field, length, true);
    }
    database.WriteBlobPart(edit.table, field, edit.offset, edit.bytes);
    int32_t position = 0;
    if (edit.cancel)
      database.Cancel(edit.table);
    else
      database.Post(edit.table, position);
    Bytes value(1024);
    int32_t copied = 0;
    database.ReadBlobPart(edit.table, field, edit.record, 0, value, copied);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BlobEdit> edits;
  WriteFile(Patched(data, size, edits));
  Edit(edits);
  ReadThroughComponents();
  ReadThroughDatasets();
  return 0;
}
