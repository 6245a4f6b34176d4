/*
 * Reads component streams in which property names and values travel apart: the names come from a
 * struc stream, either given or copied out of a framed single stream, and the values come from the
 * data stream the base TReader reads. ReadStrucProperties takes one name at a time, ReadProperty
 * resolves it through dotted paths, DefineProperties or skipping, and StoreValue reads the value
 * by the property's kind. level_, nesting_ and selfDescribing_ change only through scope objects,
 * so each is restored on return or exception. The Skip methods keep both streams aligned when a
 * value is not stored.
 */
#include "NetReader.h"

#include <charconv>
#include <cstring>

#include "platform/Assert.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "reference/comprw.h"

namespace qx {

namespace {

template <class T>
T ReadLE(TStream& stream) {
  unsigned char bytes[sizeof(T)] = {};
  stream.ReadBuffer(bytes, sizeof(T));
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return static_cast<T>(value);
}

bool IsIntegerValue(TValueType value) {
  return value == vaInt8 || value == vaInt16 || value == vaInt32 || value == vaInt64;
}

// The ordinal of a set element's name: an enumeration's value name, or the
// decimal text of an integer element.
int32_t SetElementOrdinal(const TTypeInfo& element, const std::string& name) {
  // The result is a bit position in a 32-bit set, so only 0 to 31 are accepted; an unknown
  // enumeration name (a negative value), text with trailing characters such as "3x", or "40" all
  // raise EReadError.
  int32_t ordinal = -1;
  if (element.Kind() == tkEnumeration) {
    ordinal = GetEnumValue(element, name);
  } else {
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), ordinal);
    if (error != std::errc() || end != name.data() + name.size()) ordinal = -1;
  }
  if (ordinal < 0 || ordinal > 31) throw EReadError("Invalid property value");
  return ordinal;
}

}  // namespace

// Raises the struc level for a collection or a defined property; a stream
// nested deeper than a byte can count is refused.
class TNetReader::LevelScope {
 public:
  explicit LevelScope(TNetReader& reader) : reader_(reader) {
    // The check comes before the increment, so level_ stays at most kMaxLevel and fits its byte;
    // the destructor undoes the increment even when reading throws.
    if (reader.level_ >= kMaxLevel) throw EReadError("Stream read error");
    ++reader.level_;
  }
  ~LevelScope() { --reader_.level_; }
  LevelScope(const LevelScope&) = delete;
  LevelScope& operator=(const LevelScope&) = delete;

 private:
  TNetReader& reader_;
};

// Bounds the recursion through nested data values that do not change the
// struc level (lists, self-describing objects).
class TNetReader::NestingScope {
 public:
  explicit NestingScope(TNetReader& reader) : reader_(reader) {
    // Same bound as LevelScope, checked before the increment, so a refused scope is never counted.
    if (reader.nesting_ >= kMaxLevel) throw EReadError("Stream read error");
    ++reader.nesting_;
  }
  ~NestingScope() { --reader_.nesting_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  TNetReader& reader_;
};

class TNetReader::SelfDescribingScope {
 public:
  explicit SelfDescribingScope(TNetReader& reader)
      : reader_(reader), saved_(std::exchange(reader.selfDescribing_, true)) {}
  ~SelfDescribingScope() { reader_.selfDescribing_ = saved_; }
  SelfDescribingScope(const SelfDescribingScope&) = delete;
  SelfDescribingScope& operator=(const SelfDescribingScope&) = delete;

