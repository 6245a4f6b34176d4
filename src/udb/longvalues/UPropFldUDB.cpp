#include "UPropFldUDB.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "udb/storage/UdbLow.h"
#include "udb/storage/UdbTable.h"
#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "platform/classes/StringList.h"

namespace qx {

TErrorDescriptor udbFieldSizeExceeded = {
    4127, false, false, false, false, {0},
    "Provider '%s', table '%s': attempting to save more data than fields '%s' size (%d/%d bytes)", 0};
TErrorDescriptor udbSideFileReadFailed = {4128, false, false, false, false, {0}, "Exception reaing blob from .bls", 0};
TErrorDescriptor udbPropertySaveFailed = {4129, false, false, false, true, {0},
                                          "Exception %s saving property %s:%s to field %s.%s", 0};

namespace {

constexpr std::string_view kSideFilePrefix = "BLST_";
constexpr std::string_view kLengthPrefix = "BLEN_";

// The process-wide state of the unit, made at start-up and freed at
// shut-down.
struct TLongValueState {
  // Side-file name to the open side file.
  std::map<std::string, std::unique_ptr<TBlobFile>> sideFiles;
  // Pending-write key to a blob number of the side file.
  std::map<std::string, int32_t, std::less<>> pending;
  // Blobs a stream keeps open between its pieces.
  std::set<std::pair<const TBlobFile*, int32_t>> held;
  // The blob a write without key fills, until its final piece: the field
  // shows it only once the record is posted.
  std::map<const TUdbField*, int32_t> inPlace;
  std::vector<tRegRecord> registry;
};

TLongValueState* state = nullptr;

TLongValueState& State() {
  QX_ASSERT(state != nullptr, "long field values used before start-up");
  return *state;
}

bool EqualLettersAside(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string SideFileName(const TUdbField& field) {
  return std::filesystem::path(field.Table().FileName()).replace_extension(".bls").string();
}

// True while the field's table appends a record: the field's stored value
// then is another record's.
bool Appending(const TUdbField& field) {
  const TOTable* table = field.Table().Database().Table(field.Table().TableIndex());
  return table != nullptr && (table->EditState() & TOTable::kEditAppend) != 0;
}

void BumpChangeCounter(TUdbTable& table) {
  table.SetChangeCounter(table.ChangeCounter() + 1);
}

// Reports a failed side-file read; runs inside the handler of the failure.
void ReportReadFailure() {
  SaveExceptionErrorInfo(0, false);
  ProcessErrorDescriptor(udbSideFileReadFailed);
}

// Opens blob `id` unless an earlier piece of a stream left it open.
void EnsureOpen(TBlobFile& file, int32_t id) {
  if (!State().held.contains({&file, id})) file.BlobOpen(id);
}

void CloseBlob(TBlobFile& file, int32_t id) {
  State().held.erase({&file, id});
  file.BlobClose(id);
}

void CloseQuietly(TBlobFile& file, int32_t id) {
  State().held.erase({&file, id});
  try {
    file.BlobClose(id);
  } catch (const EBlobException&) {
    // Closing only forgets the blob; a failure leaves nothing to undo.
  }
}

void ForgetKey(std::string_view key) {
  auto& pending = State().pending;
  const auto it = pending.find(key);
  if (it != pending.end()) pending.erase(it);
}

void DeleteIgnoringErrors(TBlobFile& file, int32_t id) {
  State().held.erase({&file, id});
  try {
    file.BlobDelete(id);
  } catch (const EBlobException&) {
    // A superseded blob that can not be deleted is only lost space.
  }
}

// The allocation of a blob with a length companion: 512 doubled until it
// holds `length`.
int32_t CompanionAllocation(int32_t start, int32_t length) {
  int64_t allocation = start;
  while (allocation < length) allocation *= 2;
  return static_cast<int32_t>(std::min<int64_t>(allocation, INT32_MAX));
}

std::string ReadSideFileValue(TUdbField& field, int32_t offset, int32_t count, bool& more) {
  const int32_t id = field.GetAsInteger();
  more = false;
  if (id == 0) return {};
  std::string text;
  int32_t size = 0;
  TBlobFile* file = nullptr;
  try {
    file = &SideFileOf(field);
    size = file->BlobOpen(id);
    try {
      file->BlobSeek(id, std::min(offset, size));
      int32_t length;
      if (count != -1 && size >= static_cast<int64_t>(count) + offset) {
        length = count;
      } else if (size < offset) {
        length = 0;
      } else {
        length = size - offset;
      }
      text.resize(static_cast<size_t>(length));
      text.resize(static_cast<size_t>(file->BlobRead(id, text.data(), length)));
    } catch (...) {
      file->BlobClose(id);
      throw;
    }
    file->BlobClose(id);
  } catch (const Exception&) {
    ReportReadFailure();
    text.clear();
    size = 0;
  }
  more = count != -1 && static_cast<int64_t>(text.size()) + offset < size;
  return text;
}

void WriteSideFileChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                        const TLongValuePiece& piece) {
  TBlobFile& file = SideFileOf(field);
  const int32_t fieldValue = field.GetAsInteger();
  int32_t id = piece.inserting ? 0 : fieldValue;
  const bool inPlace = (piece.whole && piece.first && piece.final) || piece.key.empty();
  int32_t blob;
  bool copied = false;
  if (inPlace) {
    auto& started = State().inPlace;
    if (const auto it = started.find(&field); it != started.end()) {
      id = it->second;
      if (piece.final) started.erase(it);
    }
    if (id != 0) {
      try {
        EnsureOpen(file, id);
      } catch (const EBlobException&) {
        id = 0;
      }
    }
    if (id == 0) {
      id = file.BlobCreate(true);
      if (piece.key.empty()) field.SetAsInteger(id);
    }
    blob = id;
    if (!piece.final) started[&field] = blob;
  } else {
    auto& pending = State().pending;
    const auto entry = pending.find(piece.key);
    if (entry == pending.end()) {
      blob = file.BlobCreate(true);
      pending.emplace(piece.key, blob);
    } else {
      blob = entry->second;
      EnsureOpen(file, blob);
    }
    if (piece.first && id != 0 && !(piece.truncate && offset == 0)) {
      file.BlobCopy(id, blob);
      copied = true;
    }
  }
  try {
    // After a copy the position is the copy's end, not the piece's offset.
    if (offset > 0 || copied) file.BlobSeek(blob, offset);
    if (count > 0) file.BlobWrite(blob, bytes, count);
    if (piece.truncate) file.BlobTruncate(blob);
  } catch (...) {
    // Closed, so that a later write or the finish can open it again.
    State().inPlace.erase(&field);
    CloseQuietly(file, blob);
    throw;
  }
  if (!piece.final) {
    State().held.insert({&file, blob});
  } else {
    CloseBlob(file, blob);
    if (piece.inserting || fieldValue != blob) {
      if (piece.inserting || fieldValue == 0) {
        ForgetKey(piece.key);
      } else if (inPlace) {
        ForgetKey(piece.key);
        DeleteIgnoringErrors(file, fieldValue);
      } else {
        State().pending[piece.key] = fieldValue;
      }
      field.SetAsInteger(blob);
    } else {
      ForgetKey(piece.key);
      BumpChangeCounter(field.Table());
    }
  }
  file.Flush();
}

void WriteUdbBlobChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                       const TLongValuePiece& piece) {
  const int32_t end = offset + count;
  TUdbField* companion = FindLengthField(&field);
  // An appended record has no stored value yet.
  const int32_t stored = piece.inserting ? 0 : field.DataSize();
  int32_t allocation;
  if (companion != nullptr) {
    allocation = CompanionAllocation(piece.inserting || stored == 0 ? kCompanionFirstAllocation : stored, end);
  } else {
    allocation = piece.inserting || end >= stored || piece.truncate ? end : stored;
  }
  const bool truncates = piece.truncate && companion == nullptr;
  if (offset > 0 && !piece.inserting && (truncates || stored < allocation)) {
    // The engine keeps the value's bytes when it grows or moves it.
    field.SetBlobLength(allocation, true);
  } else if (offset == 0 && (truncates || piece.inserting || stored < allocation)) {
    field.SetBlobLength(allocation);
  }
  WriteBlobRange(field, bytes, offset, count);
  if (companion != nullptr && (piece.inserting || piece.truncate || companion->GetAsInteger() < end)) {
    companion->SetAsInteger(end);
  }
}

void StartUnit() {
  state = new TLongValueState();
  RegisterRecordClass(TStringList::StaticClassInfo(), &ReadStringsValue, &WriteStringsValue);
  udbFieldSizeExceeded.raise = true;
  udbPropertySaveFailed.raise = true;
  ExceptErrors({udbFieldSizeExceeded.code, udbPropertySaveFailed.code});
}

void FinishUnit() {
  if (state == nullptr) return;
  for (auto& [name, file] : state->sideFiles) file.reset();
  delete state;
  state = nullptr;
}

}  // namespace

