/*
 * Implements the property mask that decides what the component stream writer writes, the table of
 * error records, the per-thread and process-wide stream settings, and the top-level write and read
 * entry points. A mask text is upper-cased and split at top-level commas into a sorted,
 * case-insensitive, duplicate-free entry list. Contains searches that list with a binary lookup
 * plus scans of the neighbouring entries. SubMask and ItemMask derive the mask for a nested object
 * or for a collection's items as the writer descends. NetWriteObject picks the effective mask and
 * clears the thread's next-write mask on exit, while ReadObject dispatches on the object's kind or
 * creates a new object from the class registry.
 */
#include "comprw.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "foundation/collections/SortColl.h"
#include "platform/classes/Classes.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/Parser.h"
#include "platform/text/StrUtils.h"
#include "reference/streaming/NetReader.h"
#include "reference/streaming/NetWriter.h"

namespace qx {

// ---------------------------------------------------------------------------
// Error records

const tPERec kCompRWErrors[8] = {
    {kCompRWBadEnum, false, "Bad enum %s value %d, property %s.%s writing"},
    {kCompRWPropertyWriting, true, "Property %s.%s writing"},
    {kCompRWSortCollectionWriting, true, "Sort collection %s writing error: %s"},
    {kCompRWCannotCreateObject, true, "Can not create object of type %s"},
    {kCompRWIllegalSelect, true, "Illegal select string %s"},
    {kCompRWCannotCreateItem, false, "Can not create item with id %d for collection %s, error:%s"},
    {kCompRWMixedItemClasses, true, "tSortCollection items must be of the same type."},
    {kCompRWPropertyReading, true, "Error reading property \"%s\" of %s: \"%s\""},
};

// Scans the records in order. A code that is not in the table, and a record whose raise flag is
// false, both return without effect.
void CompRWError(int32_t code, ArrayOfConst args) {
  // The records only raise; they are never logged.
  for (const tPERec& record : kCompRWErrors)
    if (record.code == code) {
      if (record.raise) throw eCompRWException(record.message, args);
      return;
    }
}

// ---------------------------------------------------------------------------
// TMask

namespace {

// CompareText makes the test case-insensitive, so "abd" starts with "AB", which lets a prefix
// wildcard fit a name that was never upper-cased.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareText(text.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWith(std::string_view text, char c) { return !text.empty() && text.back() == c; }

// Raises record 336 with the whole entry text as its argument.
[[noreturn]] void IllegalSelect(std::string_view entry) {
  const std::string text(entry);
  CompRWError(kCompRWIllegalSelect, {text});
  throw eCompRWException("Illegal select string " + text);  // not reached: 336 raises
}

}  // namespace

// The sorted, duplicate-ignoring list is what Contains and SubMask rely on for their lookups and
// their scans of neighbouring entries.
TMask::TMask() : entries_(new tCompareListInsensitive) { entries_->SetDuplicates(dupIgnore); }

void TMask::AddEntry(std::string entry) {
  // Trimmed and then dropped when empty, so ",," or a trailing comma adds no entry.
  entry = Trim(entry);
  if (!entry.empty()) entries_->Add(std::move(entry));
}

void TMask::Parse(std::string_view text) {
  // Upper-cased ASCII only, so that a mask means the same in every locale.
  const std::string upper = UpperCase(text);
  // An entry is rebuilt from the token strings, so the spaces between tokens vanish: "font . name"
  // becomes FONT.NAME, and "{ a , b }" becomes {A,B}.
  TParser parser(upper);
  // Only a first token of "!" counts. It toggles the flag rather than setting it, so parsing "!A"
  // twice into one mask cancels the inversion.
  if (parser.Token() == '!') {
    inverted_ = !inverted_;
    parser.NextToken();
  }
  std::string entry;
  // Commas inside parentheses or braces belong to the entry. For "FONT.(SIZE,NAME),CODE", depth is
  // 1 at the inner comma, which gives the two entries FONT.(SIZE,NAME) and CODE.
  int depth = 0;
  for (; parser.Token() != toEOF; parser.NextToken()) {
    const char token = parser.Token();
    if (token == ',' && depth == 0) {
      AddEntry(std::exchange(entry, {}));
      continue;
    }
    if (token == '(' || token == '{') ++depth;
    // A closing token never takes depth below zero, so a stray ")" stays in the entry and does not
    // hide later top-level commas.
    if ((token == ')' || token == '}') && depth > 0) --depth;
    entry += parser.TokenString();
  }
  // The last entry has no comma after it, so it is added once the loop ends.
  AddEntry(std::move(entry));
}

void TMask::MergeParse(std::string_view text) {
  // An empty mask takes the text's "!" as well. A non-empty one parses into a temporary, so only
  // the temporary's flag is discarded.
  if (Count() == 0) return Parse(text);
  TMask merged;
  merged.Parse(text);
  // Adding through entries_ keeps the list sorted and free of duplicates. For example, merging
  // "!CODE,TYPE" into {CODE,NAME} adds only TYPE.
  for (int32_t i = 0; i < merged.Count(); ++i) entries_->Add(merged.Entry(i));
}

bool TMask::Matches(std::string_view name, std::string_view className) const {
  bool matched = false;
  if (Count() > 0) {
    matched = Contains(name);
    // The qualified form is tried only when the bare name fails. It is searched unchanged, and the
    // case-insensitive list lets "TFont:Name" find TFONT:NAME.
    if (!matched && !className.empty()) matched = Contains(std::string(className) + ":" + std::string(name));
  }
  return matched != inverted_;
}

int32_t TMask::LowerBound(std::string_view name) const {
  int32_t index = 0;
  // When the name is absent, Find still leaves index at its insertion point, so its boolean result
  // is not needed here.
  entries_->Find(name, index);
  return index;
}

bool TMask::Contains(std::string_view name) const {
  // matchAll_ is set only by SubMask, for a class-qualified sub-mask that accepts everything.
  if (matchAll_) return true;
  if (name.empty()) return false;
  int32_t index = 0;
  // An entry of "*" accepts any name that is not empty.
  if (entries_->Find(name, index) || entries_->IndexOf("*") >= 0) return true;
  // Prefix wildcards sort just before the names they fit.
  for (int32_t i = index - 1; i >= 0 && StartsWith(Entry(i), name.substr(0, 1)); --i) {
    const std::string& entry = Entry(i);
    // The entry without its star must be a prefix of the name, and the entry may be no longer than
    // the name. So "AB*" (3 characters) fits ABC, but not AB (2 characters) and not XAB.
    if (EndsWith(entry, '*') && entry.size() <= name.size() &&
        StartsWith(name, std::string_view(entry).substr(0, entry.size() - 1)))
      return true;
  }
  // Dotted paths through the name sort just after it.
  for (int32_t i = index; i < Count() && StartsWith(Entry(i), name); ++i) {
    const std::string& entry = Entry(i);
    // Only a "." directly after the name counts, so FONT.NAME passes through FONT, while NAMEX.Y
    // does not pass through NAME.
    if (entry.size() > name.size() && entry[name.size()] == '.') return true;
  }
  return false;
}

void TMask::AddSubEntry(std::string_view entry, std::string_view name) {
  // Skipping name.size() + 1 drops the name and its dot. For the entry "NAME.", rest is empty and
  // 336 is raised.
  const std::string_view rest = entry.substr(name.size() + 1);
  if (rest.empty()) IllegalSelect(entry);
  // A parenthesised rest is the inner mask, so "FONT.(SIZE,NAME)" merges "SIZE,NAME" into this
  // sub-mask.
  if (rest.front() == '(') {
    if (!EndsWith(rest, ')')) IllegalSelect(entry);
    return MergeParse(rest.substr(1, rest.size() - 2));
  }
  const size_t open = rest.find('(');
  const size_t separator = rest.find_first_of(".,");
  // With no "(", or with a dot or comma before it, the rest is a plain entry one level down, as
  // FONT.NAME.FIRST gives NAME.FIRST. A separator of npos is never less than a found open.
  if (open == std::string_view::npos || separator < open) return AddEntry(std::string(rest));
  // In the X(A,B) form, X is kept upper-cased as a class name and A,B are merged into the entries.
  classNames_.push_back(UpperCase(rest.substr(0, open)));
  // Only rest is reported here, which is why NAME.X(A raises with the message "Illegal select
  // string X(A".
  if (!EndsWith(rest, ')')) IllegalSelect(rest);
  MergeParse(rest.substr(open + 1, rest.size() - open - 2));
}

std::unique_ptr<TMask> TMask::SubMask(std::string_view name) const {
  // Upper-cased so that the prefix scan agrees with the stored entries.
  const std::string upper = UpperCase(name);
  auto sub = std::make_unique<TMask>();
  sub->inverted_ = inverted_;
  // All entries that begin with the name are contiguous, starting at its lower bound in the sorted
  // list.
  for (int32_t i = LowerBound(upper); i < Count() && StartsWith(Entry(i), upper); ++i) {
    const std::string& entry = Entry(i);
    if (entry.size() == upper.size()) return nullptr;  // the whole property
    if (entry[upper.size()] == '.') sub->AddSubEntry(entry, upper);
    // A longer name (NAMEX for NAME) is another property.
  }
  // Some sub-masks accept everything inside: an inverted one with no entries (as "!NAME" gives for
  // Font), or one holding only "*". Such a sub-mask becomes null. When class names were recorded,
  // it becomes a match-all mask instead, so that those names are kept.
  if ((sub->inverted_ && sub->Count() == 0) || (sub->Count() == 1 && sub->Entry(0) == "*")) {
    if (sub->classNames_.empty()) return nullptr;
    sub->matchAll_ = true;
    sub->inverted_ = false;
  }
  return sub;
}

std::unique_ptr<TMask> TMask::ItemMask() const {
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& entry = Entry(i);
    // front() is safe to call here because AddEntry never stores an empty entry.
    if (entry.front() != '{') continue;
    if (!EndsWith(entry, '}')) IllegalSelect(entry);
    auto items = std::make_unique<TMask>();
    items->inverted_ = inverted_;
    items->Parse(std::string_view(entry).substr(1, entry.size() - 2));
    return items;
  }
  // Without a brace entry, the items are treated like a property named ITEMS, so "ITEMS.NAME" and
  // "{NAME}" select the same properties.
  return SubMask("ITEMS");
}

