// The memory table: a dataset whose records live in memory only. It holds
// the SQLite drivers' query results, the embedded pack's MEMORY tables and
// the XML container's memory tables.
//
// Records are kept in the order of the index fields (IndexFieldNames, or the
// index definition named by IndexName), else in the order they were added.
// The order is an order-statistic B+tree (OrderTree.h), so adding a record,
// finding a key, and going to a record number or a bookmark all cost
// O(log n); beside each record the tree keeps its first index field in a
// typed form, so a search compares those instead of Variants. A record
// keeps its values in 16-byte cells (ValueCell.h), and so do the record
// buffers being edited; a loader fills a new table through the bulk
// appender, in place of Append and Post for each row. A range
// narrows the records shown to those between two keys. With LogChanges on
// (the default) every added, changed or deleted record is remembered until
// CommitUpdates forgets the log or CancelUpdates rolls the records back.
// Closing the table drops its records. A memory table belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DB.h"
#include "OrderTree.h"

namespace qx {

enum TCopyDataSetOption : uint8_t { coStructure, coRestart, coAppend };
using TCopyDataSetOptions = TSet<TCopyDataSetOption>;

class TADMemTable : public TDataSet {
  QX_DECLARE_CLASS()

  explicit TADMemTable(TComponent* owner);
  ~TADMemTable() override;
  TADMemTable(const TADMemTable&) = delete;
  TADMemTable& operator=(const TADMemTable&) = delete;