const UnitEntry UPropFldUDBUnit = {"UPropFldUDB", &StartUnit, &FinishUnit};

bool IsSideFileField(const TUdbField* field) {
  return state != nullptr && field != nullptr && field->Type() == udbFtLongInt &&
         field->FieldName().starts_with(kSideFilePrefix);
}

TUdbField* FindLengthField(const TUdbField* field) {
  if (field == nullptr || field->Type() != udbFtBlob) return nullptr;
  const TUdbTable& table = field->Table();
  const std::string name = std::string(kLengthPrefix) + field->FieldName();
  for (int32_t i = 0; i < table.FieldCount(); ++i) {
    TUdbField* candidate = table.GetField(i);
    if (candidate->Type() == udbFtLongInt && EqualLettersAside(candidate->FieldName(), name)) return candidate;
  }
  return nullptr;
}

TBlobFile& SideFileOf(const TUdbField& field) {
  auto& files = State().sideFiles;
  const std::string name = SideFileName(field);
  auto it = files.find(name);
  if (it == files.end()) it = files.emplace(name, std::make_unique<TBlobFile>()).first;
  TBlobFile& file = *it->second;
  if (!file.IsOpen()) {
    try {
      std::error_code ignored;
      if (std::filesystem::exists(name, ignored)) {
        file.OpenExisting(name);
      } else {
        file.CreateNew(name, kSideFileBlockSize, kSideFileInitialBlocks);
      }
    } catch (...) {
      files.erase(it);
      throw;
    }
  }
  return file;
}

