// The component stream reader: reads what TNetWriter writes, walking the
// struc part (the property names) and the data part (the values) side by
// side and storing each value into the published property of that name.
//
// Names that no published property and no DefineProperties handler claims
// have their values skipped, so a stream written by a newer version of a
// class still reads. Streams come from other stations: every count and size
// is checked against the bytes left, and nesting is bounded, so corrupt input
// ends in EReadError, eCompRWException or the assertion exception.
//
// A reader reads one top object and belongs to its caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/collections/SortColl.h"
#include "platform/classes/Classes.h"
#include "platform/classes/Filer.h"
#include "platform/files/MemoryStreams.h"

namespace qx {

class TNetReader : public TReader {
 public:
  // The deepest nesting of collections, defined properties and
  // self-describing objects a stream may hold (the struc level is a byte).
  static constexpr int kMaxLevel = 255;

  // Two streams: the names from `strucStream`, the values from `dataStream`,
  // each from its current position.
  TNetReader(TStream& strucStream, TStream& dataStream);
  // Single output: int32 StrucSize, the struc part, then the data part, all
  // in `stream` from its position. A StrucSize below 1 means the stream
  // holds no object (HoldsObject() is false) and nothing more is read.
  explicit TNetReader(TStream& stream);

  bool HoldsObject() const { return holdsObject_; }

  // The first struc name: the class name of the top object.
  std::string ReadClassName();
  // Reads the top object's class name (not compared with `object`'s class)
  // and its property list. Returns false, reading nothing, when the stream
  // holds no object.
  bool ReadRootObject(TPersistent& object);
  // A root component's signature "TPF0"; another one raises EReadError
  // "Invalid stream format".
  void ReadSignature();

  // Reads one property list into `object` (null: skips it).
  void ReadProperties(TObject* object) { ReadStrucProperties(object, nullptr); }
  // Reads a sorted collection's own properties and merges its items into
  // `collection`, from after its vaCollection on. Unless the collection
  // accepts duplicate idents, items are matched by ident: present ones are
  // updated, missing ones created, and those the stream no longer holds
  // deleted (DeleteIdent); otherwise the collection is emptied first. The
  // collection's hooks (LoadingCanModify, CheckChangesOnLoad, ItemLoaded,
  // LoadingException, EndRead) see every step. A present item that
  // LoadingPostpones passes over keeps its place in the stream for
  // ReadPostponedItem.
  void ReadSortCollection(TSortCollection& collection);
  // After ReadSortCollection, while its streams live: reads the part of the
  // stream the merge kept as place `place` (LoadingPostpones) into `item`,
  // the present item of that ident, through the same hooks as the merge,
  // unless LoadingPostpones passes over it again.
  void ReadPostponedItem(TSortCollection& collection, TIdentItem& item, size_t place);
  // Reads an ident item written alone into `item`, or into a new item of
  // `itemClass` (a registered class) with the stream's ident, which the
  // caller then owns. Null when the stream holds no item (the writer's filter
  // refused it) and none was given.
  TIdentItem* ReadIdentItem(TIdentItem* item, const TClassInfo* itemClass);
  // Reads a root component ("TPF0", prefix, class and name, properties,
  // child components, then the component references) into `component`, or
  // into a new component of the registered class the stream names, which the
  // caller then owns. Runs under the global name-space lock.
  TComponent* ReadRootComponent(TComponent* component);

  // Hooks of the component reading; the registry and the reader's own rules
  // apply where a hook is unset or answers null.
  // A component class by name, when the registry has none.
  std::function<const TClassInfo*(const std::string& className)> OnFindClass;
  // Creates a child component of `classInfo` in place of its factory.
  std::function<TComponent*(const TClassInfo& classInfo)> OnCreateComponent;
  // The inherited child `name` that the lookup component does not own.
  std::function<TComponent*(const std::string& name, const std::string& className)> OnAncestorNotFound;
  // Offered the message of a child component that could not be made; true
  // when handled (the child is left out and reading goes on).
  std::function<bool(const std::string& message)> OnError;
  // Passes over one value of any type, with collections in the struc form.
  void SkipDataValue();

