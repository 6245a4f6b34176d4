// The component stream writer: turns one object (a reference item, a sorted
// collection with its items, a component tree or any persistent object) into
// a component stream whose property names live apart from the values.
//
// The names go to the struc part, the values to the data part in the same
// order; the items of a collection share one run of names, the first item
// building it and every later item checking its names against it. Single
// output: int32 StrucSize, the struc part, then the data part. Two streams:
// the struc part to one, the data part to the other, no StrucSize.
//
// A writer writes one top object and belongs to its caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/collections/SortColl.h"
#include "foundation/streams/mmstream.h"
#include "platform/classes/Classes.h"
#include "platform/classes/Filer.h"
#include "platform/classes/Interfaced.h"
#include "platform/files/MemoryStreams.h"
#include "reference/streaming/comprw.h"

namespace qx {

class TNetWriter;

// Decides which items of a sort collection (or which ident item written
// alone, with no collection) a writer writes. A new filter is chained to the
// one it replaces and may ask it first.
class INetWriterFilter : public virtual IInterface {
 public:
  virtual void Chain(Ref<INetWriterFilter> previous) = 0;
  virtual void Accept(TNetWriter& writer, TSortCollection* collection, bool& accept, TIdentItem& item) = 0;
};

// The filter of a new writer: an item is written when it agrees to be
// transferred (TIdentItem::CanBeTransfered).
class TTransferNetWriterFilterClass : public TInterfacedObject, public INetWriterFilter {
 public:
  void Chain(Ref<INetWriterFilter>) override {}
  void Accept(TNetWriter& writer, TSortCollection* collection, bool& accept, TIdentItem& item) override;
};

// Supplies the items of a sort collection in place of the collection's own.
class ISortColProvider : public virtual IInterface {
 public:
  virtual int32_t GetCount(TSortCollection& collection) = 0;
  virtual TIdentItem* GetItem(TSortCollection& collection, int32_t index) = 0;
};

// The properties of a class that a writer writes, in order.
using TPropList = std::vector<const TPropInfo*>;

// Keeps the property lists of one top-level write, one per class key, so
// that each is filtered once however many objects of the class are written.
class IPropListStorage : public virtual IInterface {
 public:
  // The list kept for `classKey`, or null.
  virtual const TPropList* Get(const void* classKey) = 0;
  // Keeps `list` for `classKey`; returns the kept list.
  virtual const TPropList& Add(const void* classKey, TPropList list) = 0;
};

// Lists of any number of classes, found by a linear scan (the last one kept
// for a key counts).
class TMultiClassPropListStorage : public TInterfacedObject, public IPropListStorage {
 public:
  const TPropList* Get(const void* classKey) override;
  const TPropList& Add(const void* classKey, TPropList list) override;

 private:
  std::vector<std::pair<const void*, std::unique_ptr<TPropList>>> lists_;
};

// The writer's process settings: whether a new writer writes values equal to
// their defaults (true at start).
bool WriteDefaultsDefault();
void SetWriteDefaultsDefault(bool value);

namespace detail {
// Holds the single-output form's parts so that they exist before the
// platform writer that writes into one of them. An output that keeps its
// bytes in memory takes the data part straight away, and the struc part
// waits aside until Finish puts it in front of the data; any other output
// takes the struc part straight away, and the data part waits aside.
struct NetWriterDataBuffer {
  NetWriterDataBuffer() = default;
  explicit NetWriterDataBuffer(TStream& output);
  // The stream the platform writer writes the data part to.
  TStream& DataStream(TStream& output) { return memoryOutput ? output : *dataBuffer; }

  TCustomMemoryStream* memoryOutput = nullptr;
  std::unique_ptr<TCustomMemoryStream> strucBuffer;  // with a memory output
  std::unique_ptr<tHeapMemStream> dataBuffer;        // with any other output
};
}  // namespace detail

// An interval of days in the ISO 8601 duration form that ExportMode writes:
// "PT%dH%dM%dS" under a day, "P%dDT%dH%dM%dS" otherwise, "-" in front of a
// negative one; seconds truncated.
std::string IsoDuration(double days);

// The writer answers ISortColProvider itself, with the items of the provider
// it was given or else the collection's own; it counts no references.
class TNetWriter : private detail::NetWriterDataBuffer, public TWriter, public ISortColProvider {
 public:
  // Lists the published properties a class offers for writing.
  using TPropListCallback = std::function<TPropList(const TClassInfo&)>;
  // Writes a method-pointer property in place of the writer.
  using TWriteMethodEvent = std::function<void(TNetWriter&, const TObject&, const TPropInfo&, TMethod)>;