 private:
  TNetReader& reader_;
  bool saved_;
};

// ---------------------------------------------------------------------------
// Framing

TNetReader::TNetReader(TStream& strucStream, TStream& dataStream)
    : TReader(dataStream), strucStream_(&strucStream) {}

TNetReader::TNetReader(TStream& stream) : TReader(stream) {
  // The frame starts with a little-endian StrucSize. ownStruc_ is created even for an empty frame,
  // so strucStream_ is never null afterwards.
  const int32_t strucSize = ReadLE<int32_t>(stream);
  ownStruc_ = std::make_unique<TCustomMemoryStream>();
  strucStream_ = ownStruc_.get();
  if (strucSize < 1) {
    holdsObject_ = false;
    return;
  }
  // The size is checked against the bytes left before anything is allocated, so a corrupt size
  // cannot make the reader reserve more than the stream holds.
  if (strucSize > stream.GetSize() - stream.GetPosition()) throw EReadError("Stream read error");
  std::string struc(static_cast<size_t>(strucSize), '\0');
  stream.ReadBuffer(struc.data(), strucSize);
  // The struc part is copied into the owned memory stream and rewound; `stream` is left at the
  // first byte of the data part, where the base reader continues.
  ownStruc_->WriteBuffer(struc.data(), strucSize);
  ownStruc_->SetPosition(0);
}

std::string TNetReader::ReadClassName() { return ReadStrucName(); }

bool TNetReader::ReadRootObject(TPersistent& object) {
  if (!holdsObject_) return false;
  ReadClassName();
  ReadProperties(&object);
  return true;
}

void TNetReader::ReadSignature() {
  char signature[4] = {};
  // The signature comes from the data part, not from the struc part.
  Read(signature, sizeof signature);
  if (std::memcmp(signature, "TPF0", sizeof signature) != 0) throw EReadError("Invalid stream format");
}

// ---------------------------------------------------------------------------
// The struc part

uint8_t TNetReader::ReadStrucByte() {
  uint8_t byte = 0;
  strucStream_->ReadBuffer(&byte, 1);
  return byte;
}

void TNetReader::SkipStrucBytes(int64_t count) {
  // Refuses a skip past the struc end instead of seeking beyond it.
  if (count > strucStream_->GetSize() - strucStream_->GetPosition()) throw EReadError("Stream read error");
  strucStream_->Seek(count, TSeekOrigin::soCurrent);
}

std::string TNetReader::ReadPropName() { return selfDescribing_ ? ReadStr() : ReadStrucName(); }

std::string TNetReader::ReadStrucName() {
  // A one-byte length, so a name is at most 255 bytes; the length is checked against the bytes
  // left before the string is sized.
  const uint8_t length = ReadStrucByte();
  if (length > strucStream_->GetSize() - strucStream_->GetPosition()) throw EReadError("Stream read error");
  std::string name(length, '\0');
  strucStream_->ReadBuffer(name.data(), length);
  return name;
}

void TNetReader::ExpectLevelEnd() {
  // A list ends with a zero length byte and a level byte, e.g. 0 then 1 for the top object's list;
  // any other level means the struc and data parts have fallen out of step.
  QX_ASSERT(ReadStrucByte() == level_, "property list ends on another level");
}

// ---------------------------------------------------------------------------
// Property lists

void TNetReader::ReadStrucProperties(TObject* object, TPropCache* cache) {
  // A null target still consumes its names and values, so both streams stay in step.
  if (!object) return SkipProperties();
  if (selfDescribing_) {
    while (!EndOfList()) ReadProperty(*object, nullptr);
    ReadListEnd();
    return;
  }
  for (size_t index = 0;; ++index) {
    // The length byte is peeked: zero ends the list, and ExpectLevelEnd below reads the level byte
    // that follows it.
    const uint8_t length = ReadStrucByte();
    if (length == 0) break;
    const TPropInfo* cached = cache && index < cache->size() ? (*cache)[index] : nullptr;
    // With a cached property the name is only skipped; without one the stream moves back one byte,
    // so ReadStrucName reads the length again together with the name.
    if (cached) SkipStrucBytes(length);
    else strucStream_->Seek(-1, TSeekOrigin::soCurrent);
    const TPropInfo* used = ReadProperty(*object, cached);
    if (!cache) continue;
    // The first item fills the cache slot by slot; later items must resolve each name to the same
    // property unless the slot is null.
    if (cache->size() == index) cache->push_back(used);
    else QX_ASSERT((*cache)[index] == nullptr || (*cache)[index] == used, "item names differ from the first item's");
  }
  ExpectLevelEnd();
}

const TPropInfo* TNetReader::ReadProperty(TObject& object, const TPropInfo* cached) {
  TObject* target = &object;
  const TPropInfo* prop = cached;
  bool nested = false;
  if (!prop) {
    // A dotted name such as Font.Name walks each segment before the last; each must be a class
    // property with a getter that returns a TPersistent, or else the value is skipped and nothing
    // is stored.
    const std::string name = ReadPropName();
    size_t start = 0;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
      const TPropInfo* step = target->ClassType().FindProperty(std::string_view(name).substr(start, dot - start));
      const bool readable = step && step->PropType->Kind() == tkClass && step->HasGetter();
      TObject* inner = readable ? GetObjectProp(*target, *step) : nullptr;
      if (!dynamic_cast<TPersistent*>(inner)) {
        SkipDataValue();
        return nullptr;
      }
      target = inner;
      nested = true;
      start = dot + 1;
    }
    // The last segment is looked up on the innermost object; PropName is set so that
    // DefineProperties handlers can match it.
    SetPropName(name.substr(start));
    prop = target->ClassType().FindProperty(PropName());
  }
  if (!prop) {
    // Names that no published property claims are offered to DefineProperties; the value is
    // skipped only while PropName() stays non-empty after that.
    if (auto* persistent = dynamic_cast<TPersistent*>(target)) persistent->DefineProperties(*this);
    if (!PropName().empty()) SkipDataValue();
    return nullptr;
  }
  try {
    ReadPropValue(*target, *prop);
  } catch (const Exception& e) {
    // Passes a platform exception on through CompRWError with the property name, the target's
    // class name and the original message.
    CompRWError(kCompRWPropertyReading, {prop->Name, target->ClassName(), e.Message()});
  }
  // A nested property belongs to the inner object's class, so it is not returned for the item
  // cache.
  return nested ? nullptr : prop;
}