  // Reads a defined property when the stream is at it; the values inside
  // are one level deeper.
  void DefineProperty(const std::string& name, const TReaderProc& readData, const TWriterProc& writeData,
                      bool hasData) override;

  // Reads a binary defined property when the stream is at it; its size is
  // checked against the bytes left before the handler sees the stream.
  void DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                            const TStreamProc& writeData, bool hasData) override;

  uint8_t Level() const { return level_; }

 protected:
  // Property informations of one collection's items, by position in the
  // item's name list; a null entry is resolved by name each time. Every item
  // walks the same names from the same place: once an item has resolved all
  // of them, later items go from value to value by the places it noted.
  struct TPropCache {
    std::vector<const TPropInfo*> props;
    int64_t start = -1;               // where the names begin
    std::vector<int64_t> valueAt;     // where each name ends
    std::vector<int64_t> nextAt;      // where the next name (or the end pair) begins
    bool direct = false;
  };

  // The next name: from the struc part, or from the data part in the
  // self-describing form.
  virtual std::string ReadPropName();
  // Stores the next value into `prop` of `object` by the property's kind.
  virtual void ReadPropValue(TObject& object, const TPropInfo& prop);

  void ReadStrucProperties(TObject* object, TPropCache* cache);
  // The inherited child `name`: an own component of the lookup component,
  // else OnAncestorNotFound's, else EReadError "Ancestor for '%s' not found".
  virtual TComponent* FindAncestorComponent(const std::string& name, const std::string& className);
  // A failure to make a child component; true when handled.
  virtual bool Error(const std::string& message);
  // The component name a reference value stands for.
  virtual std::string ReferenceName(const std::string& name) { return name; }
  // A platform collection, from its vaCollection on.
  void ReadCollection(TCollection& collection);
  // The rest of a property list, up to its end.
  void SkipProperties();
  // The item names of a collection that holds no item: struc entries up to
  // the end pair of the current level; no data is read.
  void SkipItemLevel();
  // After the vaCollection byte.
  void SkipCollection() override;

 private:
  class LevelScope;
  class NestingScope;
  class SelfDescribingScope;

  // A component reference met while a root component is read, resolved
  // once the whole tree is in place.
  struct TPropFixup {
    TObject* instance;
    TComponent* root;
    const TPropInfo* prop;
    std::string name;
  };
  // A component record's prefix: its flags and, with the child-position
  // flag, the position.
  struct ComponentPrefix {
    uint8_t flags = 0;
    int32_t childPos = -1;
  };

  // One item of a sorted collection (or an ident item alone, `collection`
  // its owner or null), from after its vaList.
  void ReadItem(TSortCollection* collection, TIdentItem* item, bool isNew, TPropCache* cache);
  struct MergeState;
  // Where a postponed item's part of the stream begins, and how the reader
  // stood there.
  struct TItemPlace {
    int64_t struc;
    int64_t data;
    uint8_t level;
    int nesting;
    bool selfDescribing;
  };
  // The item that ident `ident` of the stream goes to: the present one, or
  // a new one from AddNew; `isNew` tells which.
  TIdentItem* MergeTarget(TSortCollection& collection, int32_t ident, MergeState& state, bool& isNew);

