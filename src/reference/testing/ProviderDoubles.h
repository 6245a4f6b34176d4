// Test support: table- and stream-provider doubles for the reference
// framework, free of any test framework so that fuzz targets and benchmarks
// can use them too. Header-only; tests, fuzz targets and benchmarks only.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/classes/StringList.h"
#include "reference/streaming/comprw.h"
#include "reference/referent.h"
#include "reference/refprov.h"

namespace qx::testing {

// ---------------------------------------------------------------------------
// Providers

// A node that binds to any class (a field map of one entry) and counts what
// it is asked.
class TTableNodeDouble : public TProviderNode {
  QX_DECLARE_CLASS()

  TTableNodeDouble() = default;

  void Open(const TClassInfo* itemClass, TDataProvider& provider, int32_t flags, TProviderCallback callback,
            void* callbackData) override {
    // The base Open runs first, so its field map is replaced by the one-entry map set after it.
    TProviderNode::Open(itemClass, provider, flags, callback, callbackData);
    FieldMap = {1};
    ++opens;
  }
  void ReadItem(TReferentItem&) override { ++reads; }
  void WriteItem(TReferentItem&) override { ++writes; }

  // The counters are public so that tests can read them.
  int32_t opens = 0, reads = 0, writes = 0;
};

inline const TClassInfo& TTableNodeDouble::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TTableNodeDouble>("TTableNodeDouble", TProviderNode::StaticClassInfo()).Factory<>());
  return info;
}

// A provider of records (idents) or of one whole-collection stream.
class TProviderDouble : public TDataProvider {
 public:
  explicit TProviderDouble(bool keepsRecords) : keepsRecords_(keepsRecords) {}

  const TClassInfo* NodeClass(const TClassInfo&) override {
    // Only record-keeping providers get table nodes; a stream provider gets null.
    return keepsRecords_ ? &TTableNodeDouble::StaticClassInfo() : nullptr;
  }
  bool IsOpen() override { return open; }
  void SetOpen(bool value) override { open = value; }
  uint32_t ReadDataVersion() override { return version; }
  void WriteDataVersion(uint32_t value) override { version = value; }
  // Idents start at 1 and rise by one with each call.
  int32_t NewIdent(TReferentCollection&) override { return ++lastIdent; }
  bool First() override {
    // The cursor resets even with no records, and KeyValues then returns empty keys.
    current = 0;
    return !records.empty();
  }
  // Example with two records: First sets the cursor to 0, Next gives 1 (true), and the next Next
  // gives 2 (false).
  bool Next() override { return ++current < records.size(); }
  // Moves the cursor and reports true once it has run past the last record.
  bool StepRepeatedKey() override { return !Next(); }
  TItemKeys KeyValues() override {
    return current < records.size() ? TItemKeys{records[current]} : TItemKeys{};
  }
  bool ReadStream(std::string& data) override {
    data = stream;
    // An empty stored stream counts as nothing stored and returns false.
    return !stream.empty();
  }
  // The whole collection is serialised on every write; the flag is ignored.
  void WriteStream(TReferentCollection& collection, bool) override { stream = NetObjectToString(collection); }
  bool KeepsRecords() override { return keepsRecords_; }
  // Records are their first key value; a write raises the version, as a
  // table that stores its version does.
  bool Locate(const TItemKeys& keys) override {
    // keys.at(0) throws std::out_of_range when keys are empty.
    const auto found = std::find(records.begin(), records.end(), keys.at(0));
    // When nothing is found, the cursor is set to the size, so KeyValues then returns empty keys.
    current = static_cast<size_t>(found - records.begin());
    return found != records.end();
  }
  void Append(const TItemKeys& keys) override {
    calls.push_back("Append");
    records.push_back(keys.at(0));
    // Leaves the cursor on the new record, which later record calls act on.
    current = records.size() - 1;
  }
  void DeleteRecord() override {
    calls.push_back("Delete");
    // Precondition: current must point at an existing record, as after a successful Locate.
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(current));
  }
  void WriteRecord(TReferentItem&, bool isNew, const std::function<void()>& write) override {
    calls.push_back(isNew ? "Write(new)" : "Write");
    // The throw comes before the write callback and the version bump, so a failed write leaves the
    // version unchanged.
    if (failWrites) throw Exception("write failed");
    write();
    ++version;
  }
  void CollectionChanged(TReferentCollection&) override { calls.push_back("Changed"); }
  void EmptyTable() override {
    calls.push_back("Empty");
    records.clear();
  }
  // Always reports exactly one blob field.
  void BlobFieldNames(TStringList& names) override { names.Add("Photo"); }
  std::string Name() override { return "Double"; }

  // Blob calls record whether the busy bit was set and fail when asked.
  bool ReadBlob(TReferentCollection&, const TItemKeys&, const std::string&, int32_t, int32_t,
                std::string& data, bool& more, int32_t) override {
    // BlobCall may throw before data or more is set.
    BlobCall();
    data = "blob";
    more = false;
    return true;
  }
  int32_t BlobSize(TReferentCollection&, const TItemKeys&, const std::string&, int32_t) override {
    BlobCall();
    return 4;
  }
  bool WriteBlobPart(TReferentCollection&, const TItemKeys&, const std::string&, int32_t, const std::string&,
                     int32_t) override {
    BlobCall();
    return true;
  }

  bool open = true;
  uint32_t version = 0;
  int32_t lastIdent = 0;
  std::vector<int32_t> records;
  size_t current = 0;
  std::string stream;
  bool failBlobCalls = false;
  // One entry per blob call, in call order, recording whether kBusy was set in State.
  std::vector<bool> busyDuringBlobCalls;
  bool failWrites = false;
  std::vector<std::string> calls;

 private:
  void BlobCall() {
    busyDuringBlobCalls.push_back((State & kBusy) != 0);
    // The busy bit is recorded before the throw, so failed calls still appear.
    if (failBlobCalls) throw Exception("blob call failed");
  }
  bool keepsRecords_;
};

