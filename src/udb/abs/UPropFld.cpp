/*
 * Reads and writes the long values of pack tables in one of three forms, chosen per field on each
 * call: a blob-store integer field whose value is a blob number in a side file, a blob field whose
 * true length sits in a companion integer field, or a plain blob field. Blob2String and
 * String2Blob both check blob-store first, then companion, then plain. The side files and the
 * class registry live in one state object that exists only between StartUnit and FinishUnit. The
 * string-list reader and writer sit on top of the same two calls.
 */
#include "udb/abs/UPropFld.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "udb/longvalues/UPropFldUDB.h"

namespace qx {

// Set to BlobStoreOf by StartUnit and cleared by FinishUnit; while it is null, IsBlobStoreField is
// false, so "BLST_" fields are read and written as plain integers' blobs would not be.
TBlobStoreFunc GetBlobStoreFunc = nullptr;

namespace {

constexpr std::string_view kBlobStorePrefix = "BLST_";
constexpr std::string_view kLengthPrefix = "BLEN_";

// The process-wide state of the unit, from start-up to shut-down.
struct TPropFldState {
  // Side files by path; locked, as any thread's table may reach them.
  std::mutex sideFilesLock;
  std::map<std::string, std::unique_ptr<TBlobFile>> sideFiles;
  std::vector<TABSRecordClass> registry;
};

// Null outside start-up and shut-down, so FindABSRecordClass then finds nothing and BlobStoreOf
// fails its assertion.
TPropFldState* state = nullptr;

void LogBlobStore(std::string_view text) {
  if (NeedProcessForCode(22)) ProcessError(22, text);
}

// Reports a failed side-file read; runs inside the handler of the failure.
void ReportReadFailure() {
  SaveExceptionErrorInfo(0, false);
  ProcessErrorDescriptor(udbSideFileReadFailed);
}

// Doubles from the first allocation until the length fits, in 64 bits so the doubling cannot
// overflow, then caps at INT32_MAX; with a first allocation of 512, a length of 1300 goes 512,
// 1024, 2048 and gives 2048, and a length of 0 or less gives 512.
int32_t CompanionAllocation(int32_t length) {
  int64_t allocation = kCompanionFirstAllocation;
  while (allocation < length) allocation *= 2;
  return static_cast<int32_t>(std::min<int64_t>(allocation, INT32_MAX));
}

// The blob's first `length` bytes, cut at its end. The blob is taken once:
// every access to a pack field copies the whole value, so reading it in
// pieces would cost the square of its size.
std::string ReadCompanionValue(TABSAsUDBField& field, int32_t length) {
  TStringStream stream("");
  field.saveToStream(stream);
  std::string text = stream.DataString();
  // A negative stored length counts as 0; a stored length beyond the blob keeps the whole blob.
  text.resize(std::min(text.size(), static_cast<size_t>(std::max(length, 0))));
  return text;
}

// Stores `text` as the blob's value padded with zeros to its allocation, in
// one setting of the field (see ReadCompanionValue).
void WriteCompanionValue(TABSAsUDBField& field, std::string_view text) {
  std::string value(text);
  value.resize(static_cast<size_t>(CompanionAllocation(static_cast<int32_t>(text.size()))), '\0');
  TStringStream stream(std::move(value));
  field.loadFromStream(stream);
}

// Reuses the field's blob when it still opens; a blob that fails to open is reported and replaced
// by a new one. Empty text writes nothing but still truncates, leaving an empty blob.
void WriteBlobStoreValue(TABSAsUDBField& field, std::string_view text, bool flush) {
  TBlobFile& file = GetBlobStoreFunc(field);
  int32_t id = field.getAsInteger();
  if (id != 0) {
    try {
      file.BlobOpen(id);
    } catch (const Exception&) {
      ReportReadFailure();
      id = 0;
    }
  }
  if (id == 0) {
    LogBlobStore("String2Blob:before GetBlobStoreFunc(field).BlobCreate(false)");
    id = file.BlobCreate(false);
  }
  try {
    if (!text.empty()) file.BlobWrite(id, text.data(), static_cast<int32_t>(text.size()));
    LogBlobStore("String2Blob:before SetEOF");
    // Truncating at the written end drops the tail of a longer previous value.
    file.BlobTruncate(id);
    field.Table().SetVersion(field.Table().GetVersion() + 1);
  } catch (...) {
    // Closes the blob before the error passes on; the field keeps its old number.
    file.BlobClose(id);
    throw;
  }
  file.BlobClose(id);
  // The field gets the number only after the write, truncation and close all succeeded.
  field.setAsInteger(id);
  if (flush) {
    LogBlobStore("String2Blob:before GetBlobStoreFunc(field).Flush");
    file.Flush();
  } else {
    LogBlobStore("String2Blob:Blob writed");
  }
}

void ReadStrings(TABSAsUDBField& field, TObject& object) {
  // The cast relies on the registry matching the exact class, so only a TStringList reaches here.
  auto& list = static_cast<TStringList&>(object);
  list.SetText(field.getUDBType() == absUdbBlob ? Blob2String(&field) : field.getAsString());
}

void WriteStrings(TABSAsUDBField& field, const TObject& object) {
  const auto& list = static_cast<const TStringList&>(object);
  if (field.getUDBType() == absUdbBlob) {
    String2Blob(field, list.Text(), true);
  } else {
    field.setAsString(list.Text());
  }
}

void StartUnit() {
  state = new TPropFldState();
  state->registry.push_back({&TStringList::StaticClassInfo(), &ReadStrings, &WriteStrings});
  GetBlobStoreFunc = &BlobStoreOf;
}

void FinishUnit() {
  GetBlobStoreFunc = nullptr;
  delete state;
  state = nullptr;
}

}  // namespace

const UnitEntry UPropFldUnit = {"UPropFld", &StartUnit, &FinishUnit};

TBlobFile& BlobStoreOf(TABSAsUDBField& field) {
  QX_ASSERT(state != nullptr, "side files used before start-up");
  const std::string path =
      std::filesystem::path(field.Table().DatabaseFileName()).replace_extension(".bls").string();
  // The lock is held across opening or creating the file, so two threads cannot both create the
  // same path.
  std::lock_guard guard(state->sideFilesLock);
  auto it = state->sideFiles.find(path);
  // Each path gets one entry; references returned earlier stay valid because map nodes and the
  // owned files do not move.
  if (it == state->sideFiles.end()) it = state->sideFiles.emplace(path, std::make_unique<TBlobFile>()).first;
  TBlobFile& file = *it->second;
  if (!file.IsOpen()) {
    try {
      std::error_code ignored;
      // An error while checking counts as a missing file, which is then created.
      if (std::filesystem::exists(path, ignored)) {
        file.OpenExisting(path);
      } else {
        file.CreateNew(path, kSideFileBlockSize, kSideFileInitialBlocks);
      }
    } catch (...) {
      // Dropping the entry means the next call tries to open or create the file again.
      state->sideFiles.erase(it);
      throw;
    }
  }
  return file;
}

bool IsBlobStoreField(const TABSAsUDBField* field) {
  return GetBlobStoreFunc != nullptr && field != nullptr && field->getUDBType() == absUdbInt32 &&
         field->getName().starts_with(kBlobStorePrefix);
}

TABSAsUDBField* FindLengthField(const TABSAsUDBField* field) {
  if (field == nullptr || field->getUDBType() != absUdbBlob) return nullptr;
  const std::string name = std::string(kLengthPrefix) + field->getName();
  const TABSAsUDBTable& table = field->Table();
  for (int32_t i = 0; i < table.FieldCount(); ++i) {
    TABSAsUDBField& candidate = table.Fields(i);
    // The first 32-bit integer field whose name matches, ignoring letter case, is the companion.
    if (candidate.getUDBType() == absUdbInt32 && SameText(candidate.getName(), name)) return &candidate;
  }
  return nullptr;
}

std::string Blob2String(TABSAsUDBField* field) {
  if (field == nullptr) return {};
  if (IsBlobStoreField(field)) {
    const int32_t id = field->getAsInteger();
    // Blob number 0 means no value; the side file is not opened at all.
    if (id == 0) return {};
    try {
      return GetBlobStoreFunc(*field).BlobReadWhole(id);
    } catch (const Exception&) {
      ReportReadFailure();
    }
    return {};
  }
  if (TABSAsUDBField* companion = FindLengthField(field))
    return ReadCompanionValue(*field, companion->getAsInteger());
  TStringStream stream("");
  field->saveToStream(stream);
  return stream.DataString();
}

void String2Blob(TABSAsUDBField& field, std::string_view text, bool flush) {
  if (IsBlobStoreField(&field)) {
    WriteBlobStoreValue(field, text, flush);
    return;
  }
  const auto length = static_cast<int32_t>(text.size());
  if (TABSAsUDBField* companion = FindLengthField(&field)) {
    WriteCompanionValue(field, text);
    companion->setAsInteger(length);
    return;
  }
  // Plain form: the text is the whole blob, with no padding and no length field.
  TStringStream stream{std::string(text)};
  field.loadFromStream(stream);
}

const TABSRecordClass* FindABSRecordClass(const TClassInfo& classType) {
  if (state == nullptr) return nullptr;
  for (const TABSRecordClass& entry : state->registry)
    if (entry.classType == &classType) return &entry;
  return nullptr;
}

}  // namespace qx
