/*
 * Reads persisted objects, collections and components from two streams: property names come from a
 * struc part, as length-prefixed strings with each list closed by an end pair (a zero byte, then
 * the level number), and values come from the data part read through TReader. A property list
 * leads to each value by its property kind, and class values branch into self-describing lists
 * (names in the data part), collections, sorted collections merged by ident, component references
 * or nested root components. The struc level, nesting depth and self-describing mode are raised
 * through scopes that restore them on exit. A cache kept per collection lets later items jump
 * straight to the values their first item resolved. Skipping follows the same framing and spends a
 * budget of end-pair passes sized from the streams' lengths, and component references pile up as
 * fixups that are resolved when their root finishes.
 */
#include "NetReader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "reference/streaming/NetWriter.h"
#include "reference/streaming/comprw.h"

namespace qx {

namespace {

// Assembles sizeof(T) bytes least significant first, whatever the host's byte order: bytes 0x10 0
// 0 0 give 16, and bytes 0xFF 0xFF 0xFF 0xFF cast back to int32_t give -1.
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
  // -1 stands for "no ordinal" until a lookup or a parse succeeds.
  int32_t ordinal = -1;
  if (element.Kind() == tkEnumeration) {
    ordinal = GetEnumValue(element, name);
  } else {
    // The whole name must parse as a number: "7" gives 7, but "7x" stops before its end and is
    // refused like an unknown name.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), ordinal);
    if (error != std::errc() || end != name.data() + name.size()) ordinal = -1;
  }
  // A set is kept as the bits of a uint32_t, so only ordinals 0 to 31 can be shifted into it.
  if (ordinal < 0 || ordinal > 31) throw EReadError("Invalid property value");
  return ordinal;
}

}  // namespace

