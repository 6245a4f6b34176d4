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
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Filer.h"
#include "platform/MemoryStreams.h"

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
  // item's name list; a null entry is resolved by name each time.
  using TPropCache = std::vector<const TPropInfo*>;

  // The next name: from the struc part, or from the data part in the
  // self-describing form.
  virtual std::string ReadPropName();
  // Stores the next value into `prop` of `object` by the property's kind.
  virtual void ReadPropValue(TObject& object, const TPropInfo& prop);

  void ReadStrucProperties(TObject* object, TPropCache* cache);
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

  // Reads one property, resolving its name unless `cached` is given.
  // Returns the property information read, or null when the name led into
  // a nested object or named nothing.
  const TPropInfo* ReadProperty(TObject& object, const TPropInfo* cached);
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

  std::string ReadStrucName();
  uint8_t ReadStrucByte();
  void SkipStrucBytes(int64_t count);
  void ExpectLevelEnd();

  std::unique_ptr<TCustomMemoryStream> ownStruc_;  // the single output's struc part
  TStream* strucStream_ = nullptr;
  bool holdsObject_ = true;
  bool selfDescribing_ = false;
  uint8_t level_ = 1;
  int nesting_ = 0;
  // The component whose published methods method-pointer values name.
  TComponent* lookupRoot_ = nullptr;
};

}  // namespace qx