std::unique_ptr<TMask> WriterMask(std::string_view maskText) {
  // The writer treats a null mask as accepting everything, so "*" needs no parsing.
  if (maskText == "*") return nullptr;
  auto mask = std::make_unique<TMask>();
  mask->Parse(maskText);
  return mask;
}

// ---------------------------------------------------------------------------
// Process settings

namespace {

// Per thread: a mask set by one thread must not shape another thread's write.
thread_local std::string nextWriteMask;

// Atomic, so one thread can change the setting while another reads it without a lock.
std::atomic<bool> dateTimeAsMilliseconds{true};

// Function-local statics are built on their first call, so their use does not depend on the order
// in which globals of different files are initialised.
std::mutex& SelfDescribingLock() {
  static std::mutex lock;
  return lock;
}

std::vector<const TClassInfo*>& SelfDescribingClasses() {
  static std::vector<const TClassInfo*> classes;
  return classes;
}

}  // namespace

void SetNextWriteMask(std::string maskText) { nextWriteMask = std::move(maskText); }
const std::string& NextWriteMask() { return nextWriteMask; }
void ClearNextWriteMask() { nextWriteMask.clear(); }

bool DateTimeAsMilliseconds() { return dateTimeAsMilliseconds.load(); }
void SetDateTimeAsMilliseconds(bool value) { dateTimeAsMilliseconds.store(value); }