void TNetReader::DefineProperty(const std::string& name, const TReaderProc& readData,
                                const TWriterProc& writeData, bool hasData) {
  // The scope raises level_ for the handler's values and restores it afterwards.
  const LevelScope inner(*this);
  TReader::DefineProperty(name, readData, writeData, hasData);
}

void TNetReader::DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                                      const TStreamProc& writeData, bool hasData) {
  // Only a reading handler for the property the stream is at gets the check; other calls go
  // straight to the base class.
  if (readData && SameText(name, PropName())) {
    // Any other value type is skipped first, so the stream stays aligned, and then refused.
    if (NextValue() != vaBinary) {
      SkipDataValue();
      throw EReadError("Invalid property value");
    }
    TStream& data = Stream();
    // Peeks without consuming: after the type byte comes an int32 size, which must be non-negative
    // and fit in the bytes left; the position is then restored so the base class reads the whole
    // value.
    const int64_t start = data.GetPosition();
    data.Seek(1, TSeekOrigin::soCurrent);
    const int32_t size = ReadLE<int32_t>(data);
    if (size < 0 || size > data.GetSize() - data.GetPosition()) throw EReadError("Stream read error");
    data.SetPosition(start);
  }
  TReader::DefineBinaryProperty(name, readData, writeData, hasData);
}

// ---------------------------------------------------------------------------
// Values by property kind

void TNetReader::ReadPropValue(TObject& object, const TPropInfo& prop) {
  // A property without a setter has its value skipped, except a class property, whose existing
  // object can still take values.
  if (!prop.HasSetter() && prop.PropType->Kind() != tkClass) return SkipDataValue();
  StoreValue(object, prop);
}

void TNetReader::StoreValue(TObject& object, const TPropInfo& prop) {
  switch (prop.PropType->Kind()) {
    case tkInteger: return ReadIntegerValue(object, prop);
    case tkChar: return ReadCharValue(object, prop);
    case tkEnumeration: return ReadEnumerationValue(object, prop);
    case tkFloat: return ReadFloatValue(object, prop);
    case tkString:
    case tkLString: return SetStrProp(object, prop, ReadString());
    case tkWString: return SetWideStrProp(object, prop, ReadWideString());
    case tkSet: return ReadSetValue(object, prop);
    case tkClass: return ReadClassValue(object, prop);
    case tkMethod: return ReadMethodValue(object, prop);
    case tkVariant: return SetVariantProp(object, prop, ReadVariantValue());
    case tkInt64: return SetInt64Prop(object, prop, ReadInt64());
    default: return;  // never written
  }
}