// Raises the struc level for a collection or a defined property; a stream
// nested deeper than a byte can count is refused.
class TNetReader::LevelScope {
 public:
  // The check comes before the increment, so level_ never passes kMaxLevel, and the destructor
  // lowers it again even when the read throws.
  explicit LevelScope(TNetReader& reader) : reader_(reader) {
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
    if (reader.nesting_ >= kMaxLevel) throw EReadError("Stream read error");
    ++reader.nesting_;
  }
  ~NestingScope() { --reader_.nesting_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  TNetReader& reader_;
};

// Makes property names come from the data part as strings rather than from the struc part, then
// puts back whatever mode was in force, so nested self-describing lists restore their outer mode
// correctly.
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

namespace {

int64_t BytesLeft(TStream& stream) { return stream.GetSize() - stream.GetPosition(); }

// Skipping passes over an end pair of another level only where the writer
// left an empty nested level; a written stream needs far fewer than this.
constexpr int64_t kEndPairsPerByte = 64;

}  // namespace

// The end-pair budget is 64 passes for each byte still unread in either stream: with 100 bytes
// left, 6400 passes are allowed before a skip is refused.
TNetReader::TNetReader(TStream& strucStream, TStream& dataStream)
    : TReader(dataStream),
      strucStream_(&strucStream),
      strucView_(strucStream.MemoryView()),
      endPairBudget_(kEndPairsPerByte * (BytesLeft(strucStream) + BytesLeft(dataStream))) {}

// The single stream starts with a little-endian int32 struc size, then that many struc bytes, then
// the data part, which TReader goes on reading from the same stream.
TNetReader::TNetReader(TStream& stream) : TReader(stream) {
  const int32_t strucSize = ReadLE<int32_t>(stream);
  ownStruc_ = std::make_unique<TCustomMemoryStream>();
  strucStream_ = ownStruc_.get();
  // A size of 0 or below marks a stream without an object, and ReadRootObject then returns false
  // without reading anything.
  if (strucSize < 1) {
    holdsObject_ = false;
    return;
  }
  // The size is checked against the bytes actually left before any buffer is allocated, so a large
  // size in a short stream throws instead of allocating.
  if (strucSize > stream.GetSize() - stream.GetPosition()) throw EReadError("Stream read error");
  std::string struc(static_cast<size_t>(strucSize), '\0');
  stream.ReadBuffer(struc.data(), strucSize);
  ownStruc_->WriteBuffer(struc.data(), strucSize);
  // The copy leaves the position at the end, and the view taken afterwards must start reading at
  // offset 0.
  ownStruc_->SetPosition(0);
  strucView_ = ownStruc_->MemoryView();
  endPairBudget_ = kEndPairsPerByte * (strucSize + BytesLeft(stream));
}

std::string TNetReader::ReadClassName() { return ReadStrucName(); }

// The class name is read only to move past it; properties go into the object the caller gave.
bool TNetReader::ReadRootObject(TPersistent& object) {
  if (!holdsObject_) return false;
  ReadClassName();
  ReadProperties(&object);
  return true;
}

void TNetReader::ReadSignature() {
  char signature[4] = {};
  Read(signature, sizeof signature);
  if (std::memcmp(signature, "TPF0", sizeof signature) != 0) throw EReadError("Invalid stream format");
}

// ---------------------------------------------------------------------------
// The struc part

std::string TNetReader::ReadPropName() { return selfDescribing_ ? ReadStr() : ReadStrucName(); }

// The length is checked against the struc bytes left before copying, so a name can never read
// beyond the struc part, whether through the memory view or the stream.
std::string TNetReader::ReadStrucName() {
  const uint8_t length = ReadStrucByte();
  if (length > StrucBytesLeft()) throw EReadError("Stream read error");
  if (strucView_.data) {
    std::string name(strucView_.data + *strucView_.position, length);
    *strucView_.position += length;
    return name;
  }
  std::string name(length, '\0');
  strucStream_->ReadBuffer(name.data(), length);
  return name;
}

// After a zero length byte, the byte that follows names the level that ends, and it must be the
// current one.
void TNetReader::ExpectLevelEnd() {
  QX_ASSERT(ReadStrucByte() == level_, "property list ends on another level");
}

// ---------------------------------------------------------------------------
// Property lists

void TNetReader::ReadStrucProperties(TObject* object, TPropCache* cache) {
  // A property list with no object to receive it is passed over, names and values alike.
  if (!object) return SkipProperties();
  if (selfDescribing_) {
    while (!EndOfList()) ReadProperty(*object, nullptr);
    ReadListEnd();
    return;
  }
  // The fast path is taken only when this item's names begin exactly where the first item's did,
  // which ReadCollection arranges by rewinding to the item names for every item.
  if (cache && cache->direct && StrucPosition() == cache->start) return ReadCachedProperties(*object, *cache);
  // The first item of a collection notes where its names and values are.
  const bool noting = cache && cache->start < 0;
  // Only the first item records positions; a cache whose start is still negative has recorded
  // nothing yet.
  if (noting) cache->start = StrucPosition();
  bool resolvedAll = true;
  for (size_t index = 0;; ++index) {
    const uint8_t length = ReadStrucByte();
    if (length == 0) break;
    const TPropInfo* cached = cache && index < cache->props.size() ? cache->props[index] : nullptr;
    // A cached name is skipped unread; otherwise the reader steps back over the length byte so
    // that ReadPropName reads the whole name again.
    if (cached) SkipStrucBytes(length);
    else SetStrucPosition(StrucPosition() - 1);
    // valueAt is the struc position just after the name, where any struc bytes of the value begin:
    // a name of length 4 read at position 10 gives 10 + 1 + 4 = 15.
    const int64_t valueAt = cached ? StrucPosition() : StrucPosition() + 1 + length;
    const TPropInfo* used = ReadProperty(*object, cached);
    resolvedAll = resolvedAll && used;
    if (!cache) continue;
    // The first item fills props slot by slot, and later items may fill a slot that is still empty
    // but must otherwise resolve to the same property.
    if (cache->props.size() == index) cache->props.push_back(used);
    else QX_ASSERT(cache->props[index] == nullptr || cache->props[index] == used, "item names differ from the first item's");
    if (noting) {
      cache->valueAt.push_back(valueAt);
      cache->nextAt.push_back(StrucPosition());
    }
  }
  ExpectLevelEnd();
  // The fast path is allowed only when every name of the first item resolved to a property
  // directly, with nothing unknown, dotted or defined.
  if (noting) cache->direct = resolvedAll && cache->props.size() == cache->valueAt.size();
}

// Each value is read at its recorded struc position with the property already known, so names are
// neither parsed nor looked up again.
void TNetReader::ReadCachedProperties(TObject& object, const TPropCache& cache) {
  for (size_t index = 0; index < cache.props.size(); ++index) {
    SetStrucPosition(cache.valueAt[index]);
    ReadNamedValue(object, *cache.props[index]);
    // Every item walks the names alike; one that does not is no stream the
    // writer made.
    if (StrucPosition() != cache.nextAt[index]) throw EReadError("Stream read error");
  }
  // With no properties, the terminator sits at the start itself; otherwise the last nextAt already
  // points at it.
  if (cache.nextAt.empty()) SetStrucPosition(cache.start);
  if (ReadStrucByte() != 0) throw EReadError("Stream read error");
  ExpectLevelEnd();
}

// Returns the property that received the value, or nullptr when the value was skipped, defined or
// stored through a dotted path; only a non-null result may be cached.
const TPropInfo* TNetReader::ReadProperty(TObject& object, const TPropInfo* cached) {
  TObject* target = &object;
  const TPropInfo* prop = cached;
  bool nested = false;
  if (!prop) {
    const std::string name = ReadPropName();
    size_t start = 0;
    // A dotted name such as "Font.Name" walks into each class-typed property that has a getter and
    // holds a TPersistent, and otherwise the value is skipped; the last segment is then looked up
    // on the object reached.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
      const TPropInfo* step = target->ClassType().FindProperty(std::string_view(name).substr(start, dot - start));
      const bool readable = step && step->PropType->Kind() == tkClass && step->HasGetter();
      TObject* inner = readable ? GetObjectProp(*target, *step) : nullptr;
      if (!dynamic_cast<TPersistent*>(inner)) {
        SkipPropertyValue();
        return nullptr;
      }
      target = inner;
      nested = true;
      start = dot + 1;
    }
    SetPropName(name.substr(start));
    prop = target->ClassType().FindProperty(PropName());
  }
  // An unknown name gives the object's DefineProperties a chance to read the value under
  // PropName(), and the value is skipped only when PropName() is still set afterwards.
  if (!prop) {
    if (auto* persistent = dynamic_cast<TPersistent*>(target)) persistent->DefineProperties(*this);
    if (!PropName().empty()) SkipPropertyValue();
    return nullptr;
  }
  // vaNil under a flattened name: the object was nil in this item while an
  // earlier item wrote its properties; nothing is stored.
  if (nested && prop->PropType->Kind() != tkClass && NextValue() == vaNil) {
    ReadValue();
    return nullptr;
  }
  ReadNamedValue(*target, *prop);
  // Properties reached through a dotted path are not returned, so the cache never jumps to them.
  return nested ? nullptr : prop;
}