void AddSelfDescribingClass(const TClassInfo& classInfo) {
  std::lock_guard guard(SelfDescribingLock());
  auto& classes = SelfDescribingClasses();
  // Adding the same class twice keeps a single entry.
  if (std::find(classes.begin(), classes.end(), &classInfo) == classes.end()) classes.push_back(&classInfo);
}

bool IsSelfDescribingClass(const TClassInfo& classInfo) {
  std::lock_guard guard(SelfDescribingLock());
  const auto& classes = SelfDescribingClasses();
  return std::find(classes.begin(), classes.end(), &classInfo) != classes.end();
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

// Clears the next-write mask when a write ends, also by an exception: a mask
// meant for one write must never shape a later one.
class NextWriteMaskScope {
 public:
  NextWriteMaskScope() = default;
  NextWriteMaskScope(const NextWriteMaskScope&) = delete;
  NextWriteMaskScope& operator=(const NextWriteMaskScope&) = delete;
  // Runs on a normal return and also while an exception unwinds.
  ~NextWriteMaskScope() { ClearNextWriteMask(); }
};

// Reads into a new object of the registered class the stream names. The
// registry is the allow-list: streams come from other stations, and only
// the kinds a stream can describe are made.
TObject* ReadNewObject(TNetReader& reader, const std::string& className) {
  const TClassInfo* classInfo = GetClass(className);
  // A name missing from the registry raises 335, because that record has its raise flag set.
  if (!classInfo) CompRWError(kCompRWCannotCreateObject, {className});
  // Components are read as a new root, ident items need a factory taking an int32_t ident, and
  // sorted collections need a factory with no arguments. Any other class raises 335 even when it
  // is registered.
  if (classInfo->InheritsFrom(TComponent::StaticClassInfo())) return reader.ReadRootComponent(nullptr);
  if (classInfo->InheritsFrom(TIdentItem::StaticClassInfo()) && classInfo->CanCreate<int32_t>())
    return reader.ReadIdentItem(nullptr, classInfo);
  if (!classInfo->InheritsFrom(TSortCollection::StaticClassInfo()) || !classInfo->CanCreate<>())
    CompRWError(kCompRWCannotCreateObject, {className});
  // This function owns the new collection until it returns, so the catch frees it before
  // rethrowing when the read fails.
  auto* collection = static_cast<TSortCollection*>(classInfo->Create<>());
  try {
    reader.CheckValue(vaCollection);
    reader.ReadSortCollection(*collection);
  } catch (...) {
    collection->Free();
    throw;
  }
  return collection;
}

TObject* ReadObject(TNetReader& reader, TObject* object) {
  // When HoldsObject is false, the result is null before any class name is read.
  if (!reader.HoldsObject()) return nullptr;
  // The class name is consumed even when an object is given, to move past it in the stream. It is
  // not compared with that object's class.
  const std::string className = reader.ReadClassName();
  if (!object) return ReadNewObject(reader, className);
  if (auto* component = dynamic_cast<TComponent*>(object)) {
    // The component's own children are freed before the stream's are read into it.
    component->DestroyComponents();
    reader.ReadRootComponent(component);
  } else if (auto* collection = dynamic_cast<TSortCollection*>(object)) {
    reader.CheckValue(vaCollection);
    reader.ReadSortCollection(*collection);
  } else if (auto* item = dynamic_cast<TIdentItem*>(object)) {
    reader.ReadIdentItem(item, nullptr);
  } else {
    // Any other object, such as a plain TPersistent, has only its properties read.
    reader.ReadProperties(object);
  }
  return object;
}

}  // namespace