  // Single output: the StrucSize placeholder at `stream`'s position, the
  // struc part after it, the data part appended by Finish.
  // REQUIRES: `stream` is positioned at its end (StrucSize counts from there
  // to the end of the stream).
  TNetWriter(TStream& stream, std::string_view maskText);
  // Two streams: names to `strucStream`, values to `dataStream`.
  TNetWriter(TStream& strucStream, std::string_view maskText, TStream& dataStream);
  // Finishes a single-output stream that Finish has not finished; a failure
  // then is lost, so callers that care call Finish.
  ~TNetWriter() override;

  // Writes `object` as the stream's top object. Called once per writer.
  void WriteRootObject(TObject& object);
  // Single output: stores StrucSize and appends the data part when there is
  // one (an empty data part leaves StrucSize 0). Later calls do nothing.
  void Finish();

  // Options, set before writing.
  int32_t SkipCount = 0;  // top-level sort collections: pass over the first items
  int32_t StopCount = 0;  // ... and those after this ordinal
  int32_t TimeLimit = 0;  // ... and those after this many milliseconds
  bool ExportMode = false;
  bool WriteDefaults = true;
  Ref<ISortColProvider> SortColProvider;
  // The millisecond clock of TimeLimit (null: GetTickCount).
  std::function<uint32_t()> TickSource;
  TWriteMethodEvent OnWriteMethodProperty;
  TPropListCallback PropListCallback;
  // How many accepted items the last sort collection written has.
  int32_t WrittenCount() const { return writtenCount_; }

  INetWriterFilter& Filter() const { return *filter_; }
  // ISortColProvider.
  int32_t GetCount(TSortCollection& collection) override;
  TIdentItem* GetItem(TSortCollection& collection, int32_t index) override;
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }

  void SetFilter(Ref<INetWriterFilter> filter);

  // Writes a name into the struc part (the data part in the self-describing
  // form) with the current path prefix.
  void WritePropName(std::string_view name) override;