// A table provider that keeps a blob per record and field, as a table with
// blob fields does, and records what its blob calls were given.
class TBlobTableDouble : public TProviderDouble {
 public:
  // Always keeps records, so node lookups return the table node.
  TBlobTableDouble() : TProviderDouble(true) {}

  bool ReadBlob(TReferentCollection&, const TItemKeys& keys, const std::string& field, int32_t offset,
                int32_t count, std::string& data, bool& more, int32_t) override {
    // Recorded even for a missing record.
    busy.push_back((State & kBusy) != 0);
    if (!HasRecord(keys)) return false;
    // For an existing record with no blob yet, operator[] creates an empty one, so the read
    // returns empty data and true.
    const std::string& blob = blobs[{keys.at(0), field}];
    // Example: with blob "abcdef", offset 4 and count 5, start is 4, data is "ef" and more is
    // false. A negative offset counts as 0, an offset of 10 clamps to 6, and a count of -1 reads
    // to the end.
    const size_t start = std::min(blob.size(), static_cast<size_t>(std::max(offset, 0)));
    data = blob.substr(start, count < 0 ? std::string::npos : static_cast<size_t>(count));
    more = start + data.size() < blob.size();
    return true;
  }
  // -1 for a missing record.
  int32_t BlobSize(TReferentCollection&, const TItemKeys& keys, const std::string& field, int32_t) override {
    busy.push_back((State & kBusy) != 0);
    // Like ReadBlob, this creates an empty blob for a record that has none yet.
    return HasRecord(keys) ? static_cast<int32_t>(blobs[{keys.at(0), field}].size()) : -1;
  }
  bool WriteBlobPart(TReferentCollection&, const TItemKeys& keys, const std::string& field, int32_t offset,
                     const std::string& data, int32_t flags) override {
    busy.push_back((State & kBusy) != 0);
    // Only the low byte of the flags is kept.
    partFlags.push_back(static_cast<uint8_t>(flags));
    bulkDuringWrites.push_back(BulkCount);
    // Calls are logged before they are refused, so a refused write still shows in busy, partFlags
    // and bulkDuringWrites.
    if (refuseWrites || !HasRecord(keys)) return false;
    std::string& blob = blobs[{keys.at(0), field}];
    const size_t start = static_cast<size_t>(offset);
    // A write past the end pads with NUL bytes: "ab" with "xy" at offset 4 becomes "ab\0\0xy".
    if (blob.size() < start + data.size()) blob.resize(start + data.size());
    blob.replace(start, data.size(), data);
    // Without the flag, "X" at offset 0 over "abc" gives "Xbc"; with it, the result is "X".
    if (flags & bpfTruncate) blob.resize(start + data.size());
    return true;
  }
  void PrepareBlobField(TReferentCollection&, const std::string& field) override {
    fieldCalls.push_back("Prepare " + field);
  }
  void BeginBlobField(TReferentCollection&, const std::string& field) override {
    fieldCalls.push_back("Begin " + field);
  }
  void EndBlobField(TReferentCollection&, const std::string& field) override {
    fieldCalls.push_back("End " + field);
  }

  // Keyed by the record's first key value and the field name.
  std::map<std::pair<int32_t, std::string>, std::string> blobs;
  bool refuseWrites = false;
  std::vector<bool> busy;
  std::vector<uint8_t> partFlags;
  std::vector<int32_t> bulkDuringWrites;
  std::vector<std::string> fieldCalls;

 private:
  bool HasRecord(const TItemKeys& keys) const {
    // Checks the inherited records vector, so Append and DeleteRecord control which blobs are
    // reachable.
    return std::find(records.begin(), records.end(), keys.at(0)) != records.end();
  }
};

}  // namespace qx::testing