void NetWriteObject(TObject& object, TStream* strucStream, TStream& dataStream, std::string_view maskText) {
  const NextWriteMaskScope clearMask;
  // Only the literal "*" gives way to the next-write mask. With a next-write mask of NAME, "*"
  // writes with NAME, while "PEN.WIDTH" is used unchanged. The text is copied before the guard can
  // clear it.
  const std::string mask(maskText == "*" && !NextWriteMask().empty() ? std::string_view(NextWriteMask()) : maskText);
  if (strucStream) {
    // With two streams, the writer is a temporary and Finish is never called, and the names go to
    // strucStream with no StrucSize before them.
    TNetWriter(*strucStream, mask, dataStream).WriteRootObject(object);
    return;
  }
  TNetWriter writer(dataStream, mask);
  writer.WriteRootObject(object);
  // Finish completes the single output in dataStream after the root object is written.
  writer.Finish();
}

std::string NetObjectToString(TObject& object) {
  // A string stream would cut its text at StrucSize when the writer goes
  // back to fill it in.
  TCustomMemoryStream stream;
  NetWriteObject(object, nullptr, stream, "*");
  // The output is the whole buffer, from its start to its size.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

TObject* NetReadObject(TNetReader& reader, TObject* object) {
  return ReadObject(reader, object);
}

TObject* NetReadObject(TObject* object, TStream* strucStream, TStream& dataStream) {
  if (strucStream) {
    // With two streams, the reader takes the names from strucStream and the values from
    // dataStream. With one stream, it reads the single output, StrucSize included.
    TNetReader reader(*strucStream, dataStream);
    return ReadObject(reader, object);
  }
  TNetReader reader(dataStream);
  return ReadObject(reader, object);
}

TObject* NetObjectFromString(TObject* object, std::string text) {
  TStringStream stream(std::move(text));
  return NetReadObject(object, nullptr, stream);
}

namespace {

// Runs when the unit shuts down. It clears only the calling thread's next-write mask, and it
// releases the lock before doing so.
void FinalizeCompRW() {
  {
    std::lock_guard guard(SelfDescribingLock());
    SelfDescribingClasses().clear();
  }
  ClearNextWriteMask();
}

}  // namespace

const UnitEntry comprwUnit = {"comprw", nullptr, FinalizeCompRW};

}  // namespace qx