  // --- Structure
  TIndexDefs& IndexDefs() { return indexDefs_; }
  const TIndexDefs& IndexDefs() const { return indexDefs_; }
  // Closes the table and opens it empty with the field definitions.
  void CreateDataSet();
  // Drops every record and the change log.
  void EmptyDataSet();
  // Fields separated by ";", each optionally followed by ":" and flags: "A"
  // ascending, "D" descending, "N" case-insensitive ("NAME:DN;ID"). Unknown
  // fields raise "Field '%s' not found" and change nothing. The current
  // record stays current. Clears IndexName.
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& names);
  // The index definition that orders the records (descending and
  // case-insensitive by its options); "" for none. Clears IndexFieldNames;
  // an unknown name raises "Index '%s' not found".
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& name);

  // --- Search on the index fields. Keys are given for the first index
  // fields (fewer than all match a leading part). Without index fields they
  // raise "No index currently active".
  // Makes the first record with that key current; false when there is none
  // (the current record stays).
  bool FindKey(const std::vector<Variant>& keys);
  // Makes the first record at or after the key current (the last when all
  // are before it).
  void FindNearest(const std::vector<Variant>& keys);
  // Shows only the records whose keys lie between `startKeys` and `endKeys`
  // (both included; fewer keys compare a leading part), from the first.
  void SetRange(const std::vector<Variant>& startKeys, const std::vector<Variant>& endKeys);
  void CancelRange();

  // Copies the records of `source` (from its first with coRestart, else from
  // its current record), field by field by name, after the records of this
  // table with coAppend (else into an emptied table). With coStructure the
  // table is first made again with the source's fields (and, for a memory
  // table source, its index definitions and index fields). The source's
  // current record is kept.
  void CopyDataSet(TDataSet& source, TCopyDataSetOptions options);

  // --- Change log
  bool LogChanges() const { return logChanges_; }
  void SetLogChanges(bool value) { logChanges_ = value; }
  int32_t ChangeCount() const { return static_cast<int32_t>(log_.size()); }
  bool UpdatesPending() const { return !log_.empty(); }
  // Keeps the records as they are and forgets the log.
  void CommitUpdates();
  // Rolls every logged change back (added records go, changed ones get
  // their old values, deleted ones return) and goes to the first record.
  void CancelUpdates();

  // Adds records at the end of an open table in bulk (a query's rows): each
  // record is begun, filled field by field and placed when it ends, where
  // Append and Post would place it, but outside the dataset's states and
  // events and outside the change log. Values are converted as their
  // fields' SetValue converts them; a field left alone is Null. A record
  // begun and not ended is dropped. The active record is left as it was:
  // First (or Resync) afterwards shows the rows.
  // REQUIRES: the table is open in browse state, and nothing else works on
  // it while the appender lives.
  class TBulkAppender;

  // --- The dataset's answers
  bool IsCursorOpen() const override { return cursorOpen_; }
  int32_t RecordCount() const override;
  int32_t RecNo() const override;
  void SetRecNo(int32_t value) override;
  int32_t CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;
  bool BookmarkValid(const TBookmark& bookmark) const override;
  bool GetFieldData(const TField& field, Variant& value) const override;

  void BeforeDestruction() override;

 protected:
  struct Record;
  class RecordStore;
  struct Buffer;
  struct IndexField {
    int32_t fieldNo;  // 0-based
    bool descending;
    bool caseInsensitive;
  };

  std::unique_ptr<TRecordBuffer> AllocRecordBuffer() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override {}
  void InternalFirst() override { current_ = -1; }
  void InternalLast() override { current_ = VisibleCount(); }
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) override;
  void InternalSetToRecord(TRecordBuffer& buffer) override;
  TBookmark GetBookmarkData(const TRecordBuffer& buffer) const override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalInitRecord(TRecordBuffer& buffer) override;
  void InternalEdit() override;
  void InternalInsert(bool append) override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void SetFieldData(TField& field, const Variant& value) override;

  // For a descendant that keeps its records in a store of its own and shows
  // them through this table: adds a record with these values (one per field
  // definition) in its place, outside the change log and the dataset's
  // states, and returns its bookmark. REQUIRES: the cursor is open, and no
  // record is current (the table is opening or was just emptied; First or
  // GotoBookmark afterwards).
  TBookmark AddStoredRecord(std::vector<Variant> values);

 private:
  // The order of the records.
  TSortPrefix PrefixOf(const Record& record) const;
  // The prefix of a search key (its first value).
  TSortPrefix KeyPrefixOf(const std::vector<Variant>& keys) const;
  // CompareKey, deciding by the prefixes where they can.
  int32_t CompareEntryToKey(const TSortPrefix& prefix, TOrderTree::ItemRef record,
                            const TSortPrefix& keyPrefix, const std::vector<Variant>& keys) const;
  // Records ordered before the key (`orEqual`: before or with it).
  int32_t KeyBound(const std::vector<Variant>& keys, bool orEqual) const;
  int32_t CompareRecords(const Record& a, const Record& b) const;
  // The same order, deciding by the prefixes where they can.
  int32_t CompareEntries(const TSortPrefix& aPrefix, TOrderTree::ItemRef a, const TSortPrefix& bPrefix,
                         const Record& b) const;
  int32_t CompareKey(const Record& record, const std::vector<Variant>& keys) const;
  // Puts a record in its place: by its key, or at `position` without index.
  void Place(Record* record, int32_t position);
  void Reorder();
  Record* RecordAt(int32_t position) const;
  int32_t PositionOf(const Record* record) const;

  std::vector<IndexField> ParseIndexFields(const std::string& names, TIndexOptions options) const;
  void ApplyIndex(std::vector<IndexField> index);
  void CheckIndex() const;
  void UpdateWindow();
  int32_t VisibleCount() const { return hi_ - lo_; }
  Record* VisibleAt(int32_t current) const { return RecordAt(lo_ + current); }
  void PointAt(const Record* record);
  bool Accepts(Record* record) const;
  Record* RecordOf(const TBookmark& bookmark) const;
  TBookmark BookmarkOf(const Record& record) const;
  void FreeRecords();
  void Log(Record* record);
  Buffer& ActiveMemBuffer() const;

  TIndexDefs indexDefs_;
  std::string indexFieldNames_;
  std::string indexName_;
  std::vector<IndexField> index_;
  bool indexPending_ = false;
  bool hasRange_ = false;
  std::vector<Variant> rangeStart_, rangeEnd_;

  std::unique_ptr<RecordStore> store_;  // while open
  TOrderTree order_;
  std::vector<Record*> byId_;  // id - 1 -> record, null once freed
  std::vector<Record*> log_;
  // The values of each logged changed record before its first change.
  std::unordered_map<const Record*, std::vector<Variant>> originals_;
  bool logChanges_ = true;
  bool cursorOpen_ = false;
  uint32_t serial_;
  int32_t lo_ = 0, hi_ = 0;  // the positions shown
  int32_t current_ = -1;     // position among those shown
  int32_t insertAt_ = 0;
  std::unique_ptr<TRecordBuffer> scratch_;
};

class TADMemTable::TBulkAppender {
 public:
  explicit TBulkAppender(TADMemTable& table);
  ~TBulkAppender();
  TBulkAppender(const TBulkAppender&) = delete;
  TBulkAppender& operator=(const TBulkAppender&) = delete;

  void BeginRecord();
  // REQUIRES: a record is begun; the field is one of the table's data fields.
  void SetValue(const TField& field, const Variant& value);
  void EndRecord();

 private:
  TADMemTable& table_;
  Record* record_ = nullptr;
};

}  // namespace qx