std::string ReadBlobRange(TUdbField& field, int32_t offset, int32_t count) {
  // One read of the engine, which grows the result as it reads: a count
  // taken from a damaged record sizes nothing before its read fails. Bytes
  // past the value read as zeros, never as whatever memory held.
  std::string result = field.ReadRange(offset, std::max(count, 0));
  result.resize(std::max(result.size(), static_cast<size_t>(std::max(count, 0))), '\0');
  return result;
}

void WriteBlobRange(TUdbField& field, const void* bytes, int32_t offset, int32_t count) {
  const auto* source = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const int32_t piece = std::min(count, kBlobWritePiece);
    field.WritePart(offset, std::span<const uint8_t>(source, static_cast<size_t>(piece)));
    source += piece;
    offset += piece;
    count -= piece;
  }
}

std::string ReadLongValue(TUdbField* field) {
  if (field == nullptr) return {};
  if (IsSideFileField(field)) {
    const int32_t id = field->GetAsInteger();
    if (id < 1) return {};
    try {
      return SideFileOf(*field).BlobReadWhole(id);
    } catch (const Exception&) {
      ReportReadFailure();
    }
    return {};
  }
  if (FindLengthField(field) != nullptr) {
    bool more = false;
    return ReadLongValueChunk(field, 0, -1, more);
  }
  return field->ReadRange(0, -1);
}

