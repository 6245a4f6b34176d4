/*
 * Keeps a dataset's rows in memory: each row is a record whose values share one slab slot in the
 * RecordStore, and the records in view sit in an order tree. The tree is sorted by the active
 * index, or kept in arrival order, and stores a 64-bit prefix of the first index field that
 * settles most comparisons without reading the values. The window lo_..hi_ of tree positions is
 * the range in view, and current_ counts from lo_, so UpdateWindow must follow every change to the
 * tree. byId_ maps a record's 1-based id to the record, and bookmarks are built from the table
 * serial plus that id. While logChanges_ is set, posts and deletes go to log_, and originals_
 * keeps the values from before the first change, until CommitUpdates frees them or CancelUpdates
 * restores them.
 */
#include "MemTable.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "SlabPool.h"
#include "ValueCell.h"
#include "platform/text/StrUtils.h"

namespace qx {

// A record is also an item of the order tree. Its values (one cell per
// field) follow it in the same block of the record store; the values before
// its first logged change are kept in the table's change log.
struct TADMemTable::Record : TOrderTree::Item {
  // unmodified records are not in log_; inserted ones were added while logging; modified ones have
  // their earlier values in originals_; deleted ones are out of the tree but kept for
  // CancelUpdates; dropped ones were inserted and then deleted, so CommitUpdates and CancelUpdates
  // both free them.
  enum Status : uint8_t { unmodified, inserted, modified, deleted, dropped };

  // One more than the record's index in byId_; 0 until the table takes the record, and RecordOf
  // rejects 0.
  uint32_t id = 0;
  Status status = unmodified;

  TValueCell* Values() {
    return reinterpret_cast<TValueCell*>(reinterpret_cast<std::byte*>(this) + kValuesOffset);
  }
  const TValueCell* Values() const { return const_cast<Record*>(this)->Values(); }
  const TValueCell& Value(int32_t fieldNo) const { return Values()[fieldNo]; }

  // The header's size rounded up to a multiple of the cells' alignment: a 24-byte item gives 24 +
  // 4 + 1 = 29 bytes, and with an alignment of 8 that becomes (29 + 7) / 8 * 8 = 32.
  static constexpr size_t kValuesOffset =
      (sizeof(TOrderTree::Item) + sizeof(uint32_t) + sizeof(Status) + alignof(TValueCell) - 1) /
      alignof(TValueCell) * alignof(TValueCell);
};

// The records of an open table. They all have the same size, so they come
// out of a slab pool: adding a row costs no allocation of its own, and the
// values lie beside the record that a search visits.
class TADMemTable::RecordStore {
 public:
  // Each slot holds the record header followed by fieldCount cells. The assertion keeps the header
  // inside the padded offset and makes the cells' alignment enough for the header as well.
  explicit RecordStore(size_t fieldCount)
      : fieldCount_(fieldCount), slots_(Record::kValuesOffset + fieldCount * sizeof(TValueCell)) {
    static_assert(sizeof(Record) <= Record::kValuesOffset && alignof(Record) <= alignof(TValueCell));
  }

  size_t FieldCount() const { return fieldCount_; }

  // A record whose values are Empty.
  Record* New() {
    // The slot is raw memory, so the header and each cell are constructed in place. Delete undoes
    // the same steps in reverse before it gives the slot back.
    auto* record = new (slots_.Allocate()) Record;
    std::uninitialized_default_construct_n(record->Values(), fieldCount_);
    return record;
  }

  void Delete(Record* record) {
    std::destroy_n(record->Values(), fieldCount_);
    record->~Record();
    slots_.Release(record);
  }

  // The values from the record, and into it: as Variants (the change log,
  // stored records), or as the cells of a record buffer.
  void Read(const Record& record, std::vector<Variant>& values) const {
    values.resize(fieldCount_);
    for (size_t i = 0; i < fieldCount_; ++i) values[i] = record.Values()[i].Get();
  }
  void Write(Record& record, const std::vector<Variant>& values) const {
    for (size_t i = 0; i < fieldCount_; ++i) record.Values()[i].Set(values[i]);
  }
  void Read(const Record& record, std::vector<TValueCell>& cells) const {
    cells.resize(fieldCount_);
    for (size_t i = 0; i < fieldCount_; ++i) cells[i].CopyFrom(record.Values()[i]);
  }
  // Leaves the buffer's cells moved-from, so they must be read again (InternalEdit) or reset
  // (InternalInitRecord) before the next edit.
  void MoveInto(Record& record, std::vector<TValueCell>& cells) const {
    for (size_t i = 0; i < fieldCount_; ++i) record.Values()[i] = std::move(cells[i]);
  }

