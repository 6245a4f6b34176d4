/*
 * Serializes an object graph into two parts: a struc part of length-prefixed property names and
 * {0, level} end pairs, and a data part of values written through the TWriter base. The first item
 * of a collection builds the names, and later items normally check their names against those in
 * place, so repeated items add values only. In the self-describing form the names go into the data
 * as list entries instead. The single-stream constructor frames its output as a 4-byte StrucSize,
 * the struc part, then the data part, and Finish joins them from a buffer. Scope classes save and
 * restore the mask, level and nesting state around nested writes, and WriteRootObject sets up
 * levels and the prop-list cache.
 */
#include "NetWriter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "foundation/collections/exttypes.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "platform/processes/TickCount.h"
#include "platform/text/Utf8.h"

namespace qx {

// ---------------------------------------------------------------------------
// Filters and property-list storage

void TTransferNetWriterFilterClass::Accept(TNetWriter& writer, TSortCollection* collection, bool& accept,
                                           TIdentItem& item) {
  // The flag is ANDed, so a rejection by an earlier filter in the chain stays a rejection whatever
  // the item answers.
  accept = accept && item.CanBeTransfered(collection, &writer);
}

// Searches from the back, so when the same class key was added twice the most recent list wins; an
// unknown key yields nullptr. The search is linear in the number of classes met.
const TPropList* TMultiClassPropListStorage::Get(const void* classKey) {
  for (auto it = lists_.rbegin(); it != lists_.rend(); ++it)
    if (it->first == classKey) return it->second.get();
  return nullptr;
}

// Each list lives behind its own unique_ptr, so the returned reference stays valid when the vector
// later reallocates.
const TPropList& TMultiClassPropListStorage::Add(const void* classKey, TPropList list) {
  lists_.emplace_back(classKey, std::make_unique<TPropList>(std::move(list)));
  return *lists_.back().second;
}

namespace {

// Process-wide starting value for WriteDefaults, read once by each constructor; it is atomic so
// that setting it and constructing writers on other threads do not race.
std::atomic<bool> writeDefaultsDefault{true};

// Every published property of the class, inherited ones first.
TPropList AllPublishedProperties(const TClassInfo& classInfo) {
  const auto properties = classInfo.Properties();
  return TPropList(properties.begin(), properties.end());
}

// The names of the elements in `bits`, up to the first one beyond the
// element type (integer element types use all 32 bits).
std::vector<std::string> SetElementNames(const TTypeInfo& setType, uint32_t bits) {
  // The set type must have a component type; it is dereferenced without a check.
  const TTypeInfo& element = *setType.CompType();
  // Example: an enumeration with MaxValue 2 and bits 0b1101 yields the names of elements 0 and 2,
  // then bit 3 exceeds highest and ends the loop.
  const int32_t highest = element.Kind() == tkEnumeration ? element.MaxValue() : 31;
  std::vector<std::string> names;
  for (int32_t i = 0; i < 32; ++i) {
    if (!(bits & (1u << i))) continue;
    if (i > highest) break;
    names.push_back(GetEnumName(element, i));
  }
  return names;
}

}  // namespace

// Example: 1.5 days gives 129600 seconds, which is one whole day plus 12 hours, so the text is
// "P1DT12H0M0S". 1/24 day gives "PT1H0M0S". Negative spans are formatted from the absolute value
// and prefixed with "-".
std::string IsoDuration(double days) {
  // Whole milliseconds first, so that an hour stored as 1/24 day is not cut
  // to 59 minutes 59 seconds; then the seconds are truncated.
  const int64_t seconds = std::llround(std::fabs(days) * 86400000.0) / 1000;
  // Narrows each component to int32 for Format; hours, minutes and seconds are already below 24 or
  // 60.
  const auto part = [](int64_t value) { return static_cast<int32_t>(value); };
  const int64_t wholeDays = seconds / 86400;
  const int32_t hours = part(seconds / 3600 % 24), minutes = part(seconds / 60 % 60),
                secs = part(seconds % 60);
  const std::string text = wholeDays == 0 ? Format("PT%dH%dM%dS", {hours, minutes, secs})
                                          : Format("P%dDT%dH%dM%dS", {part(wholeDays), hours, minutes, secs});
  return days < 0 ? "-" + text : text;
}

// Relaxed use is enough: the value is read once per constructed writer and guards no other data.
bool WriteDefaultsDefault() {
  return writeDefaultsDefault.load();
}
void SetWriteDefaultsDefault(bool value) {
  writeDefaultsDefault.store(value);
}

// ---------------------------------------------------------------------------
// Scopes of the nesting state

// Puts a mask in force for a nested write and restores the outer one.
class TNetWriter::MaskScope {
 public:
  // The initializer of outer_ reads mask_, which is valid only because mask_ is declared before
  // outer_. A null mask is allowed and puts "no mask" in force, which accepts every name. The
  // scope owns the nested mask, so it is freed when the scope ends.
  MaskScope(TNetWriter& writer, std::unique_ptr<TMask> mask)
      : writer_(writer), mask_(std::move(mask)), outer_(std::exchange(writer.mask_, mask_.get())) {}
  // Restores the outer mask even when the nested write throws, since destructors run during
  // unwinding.
  ~MaskScope() { writer_.mask_ = outer_; }
  MaskScope(const MaskScope&) = delete;
  MaskScope& operator=(const MaskScope&) = delete;

 private:
  TNetWriter& writer_;
  std::unique_ptr<TMask> mask_;
  TMask* outer_;
};

// One level deeper in the struc part (and one deeper in nesting) for its
// lifetime; levels therefore always fall back as they rose.
class TNetWriter::LevelScope {
 public:
  // level_ is the number written into end pairs; depth_ counts nesting so that slicing applies to
  // the top-level collection only.
  explicit LevelScope(TNetWriter& writer) : writer_(writer) {
    ++writer_.level_;
    ++writer_.depth_;
  }
  ~LevelScope() {
    --writer_.level_;
    --writer_.depth_;
  }
  LevelScope(const LevelScope&) = delete;
  LevelScope& operator=(const LevelScope&) = delete;