  ComponentPrefix ReadPrefix();
  // A component class by name: the registry (the allow-list), then
  // OnFindClass; anything else raises EClassNotFound.
  const TClassInfo& ComponentClass(const std::string& className);
  void ReadChildComponent();
  // Whether another child record follows; consumes the vaNull that ends
  // the children.
  bool MoreChildren();
  // A child component record's properties and its own children.
  void ReadComponentBody(TComponent& component);
  // Passes over the rest of a component record after its name.
  void SkipComponentBody();
  void ReadComponentReference(TObject& object, const TPropInfo& prop);
  void ReadNestedRootComponent(TObject& object, const TPropInfo& prop);
  void ResolveFixups(TComponent& root);
  // A sorted collection's own property list, from the struc part (where
  // its start is noted when it holds names) and, after an earlier item's
  // nil kept them out of it, from the data part: vaCollection, then the
  // self-describing form. Null `collection`: passed over.
  void ReadOwnProperties(TSortCollection* collection);
  // Passes over the value of one name; a nil also passes over the names of
  // a collection an earlier item held there.
  void SkipPropertyValue();
  // After a nil value: when an earlier item wrote a collection under this
  // name, the level of its names follows, and is passed over.
  void SkipCollectionLevelAfterNil();
  // Counts an end pair of another level passed over while skipping, so a
  // crafted struc part cannot make skipping quadratic.
  void PassOverEndPair();

  // Reads one property, resolving its name unless `cached` is given.
  // Returns the property information read, or null when the name led into
  // a nested object or named nothing.
  const TPropInfo* ReadProperty(TObject& object, const TPropInfo* cached);
  // ReadPropValue, a failure reported with the property's name (340).
  void ReadNamedValue(TObject& object, const TPropInfo& prop);
  void StoreValue(TObject& object, const TPropInfo& prop);
  void ReadIntegerValue(TObject& object, const TPropInfo& prop);
  void ReadEnumerationValue(TObject& object, const TPropInfo& prop);
  void ReadSetValue(TObject& object, const TPropInfo& prop);
  void ReadFloatValue(TObject& object, const TPropInfo& prop);
  void ReadCharValue(TObject& object, const TPropInfo& prop);
  void ReadMethodValue(TObject& object, const TPropInfo& prop);
  void ReadClassValue(TObject& object, const TPropInfo& prop);
  Variant ReadVariantValue();
  void SkipListValue();

  // Later items of a collection whose names the cache knows all of.
  void ReadCachedProperties(TObject& object, const TPropCache& cache);

  // The struc part, through its memory view when it lends one: every item
  // of a collection walks the item names again.
  std::string ReadStrucName();
  uint8_t ReadStrucByte() {
    if (strucView_.data && StrucBytesLeft() > 0) return static_cast<uint8_t>(strucView_.data[(*strucView_.position)++]);
    uint8_t byte = 0;
    strucStream_->ReadBuffer(&byte, 1);
    return byte;
  }
  int64_t StrucPosition() { return strucView_.data ? *strucView_.position : strucStream_->GetPosition(); }
  void SetStrucPosition(int64_t position) {
    if (strucView_.data) *strucView_.position = position;
    else strucStream_->SetPosition(position);
  }
  int64_t StrucBytesLeft() {
    return strucView_.data ? strucView_.size - *strucView_.position
                           : strucStream_->GetSize() - strucStream_->GetPosition();
  }
  void SkipStrucBytes(int64_t count) {
    if (count > StrucBytesLeft()) throw EReadError("Stream read error");
    SetStrucPosition(StrucPosition() + count);
  }
  void ExpectLevelEnd();

  std::unique_ptr<TCustomMemoryStream> ownStruc_;  // the single output's struc part
  TStream* strucStream_ = nullptr;
  TStream::TMemoryView strucView_;
  bool holdsObject_ = true;
  bool selfDescribing_ = false;
  uint8_t level_ = 1;
  int nesting_ = 0;
  // The root component being read, the owner of the children made, and the
  // component whose published methods method-pointer values name.
  TComponent* root_ = nullptr;
  TComponent* owner_ = nullptr;
  TComponent* lookupRoot_ = nullptr;
  std::vector<TPropFixup> fixups_;
  std::vector<TComponent*> loaded_;
  // End pairs of other levels that skipping may still pass over: a multiple
  // of the stream's size, far above what any written stream needs.
  int64_t endPairBudget_ = 0;
  // Struc positions where a sorted collection's own names begin, as read
  // or passed over: a later item's nil there passes over them.
  std::unordered_set<int64_t> ownNamesAt_;
  std::vector<TItemPlace> postponed_;
};

}  // namespace qx