void TNetReader::ReadIntegerValue(TObject& object, const TPropInfo& prop) {
  // An identifier is mapped through the type's ident-to-int function; a type without one, or an
  // unknown ident, raises EReadError.
  if (NextValue() != vaIdent) return SetOrdProp(object, prop, ReadInteger());
  const std::string ident = ReadIdent();
  int32_t value = 0;
  const TIdentToInt identToInt = FindIdentToInt(*prop.PropType);
  if (!identToInt || !identToInt(ident, value)) throw EReadError(Format("Invalid integer ident %s", {ident}));
  SetOrdProp(object, prop, value);
}

void TNetReader::ReadCharValue(TObject& object, const TPropInfo& prop) {
  // A string gives its first byte, or 0 when it is empty; any other value is read as an integer.
  if (NextValue() != vaString) return SetOrdProp(object, prop, ReadInteger());
  const std::string text = ReadString();
  SetOrdProp(object, prop, text.empty() ? 0 : static_cast<unsigned char>(text[0]));
}

void TNetReader::ReadEnumerationValue(TObject& object, const TPropInfo& prop) {
  const TValueType next = NextValue();
  // vaFalse and vaTrue are read like identifiers; an integer, which is how the writer stores an
  // out-of-range value such as TOddities' shade 7, is stored without a range check.
  if (next != vaIdent && next != vaFalse && next != vaTrue) return SetOrdProp(object, prop, ReadInteger());
  const std::string name = ReadIdent();
  const int32_t value = GetEnumValue(*prop.PropType, name);
  if (value < 0) throw EReadError(Format("Invalid enum value %s", {name}));
  SetOrdProp(object, prop, value);
}

void TNetReader::ReadFloatValue(TObject& object, const TPropInfo& prop) {
  // Only TDateTime itself travels as milliseconds; other floats that share
  // its C++ type are plain numbers.
  if (prop.PropType == &TypeInfoTDateTime() && IsIntegerValue(NextValue()))
    return SetFloatProp(object, prop, MillisecondsToDateTime(ReadInt64()));
  // Any other TDateTime value, and every other float type, is read as a float; in the branch above
  // an integer 129600000 gives 1.5.
  SetFloatProp(object, prop, ReadFloat());
}

void TNetReader::ReadSetValue(TObject& object, const TPropInfo& prop) {
  // An integer is taken as the bit mask itself; a vaSet lists element names, each setting the bit
  // of its ordinal, e.g. ordinals 0 and 2 give 5.
  if (NextValue() != vaSet) return SetOrdProp(object, prop, static_cast<uint32_t>(ReadInteger()));
  uint32_t bits = 0;
  for (const std::string& name : ReadSet()) bits |= 1u << SetElementOrdinal(*prop.PropType->CompType(), name);
  SetOrdProp(object, prop, bits);
}

void TNetReader::ReadMethodValue(TObject& object, const TPropInfo& prop) {
  // vaNil is consumed and clears the method pointer.
  if (NextValue() == vaNil) {
    ReadValue();
    return SetMethodProp(object, prop, TMethod{});
  }
  const std::string name = ReadIdent();
  // Without a lookup root, or when the root's class has no method of that name, the name is
  // consumed and the property is left as it was.
  const void* code = lookupRoot_ ? lookupRoot_->ClassType().MethodAddress(name) : nullptr;
  if (code) SetMethodProp(object, prop, TMethod{code, lookupRoot_});
}

Variant TNetReader::ReadVariantValue() {
  // The platform's reading: a negative vaInt8 stays negative (a small
  // integer), so small negative values survive a round trip.
  return ReadVariant();
}

void TNetReader::ReadClassValue(TObject& object, const TPropInfo& prop) {
  // Values go into the object the getter returns; no new object is created here.
  TObject* current = GetObjectProp(object, prop);
  switch (NextValue()) {
    case vaList: {
      // A list holds a nested object in the self-describing form, with its names in the data part;
      // a null current object is skipped.
      const NestingScope depth(*this);
      const SelfDescribingScope form(*this);
      ReadListBegin();
      return ReadStrucProperties(current, nullptr);
    }
    case vaNil:
      ReadValue();
      return SetObjectProp(object, prop, nullptr);
    case vaCollection:
      // Only an existing collection object is read into; any other target has the collection value
      // skipped.
      if (auto* collection = dynamic_cast<TCollection*>(current)) {
        const LevelScope inner(*this);
        return ReadCollection(*collection);
      }
      return SkipDataValue();
    default:
      // Component references and nested root components come with the
      // component reading; until then such a value is refused.
      throw EReadError("Invalid property value");
  }
}