std::string ReadLongValueChunk(TUdbField* field, int32_t offset, int32_t count, bool& more) {
  more = false;
  if (field == nullptr) return {};
  if (IsSideFileField(field)) return ReadSideFileValue(*field, offset, count, more);
  // The value's length (its companion's, cut to the stored length) and its
  // bytes come from one read of the engine: one posted version. Never past
  // that length: with a companion the storage beyond it holds no value, or
  // what a longer earlier value left there.
  int32_t total = 0;
  std::string text =
      field->ReadRange(offset, count == -1 ? -1 : std::max(count, 0), FindLengthField(field), total);
  const int64_t left = std::max<int64_t>(int64_t{total} - offset, 0);
  const auto wanted = static_cast<size_t>(count == -1 ? left : std::clamp<int64_t>(count, 0, left));
  // Bytes past what the value held read as zeros, never as whatever memory
  // held.
  text.resize(wanted, '\0');
  more = static_cast<int64_t>(text.size()) + offset < total;
  return text;
}

void WriteLongValue(TUdbField& field, std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  if (IsSideFileField(&field)) {
    TBlobFile& file = SideFileOf(field);
    // A record being appended has no blob yet; the current position shows
    // another record, whose blob must not be overwritten.
    int32_t id = Appending(field) ? 0 : field.GetAsInteger();
    if (id != 0) {
      try {
        file.BlobOpen(id);
      } catch (const EBlobException&) {
        ReportReadFailure();
        id = 0;
      }
    }
    if (id == 0) id = file.BlobCreate(true);
    try {
      if (length > 0) file.BlobWrite(id, text.data(), length);
      file.BlobTruncate(id);
      BumpChangeCounter(field.Table());
    } catch (...) {
      file.BlobClose(id);
      throw;
    }
    file.BlobClose(id);
    field.SetAsInteger(id);
    file.Flush();
    return;
  }
  if (TUdbField* companion = FindLengthField(&field)) {
    field.SetBlobLength(CompanionAllocation(kCompanionFirstAllocation, length));
    WriteBlobRange(field, text.data(), 0, length);
    companion->SetAsInteger(length);
    return;
  }
  TStringStream stream{std::string(text)};
  field.LoadFromStream(stream);
}

void WriteLongValueChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                         const TLongValuePiece& piece) {
  if (IsSideFileField(&field)) {
    WriteSideFileChunk(field, bytes, count, offset, piece);
  } else {
    WriteUdbBlobChunk(field, bytes, count, offset, piece);
  }
}

void FinishLongValueWrite(const TUdbField& field, std::string_view key) {
  TBlobFile& file = SideFileOf(field);
  auto& pending = State().pending;
  const auto it = pending.find(key);
  if (it != pending.end()) {
    const int32_t id = it->second;
    pending.erase(it);
    if (id != 0) DeleteIgnoringErrors(file, id);
  }
  file.Flush();
}

void RegisterRecordClass(const TClassInfo& classType, TRecordReader reader, TRecordWriter writer) {
  auto& registry = State().registry;
  for (tRegRecord& entry : registry) {
    if (entry.classType == &classType) {
      entry.reader = reader;
      entry.writer = writer;
      return;
    }
  }
  registry.push_back({&classType, reader, writer});
}

const tRegRecord* FindRecordClass(const TClassInfo& classType) {
  if (state == nullptr) return nullptr;
  for (const tRegRecord& entry : state->registry) {
    if (entry.classType == &classType) return &entry;
  }
  return nullptr;
}

void ReadStringsValue(TUdbField& field, TObject*& object) {
  auto* list = static_cast<TStringList*>(object);
  list->SetText(field.Type() == udbFtBlob ? ReadLongValue(&field) : field.GetAsString());
}

void WriteStringsValue(TUdbField& field, TObject* object) {
  const auto* list = static_cast<const TStringList*>(object);
  if (field.Type() == udbFtBlob) {
    WriteLongValue(field, list->Text());
  } else {
    field.SetAsString(list->Text());
  }
}

}  // namespace qx