// Any failure while reading a value is raised again through CompRWError, with the property name,
// the class name and the original message.
void TNetReader::ReadNamedValue(TObject& object, const TPropInfo& prop) {
  try {
    ReadPropValue(object, prop);
  } catch (const Exception& e) {
    CompRWError(kCompRWPropertyReading, {prop.Name, object.ClassName(), e.Message()});
  }
}

// The struc names of a defined property's data sit one level deeper than the list that names it.
void TNetReader::DefineProperty(const std::string& name, const TReaderProc& readData,
                                const TWriterProc& writeData, bool hasData) {
  const LevelScope inner(*this);
  TReader::DefineProperty(name, readData, writeData, hasData);
}

void TNetReader::DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                                      const TStreamProc& writeData, bool hasData) {
  // Before the base class reads a binary value, the size that follows its type byte is checked
  // against the bytes left and the position is restored: a size of 1000000 with 10 bytes left
  // throws. A value of another type is skipped first, so the stream stays framed before the error
  // is raised.
  if (readData && SameText(name, PropName())) {
    if (NextValue() != vaBinary) {
      SkipDataValue();
      throw EReadError("Invalid property value");
    }
    TStream& data = Stream();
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
  // A class property without a setter is still read, because its object is filled in place; any
  // other read-only property has its value skipped.
  if (!prop.HasSetter() && prop.PropType->Kind() != tkClass) return SkipDataValue();
  StoreValue(object, prop);
}

void TNetReader::StoreValue(TObject& object, const TPropInfo& prop) {
  switch (prop.PropType->Kind()) {
    case tkInteger: return ReadIntegerValue(object, prop);
    case tkChar: return ReadCharValue(object, prop);
    case tkEnumeration: return ReadEnumerationValue(object, prop);
    case tkFloat: return ReadFloatValue(object, prop);
    case tkString: return SetStrProp(object, prop, ReadString());
    case tkLString:
      // A string field takes the value in place, without the setter's copies.
      if (prop.StringField) return ReadStringInto(*prop.StringField(object));
      return SetStrProp(object, prop, ReadString());
    case tkWString: return SetWideStrProp(object, prop, ReadWideString());
    case tkSet: return ReadSetValue(object, prop);
    case tkClass: return ReadClassValue(object, prop);
    case tkMethod: return ReadMethodValue(object, prop);
    case tkVariant: return SetVariantProp(object, prop, ReadVariantValue());
    case tkInt64: return SetInt64Prop(object, prop, ReadInt64());
    default: return;  // never written
  }
}

// An ident value maps to an integer only through the type's registered ident map, and an ident
// that is unmapped or has no map throws.
void TNetReader::ReadIntegerValue(TObject& object, const TPropInfo& prop) {
  if (NextValue() != vaIdent) return SetOrdProp(object, prop, ReadInteger());
  const std::string ident = ReadIdent();
  int32_t value = 0;
  const TIdentToInt identToInt = FindIdentToInt(*prop.PropType);
  if (!identToInt || !identToInt(ident, value)) throw EReadError(Format("Invalid integer ident %s", {ident}));
  SetOrdProp(object, prop, value);
}

void TNetReader::ReadCharValue(TObject& object, const TPropInfo& prop) {
  if (NextValue() != vaString) return SetOrdProp(object, prop, ReadInteger());
  const std::string text = ReadString();
  // A string value stores its first byte as an unsigned char, so "A" stores 65, and an empty
  // string stores 0.
  SetOrdProp(object, prop, text.empty() ? 0 : static_cast<unsigned char>(text[0]));
}

void TNetReader::ReadEnumerationValue(TObject& object, const TPropInfo& prop) {
  const TValueType next = NextValue();
  if (next != vaIdent && next != vaFalse && next != vaTrue) return SetOrdProp(object, prop, ReadInteger());
  // vaFalse and vaTrue are taken as ordinals 0 and 1 only when the type's name at that ordinal
  // matches, with case ignored if needed; for any other enumeration they fall through to be read
  // as idents and looked up by name.
  if (next != vaIdent) {
    // A Boolean type names False and True at ordinals 0 and 1: no search.
    const size_t ordinal = next == vaTrue ? 1 : 0;
    const std::vector<std::string>& names = prop.PropType->NameList();
    const std::string_view name = next == vaTrue ? "True" : "False";
    if (ordinal < names.size() && (names[ordinal] == name || SameText(names[ordinal], name))) {
      ReadValue();
      return SetOrdProp(object, prop, static_cast<int64_t>(ordinal));
    }
  }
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
  SetFloatProp(object, prop, ReadFloat());
}

void TNetReader::ReadSetValue(TObject& object, const TPropInfo& prop) {
  // A set may also be stored as a plain integer of bits. Named elements set their ordinals' bits:
  // in an enumeration A, B, C, D, the names B and D give 2 + 8 = 10.
  if (NextValue() != vaSet) return SetOrdProp(object, prop, static_cast<uint32_t>(ReadInteger()));
  uint32_t bits = 0;
  for (const std::string& name : ReadSet()) bits |= 1u << SetElementOrdinal(*prop.PropType->CompType(), name);
  SetOrdProp(object, prop, bits);
}

// vaNil clears the method. Otherwise the ident names a method published by the lookup root's
// class, and when it is not found, or there is no lookup root, the ident is consumed and the
// property keeps its value.
void TNetReader::ReadMethodValue(TObject& object, const TPropInfo& prop) {
  if (NextValue() == vaNil) {
    ReadValue();
    return SetMethodProp(object, prop, TMethod{});
  }
  const std::string name = ReadIdent();
  const void* code = lookupRoot_ ? lookupRoot_->ClassType().MethodAddress(name) : nullptr;
  if (code) SetMethodProp(object, prop, TMethod{code, lookupRoot_});
}

Variant TNetReader::ReadVariantValue() {
  // The platform's reading: a negative vaInt8 stays negative (a small
  // integer), so small negative values survive a round trip.
  return ReadVariant();
}

// A single raw byte is peeked, because a nested root's signature starts with 'T' and is no value
// type that NextValue would accept.
void TNetReader::ReadClassValue(TObject& object, const TPropInfo& prop) {
  TObject* current = GetObjectProp(object, prop);
  uint8_t first = 0;
  Read(&first, 1);
  Stream().Seek(-1, TSeekOrigin::soCurrent);
  if (first == 'T' && !root_) return ReadNestedRootComponent(object, prop);
  switch (NextValue()) {
    case vaList: {
      const NestingScope depth(*this);
      const SelfDescribingScope form(*this);
      ReadListBegin();
      return ReadStrucProperties(current, nullptr);
    }
    case vaNil:
      ReadValue();
      // A nil collection can still have a deeper level of names in the struc part, and that level
      // must be passed over before the next name is read.
      SkipCollectionLevelAfterNil();
      // A property without a setter has nothing to clear.
      if (prop.HasSetter()) SetObjectProp(object, prop, nullptr);
      return;
    case vaCollection:
      // TCollection's reader consumes the vaCollection marker itself, whereas TSortCollection's
      // expects it already read, hence the extra ReadValue in the second branch.
      if (auto* collection = dynamic_cast<TCollection*>(current)) {
        const LevelScope inner(*this);
        return ReadCollection(*collection);
      }
      if (auto* collection = dynamic_cast<TSortCollection*>(current)) {
        ReadValue();
        const LevelScope inner(*this);
        return ReadSortCollection(*collection);
      }
      return SkipDataValue();
    default:
      // Inside a root, other values name components resolved later as fixups; outside one, the
      // value is read as a nested root.
      if (root_) return ReadComponentReference(object, prop);
      return ReadNestedRootComponent(object, prop);
  }
}

// ---------------------------------------------------------------------------
// Collections

void TNetReader::ReadCollection(TCollection& collection) {
  // In struc form, the collection's own names come first and are skipped; the item names begin
  // where they end.
  if (ReadValue() != vaCollection) throw EReadError("Invalid property value");
  int64_t itemNames = 0;
  if (!selfDescribing_) {
    SkipProperties();
    itemNames = StrucPosition();
  }
  TPropCache cache;
  // EndUpdate runs however the read ends, so the collection never stays in an update after an
  // exception.
  struct UpdateScope {
    TCollection& collection;
    explicit UpdateScope(TCollection& c) : collection(c) { collection.BeginUpdate(); }
    ~UpdateScope() { collection.EndUpdate(); }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;
  } const update(collection);
  collection.Clear();
  bool anyItem = false;
  while (!EndOfList()) {
    // Every item rewinds to the same item names, which is what lets the first item's cache serve
    // all later items.
    if (!selfDescribing_) SetStrucPosition(itemNames);
    ReadListBegin();
    ReadStrucProperties(collection.Add(), selfDescribing_ ? nullptr : &cache);
    anyItem = true;
  }
  ReadListEnd();
  // With no items, the item names level still has to be passed over to keep the struc part
  // aligned.
  if (!anyItem && !selfDescribing_) SkipItemLevel();
}

// ---------------------------------------------------------------------------
// Skipping

void TNetReader::SkipDataValue() {
  // Bit 7 of the type byte is ignored when skipping; NextValue would refuse it.
  if ((PeekByte() & 0x7F) == vaList) return SkipListValue();
  SkipValue();  // the platform's skip calls SkipCollection for a collection
}

// Nested lists recurse through SkipDataValue, and NestingScope bounds how deep that recursion can
// go.
void TNetReader::SkipListValue() {
  const NestingScope depth(*this);
  ReadValue();
  while (!EndOfList()) SkipDataValue();
  ReadValue();
}

// In self-describing form, each name is a string in the data part. In struc form, an end pair for
// the current level finishes the list, and an end pair for any other level costs one pass of the
// budget: at level 2, the bytes 0 3 are passed over while 0 2 return.
void TNetReader::SkipProperties() {
  if (selfDescribing_) {
    const NestingScope depth(*this);
    while (!EndOfList()) {
      SkipStr();
      SkipDataValue();
    }
    ReadListEnd();
    return;
  }
  for (;;) {
    const uint8_t length = ReadStrucByte();
    if (length != 0) {
      SkipStrucBytes(length);
      SkipPropertyValue();
    } else if (ReadStrucByte() == level_) {
      return;
    } else {
      PassOverEndPair();
    }
  }
}

// A nil value may be followed by the levels of a collection that was nil here but written in full
// elsewhere.
void TNetReader::SkipPropertyValue() {
  if (NextValue() != vaNil) return SkipDataValue();
  ReadValue();
  SkipCollectionLevelAfterNil();
}

void TNetReader::SkipCollectionLevelAfterNil() {
  // Right after a name, an end pair one level deeper can only open the
  // level of a collection whose own names are not in the struc part; own
  // names there were met with an earlier item's collection.
  if (selfDescribing_ || StrucBytesLeft() < 2) return;
  // The two struc bytes are only peeked; the position is put back before any decision is made.
  const int64_t start = StrucPosition();
  const uint8_t first = ReadStrucByte();
  const uint8_t second = ReadStrucByte();
  SetStrucPosition(start);
  // At level 1, the bytes 0 2 mean that a collection level opens. A position noted in ownNamesAt_
  // by an earlier item's collection also counts, even without that pair.
  if ((first != 0 || second != level_ + 1) && !ownNamesAt_.contains(start)) return;
  const LevelScope inner(*this);
  SkipItemLevel();  // the collection's own names
  SkipItemLevel();  // its items' names
}

// start stays -1 in self-describing form, where there are no struc names to note.
void TNetReader::ReadOwnProperties(TSortCollection* collection) {
  const int64_t start = selfDescribing_ ? -1 : StrucPosition();
  ReadStrucProperties(collection, nullptr);
  if (start < 0) return;
  // More than the two bytes of an end pair means that the collection wrote own names here, so a
  // later nil item at this position can tell SkipCollectionLevelAfterNil to skip them.
  if (StrucPosition() > start + 2) ownNamesAt_.insert(start);
  // Own properties can also follow in the data part as a self-describing list introduced by
  // vaCollection.
  if (NextValue() != vaCollection) return;
  ReadValue();
  const NestingScope depth(*this);
  const SelfDescribingScope form(*this);
  ReadListBegin();
  ReadStrucProperties(collection, nullptr);
}

// The budget is shared by the whole read, so a stream full of foreign end pairs throws instead of
// looping without end.
void TNetReader::PassOverEndPair() {
  if (--endPairBudget_ < 0) throw EReadError("Stream read error");
}

// Passes over names without values, up to the end pair of the current level.
void TNetReader::SkipItemLevel() {
  for (;;) {
    const uint8_t length = ReadStrucByte();
    if (length != 0) SkipStrucBytes(length);
    else if (ReadStrucByte() == level_) return;
    else PassOverEndPair();
  }
}

void TNetReader::SkipCollection() {
  const LevelScope inner(*this);
  const TValueType first = NextValue();
  // In self-describing form, a collection that opens directly with vaNull or vaList has no own
  // properties.
  const bool ownProperties = !selfDescribing_ || (first != vaNull && first != vaList);
  if (ownProperties) ReadOwnProperties(nullptr);
  const int64_t itemNames = selfDescribing_ ? 0 : StrucPosition();
  bool anyItem = false;
  while (!EndOfList()) {
    if (!selfDescribing_) SetStrucPosition(itemNames);
    const TValueType next = NextValue();
    // An item may begin with its integer ident, which is skipped before the item's list.
    if (next == vaInt8 || next == vaInt16 || next == vaInt32) SkipValue();
    ReadListBegin();
    SkipProperties();
    anyItem = true;
  }
  ReadListEnd();
  if (!anyItem && !selfDescribing_) SkipItemLevel();
}

// ---------------------------------------------------------------------------
// Sorted collections and ident items

namespace {

// The reading flag of a collection, cleared and reported through EndRead
// however the read ends.
class SortCollectionReadScope {
 public:
  // The flag is set for the whole scope, and EndRead always runs from the destructor with the
  // deleted count gathered meanwhile.
  SortCollectionReadScope(TSortCollection& collection, TReader& reader) : collection_(collection), reader_(reader) {
    collection.SetReading(true);
  }
  // noexcept(false) lets an EndRead failure propagate after a read that succeeded, while during
  // unwinding its exception is swallowed so the read's own failure is the one that propagates.
  ~SortCollectionReadScope() noexcept(false) {
    collection_.SetReading(false);
    // A failure of the read itself wins over one of EndRead.
    if (std::uncaught_exceptions() > exceptions_) {
      try {
        collection_.EndRead(&reader_, deleted);
      } catch (...) {
      }
      return;
    }
    collection_.EndRead(&reader_, deleted);
  }
  SortCollectionReadScope(const SortCollectionReadScope&) = delete;
  SortCollectionReadScope& operator=(const SortCollectionReadScope&) = delete;

  // Set by the reader before the scope ends, so that EndRead reports how many items were removed.
  int32_t deleted = 0;

 private:
  TSortCollection& collection_;
  TReader& reader_;
  const int exceptions_ = std::uncaught_exceptions();
};

// The data part an item writes now, for telling whether reading changed it.
std::string ItemImage(TIdentItem& item) {
  // Writing the item again with a throwaway struc part gives bytes that can be compared before and
  // after the read.
  TCustomMemoryStream struc;
  TCustomMemoryStream data;
  TNetWriter(struc, "*", data).WriteRootObject(item);
  return std::string(static_cast<const char*>(data.Memory()), static_cast<size_t>(data.GetSize()));
}

}  // namespace

// What merging a stream into a collection keeps: the idents the collection
// held before (ascending) with the ones the stream has not named yet.
struct TNetReader::MergeState {
  std::vector<int32_t> present;
  std::vector<bool> unseen;
};

void TNetReader::ReadSortCollection(TSortCollection& collection) {
  TPropCache cache;
  SortCollectionReadScope reading(collection, *this);
  // Unless duplicates are accepted, the stream is merged into existing items by ident, and
  // existing items it does not name are deleted at the end; otherwise, everything is freed and
  // rebuilt.
  const bool merge = collection.Duplicates() != dupAccept;
  MergeState state;
  if (merge) {
    // The collection is locked only while the idents are copied, and it is unlocked again even if
    // that copy throws.
    collection.Lock();
    try {
      state.present.reserve(static_cast<size_t>(collection.Count()));
      for (int32_t i = 0; i < collection.Count(); ++i)
        state.present.push_back(collection.GetItem(i)->GetIdent());
    } catch (...) {
      collection.Unlock();
      throw;
    }
    collection.Unlock();
    state.unseen.assign(state.present.size(), true);
  } else {
    collection.FreeAll();
  }
  // Each new item is made by AddNew as it comes, and each deletion is
  // DeleteIdent's, in one run: every lookup and walk sees the collection as
  // one by one leaves it, also while the reading lets other tasks run,
  // while new items between present ones cost O(n + m) slot moves in all.
  const TSortCollection::TChangeRun run(collection);
  // run is declared after reading, so the change run ends before the read scope's EndRead runs.
  ReadOwnProperties(&collection);
  const int64_t itemNames = selfDescribing_ ? 0 : StrucPosition();
  bool anyItem = false;
  while (!EndOfList()) {
    // In struc form, each item starts at the same item names.
    if (!selfDescribing_) SetStrucPosition(itemNames);
    const int32_t ident = ReadInteger();
    bool isNew = true;
    TIdentItem* item = nullptr;
    try {
      // A failure to make or find an item is reported with its ident and the collection name, then
      // raised again.
      item = merge ? MergeTarget(collection, ident, state, isNew) : collection.AddNew(ident);
    } catch (const Exception& e) {
      CompRWError(kCompRWCannotCreateItem, {ident, collection.GetCollectionName(), e.Message()});
      throw;
    }
    ReadListBegin();
    // An existing item that the collection wants loaded later records its struc position, data
    // position, level, nesting and mode for ReadPostponedItem, and its properties are skipped for
    // now.
    if (merge && !isNew && item && collection.LoadingPostpones(item, postponed_.size())) {
      postponed_.push_back({StrucPosition(), Stream().GetPosition(), level_, nesting_, selfDescribing_});
      SkipProperties();
    } else {
      ReadItem(&collection, item, isNew, selfDescribing_ ? nullptr : &cache);
    }
    anyItem = true;
  }
  ReadListEnd();
  if (!anyItem && !selfDescribing_) SkipItemLevel();
  // Idents present before but never named by the stream are deleted in one call.
  std::vector<int32_t> absent;
  for (size_t i = 0; i < state.unseen.size(); ++i)
    if (state.unseen[i]) absent.push_back(state.present[i]);
  if (absent.empty()) return;
  reading.deleted += static_cast<int32_t>(absent.size());
  collection.DeleteIdents(absent);
}

// Binary search in the ascending idents: with {3, 7, 9}, ident 7 marks slot 1 as seen and reuses
// its item, while ident 5 makes a new one. A repeated 7 finds the same item again, and an item
// that has since vanished is made anew.
TIdentItem* TNetReader::MergeTarget(TSortCollection& collection, int32_t ident, MergeState& state,
                                    bool& isNew) {
  const auto found = std::lower_bound(state.present.begin(), state.present.end(), ident);
  if (found != state.present.end() && *found == ident) {
    state.unseen[static_cast<size_t>(found - state.present.begin())] = false;
    if (TIdentItem* item = collection.ItemByIdent(ident)) {
      isNew = false;
      return item;
    }
  }
  isNew = true;
  return collection.AddNew(ident);
}

// Reads an item skipped earlier by jumping back to the state and positions that were recorded for
// it; place indexes postponed_, and at() throws for a place never recorded.
void TNetReader::ReadPostponedItem(TSortCollection& collection, TIdentItem& item, size_t place) {
  if (collection.LoadingPostpones(&item, place)) return;
  const TItemPlace& at = postponed_.at(place);
  level_ = at.level;
  nesting_ = at.nesting;
  selfDescribing_ = at.selfDescribing;
  SetStrucPosition(at.struc);
  Stream().SetPosition(at.data);
  // The reading flag is set around the item read and then returned to its earlier value, even on
  // failure.
  const bool wasReading = collection.Reading();
  collection.SetReading(true);
  try {
    ReadItem(&collection, &item, false, nullptr);
  } catch (...) {
    collection.SetReading(wasReading);
    throw;
  }
  collection.SetReading(wasReading);
}

// Items that are missing, or that the collection refuses to let loading modify, are skipped whole.
void TNetReader::ReadItem(TSortCollection* collection, TIdentItem* item, bool isNew, TPropCache* cache) {
  if (collection && (!item || !collection->LoadingCanModify(item, false))) return SkipProperties();
  if (!item) return SkipProperties();
  const int64_t strucStart = StrucPosition();
  const int64_t dataStart = Stream().GetPosition();
  try {
    // When changes are checked, the item's written image before and after the read decides the
    // changed flag; otherwise, ItemLoaded is always told that the item changed.
    const bool checkChanges = collection && !isNew && collection->CheckChangesOnLoad(this);
    const std::string before = checkChanges ? ItemImage(*item) : std::string();
    ReadStrucProperties(item, cache);
    if (collection) collection->ItemLoaded(item, !checkChanges || ItemImage(*item) != before, isNew);
  } catch (const Exception&) {
    // The collection may absorb the failure by clearing reRaise.
    bool reRaise = true;
    if (collection) collection->LoadingException(item, isNew, reRaise);
    if (reRaise) throw;
    // The failure may have stopped inside a value: pass over the whole item
    // again from its start.
    SetStrucPosition(strucStart);
    Stream().SetPosition(dataStart);
    SkipProperties();
  }
}

// A single ident item framed as a collection. Its own properties are skipped, and an empty list
// returns the item that was given, which is nullptr when none was.
TIdentItem* TNetReader::ReadIdentItem(TIdentItem* item, const TClassInfo* itemClass) {
  if (ReadValue() != vaCollection) throw EReadError("Invalid property value");
  SkipProperties();
  if (EndOfList()) {
    // The writer's filter refused the item: nothing but the frame.
    ReadListEnd();
    return item;
  }
  const int32_t ident = ReadInteger();
  const bool isNew = item == nullptr;
  TIdentItem* target = item;
  if (!target) {
    // A new item can only be made from a class derived from TIdentItem that can be built from an
    // int32_t ident.
    if (!itemClass || !itemClass->InheritsFrom(TIdentItem::StaticClassInfo()) || !itemClass->CanCreate<int32_t>())
      throw EReadError("Invalid property value");
    target = static_cast<TIdentItem*>(itemClass->Create<int32_t>(ident));
  }
  try {
    ReadListBegin();
    ReadItem(target->GetOwnerCollection(), target, isNew, nullptr);
    ReadListEnd();
  } catch (...) {
    // Only an item made here is freed; a given item stays with its caller.
    if (isNew) target->Free();
    throw;
  }
  return target;
}

// ---------------------------------------------------------------------------
// Components

namespace {

// A component record may begin with a byte whose high nibble is 0xF and whose low nibble holds
// flags: 0xF3 means inherited with a child position.
constexpr uint8_t kPrefixMark = 0xF0;
constexpr uint8_t kInherited = 1;
constexpr uint8_t kChildPos = 2;
constexpr uint8_t kInline = 4;

void SetStates(TComponent& component, std::initializer_list<TComponentState> states, bool on) {
  for (const TComponentState state : states) component.SetComponentState(state, on);
}

// `name`, or the first of "name_1", "name_2", ... that no component known
// to the whole process other than `component` bears.
std::string UniqueComponentName(const std::string& name, const TComponent& component) {
  // With "Form" and "Form_1" both taken by other components, "Form_2" is returned. An empty name,
  // or one held only by this component, is kept as it is.
  const auto taken = [&component](const std::string& candidate) {
    const TComponent* global = FindGlobalComponent(candidate);
    return global && global != &component;
  };
  if (name.empty() || !taken(name)) return name;
  for (int32_t suffix = 1;; ++suffix) {
    std::string candidate = Format("%s_%d", {name, suffix});
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

// A byte that is not a prefix is put back, and the prefix keeps its default flags.
TNetReader::ComponentPrefix TNetReader::ReadPrefix() {
  ComponentPrefix prefix;
  uint8_t byte = 0;
  Read(&byte, 1);
  if ((byte & 0xF0) != kPrefixMark) {
    Stream().Seek(-1, TSeekOrigin::soCurrent);
    return prefix;
  }
  prefix.flags = byte & 0x0F;
  if (prefix.flags & kChildPos) prefix.childPos = ReadInteger();
  return prefix;
}

// OnFindClass is asked only when the class is not registered; the class must be a component class
// that can be built with an owner.
const TClassInfo& TNetReader::ComponentClass(const std::string& className) {
  const TClassInfo* classInfo = GetClass(className);
  if (!classInfo && OnFindClass) classInfo = OnFindClass(className);
  if (!classInfo || !classInfo->InheritsFrom(TComponent::StaticClassInfo()) ||
      !classInfo->CanCreate<TComponent*>())
    throw EClassNotFound("Class %s not found", {className});
  return *classInfo;
}

// The global name space stays locked for the whole read, nested roots included.
TComponent* TNetReader::ReadRootComponent(TComponent* component) {
  const std::lock_guard nameSpace(GlobalNameSpace());
  ReadSignature();
  ReadPrefix();  // a root's flags mean nothing to a reader without ancestors
  const std::string className = ReadStr();
  TComponent* const given = component;
  if (!given) component = static_cast<TComponent*>(ComponentClass(className).Create<TComponent*>(nullptr));
  // Root, owner, lookup root and the loaded list are saved so a nested root can restore its outer
  // read on success or failure.
  TComponent* const outerRoot = root_;
  TComponent* const outerOwner = owner_;
  TComponent* const outerLookupRoot = lookupRoot_;
  std::vector<TComponent*> outerLoaded = std::move(loaded_);
  loaded_.clear();
  try {
    // A given component in design state keeps its name, and the name in the stream is read and
    // dropped. A given component otherwise gets a unique variant of the streamed name, while a new
    // one takes it unchanged.
    if (given && given->ComponentState().Contains(csDesigning)) {
      ReadStr();
    } else {
      SetStates(*component, {csLoading, csReading}, true);
      const std::string name = ReadStr();
      component->SetName(given ? UniqueComponentName(name, *component) : name);
    }
    root_ = component;
    owner_ = component;
    lookupRoot_ = component;
    loaded_.push_back(component);
    component->SetComponentState(csReading, true);
    ReadComponentBody(*component);
    ResolveFixups(*component);
    component->SetComponentState(csReading, false);
    // Loaded is called on every component read under this root only after all its references are
    // resolved.
    for (TComponent* loaded : loaded_) loaded->Loaded();
  } catch (...) {
    // This root's pending fixups are dropped, and a component made here is freed; one the caller
    // gave only has its loading and reading states cleared.
    std::erase_if(fixups_, [component](const TPropFixup& fixup) { return fixup.root == component; });
    root_ = outerRoot;
    owner_ = outerOwner;
    lookupRoot_ = outerLookupRoot;
    loaded_ = std::move(outerLoaded);
    if (!given) component->Free();
    else SetStates(*component, {csLoading, csReading}, false);
    throw;
  }
  root_ = outerRoot;
  owner_ = outerOwner;
  lookupRoot_ = outerLookupRoot;
  loaded_ = std::move(outerLoaded);
  return component;
}

bool TNetReader::MoreChildren() {
  // A child record may begin with a prefix byte, which is no value type.
  uint8_t next = 0;
  Read(&next, 1);
  if (next == vaNull) return false;
  Stream().Seek(-1, TSeekOrigin::soCurrent);
  return true;
}

// Properties come first, then child records until vaNull; NestingScope bounds how deeply children
// can nest.
void TNetReader::ReadComponentBody(TComponent& component) {
  const NestingScope depth(*this);
  ReadStrucProperties(&component, nullptr);
  while (MoreChildren()) ReadChildComponent();
}

// Skips the same framing that ReadComponentBody reads: the prefix, class name and name of each
// child, then its body.
void TNetReader::SkipComponentBody() {
  const NestingScope depth(*this);
  SkipProperties();
  while (MoreChildren()) {
    ReadPrefix();
    SkipStr();
    SkipStr();
    SkipComponentBody();
  }
}

// Any failure to find, make or name the child skips its whole body, and reading goes on only when
// OnError returns true.
void TNetReader::ReadChildComponent() {
  const ComponentPrefix prefix = ReadPrefix();
  const std::string className = ReadStr();
  const std::string name = ReadStr();
  TComponent* child = nullptr;
  try {
    if (prefix.flags & kInherited) {
      child = FindAncestorComponent(name, className);
    } else {
      const TClassInfo& classInfo = ComponentClass(className);
      if (OnCreateComponent) child = OnCreateComponent(classInfo);
      if (!child) child = static_cast<TComponent*>(classInfo.Create<TComponent*>(owner_));
      try {
        if (prefix.flags & kInline) SetStates(*child, {csLoading, csInline}, true);
        child->SetName(name);
        // A child whose new name makes it the process-wide component of that name is marked inline
        // too.
        if (FindGlobalComponent(name) == child) child->SetComponentState(csInline, true);
      } catch (...) {
        child->Free();
        throw;
      }
    }
  } catch (const Exception& e) {
    SkipComponentBody();
    if (!Error(e.Message())) throw;
    return;
  }
  SetStates(*child, {csLoading, csReading}, true);
  ReadComponentBody(*child);
  // A child can be met twice when an inherited record names one already loaded, so it is added to
  // loaded_ only once.
  child->SetComponentState(csReading, false);
  // The child order of a parent control has no counterpart here: the
  // position is read and left.
  if (std::find(loaded_.begin(), loaded_.end(), child) == loaded_.end()) loaded_.push_back(child);
}

// An inherited child must already exist under the lookup root, or OnAncestorNotFound must supply
// it.
TComponent* TNetReader::FindAncestorComponent(const std::string& name, const std::string& className) {
  TComponent* found = lookupRoot_ ? lookupRoot_->FindComponent(name) : nullptr;
  if (!found && OnAncestorNotFound) found = OnAncestorNotFound(name, className);
  if (!found) throw EReadError(Format("Ancestor for '%s' not found", {name}));
  return found;
}

// Without a handler, every error is raised.
bool TNetReader::Error(const std::string& message) { return OnError && OnError(message); }

// The reference is only recorded here and is resolved against the current root when that root
// finishes.
void TNetReader::ReadComponentReference(TObject& object, const TPropInfo& prop) {
  fixups_.push_back({&object, root_, &prop, ReadIdent()});
}

void TNetReader::ReadNestedRootComponent(TObject& object, const TPropInfo& prop) {
  auto* current = dynamic_cast<TComponent*>(GetObjectProp(object, prop));
  TComponent* const component = ReadRootComponent(current);
  try {
    // The setter is called only when the read gave a different component, which is always a new
    // one and is freed if the assignment fails.
    if (component != current) SetObjectProp(object, prop, component);
  } catch (...) {
    component->Free();
    throw;
  }
  // A nested root leaves the reader as it found it: no root, no owner.
  root_ = nullptr;
  owner_ = nullptr;
  lookupRoot_ = nullptr;
}

// Only this root's fixups are taken; those of outer roots stay pending. A name that is not found,
// or that names a component of the wrong class, stores nil wherever the property has a setter.
void TNetReader::ResolveFixups(TComponent& root) {
  std::vector<TPropFixup> mine;
  std::erase_if(fixups_, [&](TPropFixup& fixup) {
    if (fixup.root != &root) return false;
    mine.push_back(std::move(fixup));
    return true;
  });
  for (const TPropFixup& fixup : mine) {
    TComponent* found = FindNestedComponent(&root, ReferenceName(fixup.name));
    const TClassInfo* wanted = fixup.prop->PropType->ClassType();
    if (found && wanted && !found->ClassType().InheritsFrom(*wanted)) found = nullptr;
    if (fixup.prop->HasSetter()) SetObjectProp(*fixup.instance, *fixup.prop, found);
  }
}

}  // namespace qx