 private:
  size_t fieldCount_;
  TSlabPool slots_;
};

struct TADMemTable::Buffer : TRecordBuffer {
  // Null while a new row is being inserted; the row gets a record only on Post.
  Record* record = nullptr;
  // True while values holds the fields, so GetFieldData and SetFieldData use values instead of
  // record.
  bool editing = false;
  std::vector<TValueCell> values;  // the record being edited or inserted
};

namespace {

// Process-wide, so that a bookmark of another table is told apart.
std::atomic<uint32_t> nextSerial{1};

bool IsText(uint16_t type) { return type == varString || type == varOleStr; }

// The integer kinds and Boolean are all read as int64 through WholeOf, so they order among
// themselves by value.
bool IsWholeNumber(uint16_t type) {
  switch (type) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64: case varBoolean:
      return true;
    default:
      return false;
  }
}

template <class T>
int32_t Order(const T& a, const T& b) {
  // Needs only operator<, and yields -1, 0 or 1.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Numbers in their order, NaN (of any sign) before every one of them and
// equal to another NaN: compared as numbers, a NaN would be equal to
// everything, and an index holding one would have no order to search.
int32_t OrderFloats(double a, double b) {
  const bool aNaN = std::isnan(a), bNaN = std::isnan(b);
  if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? -1 : 1);
  return Order(a, b);
}

// What the order reads of a value, alike for a key (a Variant) and a
// record's cell, which it reads without making a Variant where it can.
// REQUIRES: a whole number (WholeOf), currency (ScaledOf).
int64_t WholeOf(const Variant& value) {
  return value.AsInt64();
}
int64_t WholeOf(const TValueCell& value) {
  return value.Whole();
}
int64_t ScaledOf(const Variant& value) {
  return value.AsCurrency().scaled;
}
int64_t ScaledOf(const TValueCell& value) {
  // The cell's Whole is taken as the scaled value, the same number that AsCurrency().scaled gives
  // for a Variant.
  return value.Whole();
}
double FloatOf(const Variant& value) {
  return value.AsFloat();
}
double FloatOf(const TValueCell& value) {
  const uint16_t type = value.VarType();
  // Float and date cells, and whole numbers (also varError), are read straight from the cell; any
  // other kind goes through a Variant.
  if (type == varDouble || type == varSingle || type == varDate) return value.Float();
  if (IsWholeNumber(type) || type == varError) return static_cast<double>(value.Whole());
  return value.Get().AsFloat();
}
std::u16string WideOf(const Variant& value) {
  return value.AsWideString();
}
std::u16string WideOf(const TValueCell& value) {
  return value.Get().AsWideString();
}

// A value's bytes as the order compares them: those of a byte array, else
// its ANSI text; without a copy where the value holds them.
class ValueText {
 public:
  // view_ may point into owned_, so a copy would point into the other object's string; that is why
  // copying is deleted. For a Variant, ANSI text is viewed in place, and any other non-array kind
  // is converted to ANSI text and kept in owned_.
  explicit ValueText(const Variant& value) {
    if (value.VarType() == varString)
      view_ = value.StringRef();
    else if (value.IsArray())
      view_ = value.Bytes();
    else
      view_ = owned_ = value.AsString();
  }
  // For a cell, ANSI text and byte arrays are viewed in place; any other kind is read as a Variant
  // and converted.
  explicit ValueText(const TValueCell& value) {
    if (value.VarType() == varString || value.VarType() == (varArray | varByte)) {
      view_ = value.Bytes();
    } else {
      const Variant whole = value.Get();
      owned_ = whole.IsArray() ? whole.Bytes() : whole.AsString();
      view_ = owned_;
    }
  }
  ValueText(const ValueText&) = delete;
  ValueText& operator=(const ValueText&) = delete;
  std::string_view View() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

// The order of two field values: Null first, then by the values' kind.
template <class A, class B>
int32_t CompareValues(const A& a, const B& b, bool caseInsensitive) {
  // Null and Empty count as one value below all others. Two whole numbers, or two currencies,
  // compare exactly as int64. Two wide texts compare case-sensitively by UTF-16 unit. Other text
  // pairs compare as ANSI bytes, folded by CompareText when case-insensitive. If either side is an
  // array, both compare as bytes. Everything left, such as a whole number against a double,
  // compares as doubles through OrderFloats.
  const bool aNull = a.IsNull() || a.IsEmpty(), bNull = b.IsNull() || b.IsEmpty();
  if (aNull || bNull) return aNull == bNull ? 0 : (aNull ? -1 : 1);
  const uint16_t ta = a.VarType(), tb = b.VarType();
  if (IsWholeNumber(ta) && IsWholeNumber(tb)) return Order(WholeOf(a), WholeOf(b));
  if (ta == varCurrency && tb == varCurrency) return Order(ScaledOf(a), ScaledOf(b));
  if (IsText(ta) && IsText(tb)) {
    if (ta == varOleStr && tb == varOleStr && !caseInsensitive) return Order(WideOf(a), WideOf(b));
    const ValueText x(a), y(b);
    if (caseInsensitive) return Order(CompareText(x.View(), y.View()), 0);
    return Order(x.View().compare(y.View()), 0);
  }
  if (a.IsArray() || b.IsArray()) {
    const ValueText x(a), y(b);
    return Order(x.View().compare(y.View()), 0);
  }
  return OrderFloats(FloatOf(a), FloatOf(b));
}

// A field value's prefix for the order tree: 64 bits whose unsigned order is
// CompareValues's order among values of the same kind. For numbers, Null
// and currency the bits are the whole value (exact kinds: equal bits are
// equal values); texts and bytes keep their first 8 bytes (or 4 UTF-16
// units), so equal bits leave the comparison to the values. Values of
// different kinds other than Null, and values of no kind here (opaque), are
// compared as values.
enum PrefixKind : uint8_t {
  pkOpaque,
  pkNull,
  pkWhole,
  pkFloat,
  pkCurrency,
  pkBytes,
  pkFoldedText,
  pkWideText
};

// Lies outside -1..1, so it cannot be mistaken for an answer.
constexpr int32_t kUndecided = 2;
// XOR with this bit turns signed order into unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF and 0
// becomes 0x8000000000000000, so negatives sort below.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

bool IsExact(uint8_t kind) {
  // For these kinds equal bits mean equal values; text and byte prefixes cover only the first
  // bytes.
  return kind == pkNull || kind == pkWhole || kind == pkFloat || kind == pkCurrency;
}

// The first bytes of a text, big-endian, padded with zero bytes: a text
// that is the start of another orders before it, as in a byte comparison.
uint64_t LeadingBytes(std::string_view text, bool upperCase) {
  // "AB" gives 0x4142000000000000 and "ABC" gives 0x4142430000000000, so "AB" orders first.
  // Upper-casing each byte gives texts that differ only in case the same prefix.
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = i < text.size() ? (upperCase ? UpCase(text[i]) : text[i]) : '\0';
    bits = bits << 8 | static_cast<unsigned char>(c);
  }
  return bits;
}

uint64_t LeadingUnits(const Variant& value) {
  const std::u16string& text = value.WideStringRef();
  uint64_t bits = 0;
  // Four units, the first in the top 16 bits; a shorter text is padded with 0.
  for (size_t i = 0; i < 4; ++i) bits = bits << 16 | (i < text.size() ? text[i] : 0u);
  return bits;
}

uint64_t LeadingUnits(const TValueCell& value) {
  const std::string_view bytes = value.Bytes();
  uint64_t bits = 0;
  for (size_t i = 0; i < 4; ++i) {
    char16_t unit = 0;
    // The cell holds wide text as raw bytes. A unit is read only when both of its bytes exist, and
    // it is read in the machine's byte order.
    if (2 * i + 1 < bytes.size()) std::memcpy(&unit, bytes.data() + 2 * i, sizeof unit);
    bits = bits << 16 | unit;
  }
  return bits;
}

// Doubles whose unsigned bit order is their numeric order; 0 and -0 are one
// value. Every NaN is 0, below the bits of any number (-infinity's are
// 0x000FFFFFFFFFFFFF), as OrderFloats orders it.
TSortPrefix FloatPrefix(double value) {
  if (std::isnan(value)) return {0, pkFloat};
  // Gives -0 the bits of +0, so the two compare equal.
  if (value == 0) value = 0;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // A negative number has all its bits inverted, so a larger magnitude gives smaller bits; a
  // positive number gets the sign bit set, which puts it above every negative. 1.0
  // (0x3FF0000000000000) becomes 0xBFF0000000000000, and -1.0 becomes 0x400FFFFFFFFFFFFF.
  return {(bits & kSignBit) ? ~bits : bits | kSignBit, pkFloat};
}

template <class Value>
TSortPrefix KeyPrefix(const Value& value, bool caseInsensitive) {
  // Serves a Variant key and a cell alike through the *Of overloads. Case-insensitive text of
  // either kind gets its upper-cased ANSI bytes. ANSI text and byte arrays share pkBytes, as
  // CompareValues also compares them as bytes. Other kinds get the empty prefix and are left to
  // CompareValues.
  if (value.IsNull() || value.IsEmpty()) return {0, pkNull};
  const uint16_t type = value.VarType();
  if (IsWholeNumber(type)) return {static_cast<uint64_t>(WholeOf(value)) ^ kSignBit, pkWhole};
  if (type == varCurrency) return {static_cast<uint64_t>(ScaledOf(value)) ^ kSignBit, pkCurrency};
  if (type == varDouble || type == varSingle || type == varDate) return FloatPrefix(FloatOf(value));
  if (IsText(type) && caseInsensitive) return {LeadingBytes(ValueText(value).View(), true), pkFoldedText};
  if (type == varString || type == (varArray | varByte))
    return {LeadingBytes(ValueText(value).View(), false), pkBytes};
  if (type == varOleStr) return {LeadingUnits(value), pkWideText};
  return {};
}

// CompareValues's answer from two prefixes, or kUndecided.
int32_t ComparePrefixes(const TSortPrefix& a, const TSortPrefix& b) {
  // A Null prefix decides against any other kind, as Null comes first in CompareValues. Different
  // kinds are undecided, because mixed kinds are compared as doubles or bytes, not by these bits.
  // Equal bits of text or bytes leave the rest to the values: two texts sharing their first 8
  // bytes are undecided.
  if (a.kind == pkNull || b.kind == pkNull) return a.kind == b.kind ? 0 : (a.kind == pkNull ? -1 : 1);
  if (a.kind != b.kind || a.kind == pkOpaque) return kUndecided;
  if (a.bits != b.bits) return a.bits < b.bits ? -1 : 1;
  return IsExact(a.kind) ? 0 : kUndecided;
}

}  // namespace