  // The platform writer's defined properties, with their names in the struc
  // part, under the mask.
  void DefineProperty(const std::string& name, const TReaderProc& readData, const TWriterProc& writeData,
                      bool hasData) override;
  void DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                            const TStreamProc& writeData, bool hasData) override;

  // A string value in the data part: vaString/vaLString, or vaBinary with
  // the bytes in ExportMode.
  virtual void WriteStringValue(std::string_view value);

 protected:
  virtual int64_t GetOrdValue(const TObject& object, const TPropInfo& prop);
  virtual std::string GetStrValue(const TObject& object, const TPropInfo& prop);
  virtual void WriteProperty(const TObject& object, const TPropInfo& prop);
  virtual bool IsStoredProperty(const TObject& object, const TPropInfo& prop);
  virtual bool IncludeReadOnly() { return false; }
  virtual bool AcceptProperty(const TClassInfo& classInfo, const TPropInfo& prop);
  virtual TPropList BuildPropList(const TClassInfo& classInfo);
  virtual Ref<IPropListStorage> CreatePropListStorage();
  virtual const void* GetClassKey(const TObject& object) { return &object.ClassType(); }
  virtual void WriteObjectProperties(TObject& object);
  // The properties of `object` that are written, from the storage, else
  // built (and kept there, or in `unstored` without a storage).
  const TPropList& OwnPropList(TObject& object, TPropList& unstored);
  // `object` as a persistent object, or null. The items of a collection are
  // of one class: the run-time check is made once per run of a class.
  TPersistent* AsPersistent(TObject& object);
  virtual bool IsSelfDescribing(const TObject& object) { return IsSelfDescribingClass(object.ClassType()); }
  virtual TIdentItem* GetSortCollectionItem(TSortCollection& collection, int32_t index);
  virtual bool MaskAccepts(std::string_view upperName, std::string_view className);
  virtual void WriteSortCollection(TSortCollection& collection);

  void WriteCollection(TCollection* collection);
  void WriteIdentItem(TIdentItem& item);

  // The struc part.
  void WriteSchemaName(std::string_view name);
  void WriteLevelEnd();
  void SkipLevel();
  void InsertGap(int32_t count);

  uint8_t Level() const { return level_; }
  bool Building() const { return building_; }

 private:
  class MaskScope;
  class LevelScope;

  class NestingScope;

  void WriteObject(TObject& object);
  void WriteRootComponent(TComponent& component);
  void WriteComponent(TComponent& component);
  void WriteComponentReference(const TPropInfo& prop, const TComponent& component);
  void WriteClassProperty(const TObject& object, const TPropInfo& prop);
  void WriteInlineObject(const TPropInfo& prop, TObject& value);
  void WriteCollectionProperty(TCollection& collection);
  // Returns whether an item was written.
  bool WriteSortCollectionItems(TSortCollection& collection, int32_t count, int64_t strucPos);
  // Checking at the start of a sort collection's items: an end pair there
  // means no earlier item had items, so these build the names.
  void BuildWhenItemNamesMissing(int64_t strucPos);
  // Checking at the start of a nested collection whose own names are not in
  // the struc part: no end pair of its level there means every earlier item
  // held nil, so this collection builds its level into the names.
  void BuildWhenCollectionLevelMissing();
  // A sorted collection's own properties where its level in the names holds
  // none (an earlier item held nil there, and a reader of that item passes
  // over the level by its leading end pair): vaCollection, then the
  // properties in the self-describing form.
  void WriteOwnPropertiesInData(TSortCollection& collection);
  // Whether a sorted collection's own names begin at this struc position.
  bool OwnNamesAt(int64_t position) const;
  // Checking, a nil object where an earlier item wrote the object's names
  // flattened ("Prop.Name"): each of those names gets vaNil. Returns false
  // when the names hold the property's own name (written as usual).
  bool WriteNilOverFlattenedNames(const TPropInfo& prop);
  // Checking, after a nil: when an earlier item wrote a collection here, its
  // levels in the names (its own names and its items' names) are passed
  // over.
  void SkipCollectionLevelAfterNil();
  // The struc entry at the position, left unread.
  struct StrucEntry {
    bool present = false;  // false at the end of the struc part
    bool isEnd = false;    // an end pair of `level`; else `name`
    uint8_t level = 0;
    std::string name;
  };
  StrucEntry PeekStrucEntry();
  bool IsDefault(const TObject& object, const TPropInfo& prop);
  void WriteEnumeration(const TObject& object, const TPropInfo& prop);
  void WriteVariantValue(const Variant& value);
  void WriteMethod(const TObject& object, const TPropInfo& prop);
  bool FilterAccepts(TSortCollection* collection, TIdentItem& item);
  uint8_t ReadStrucByte();

  std::string pathPrefix_;
  // The root component being written and the component whose class names
  // the methods of method-pointer properties.
  TComponent* root_ = nullptr;
  TComponent* lookupRoot_ = nullptr;
  // The object whose DefineProperties is running.
  TPersistent* definingObject_ = nullptr;
  bool selfDescribing_ = false;
  int64_t strucSizePos_ = 0;
  TStream* output_ = nullptr;  // single output only
  Ref<INetWriterFilter> filter_;
  std::unique_ptr<TMask> rootMask_;
  TMask* mask_ = nullptr;
  Ref<IPropListStorage> storage_;
  bool building_ = true;
  TStream* strucStream_ = nullptr;
  // The struc stream when it keeps its bytes in memory, for checking names
  // in place.
  TCustomMemoryStream* strucMemory_ = nullptr;
  uint8_t level_ = 0;
  int32_t writtenCount_ = 0;
  const TClassInfo* checkedClass_ = nullptr;
  bool checkedIsPersistent_ = false;
  uint8_t depth_ = 0;
  // Struc positions where this writer put the own names of a sorted
  // collection, kept up to date as names are inserted before them: after
  // such a name a later item's nil passes over them.
  std::vector<int64_t> ownNamesAt_;
};

}  // namespace qx