// ---------------------------------------------------------------------------
// Collections

void TNetReader::ReadCollection(TCollection& collection) {
  if (ReadValue() != vaCollection) throw EReadError("Invalid property value");
  int64_t itemNames = 0;
  if (!selfDescribing_) {
    // In the struc form the collection's own properties come first, names and values, and are
    // skipped; the item name list that follows is written once for all items.
    SkipProperties();
    itemNames = strucStream_->GetPosition();
  }
  TPropCache cache;
  // Existing items are removed, so the stream's items replace them.
  collection.Clear();
  bool anyItem = false;
  while (!EndOfList()) {
    // Each item rewinds the struc stream to the shared name list, and the cache resolves each name
    // only once.
    if (!selfDescribing_) strucStream_->SetPosition(itemNames);
    ReadListBegin();
    ReadStrucProperties(collection.Add(), selfDescribing_ ? nullptr : &cache);
    anyItem = true;
  }
  ReadListEnd();
  // With no item the shared name list was never read, so it is passed over to reach the struc
  // entries after the collection.
  if (!anyItem && !selfDescribing_) SkipItemLevel();
}

// ---------------------------------------------------------------------------
// Skipping

void TNetReader::SkipDataValue() {
  // Bit 7 of the type byte is ignored when skipping; NextValue would refuse it.
  uint8_t type = 0;
  // Read and step back: only the type byte is inspected here, and the skip routines read it again.
  Read(&type, 1);
  Stream().Seek(-1, TSeekOrigin::soCurrent);
  // Lists are skipped here, so their elements also go through the masking and the nesting bound.
  if ((type & 0x7F) == vaList) return SkipListValue();
  SkipValue();  // the platform's skip calls SkipCollection for a collection
}

void TNetReader::SkipListValue() {
  const NestingScope depth(*this);
  // Consumes vaList, then each element, then the end marker.
  ReadValue();
  while (!EndOfList()) SkipDataValue();
  ReadValue();
}

void TNetReader::SkipProperties() {
  if (selfDescribing_) {
    const NestingScope depth(*this);
    while (!EndOfList()) {
      // In the self-describing form each entry is a name string followed by its value, both in the
      // data part.
      ReadStr();
      SkipDataValue();
    }
    ReadListEnd();
    return;
  }
  for (;;) {
    const uint8_t length = ReadStrucByte();
    if (length != 0) {
      SkipStrucBytes(length);
      SkipDataValue();
    } else if (ReadStrucByte() == level_) {
      return;
    }
  }
}

void TNetReader::SkipItemLevel() {
  for (;;) {
    const uint8_t length = ReadStrucByte();
    // Like SkipProperties but with no data values read, since an empty collection has item names
    // without values.
    if (length != 0) SkipStrucBytes(length);
    else if (ReadStrucByte() == level_) return;
  }
}

void TNetReader::SkipCollection() {
  // The items are one level deeper than the collection itself.
  const LevelScope inner(*this);
  const TValueType first = NextValue();
  // In the self-describing form the collection has its own property list only when the next value
  // is neither vaNull nor vaList.
  const bool ownProperties = !selfDescribing_ || (first != vaNull && first != vaList);
  if (ownProperties) SkipProperties();
  const int64_t itemNames = selfDescribing_ ? 0 : strucStream_->GetPosition();
  bool anyItem = false;
  while (!EndOfList()) {
    if (!selfDescribing_) strucStream_->SetPosition(itemNames);
    const TValueType next = NextValue();
    // An item may be preceded by an integer value, which is skipped.
    if (next == vaInt8 || next == vaInt16 || next == vaInt32) SkipValue();
    ReadListBegin();
    SkipProperties();
    anyItem = true;
  }
  ReadListEnd();
  // As in ReadCollection, an empty collection's item names must still be passed.
  if (!anyItem && !selfDescribing_) SkipItemLevel();
}

}  // namespace qx