const TClassInfo& TADMemTable::StaticClassInfo() {
  // Registered once, under TDataSet's class info, with a factory that takes an owner.
  static const TClassInfo info(
      TClassDef<TADMemTable>("TADMemTable", TDataSet::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

// Each table takes its own serial from the shared counter.
TADMemTable::TADMemTable(TComponent* owner) : TDataSet(owner), serial_(nextSerial++) {
  // A bookmark holds two uint32 values: the table's serial and the record's id.
  SetBookmarkSize(2 * sizeof(uint32_t));
}

TADMemTable::~TADMemTable() = default;

void TADMemTable::BeforeDestruction() {
  TDataSet::BeforeDestruction();
  // Runs while the members still exist, so each record is destroyed through its store.
  FreeRecords();
}

// ---------------------------------------------------------------------------
// The order

TSortPrefix TADMemTable::PrefixOf(const Record& record) const {
  // Only the first index field makes the prefix; further fields are compared through the records
  // when prefixes tie. Without an index, every record gets the empty prefix.
  if (index_.empty()) return {};
  const IndexField& first = index_.front();
  return KeyPrefix(record.Value(first.fieldNo), first.caseInsensitive);
}

TADMemTable::Record* TADMemTable::RecordAt(int32_t position) const {
  // Positions count over the whole tree, not from lo_.
  return static_cast<Record*>(order_.At(position));
}

int32_t TADMemTable::PositionOf(const Record* record) const {
  return order_.PositionOf(*record);
}

TSortPrefix TADMemTable::KeyPrefixOf(const std::vector<Variant>& keys) const {
  // Called only with an active index: the first key value gets its prefix under the first field's
  // case rule.
  return keys.empty() ? TSortPrefix{} : KeyPrefix(keys.front(), index_.front().caseInsensitive);
}

int32_t TADMemTable::CompareEntryToKey(const TSortPrefix& prefix, TOrderTree::ItemRef record,
                                       const TSortPrefix& keyPrefix, const std::vector<Variant>& keys) const {
  // The sign says where the record lies against the key, in the index's direction. An empty key
  // equals every record, so KeyBound gives 0 or Count for it, and an empty range bound takes in
  // the whole tree.
  if (keys.empty()) return 0;
  // Equal exact prefixes settle the comparison when the key or the index
  // has only the one field.
  const int32_t order = ComparePrefixes(prefix, keyPrefix);
  // When only one of key and index has a second field, CompareKey would compare just the first,
  // which the exact prefix has already done.
  if (order == kUndecided || (order == 0 && keys.size() > 1 && index_.size() > 1))
    return CompareKey(static_cast<const Record&>(record.Get()), keys);
  // Prefix order is ascending; a descending first field flips it.
  return index_.front().descending ? -order : order;
}

int32_t TADMemTable::KeyBound(const std::vector<Variant>& keys, bool orEqual) const {
  // Counts the records ordered before the key, and with orEqual also those equal to it. With
  // first-field values 3, 5, 5, 7 and key 5, it gives 1 without orEqual and 3 with it. The
  // predicate holds for a leading run of the sorted tree.
  const TSortPrefix key = KeyPrefixOf(keys);
  return order_.CountBefore([&](const TSortPrefix& prefix, TOrderTree::ItemRef record) {
    const int32_t order = CompareEntryToKey(prefix, record, key, keys);
    return order < 0 || (orEqual && order == 0);
  });
}

int32_t TADMemTable::CompareKey(const Record& record, const std::vector<Variant>& keys) const {
  // Compares only as many fields as both have, so a key shorter than the index matches every
  // record that begins with it.
  const size_t n = std::min(keys.size(), index_.size());
  for (size_t i = 0; i < n; ++i) {
    const IndexField& key = index_[i];
    const int32_t order = CompareValues(record.Value(key.fieldNo), keys[i], key.caseInsensitive);
    if (order != 0) return key.descending ? -order : order;
  }
  return 0;
}

// Records of equal keys keep the order in which they were added.
int32_t TADMemTable::CompareRecords(const Record& a, const Record& b) const {
  // The id tie-break makes the order total, since no two records share an id; std::sort and the
  // tree search rely on that.
  for (const IndexField& key : index_) {
    const int32_t order = CompareValues(a.Value(key.fieldNo), b.Value(key.fieldNo), key.caseInsensitive);
    if (order != 0) return key.descending ? -order : order;
  }
  return Order(a.id, b.id);
}

int32_t TADMemTable::CompareEntries(const TSortPrefix& aPrefix, TOrderTree::ItemRef a,
                                    const TSortPrefix& bPrefix, const Record& b) const {
  // Works like CompareEntryToKey, but between two records.
  const int32_t order = ComparePrefixes(aPrefix, bPrefix);
  if (order == kUndecided || (order == 0 && index_.size() > 1))
    return CompareRecords(static_cast<const Record&>(a.Get()), b);
  // With a single-field index, equal exact prefixes mean equal keys, so the id decides at once,
  // ascending even for a descending field.
  if (order == 0) return Order(static_cast<const Record&>(a.Get()).id, b.id);
  return index_.front().descending ? -order : order;
}

void TADMemTable::Place(Record* record, int32_t position) {
  // position is used only without an index. With an index, the record's key decides its place, and
  // it goes after tied records with smaller ids.
  const TSortPrefix prefix = PrefixOf(*record);
  if (!index_.empty()) {
    // Rows often come in key order (a query sorted by the index fields): one
    // comparison with the last record places them.
    TSortPrefix lastPrefix;
    // The fast path needs a last item; otherwise the count search below places the record.
    TOrderTree::Item* const last = order_.At(order_.Count() - 1, &lastPrefix);
    if (last && CompareEntries(lastPrefix, TOrderTree::ItemRef(last), prefix, *record) < 0) {
      position = order_.Count();
    } else {
      // The number of records ordered before this one is its sorted position.
      position = order_.CountBefore([&](const TSortPrefix& other, TOrderTree::ItemRef item) {
        return CompareEntries(other, item, prefix, *record) < 0;
      });
    }
  }
  order_.Insert(position, *record, prefix);
}

void TADMemTable::Reorder() {
  // Prefixes are taken again because they depend on the new index's first field. Without an index
  // the order stays as it was and only the prefixes change.
  std::vector<std::pair<TSortPrefix, TOrderTree::Item*>> entries;
  entries.reserve(static_cast<size_t>(order_.Count()));
  for (TOrderTree::Item* item : order_.Items())
    entries.emplace_back(PrefixOf(static_cast<Record&>(*item)), item);
  if (!index_.empty())
    std::sort(entries.begin(), entries.end(), [this](const auto& a, const auto& b) {
      const auto& later = static_cast<const Record&>(*b.second);
      return CompareEntries(a.first, TOrderTree::ItemRef(a.second), b.first, later) < 0;
    });
  // The tree is rebuilt by appending the entries in sorted order.
  order_.Clear();
  for (const auto& [prefix, item] : entries) order_.Insert(order_.Count(), *item, prefix);
}

// ---------------------------------------------------------------------------
// Structure and index

std::unique_ptr<TRecordBuffer> TADMemTable::AllocRecordBuffer() { return std::make_unique<Buffer>(); }

TADMemTable::Buffer& TADMemTable::ActiveMemBuffer() const { return static_cast<Buffer&>(*ActiveBuffer()); }

void TADMemTable::CreateDataSet() {
  // Closing and opening again builds an empty store from the current FieldDefs.
  Close();
  Open();
}

void TADMemTable::EmptyDataSet() {
  // Settles any pending edit first; afterwards First repositions on the emptied table.
  if (Active()) CheckBrowseMode();
  FreeRecords();
  if (Active()) First();
}

void TADMemTable::FreeRecords() {
  order_.Clear();
  if (store_) {
    // Goes through byId_ rather than the tree, because deleted and dropped records that wait in
    // the log are out of the tree but still allocated; freed ids are null.
    for (Record* record : byId_)
      if (record) store_->Delete(record);
    // A fresh store gives the blocks back.
    store_ = std::make_unique<RecordStore>(store_->FieldCount());
  }
  // Ids start again at 1 after this.
  byId_.clear();
  log_.clear();
  originals_.clear();
  UpdateWindow();
}

void TADMemTable::InternalOpen() {
  // A named index definition wins over IndexFieldNames; each setter clears the other setting.
  index_ = indexName_.empty() ? ParseIndexFields(indexFieldNames_, {})
                              : ParseIndexFields(indexDefs_.Find(indexName_).Fields,
                                                 indexDefs_.Find(indexName_).Options);
  // scratch_ is the buffer that Accepts lends to the filter.
  scratch_ = AllocRecordBuffer();
  store_ = std::make_unique<RecordStore>(static_cast<size_t>(FieldDefs().Count()));
  cursorOpen_ = true;
  hasRange_ = false;
  // -1 stands before the first record until the first fetch.
  current_ = -1;
  UpdateWindow();
}

void TADMemTable::InternalClose() {
  FreeRecords();
  // The store goes after its records are freed; the next open makes it again from FieldDefs.
  store_.reset();
  cursorOpen_ = false;
  hasRange_ = false;
}

std::vector<TADMemTable::IndexField> TADMemTable::ParseIndexFields(const std::string& names,
                                                                   TIndexOptions options) const {
  // Each name may carry flags after a colon, in any case: D for descending and N for
  // case-insensitive, so "Name:dn" sorts Name descending without case. The options apply to every
  // field. An unknown field name raises a database error.
  std::vector<IndexField> index;
  for (const std::string& part : SplitFieldNames(names)) {
    const size_t colon = part.find(':');
    const std::string name = Trim(part.substr(0, colon));
    const std::string flags = colon == std::string::npos ? std::string() : UpperCase(part.substr(colon + 1));
    const int32_t fieldNo = FieldDefs().IndexOf(name);
    if (fieldNo < 0) DatabaseError("Field '" + name + "' not found", this);
    index.push_back({fieldNo, options.Contains(ixDescending) || flags.find('D') != std::string::npos,
                     options.Contains(ixCaseInsensitive) || flags.find('N') != std::string::npos});
  }
  return index;
}

void TADMemTable::ApplyIndex(std::vector<IndexField> index) {
  // While closed, only the names are kept and InternalOpen parses them later. The current record
  // is remembered by pointer, so the cursor stays on it after the reorder. The range is dropped
  // because its keys belonged to the old index.
  if (!cursorOpen_) return;
  CheckBrowseMode();
  const Buffer* buffer = static_cast<const Buffer*>(ActiveBuffer());
  const Record* keep = buffer ? buffer->record : nullptr;
  index_ = std::move(index);
  hasRange_ = false;
  Reorder();
  UpdateWindow();
  if (keep) PointAt(keep);
  Resync({});
}

void TADMemTable::SetIndexFieldNames(const std::string& names) {
  std::vector<IndexField> index;
  // Parsing comes before the assignments, so a raised error leaves the settings unchanged.
  if (cursorOpen_) index = ParseIndexFields(names, {});
  indexFieldNames_ = names;
  indexName_.clear();
  ApplyIndex(std::move(index));
}

void TADMemTable::SetIndexName(const std::string& name) {
  std::vector<IndexField> index;
  if (!name.empty()) {
    const TIndexDef& def = indexDefs_.Find(name);
    if (cursorOpen_) index = ParseIndexFields(def.Fields, def.Options);
  }
  indexName_ = name;
  indexFieldNames_.clear();
  ApplyIndex(std::move(index));
}

void TADMemTable::CheckIndex() const {
  if (index_.empty()) DatabaseError("No index currently active", this);
}

void TADMemTable::UpdateWindow() {
  // Positions shift whenever the tree changes, so this runs after each insertion, removal and
  // reorder. With a range, lo_ is the first record not below the start keys and hi_ is past the
  // last record not above the end keys. max keeps the window empty rather than inverted: start 7
  // and end 3 over keys 1..10 give lo_ 6 and hi_ max(6, 3) = 6.
  if (hasRange_ && !index_.empty()) {
    lo_ = KeyBound(rangeStart_, false);
    hi_ = std::max(lo_, KeyBound(rangeEnd_, true));
  } else {
    lo_ = 0;
    hi_ = order_.Count();
  }
}

void TADMemTable::PointAt(const Record* record) {
  // The result falls outside the window's positions if the record lies outside the window.
  current_ = PositionOf(record) - lo_;
}

// ---------------------------------------------------------------------------
// Search and ranges

bool TADMemTable::FindKey(const std::vector<Variant>& keys) {
  CheckBrowseMode();
  CheckIndex();
  // The first record not below the key, but never before the window. It counts as found only if it
  // compares equal, and the scroll events fire only then.
  const int32_t position = std::max(KeyBound(keys, false), lo_);
  if (position >= hi_) return false;
  TSortPrefix prefix;
  TOrderTree::Item* const found = order_.At(position, &prefix);
  if (CompareEntryToKey(prefix, TOrderTree::ItemRef(found), KeyPrefixOf(keys), keys) != 0) return false;
  if (BeforeScroll) BeforeScroll(*this);
  current_ = position - lo_;
  Resync({rmExact, rmCenter});
  if (AfterScroll) AfterScroll(*this);
  return true;
}

void TADMemTable::FindNearest(const std::vector<Variant>& keys) {
  CheckBrowseMode();
  CheckIndex();
  if (BeforeScroll) BeforeScroll(*this);
  // Clamped to the window's last record, so a key past every record lands on the last one.
  current_ = std::min(std::max(KeyBound(keys, false), lo_), hi_ - 1) - lo_;
  Resync({rmCenter});
  if (AfterScroll) AfterScroll(*this);
}

void TADMemTable::SetRange(const std::vector<Variant>& startKeys, const std::vector<Variant>& endKeys) {
  CheckBrowseMode();
  CheckIndex();
  // The keys are kept so that UpdateWindow can recompute the window after each change.
  rangeStart_ = startKeys;
  rangeEnd_ = endKeys;
  hasRange_ = true;
  UpdateWindow();
  First();
}

void TADMemTable::CancelRange() {
  CheckBrowseMode();
  hasRange_ = false;
  UpdateWindow();
  First();
}

// ---------------------------------------------------------------------------
// Fetching and positions

TGetResult TADMemTable::GetRecord(TRecordBuffer& record, TGetMode mode, bool) {
  // The buffer gets only the record pointer, and GetFieldData reads the values from the record. A
  // record the filter rejects is skipped in the same direction; for gmCurrent it is an error. The
  // third argument is unused.
  if (!cursorOpen_) return grError;
  const int32_t count = VisibleCount();
  if (count == 0) return mode == gmPrior ? grBOF : grEOF;
  for (;;) {
    switch (mode) {
      case gmCurrent:
        if (current_ < 0 || current_ >= count) return grError;
        break;
      case gmNext:
        if (current_ + 1 >= count) return grEOF;
        ++current_;
        break;
      case gmPrior:
        if (current_ <= 0) return grBOF;
        // After EOF current_ may equal count, and the clamp steps back to the last record: with
        // count 5, current_ 5 becomes 4.
        current_ = std::min(current_, count) - 1;
        break;
    }
    auto& buffer = static_cast<Buffer&>(record);
    buffer.record = VisibleAt(current_);
    buffer.editing = false;
    buffer.BookmarkFlag = bfCurrent;
    if (FilterRecord(buffer)) return grOK;
    if (mode == gmCurrent) return grError;
  }
}

bool TADMemTable::Accepts(Record* record) const {
  // Lends the scratch buffer to FilterRecord, which is not const, hence the const_cast; whatever
  // scratch_ held is overwritten.
  auto& buffer = static_cast<Buffer&>(*scratch_);
  buffer.record = record;
  buffer.editing = false;
  return const_cast<TADMemTable*>(this)->FilterRecord(buffer);
}

int32_t TADMemTable::RecordCount() const {
  if (!cursorOpen_) return 0;
  // With a filter handler, every record in the window is tested, so the count costs a full pass.
  if (!Filtered() || !HasFilterHandler()) return VisibleCount();
  int32_t count = 0;
  for (int32_t i = 0; i < VisibleCount(); ++i) count += Accepts(VisibleAt(i)) ? 1 : 0;
  return count;
}

int32_t TADMemTable::RecNo() const {
  const Buffer* buffer = cursorOpen_ ? static_cast<const Buffer*>(ActiveBuffer()) : nullptr;
  // -1 while inserting, with no record, or for a record no longer in the tree.
  if (!buffer || !buffer->record || !buffer->record->InTree() || State() == dsInsert) return -1;
  const int32_t position = PositionOf(buffer->record) - lo_;
  if (!Filtered() || !HasFilterHandler()) return position + 1;
  int32_t number = 0;
  // Counts the accepted records up to and including this one, so the result is 1-based.
  for (int32_t i = 0; i <= position; ++i) number += Accepts(VisibleAt(i)) ? 1 : 0;
  return number;
}

void TADMemTable::SetRecNo(int32_t value) {
  CheckBrowseMode();
  // value is 1-based, like RecNo and RecordCount.
  if (value < 1 || value > RecordCount() || value == RecNo()) return;
  if (BeforeScroll) BeforeScroll(*this);
  if (!Filtered() || !HasFilterHandler()) {
    current_ = value - 1;
  } else {
    // Walks until value accepted records are passed, which leaves current_ one beyond the target.
    // Value 2, with positions 0 and 2 accepted and 1 rejected, stops at 3, and the decrement gives
    // 2.
    for (current_ = 0; value > 0; ++current_) value -= Accepts(VisibleAt(current_)) ? 1 : 0;
    --current_;
  }
  Resync({});
  if (AfterScroll) AfterScroll(*this);
}

void TADMemTable::InternalSetToRecord(TRecordBuffer& record) {
  const Record* target = static_cast<Buffer&>(record).record;
  // A record removed from the tree has no position, so the cursor stays where it is.
  if (target && target->InTree()) PointAt(target);
}

TBookmark TADMemTable::GetBookmarkData(const TRecordBuffer& record) const {
  const Record* target = static_cast<const Buffer&>(record).record;
  return target ? BookmarkOf(*target) : TBookmark();
}

TBookmark TADMemTable::BookmarkOf(const Record& record) const {
  // The two parts in the machine's byte order, 8 bytes in all.
  const uint32_t parts[2] = {serial_, record.id};
  return TBookmark(reinterpret_cast<const char*>(parts), sizeof parts);
}

TADMemTable::Record* TADMemTable::RecordOf(const TBookmark& bookmark) const {
  uint32_t parts[2];
  if (bookmark.size() != sizeof parts) return nullptr;
  std::memcpy(parts, bookmark.data(), sizeof parts);
  // Rejects a bookmark of another table, an id of 0 or past byId_, a freed record, a record out of
  // the tree, and one outside the window.
  if (parts[0] != serial_ || parts[1] == 0 || parts[1] > byId_.size()) return nullptr;
  Record* record = byId_[parts[1] - 1];
  if (!record || !record->InTree()) return nullptr;
  const int32_t position = PositionOf(record);
  return position >= lo_ && position < hi_ ? record : nullptr;
}

void TADMemTable::InternalGotoBookmark(const TBookmark& bookmark) {
  const Record* record = RecordOf(bookmark);
  if (!record) DatabaseError("Record not found", this);
  PointAt(record);
}

bool TADMemTable::BookmarkValid(const TBookmark& bookmark) const { return RecordOf(bookmark) != nullptr; }

int32_t TADMemTable::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  // Records that resolve compare by position; otherwise the bookmarks' bytes give a fixed order.
  if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
  const Record* x = RecordOf(a);
  const Record* y = RecordOf(b);
  if (x && y) return Order(PositionOf(x), PositionOf(y));
  return Order(a.compare(b), 0);
}

bool TADMemTable::GetFieldData(const TField& field, Variant& value) const {
  const auto* buffer = static_cast<const Buffer*>(ActiveBuffer());
  // Field numbers are 1-based and cells are 0-based. The result is false for Null, with value
  // still set.
  if (!buffer || (!buffer->editing && !buffer->record)) return false;
  const int32_t at = field.FieldNo() - 1;
  value = (buffer->editing ? buffer->values[static_cast<size_t>(at)] : buffer->record->Value(at)).Get();
  return !value.IsNull();
}

// ---------------------------------------------------------------------------
// Editing and the change log

void TADMemTable::InternalInitRecord(TRecordBuffer& record) {
  auto& buffer = static_cast<Buffer&>(record);
  // Every value starts as Null, which also resets cells a previous post moved from; the buffer has
  // no record until Post.
  buffer.values.resize(static_cast<size_t>(FieldDefs().Count()));
  for (TValueCell& value : buffer.values) value.SetNull();
  buffer.record = nullptr;
  buffer.editing = true;
}

void TADMemTable::InternalEdit() {
  Buffer& buffer = ActiveMemBuffer();
  // Works on a copy, so the record changes only in InternalPost.
  store_->Read(*buffer.record, buffer.values);
  buffer.editing = true;
}

void TADMemTable::InternalInsert(bool append) {
  // insertAt_ is a tree position that Place uses only without an index. Appending, or inserting
  // with no current record, goes to the window's end; otherwise the row goes before the current
  // record.
  const bool onRecord = current_ >= 0 && current_ < VisibleCount();
  insertAt_ = append || !onRecord ? hi_ : lo_ + current_;
}

void TADMemTable::Log(Record* record) {
  // Only the first change is logged, so originals_ keeps the values from before it; inserted
  // records are not logged again.
  if (record->status != Record::unmodified) return;
  store_->Read(*record, originals_[record]);
  record->status = Record::modified;
  log_.push_back(record);
}

void TADMemTable::InternalPost() {
  Buffer& buffer = ActiveMemBuffer();
  Record* record = buffer.record;
  if (State() == dsEdit) {
    // Logged before the values are overwritten, so originals_ gets the old values.
    if (logChanges_) Log(record);
    const bool keyed = !index_.empty();
    // The record leaves the tree before its values change and comes back where its new key
    // belongs; without an index it keeps its place.
    if (keyed) order_.Remove(*record);
    store_->MoveInto(*record, buffer.values);
    if (keyed) Place(record, 0);
  } else {
    record = store_->New();
    // The id names the next slot of byId_, so byId_[id - 1] is this record.
    record->id = static_cast<uint32_t>(byId_.size() + 1);
    byId_.push_back(record);
    store_->MoveInto(*record, buffer.values);
    if (logChanges_) {
      record->status = Record::inserted;
      log_.push_back(record);
    }
    Place(record, insertAt_);
  }
  buffer.editing = false;
  buffer.record = record;
  UpdateWindow();
  // The cursor follows the posted record, wherever the index put it.
  PointAt(record);
}

TBookmark TADMemTable::AddStoredRecord(std::vector<Variant> values) {
  // Missing trailing values become Null and extra ones are dropped. The record is added unlogged,
  // so it reads as unmodified.
  values.resize(store_->FieldCount(), Variant::Null());
  Record* record = store_->New();
  record->id = static_cast<uint32_t>(byId_.size() + 1);
  byId_.push_back(record);
  store_->Write(*record, values);
  Place(record, order_.Count());
  UpdateWindow();
  return BookmarkOf(*record);
}

TADMemTable::TBulkAppender::TBulkAppender(TADMemTable& table) : table_(table) {}

TADMemTable::TBulkAppender::~TBulkAppender() {
  // A record that was begun but not ended is freed along with the appender.
  if (record_) table_.store_->Delete(record_);
}

void TADMemTable::TBulkAppender::BeginRecord() {
  // The slot is reused until EndRecord hands it over, and each BeginRecord resets every value to
  // Null.
  if (!record_) record_ = table_.store_->New();
  for (size_t i = 0; i < table_.store_->FieldCount(); ++i) record_->Values()[i].SetNull();
}

void TADMemTable::TBulkAppender::SetValue(const TField& field, const Variant& value) {
  // Needs a begun record; the value passes through the field's Converted first.
  record_->Values()[field.FieldNo() - 1].Set(field.Converted(value));
}

void TADMemTable::TBulkAppender::EndRecord() {
  // The table takes the record unlogged, at the end or at its key, and the next BeginRecord takes
  // a new slot.
  Record* record = std::exchange(record_, nullptr);
  record->id = static_cast<uint32_t>(table_.byId_.size() + 1);
  table_.byId_.push_back(record);
  table_.Place(record, table_.order_.Count());
  table_.UpdateWindow();
}

void TADMemTable::InternalCancel() {
  // Only the edit values are dropped; the record itself was never changed.
  if (ActiveBuffer()) ActiveMemBuffer().editing = false;
}

void TADMemTable::InternalDelete() {
  // The record leaves the tree at once, so the window shrinks. With logging, an inserted record
  // becomes dropped and is already in log_. An unmodified one becomes deleted and enters log_ with
  // no originals, since its values are unchanged. A modified one keeps its originals.
  Record* record = VisibleAt(current_);
  order_.Remove(*record);
  UpdateWindow();
  if (!logChanges_) {
    // Gone for good, also from the log of its earlier changes.
    if (record->status != Record::unmodified) {
      log_.erase(std::find(log_.begin(), log_.end(), record));
      originals_.erase(record);
    }
    // Nulling the slot makes the record's bookmarks invalid.
    byId_[record->id - 1] = nullptr;
    store_->Delete(record);
    return;
  }
  switch (record->status) {
    case Record::inserted: record->status = Record::dropped; break;
    case Record::unmodified: record->status = Record::deleted; log_.push_back(record); break;
    default: record->status = Record::deleted; break;
  }
}

void TADMemTable::SetFieldData(TField& field, const Variant& value) {
  // Writes only into the edit buffer; Post moves the values into the record.
  ActiveMemBuffer().values[static_cast<size_t>(field.FieldNo() - 1)].Set(value);
}

void TADMemTable::CommitUpdates() {
  if (Active()) CheckBrowseMode();
  // Deleted and dropped records are already out of the tree, so freeing them is all that is left;
  // all other logged records stay as unmodified.
  for (Record* record : log_) {
    if (record->status == Record::deleted || record->status == Record::dropped) {
      byId_[record->id - 1] = nullptr;
      store_->Delete(record);
    } else {
      record->status = Record::unmodified;
    }
  }
  log_.clear();
  originals_.clear();
}

void TADMemTable::CancelUpdates() {
  if (Active()) CheckBrowseMode();
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    Record* record = *it;
    // Inserted and dropped records are freed. Modified and deleted ones get back their logged
    // values, though a record deleted without changes has none, and return to the tree at their
    // key.
    if (record->status == Record::inserted || record->status == Record::dropped) {
      if (record->InTree()) order_.Remove(*record);
      byId_[record->id - 1] = nullptr;
      store_->Delete(record);
      continue;
    }
    if (record->InTree()) order_.Remove(*record);
    if (const auto original = originals_.find(record); original != originals_.end())
      store_->Write(*record, original->second);
    record->status = Record::unmodified;
    // Without an index a returning record goes to the end.
    Place(record, order_.Count());
  }
  log_.clear();
  originals_.clear();
  UpdateWindow();
  if (Active()) First();
}

// ---------------------------------------------------------------------------
// Copying

void TADMemTable::CopyDataSet(TDataSet& source, TCopyDataSetOptions options) {
  // With coStructure, the fields are rebuilt from the source's fields, and the index settings come
  // along when the source is another TADMemTable. Otherwise rows go into this table's current
  // fields, which are emptied first unless coAppend is given.
  if (options.Contains(coStructure)) {
    Close();
    FieldDefs().Clear();
    for (int32_t i = 0; i < source.FieldCount(); ++i) {
      const TField& field = source.Fields()[i];
      FieldDefs().Add(field.FieldName(), field.DataType(), field.Size(), field.Required()).Precision =
          field.Precision();
    }
    if (auto* table = dynamic_cast<TADMemTable*>(&source)) {
      indexDefs_ = table->indexDefs_;
      indexFieldNames_ = table->indexFieldNames_;
      indexName_ = table->indexName_;
    }
    CreateDataSet();
  } else if (!Active()) {
    Open();
  } else if (!options.Contains(coAppend)) {
    EmptyDataSet();
  }
  std::vector<std::pair<TField*, const TField*>> pairs;
  // Fields are matched by name; a field the source lacks stays Null in each appended row.
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (const TField* from = source.FindField(Fields()[i].FieldName())) pairs.emplace_back(&Fields()[i], from);
  // The source's position is saved here and restored after the copy.
  const TBookmark saved = source.GetBookmark();
  source.DisableControls();
  DisableControls();
  try {
    // Without coRestart, the copy starts at the source's current record.
    if (options.Contains(coRestart)) source.First();
    for (; !source.Eof(); source.Next()) {
      Append();
      for (const auto& [to, from] : pairs) to->SetValue(from->GetValue());
      Post();
    }
  } catch (...) {
    // On failure, the pending append is cancelled and both sets get their controls back, in
    // reverse order, before the exception is rethrown.
    Cancel();
    EnableControls();
    source.EnableControls();
    throw;
  }
  EnableControls();
  try {
    source.GotoBookmark(saved);
  } catch (const EDatabaseError&) {
    // A source that cannot go back stays after its last record.
  }
  source.EnableControls();
}

}  // namespace qx