 private:
  TNetWriter& writer_;
};

// Saves what a nested collection changes (path prefix, building, writing of
// defaults) and restores it however the collection ends.
class TNetWriter::NestingScope {
 public:
  // The nested collection starts with an empty path prefix so its items' names are not flattened
  // under the enclosing object's dotted path.
  explicit NestingScope(TNetWriter& writer)
      : writer_(writer),
        prefix_(std::exchange(writer.pathPrefix_, {})),
        building_(writer.building_),
        writeDefaults_(writer.WriteDefaults) {}
  ~NestingScope() {
    writer_.pathPrefix_ = std::move(prefix_);
    writer_.building_ = building_;
    writer_.WriteDefaults = writeDefaults_;
  }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  TNetWriter& writer_;
  std::string prefix_;
  bool building_;
  bool writeDefaults_;
};

// ---------------------------------------------------------------------------
// Creation and framing

namespace detail {

// With a memory output the data goes straight to the output and the struc part is collected apart;
// with any other output the struc part goes straight after the placeholder and the data is held in
// a heap buffer. Exactly one buffer exists, which Finish later uses to tell the cases apart.
NetWriterDataBuffer::NetWriterDataBuffer(TStream& output)
    : memoryOutput(dynamic_cast<TCustomMemoryStream*>(&output)) {
  if (memoryOutput) strucBuffer = std::make_unique<TCustomMemoryStream>();
  else dataBuffer = std::make_unique<tHeapMemStream>();
}

}  // namespace detail

// The output's current end must be where the frame begins.
TNetWriter::TNetWriter(TStream& stream, std::string_view maskText)
    : NetWriterDataBuffer(stream), TWriter(DataStream(stream)) {
  // StrucSize is the distance to the output's end, which is the struc part's
  // length only when nothing follows the placeholder.
  QX_ASSERT(stream.GetPosition() == stream.GetSize(), "TNetWriter must start at the end of its stream");
  output_ = &stream;
  // In the memory case the struc bytes are collected in strucBuffer; otherwise they are written
  // into the output itself, right after the placeholder.
  strucStream_ = memoryOutput ? static_cast<TStream*>(strucBuffer.get()) : &stream;
  // strucMemory_ lets ReadStrucByte and WriteSchemaName work on the struc bytes directly instead
  // of reading through the stream.
  strucMemory_ = memoryOutput ? strucBuffer.get() : nullptr;
  // The placeholder position is kept so Finish can go back and store the real StrucSize there.
  strucSizePos_ = stream.GetPosition();
  const int32_t placeholder = 0;
  stream.WriteBuffer(&placeholder, 4);
  // The transfer filter is the default head of the filter chain; SetFilter puts later filters in
  // front of it.
  filter_ = MakeRef<TTransferNetWriterFilterClass>();
  // The writer owns the root mask; mask_ is only a pointer that the scope classes swap for nested
  // masks and then restore.
  rootMask_ = WriterMask(maskText);
  mask_ = rootMask_.get();
  WriteDefaults = WriteDefaultsDefault();
}

// With separate struc and data streams there is no frame: output_ stays null and neither buffer
// exists, so Finish does nothing and the caller keeps both parts.
TNetWriter::TNetWriter(TStream& strucStream, std::string_view maskText, TStream& dataStream)
    : TWriter(dataStream) {
  strucStream_ = &strucStream;
  strucMemory_ = dynamic_cast<TCustomMemoryStream*>(&strucStream);
  filter_ = MakeRef<TTransferNetWriterFilterClass>();
  rootMask_ = WriterMask(maskText);
  mask_ = rootMask_.get();
  WriteDefaults = WriteDefaultsDefault();
}

// Finishing here means an unfinished frame still gets its struc part joined in when the writer
// goes out of scope.
TNetWriter::~TNetWriter() {
  try {
    Finish();
  } catch (...) {
    // A destructor cannot report; what was written stays in the output.
  }
}

namespace {

// Stores the size in little-endian byte order whatever the host's order, e.g. 300 becomes the
// bytes 0x2C 0x01 0x00 0x00. The stream is left at its end so that later appends are not written
// over the frame.
void StoreStrucSize(TStream& output, int64_t position, int64_t strucSize) {
  const auto size = static_cast<int32_t>(strucSize);
  const uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  output.SetPosition(position);
  output.WriteBuffer(bytes, 4);
  output.Seek(0, TSeekOrigin::soEnd);
}

}  // namespace

// Both buffers are moved out below, so a second call, including the one from the destructor,
// returns here without doing anything.
void TNetWriter::Finish() {
  if (!output_ || (!dataBuffer && !strucBuffer)) return;
  // Pushes values still held in the TWriter buffer into the data stream before its size is
  // measured.
  FlushBuffer();
  if (strucBuffer) {
    // The data part follows the placeholder; the struc part goes in between
    // by moving the data once, within memory it already fills.
    const std::unique_ptr<TCustomMemoryStream> struc = std::move(strucBuffer);
    // The data part starts right after the 4-byte placeholder.
    const int64_t dataStart = strucSizePos_ + 4;
    const int64_t dataSize = output_->Seek(0, TSeekOrigin::soEnd) - dataStart;
    const int64_t strucSize = struc->GetSize();
    // Appending strucSize bytes grows the output to its final size; those bytes are overwritten by
    // the move and copy below.
    output_->WriteBuffer(struc->Memory(), static_cast<int32_t>(strucSize));
    // The base pointer is taken after the append, since growing a memory stream may move its
    // memory.
    char* const base = static_cast<char*>(memoryOutput->Memory());
    // Example: placeholder at 0, 10 data bytes at 4..13 and 6 struc bytes: the append extends the
    // output to 20 bytes, the data moves to 10..19, and the struc bytes are copied into 4..9.
    std::memmove(base + dataStart + strucSize, base + dataStart, static_cast<size_t>(dataSize));
    std::memcpy(base + dataStart, struc->Memory(), static_cast<size_t>(strucSize));
    // With no data part StrucSize stays 0, the struc bytes behind it.
    if (dataSize > 0) StoreStrucSize(*output_, strucSizePos_, strucSize);
    return;
  }
  // In this case the struc bytes already follow the placeholder in the output, so only the data
  // has to be appended after them.
  const std::unique_ptr<tHeapMemStream> data = std::move(dataBuffer);
  const int64_t dataSize = data->GetSize();
  // With no data the placeholder keeps 0 and the struc bytes behind it are left as they are.
  if (dataSize == 0) return;
  const int64_t end = output_->Seek(0, TSeekOrigin::soEnd);
  // Everything between the placeholder and the current end is the struc part, which is why the
  // constructor requires starting at the stream's end.
  StoreStrucSize(*output_, strucSizePos_, end - strucSizePos_ - 4);
  output_->WriteBuffer(data->Memory(), static_cast<int32_t>(dataSize));
}

void TNetWriter::SetFilter(Ref<INetWriterFilter> filter) {
  // The filter must not be null. It receives the previous head through Chain and then becomes the
  // one that FilterAccepts calls.
  filter->Chain(filter_);
  filter_ = std::move(filter);
}

// ---------------------------------------------------------------------------
// Top object

void TNetWriter::WriteRootObject(TObject& object) {
  // The form is chosen once for the whole write; the struc form needs a struc stream to build and
  // check names in.
  selfDescribing_ = IsSelfDescribing(object);
  QX_ASSERT(selfDescribing_ || strucStream_, "TNetWriter without a struc stream");
  // The root class name is the first name of the struc part, or the first list entry in the
  // self-describing form.
  WriteSchemaName(object.ClassName());
  level_ = 1;
  depth_ = 1;
  // Prop lists are cached per class only for the length of one root write and dropped on both the
  // normal and the throwing path.
  storage_ = CreatePropListStorage();
  try {
    WriteObject(object);
  } catch (...) {
    storage_.reset();
    throw;
  }
  storage_.reset();
  // The values are in the data stream when the write returns.
  FlushBuffer();
}

// Dispatches on the most specific known kind, checking components, then sort collections, then
// single ident items; any other object is written as its properties followed by a level end.
void TNetWriter::WriteObject(TObject& object) {
  if (auto* component = dynamic_cast<TComponent*>(&object)) return WriteRootComponent(*component);
  if (auto* collection = dynamic_cast<TSortCollection*>(&object)) return WriteSortCollection(*collection);
  if (auto* item = dynamic_cast<TIdentItem*>(&object)) return WriteIdentItem(*item);
  WriteObjectProperties(object);
  WriteLevelEnd();
}

// ---------------------------------------------------------------------------
// Components

void TNetWriter::WriteRootComponent(TComponent& component) {
  // Both roots are set for the whole tree: root_ makes component-valued properties written as
  // references, and lookupRoot_ is the base those references and method names resolve against.
  root_ = &component;
  lookupRoot_ = &component;
  // The four-byte signature precedes each component tree, including inline components written from
  // a property.
  Write("TPF0", 4);
  WriteComponent(component);
}

void TNetWriter::WriteComponent(TComponent& component) {
  // Written before the class name, only for components marked csInline.
  constexpr uint8_t kInlinePrefix = 0xF4;
  // The earlier csWriting state is remembered so the flag is put back as it was, on both the
  // normal and the throwing path.
  const bool wasWriting = component.ComponentState().Contains(csWriting);
  component.SetComponentState(csWriting, true);
  try {
    if (component.ComponentState().Contains(csInline)) Write(&kInlinePrefix, 1);
    WriteStr(component.ClassName());
    WriteStr(component.Name());
    WriteObjectProperties(component);
    WriteLevelEnd();
    // A child's write can change root_ and lookupRoot_ (writing an inline component clears both),
    // so they are restored after each child for the next sibling.
    TComponent* const root = root_;
    TComponent* const lookupRoot = lookupRoot_;
    component.GetChildren(
        [&](TComponent* child) {
          WriteComponent(*child);
          root_ = root;
          lookupRoot_ = lookupRoot;
        },
        root_);
    // vaNull ends the list of children.
    WriteValue(vaNull);
  } catch (...) {
    component.SetComponentState(csWriting, wasWriting);
    throw;
  }
  component.SetComponentState(csWriting, wasWriting);
}

namespace {

// How a component property names its value inside a component tree.
std::string ComponentReference(const TComponent& component, const TComponent* lookupRoot) {
  // Examples with lookup root Form1: Form1 itself is "Owner"; Button1 owned by Form1 is "Button1";
  // Button1 owned by a component named Frame2 is "Frame2.Button1"; a named component whose owner
  // is absent or unnamed is "Button1.Owner"; an unnamed component not owned by the root gets no
  // reference.
  if (&component == lookupRoot) return "Owner";
  const TComponent* owner = component.Owner();
  if (owner == lookupRoot) return component.Name();
  if (component.Name().empty()) return {};
  if (owner && !owner->Name().empty()) return owner->Name() + "." + component.Name();
  return component.Name() + ".Owner";
}

}  // namespace

void TNetWriter::WriteComponentReference(const TPropInfo& prop, const TComponent& component) {
  const std::string reference = ComponentReference(component, lookupRoot_);
  // An empty reference writes neither the name nor a value, so the property is absent from the
  // output.
  if (reference.empty()) return;
  WritePropName(prop.Name);
  WriteValue(vaIdent);
  WriteStr(reference);
}

// ---------------------------------------------------------------------------
// Collections

void TNetWriter::WriteCollectionProperty(TCollection& collection) {
  // The nesting scope is built first and so restored last, after the level has fallen back.
  const NestingScope nesting(*this);
  const LevelScope level(*this);
  // With more than one item, defaults are written so every item carries the same names in the same
  // order; an item that left out a default would meet a different checked name. Example: 3 items
  // in the struc form gives true; in the self-describing form without ExportMode it is always
  // false.
  WriteDefaults = (collection.Count() > 1 || WriteDefaults) && (!selfDescribing_ || ExportMode);
  WriteCollection(&collection);
}

void TNetWriter::WriteCollection(TCollection* collection) {
  // Items get the mask's item mask for the whole collection; with no mask in force they get none
  // either.
  const MaskScope items(*this, mask_ ? mask_->ItemMask() : nullptr);
  WriteValue(vaCollection);
  int64_t strucPos = -1;
  if (!selfDescribing_) {
    // A collection level missing at this point, for example because an earlier write had no
    // collection here, switches to building so its end pair is inserted.
    if (!building_) BuildWhenCollectionLevelMissing();
    WriteLevelEnd();  // a collection has no names of its own
    // strucPos is where the item names begin; each item is rewound to it.
    strucPos = strucStream_->GetPosition();
  } else if (ExportMode) {
    WriteSchemaName("ClassName");
    WriteWideString(u"TCollection");
    WriteListEnd();
  }
  // An empty collection, a null one, or a mask that accepts no names writes no items; SkipLevel
  // then writes or passes over the items' level so the struc part stays in step.
  if (!collection || collection->Count() == 0 || (mask_ && mask_->Count() == 0)) {
    SkipLevel();
  } else {
    // An earlier write whose items' level was empty left only a bare end pair here, so this first
    // item must build its names.
    if (!building_ && !selfDescribing_) BuildWhenItemNamesMissing(strucPos);
    for (int32_t i = 0; i < collection->Count(); ++i) {
      if (strucPos >= 0) strucStream_->SetPosition(strucPos);
      WriteListBegin();
      WriteObjectProperties(*collection->Items(i));
      WriteLevelEnd();
      // Every later item checks its names against the first one's.
      building_ = selfDescribing_;
    }
  }
  // vaNull ends the collection in the data.
  WriteValue(vaNull);
}

// An installed SortColProvider decides the count and the items, letting the writer see a different
// view of the collection than its own storage.
int32_t TNetWriter::GetCount(TSortCollection& collection) {
  return SortColProvider ? SortColProvider->GetCount(collection) : collection.Count();
}

TIdentItem* TNetWriter::GetItem(TSortCollection& collection, int32_t index) {
  return SortColProvider ? SortColProvider->GetItem(collection, index) : collection.GetItem(index);
}

TIdentItem* TNetWriter::GetSortCollectionItem(TSortCollection& collection, int32_t index) {
  return GetItem(collection, index);
}

bool TNetWriter::FilterAccepts(TSortCollection* collection, TIdentItem& item) {
  // Starts as accepted; each filter in the chain can only turn it to rejected.
  bool accept = true;
  filter_->Accept(*this, collection, accept, item);
  return accept;
}

void TNetWriter::WriteSortCollection(TSortCollection& collection) {
  const NestingScope nesting(*this);
  WriteValue(vaCollection);
  // Checking where this writer put no own names of a collection: an earlier
  // item held nil here, or a collection without own names. Own names put in
  // now would read, to a reader of that earlier item, as the names after
  // its nil; they go to the data instead.
  const int64_t ownAt = strucStream_ && !selfDescribing_ ? strucStream_->GetPosition() : -1;
  bool ownInData = false;
  if (!building_ && ownAt >= 0 && !OwnNamesAt(ownAt)) {
    TPropList unstored;
    // Own names need a place in the data only when there are some: in ExportMode the class name is
    // always written, otherwise only when the collection has at least one accepted property.
    ownInData = ExportMode || !OwnPropList(collection, unstored).empty();
    BuildWhenCollectionLevelMissing();
  }
  if (ownInData) {
    WriteOwnPropertiesInData(collection);
  } else {
    if (ExportMode) {
      WriteSchemaName("ClassName");
      WriteWideString(Utf8DecodeLenient(collection.ClassName()));
    }
    WriteObjectProperties(collection);
  }
  // Taken before the level end is written, so it tells whether this collection itself inserted own
  // names at ownAt.
  const bool ownNamesBuilt = building_ && ownAt >= 0 && strucStream_->GetPosition() > ownAt;
  WriteLevelEnd();
  // Remembered so a later item that holds nil here knows these names and the items' level behind
  // them must be passed over.
  if (ownNamesBuilt) ownNamesAt_.push_back(ownAt);
  const MaskScope items(*this, mask_ ? mask_->ItemMask() : nullptr);
  // Item names begin after the own names' level end; each item is rewound to this position when
  // checking.
  const int64_t strucPos = strucStream_ ? strucStream_->GetPosition() : -1;
  const int32_t count = GetCount(collection);
  bool written = false;
  if (count > 0 && (!mask_ || mask_->Count() > 0))
    written = WriteSortCollectionItems(collection, count, strucPos);
  // No written item, whether from an empty collection, an empty mask, filters or slicing, still
  // needs the items' level written or passed over.
  if (!written) SkipLevel();
  WriteValue(vaNull);
}

// The own properties go into the data as a nested self-describing list, so no names are added at
// ownAt in the struc part.
void TNetWriter::WriteOwnPropertiesInData(TSortCollection& collection) {
  WriteValue(vaCollection);
  // Restored on both paths so that the enclosing item goes on in the struc form.
  const bool outer = std::exchange(selfDescribing_, true);
  try {
    WriteListBegin();
    if (ExportMode) {
      WriteSchemaName("ClassName");
      WriteWideString(Utf8DecodeLenient(collection.ClassName()));
    }
    WriteObjectProperties(collection);
    WriteListEnd();
  } catch (...) {
    selfDescribing_ = outer;
    throw;
  }
  selfDescribing_ = outer;
}

// A linear search over the recorded own-name positions; positions are kept current by InsertGap.
bool TNetWriter::OwnNamesAt(int64_t position) const {
  return std::find(ownNamesAt_.begin(), ownNamesAt_.end(), position) != ownNamesAt_.end();
}

void TNetWriter::BuildWhenItemNamesMissing(int64_t strucPos) {
  // The items' level must already exist at strucPos when checking.
  QX_ASSERT(strucPos < strucStream_->GetSize(), "Struc part of the collection items is missing");
  strucStream_->SetPosition(strucPos);
  uint8_t pair[2] = {};
  strucStream_->ReadBuffer(pair, 2);
  // A bare end pair of the current level means an earlier write left the items' level empty.
  if (pair[0] == 0 && pair[1] == level_) building_ = true;
  // The position is restored so the caller reads the same names again.
  strucStream_->SetPosition(strucPos);
}

void TNetWriter::BuildWhenCollectionLevelMissing() {
  const StrucEntry next = PeekStrucEntry();
  // Example: at the very end of the struc part nothing is present, so the level is built; an end
  // pair of level 3 where level_ is 2 also starts building.
  if (!next.present || !next.isEnd || next.level != level_) building_ = true;
}

// Looks at the next struc entry without consuming it; the stream position is the same on return.
TNetWriter::StrucEntry TNetWriter::PeekStrucEntry() {
  StrucEntry entry;
  const int64_t start = strucStream_->GetPosition();
  const int64_t left = strucStream_->GetSize() - start;
  if (left <= 0) return entry;
  entry.present = true;
  const uint8_t first = ReadStrucByte();
  if (first == 0) {
    entry.isEnd = true;
    if (left > 1) entry.level = ReadStrucByte();
  } else if (first < left) {
    entry.name.resize(first);
    strucStream_->ReadBuffer(entry.name.data(), first);
  }
  strucStream_->SetPosition(start);
  return entry;
}

bool TNetWriter::WriteNilOverFlattenedNames(const TPropInfo& prop) {
  const std::string name = pathPrefix_ + prop.Name;
  StrucEntry next = PeekStrucEntry();
  // The plain property name means an earlier item also wrote this property by name, so the caller
  // writes the name with nil as usual.
  if (next.present && !next.isEnd && next.name == name) return false;
  // The earlier object's names, each with vaNil for the reader to pass
  // over; none when that object had no names to write.
  const std::string inside = name + ".";
  // Example: an earlier item held a Font object written as "Font.Size" and "Font.Color"; an item
  // with no Font writes each of those names with vaNil, then passes over any collection level
  // behind each.
  for (; next.present && !next.isEnd && next.name.starts_with(inside); next = PeekStrucEntry()) {
    WriteSchemaName(next.name);
    WriteValue(vaNil);
    SkipCollectionLevelAfterNil();
  }
  // True even when no names were met, in which case the property leaves nothing in this item.
  return true;
}

void TNetWriter::SkipCollectionLevelAfterNil() {
  const StrucEntry next = PeekStrucEntry();
  // A level end one deeper than the current level, right after the nil, is the end of an earlier
  // item's collection own names.
  const bool levelEnd = next.present && next.isEnd && next.level == level_ + 1;
  if (!levelEnd && !OwnNamesAt(strucStream_->GetPosition())) return;
  // SkipLevel matches end pairs against level_, so it must be raised to the collection's level
  // first.
  const LevelScope level(*this);
  SkipLevel();  // the collection's own names
  SkipLevel();  // its items' names
}

bool TNetWriter::WriteSortCollectionItems(TSortCollection& collection, int32_t count, int64_t strucPos) {
  // The same rule as for TCollection: with more than one item, defaults are written so every item
  // keeps the same names.
  WriteDefaults = (count > 1 || WriteDefaults) && (!selfDescribing_ || ExportMode);
  if (!building_ && !selfDescribing_) BuildWhenItemNamesMissing(strucPos);
  struct WriterCount {
    std::atomic<int32_t>& count;
    explicit WriterCount(std::atomic<int32_t>& c) : count(c) { ++count; }
    ~WriterCount() { --count; }
  } const inProgress(collection.WritersCount());
  // An installed TickSource replaces the system tick count when measuring the time limit.
  const auto now = [this] { return TickSource ? TickSource() : GetTickCount(); };
  const uint32_t start = now();
  int32_t ordinal = 0;
  const TClassInfo* itemClass = nullptr;
  bool written = false;
  bool timeUp = false;
  for (int32_t i = 0; i < count; ++i) {
    TIdentItem* item = GetSortCollectionItem(collection, i);
    if (!item || !FilterAccepts(&collection, *item)) continue;
    if (!itemClass) itemClass = &item->ClassType();
    // All accepted items must be of the class of the first accepted item.
    if (&item->ClassType() != itemClass) CompRWError(kCompRWMixedItemClasses, {});
    // ordinal counts accepted items from 1, including those passed over by slicing below.
    ++ordinal;
    // Slices apply to the top-level collection only.
    if (depth_ < 2) {
      // Example: SkipCount 2 and StopCount 5 write the accepted items with ordinals 3, 4 and 5
      // only.
      if ((SkipCount > 0 && SkipCount >= ordinal) || (StopCount > 0 && StopCount < ordinal) || timeUp)
        continue;
      // When the limit is passed, StopCount takes the ordinal of the item left unwritten, and
      // every later item is passed over.
      if (TimeLimit > 0 && TickDifference(start, now()) > static_cast<uint32_t>(TimeLimit)) {
        StopCount = ordinal;
        timeUp = true;
        continue;
      }
    }
    try {
      // Each item is rewound to the first item's names so its names are checked against the same
      // positions.
      if (strucPos >= 0 && !selfDescribing_) strucStream_->SetPosition(strucPos);
      WriteInteger(item->GetIdent());
      WriteListBegin();
      WriteObjectProperties(*item);
      WriteLevelEnd();
    } catch (const Exception& e) {
      // Reported with the collection's class and the message, then rethrown unchanged.
      CompRWError(kCompRWSortCollectionWriting, {collection.ClassName(), e.Message()});
      throw;
    }
    written = true;
    building_ = selfDescribing_;
  }
  // Records the count of accepted items, not of written ones.
  writtenCount_ = ordinal;
  return written;
}

// A single item is written in the shape of a one-item collection: an empty own-names level, then
// the ident and its property list.
void TNetWriter::WriteIdentItem(TIdentItem& item) {
  WriteValue(vaCollection);
  WriteLevelEnd();
  pathPrefix_.clear();
  // An empty mask or a rejecting filter leaves the collection empty, still ended by vaNull.
  if ((!mask_ || mask_->Count() > 0) && FilterAccepts(nullptr, item)) {
    WriteInteger(item.GetIdent());
    WriteListBegin();
    WriteObjectProperties(item);
    WriteLevelEnd();
  }
  WriteValue(vaNull);
}

Ref<IPropListStorage> TNetWriter::CreatePropListStorage() {
  return Ref<IPropListStorage>(MakeRef<TMultiClassPropListStorage>());
}

// ---------------------------------------------------------------------------
// Properties

bool TNetWriter::MaskAccepts(std::string_view upperName, std::string_view className) {
  // No mask in force accepts every name.
  return !mask_ || mask_->Matches(upperName, className);
}

bool TNetWriter::AcceptProperty(const TClassInfo& classInfo, const TPropInfo& prop) {
  // A getter is always required; class-typed properties pass without a setter because their
  // objects are written in place, other kinds need a setter unless IncludeReadOnly allows
  // read-only ones.
  return MaskAccepts(UpperCase(prop.Name), classInfo.Name()) && prop.HasGetter() &&
         (prop.PropType->Kind() == tkClass || prop.HasSetter() || IncludeReadOnly());
}

TPropList TNetWriter::BuildPropList(const TClassInfo& classInfo) {
  TPropList accepted;
  for (const TPropInfo* prop :
       PropListCallback ? PropListCallback(classInfo) : AllPublishedProperties(classInfo)) {
    if (!prop) break;
    if (AcceptProperty(classInfo, *prop)) accepted.push_back(prop);
  }
  return accepted;
}

TPersistent* TNetWriter::AsPersistent(TObject& object) {
  // The dynamic_cast runs only when the class differs from the previous call, which pays off when
  // writing many items of one class.
  if (&object.ClassType() != checkedClass_) {
    checkedClass_ = &object.ClassType();
    checkedIsPersistent_ = dynamic_cast<TPersistent*>(&object) != nullptr;
  }
  return checkedIsPersistent_ ? static_cast<TPersistent*>(&object) : nullptr;
}

const TPropList& TNetWriter::OwnPropList(TObject& object, TPropList& unstored) {
  // Lists are keyed by GetClassKey so a class's list is built once per root write.
  const void* key = GetClassKey(object);
  if (const TPropList* list = storage_ ? storage_->Get(key) : nullptr) return *list;
  TPropList built = BuildPropList(object.ClassType());
  if (storage_) return storage_->Add(key, std::move(built));
  // Without a storage the list is moved into the caller's unstored, and the returned reference
  // lives as long as that variable.
  return unstored = std::move(built);
}

void TNetWriter::WriteObjectProperties(TObject& object) {
  TPropList unstored;
  for (const TPropInfo* prop : OwnPropList(object, unstored)) WriteProperty(object, *prop);
  if (TPersistent* persistent = AsPersistent(object)) {
    // DefineProperty reads definingObject_ to spot a string list; the outer value is restored on
    // both paths for nested objects.
    TPersistent* const outer = std::exchange(definingObject_, persistent);
    try {
      persistent->DefineProperties(*this);
    } catch (...) {
      definingObject_ = outer;
      throw;
    }
    definingObject_ = outer;
  }
}

bool TNetWriter::IsStoredProperty(const TObject& object, const TPropInfo& prop) {
  // Only constant Stored specifiers are evaluated; in ExportMode or with a non-constant specifier
  // the property is treated as stored.
  return ExportMode || !prop.Stored.IsConstant() || IsStoredProp(object, prop);
}

int64_t TNetWriter::GetOrdValue(const TObject& object, const TPropInfo& prop) {
  return GetOrdProp(object, prop);
}

std::string TNetWriter::GetStrValue(const TObject& object, const TPropInfo& prop) {
  return GetStrProp(object, prop);
}

// Ordinal kinds are default only when a default is declared and matches; float, int64, string,
// class and variant kinds count as default when empty or zero. A method is default when it has no
// code or the lookup root's class has no name for it. Kinds not listed count as default, so they
// are skipped unless WriteDefaults is on.
bool TNetWriter::IsDefault(const TObject& object, const TPropInfo& prop) {
  switch (prop.PropType->Kind()) {
    case tkInteger:
    case tkChar:
    case tkEnumeration:
    case tkSet:
      return prop.Default != NoDefault && GetOrdValue(object, prop) == prop.Default;
    case tkFloat:
      return GetFloatProp(object, prop) == 0;
    case tkInt64:
      return GetInt64Prop(object, prop) == 0;
    case tkString:
    case tkLString:
    case tkWString:
      return GetStrValue(object, prop).empty();
    case tkClass:
      return GetObjectProp(object, prop) == nullptr;
    case tkMethod: {
      const TMethod method = GetMethodProp(object, prop);
      return !method.Code || (lookupRoot_ && lookupRoot_->ClassType().MethodName(method.Code).empty());
    }
    case tkVariant:
      return GetVariantProp(object, prop).IsEmpty();
    default:
      return true;
  }
}

void TNetWriter::WriteProperty(const TObject& object, const TPropInfo& prop) {
  if (!IsStoredProperty(object, prop)) return;
  try {
    if (!WriteDefaults && IsDefault(object, prop)) return;
    switch (prop.PropType->Kind()) {
      case tkSet:
        // Only the self-describing form writes a set as element names; the struc form falls
        // through and writes its bits as an integer.
        if (selfDescribing_) {
          WritePropName(prop.Name);
          return WriteSet(SetElementNames(*prop.PropType, static_cast<uint32_t>(GetOrdValue(object, prop))));
        }
        [[fallthrough]];
      case tkInteger:
      case tkInt64:
        WritePropName(prop.Name);
        return WriteInteger(GetOrdValue(object, prop));
      case tkChar:
        WritePropName(prop.Name);
        // In ExportMode a char is written as its code number; otherwise as a one-character string.
        if (ExportMode) return WriteInteger(GetOrdValue(object, prop));
        return WriteString(std::string(1, static_cast<char>(GetOrdValue(object, prop))));
      case tkEnumeration:
        return WriteEnumeration(object, prop);
      case tkFloat: {
        WritePropName(prop.Name);
        const double value = GetFloatProp(object, prop);
        // Example: with ExportMode a TDTInterval of 1.5 days is written as the string
        // "P1DT12H0M0S".
        if (prop.PropType == &TypeInfoTDateTime() && DateTimeAsMilliseconds())
          return WriteInteger(DateTimeToMilliseconds(value));
        if (ExportMode && prop.PropType->Name() == "TDTInterval") return WriteStringValue(IsoDuration(value));
        return WriteFloat(value);
      }
      case tkString:
      case tkLString:
        WritePropName(prop.Name);
        return WriteString(GetStrValue(object, prop));
      case tkWString:
        WritePropName(prop.Name);
        if (ExportMode) return WriteWideString(GetWideStrProp(object, prop));
        return WriteString(GetStrValue(object, prop));
      case tkClass:
        return WriteClassProperty(object, prop);
      case tkMethod:
        return WriteMethod(object, prop);
      case tkVariant:
        WritePropName(prop.Name);
        return WriteVariantValue(GetVariantProp(object, prop));
      default:
        return;  // wide characters, arrays, records, interfaces: not streamed
    }
  } catch (const eEnumException&) {
    throw;  // a bad enumeration value of the self-describing form names itself
  } catch (const std::exception&) {
    // Any other failure is reported with the object's class and the property name, then rethrown.
    CompRWError(kCompRWPropertyWriting, {object.ClassName(), prop.Name});
    throw;
  }
}

void TNetWriter::WriteVariantValue(const Variant& value) {
  // Exported text keeps its characters whatever the reader's code page.
  static constexpr TVarType kTextForms[] = {varString, varShortInt, varWord, varLongWord, varInt64};
  // Strings and the listed integer variant types go out as wide strings in ExportMode; every other
  // variant keeps the TWriter encoding.
  if (ExportMode &&
      std::find(std::begin(kTextForms), std::end(kTextForms), value.VarType()) != std::end(kTextForms))
    return WriteWideString(value.AsWideString());
  WriteVariant(value);
}

void TNetWriter::WriteEnumeration(const TObject& object, const TPropInfo& prop) {
  const auto value = static_cast<int32_t>(GetOrdValue(object, prop));
  const TTypeInfo& type = *prop.PropType;
  const std::vector<std::string>& names = type.NameList();
  // A value in range names itself without a copy of its name; the checked
  // lookup builds the texts of the others.
  const bool inRange = value >= type.MinValue() && value <= type.MaxValue() && value >= 0 &&
                       static_cast<size_t>(value) < names.size();
  const std::string checked = inRange ? std::string() : GetEnumNameChecked(type, value, selfDescribing_);
  const std::string& name = inRange ? names[static_cast<size_t>(value)] : checked;
  WritePropName(prop.Name);
  const bool isTrue = name.size() == 4 && name == "True";
  // Boolean names are written as a boolean value in both forms.
  if (isTrue || (name.size() == 5 && name == "False")) return WriteBoolean(isTrue);
  if (selfDescribing_) return WriteIdent(name);
  // The struc form writes the number; an out-of-range value is first reported with the type, the
  // value, the class and the property.
  if (name.starts_with("* Bad value"))
    CompRWError(kCompRWBadEnum, {prop.PropType->Name(), value, object.ClassName(), prop.Name});
  WriteInteger(value);
}

void TNetWriter::WriteMethod(const TObject& object, const TPropInfo& prop) {
  const TMethod method = GetMethodProp(object, prop);
  // An installed handler writes the whole property, including its name.
  if (OnWriteMethodProperty) return OnWriteMethodProperty(*this, object, prop, method);
  WritePropName(prop.Name);
  // Outside a component tree there is no class to name the method in.
  const std::string name = method.Code && lookupRoot_ ? lookupRoot_->ClassType().MethodName(method.Code) : "";
  if (name.empty()) return WriteValue(vaNil);
  WriteValue(vaIdent);
  WriteStr(name);
}

void TNetWriter::WriteClassProperty(const TObject& object, const TPropInfo& prop) {
  TObject* value = GetObjectProp(object, prop);
  if (!value) {
    // An item checking its names against an earlier item's may meet the
    // names of an object or a collection that this item does not hold.
    const bool checking = !building_ && !selfDescribing_;
    if (checking && WriteNilOverFlattenedNames(prop)) return;
    WritePropName(prop.Name);
    WriteValue(vaNil);
    if (checking) SkipCollectionLevelAfterNil();
    return;
  }
  // Inside a component tree a component value is written as a reference, not as a nested object.
  if (auto* component = dynamic_cast<TComponent*>(value); component && root_)
    return WriteComponentReference(prop, *component);
  // Non-persistent objects are not written at all, not even their name.
  if (!dynamic_cast<TPersistent*>(value)) return;
  // The nested value gets the mask for this property's upper-cased name, or none when no mask is
  // in force.
  const MaskScope mask(*this, mask_ ? mask_->SubMask(UpperCase(prop.Name)) : nullptr);
  if (auto* component = dynamic_cast<TComponent*>(value)) {
    WritePropName(prop.Name);
    // Marks the component as inline so WriteComponent prefixes it; its tree begins with its own
    // signature.
    component->SetComponentState(csInline, true);
    WriteRootComponent(*component);
    // Leaves the component tree; WriteComponent puts the outer roots back for the next child.
    root_ = nullptr;
    lookupRoot_ = nullptr;
    return;
  }
  if (auto* collection = dynamic_cast<TCollection*>(value)) {
    WritePropName(prop.Name);
    return WriteCollectionProperty(*collection);
  }
  // A TSortCollection value is one level deeper for its own names and items.
  if (auto* collection = dynamic_cast<TSortCollection*>(value)) {
    WritePropName(prop.Name);
    const LevelScope level(*this);
    return WriteSortCollection(*collection);
  }
  WriteInlineObject(prop, *value);
}

void TNetWriter::WriteInlineObject(const TPropInfo& prop, TObject& value) {
  // The outer prefix and form are restored on both paths, since a flattened object changes the
  // prefix and a self-describing one changes the form.
  const std::string outerPrefix = pathPrefix_;
  const bool outerSelfDescribing = selfDescribing_;
  // An earlier item that held nil wrote the property's own name: this
  // item's object then carries its names in the data.
  const auto nilBefore = [&] {
    if (building_) return false;
    const StrucEntry next = PeekStrucEntry();
    return next.present && !next.isEnd && next.name == pathPrefix_ + prop.Name;
  };
  // The object is written as its own list when it describes itself or an earlier item held nil
  // under this plain name.
  const bool ownForm = !selfDescribing_ && (IsSelfDescribing(value) || nilBefore());
  // Names stay in the struc part as a dotted path, except in the
  // self-describing form, where the object is a list of its own.
  const auto restore = [&] {
    pathPrefix_ = outerPrefix;
    selfDescribing_ = outerSelfDescribing;
  };
  try {
    if (selfDescribing_ || ownForm) {
      WritePropName(prop.Name);
      selfDescribing_ = true;
      pathPrefix_.clear();
      WriteListBegin();
      WriteObjectProperties(value);
      WriteListEnd();
    } else {
      // Example: a Font property inside an object under prefix "Panel." gives names such as
      // "Panel.Font.Size".
      pathPrefix_ += prop.Name + ".";
      WriteObjectProperties(value);
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// ---------------------------------------------------------------------------
// Defined properties

void TNetWriter::DefineProperty(const std::string& name, const TReaderProc&, const TWriterProc& writeData,
                                bool hasData) {
  const std::string upper = UpperCase(name);
  // Skipped when the mask rejects the name, when there is no data to write and defaults are off,
  // or when there is no writer procedure.
  if (!MaskAccepts(upper, {}) || !(WriteDefaults || hasData) || !writeData) return;
  WritePropName(name);
  // The name is written under the outer mask; the nested data gets the sub-mask and one level
  // deeper.
  const MaskScope mask(*this, mask_ ? mask_->SubMask(upper) : nullptr);
  const LevelScope level(*this);
  const auto* strings = dynamic_cast<const TStringList*>(definingObject_);
  // Anything other than a string list with the standard define properties writes itself through
  // writeData.
  if (!strings || !strings->HasStandardDefineProperties()) return writeData(*this);
  // The standard string list, written here so that ExportMode can shape
  // its strings.
  WriteListBegin();
  for (int32_t i = 0; i < strings->Count(); ++i) WriteStringValue(strings->Strings(i));
  WriteListEnd();
}

void TNetWriter::DefineBinaryProperty(const std::string& name, const TStreamProc&,
                                      const TStreamProc& writeData, bool hasData) {
  // The same guard as DefineProperty; WriteBinaryProperty writes the name and the data.
  if (!MaskAccepts(UpperCase(name), {}) || !(WriteDefaults || hasData) || !writeData) return;
  WriteBinaryProperty(name, writeData);
}

void TNetWriter::WriteStringValue(std::string_view value) {
  // Outside ExportMode the string keeps the TWriter encoding.
  if (!ExportMode) return WriteString(value);
  WriteValue(vaBinary);
  const auto size = static_cast<int32_t>(value.size());
  // Example: "abc" is written as vaBinary, then 03 00 00 00, then the three bytes.
  const uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  Write(bytes, 4);
  Write(value.data(), size);
}

// ---------------------------------------------------------------------------
// The struc part

void TNetWriter::WritePropName(std::string_view name) {
  // The path prefix flattens names of inline objects into dotted names in one struc level.
  if (pathPrefix_.empty()) return WriteSchemaName(name);
  WriteSchemaName(pathPrefix_ + std::string(name));
}

uint8_t TNetWriter::ReadStrucByte() {
  if (strucMemory_) {
    // Reads through the memory stream's own position, avoiding a stream call per byte; outside the
    // buffer it falls back to the stream.
    const TStream::TMemoryView view = strucMemory_->TCustomMemoryStream::MemoryView();
    if (*view.position >= 0 && *view.position < view.size) return static_cast<uint8_t>(view.data[(*view.position)++]);
  }
  uint8_t byte = 0;
  strucStream_->ReadBuffer(&byte, 1);
  return byte;
}

void TNetWriter::WriteSchemaName(std::string_view name) {
  // The length is stored in one byte, so longer names cannot be represented.
  QX_ASSERT(name.size() <= 255, "Struc name longer than 255 characters");
  // In the self-describing form the name goes into the data.
  if (selfDescribing_) return WriteStr(name);
  const auto length = static_cast<uint8_t>(name.size());
  if (building_) {
    // Writing before the end inserts a gap first, so the names and end pairs of enclosing lists
    // that follow are moved up instead of overwritten.
    if (strucStream_->GetPosition() < strucStream_->GetSize()) InsertGap(length + 1);
    strucStream_->WriteBuffer(&length, 1);
    strucStream_->WriteBuffer(name.data(), length);
    return;
  }
  // Checking against the names of the first item: a name that differs would
  // put this item's value under another property. Every item of a large
  // collection comes here once per property, so a struc part in memory is
  // compared in place.
  if (strucMemory_) {
    const TStream::TMemoryView view = strucMemory_->TCustomMemoryStream::MemoryView();
    const int64_t position = *view.position;
    const char* at = view.data + position;
    // On a match the position advances past the name and the slower read below is skipped.
    if (position >= 0 && position + 1 + length <= view.size && static_cast<uint8_t>(at[0]) == length &&
        std::memcmp(at + 1, name.data(), length) == 0) {
      *view.position += 1 + length;
      return;
    }
  }
  const uint8_t stored = ReadStrucByte();
  std::string storedName(stored, '\0');
  if (stored > 0) strucStream_->ReadBuffer(storedName.data(), stored);
  // Reported with both names so the differing property can be found.
  if (storedName != name)
    throw eCompRWException("Struc name mismatch: \"" + std::string(name) + "\" where \"" + storedName +
                           "\" was written");
}

void TNetWriter::WriteLevelEnd() {
  if (selfDescribing_) return WriteListEnd();
  const uint8_t pair[2] = {0, level_};
  if (building_) {
    // At the end, or at a name of an enclosing list: the end pair goes in
    // here.
    const StrucEntry next = PeekStrucEntry();
    // An end pair already present is consumed below instead of being written twice.
    if (!next.present || !next.isEnd) {
      if (next.present) InsertGap(2);
      strucStream_->WriteBuffer(pair, 2);
      return;
    }
  }
  const uint8_t first = ReadStrucByte();
  QX_ASSERT(first == 0, "Struc level end expected");
  // An end pair of another level while building means this level's end was never written here, so
  // it is inserted before that pair.
  if (ReadStrucByte() == level_) return;
  QX_ASSERT(building_, "Struc level end of another level");
  // Rewinds over the pair just read so the inserted pair goes in front of it.
  strucStream_->Seek(-2, TSeekOrigin::soCurrent);
  InsertGap(2);
  strucStream_->WriteBuffer(pair, 2);
}

void TNetWriter::SkipLevel() {
  // The self-describing form has no struc part to keep in step.
  if (selfDescribing_) return;
  // While building, the level has nothing yet, so only its end pair is written.
  if (building_) return WriteLevelEnd();
  // Passes over names by their length byte and end pairs of deeper levels until the end pair of
  // the current level.
  for (;;) {
    const uint8_t length = ReadStrucByte();
    if (length == 0) {
      if (ReadStrucByte() == level_) return;
      continue;
    }
    strucStream_->Seek(length, TSeekOrigin::soCurrent);
  }
}

void TNetWriter::InsertGap(int32_t count) {
  const int64_t position = strucStream_->GetPosition();
  // Recorded own-name positions at or after the gap move with the bytes behind them.
  for (int64_t& at : ownNamesAt_)
    if (at >= position) at += count;
  // Example: at position 10 in 16 bytes with a gap of 3, the 6 remaining bytes move to 13..18 and
  // the stream grows to 19 bytes.
  const auto restSize = static_cast<int32_t>(strucStream_->GetSize() - position);
  std::string rest(static_cast<size_t>(restSize), '\0');
  strucStream_->ReadBuffer(rest.data(), restSize);
  strucStream_->SetPosition(position + count);
  strucStream_->WriteBuffer(rest.data(), restSize);
  // The gap keeps its old bytes and the position is back at its start for the caller to fill.
  strucStream_->SetPosition(position);
}

}  // namespace qx
