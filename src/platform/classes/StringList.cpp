/*
 * Implements a list of strings, each paired with an object pointer it does not own, stored as one
 * vector of items. In a sorted list every addition goes through Find, a binary search under
 * CompareStrings, and through the duplicates policy, while Put and InsertObject are refused.
 * Name=value access splits each string at its first separator. Text, CommaText and SetText convert
 * to and from single-string forms. DefineProperties streams the strings as a list of string values
 * through TReader and TWriter.
 */
#include "StringList.h"

#include <algorithm>

#include "Filer.h"
#include "platform/text/StrUtils.h"

namespace qx {

// Built once on first call as a function-local static, registering the name "TStringList" with
// TPersistent as parent.
const TClassInfo& TStringList::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TStringList>("TStringList", TPersistent::StaticClassInfo()).Factory<>());
  return info;
}

void TStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) throw EStringListError("List index out of bounds (%d)", {index});
}

void TStringList::CheckUnsorted() const {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
}

const std::string& TStringList::Strings(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].value;
}

// The sort check comes first, so a sorted list reports it even for a bad index.
void TStringList::Put(int32_t index, std::string value) {
  CheckUnsorted();
  CheckIndex(index);
  items_[static_cast<size_t>(index)].value = std::move(value);
}

TObject* TStringList::Objects(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].object;
}

void TStringList::PutObject(int32_t index, TObject* object) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].object = object;
}

// The index starts at Count, an append. In a sorted list Find moves it to the first equal string
// or to the insertion point, so dupAccept falls through and inserts before the equals: adding "b"
// to [a, b, b] inserts at 1. Unsorted lists never check duplicates.
int32_t TStringList::AddObject(std::string value, TObject* object) {
  int32_t index = Count();
  if (sorted_ && Find(value, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError("String list does not allow duplicates");
  }
  items_.insert(items_.begin() + index, Item{std::move(value), object});
  return index;
}

// Each string goes through AddObject, so this list's sorting and duplicates policy apply, not the
// source's.
void TStringList::AddStrings(const TStringList& strings) {
  BeginUpdate();
  for (const Item& item : strings.items_) AddObject(item.value, item.object);
  EndUpdate();
}

void TStringList::InsertObject(int32_t index, std::string value, TObject* object) {
  CheckUnsorted();
  if (index < 0 || index > Count()) throw EStringListError("List index out of bounds (%d)", {index});
  items_.insert(items_.begin() + index, Item{std::move(value), object});
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TStringList::Clear() { items_.clear(); }

void TStringList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
}

// Equal indexes return before the checks. After the erase the list is one shorter, and newIndex,
// already below the old Count, is still a valid insert place: [a, b, c] with Move(0, 2) gives [b,
// c, a].
void TStringList::Move(int32_t currentIndex, int32_t newIndex) {
  if (currentIndex == newIndex) return;
  CheckIndex(currentIndex);
  CheckIndex(newIndex);
  Item item = std::move(items_[static_cast<size_t>(currentIndex)]);
  items_.erase(items_.begin() + currentIndex);
  items_.insert(items_.begin() + newIndex, std::move(item));
}

int32_t TStringList::IndexOf(std::string_view value) const {
  if (sorted_) {
    int32_t index = 0;
    return Find(value, index) ? index : -1;
  }
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareStrings(items_[static_cast<size_t>(i)].value, value) == 0) return i;
  return -1;
}

// A linear scan even when sorted, since the order is by whole string, not by name; strings without
// the separator never match.
int32_t TStringList::IndexOfName(std::string_view name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& s = items_[static_cast<size_t>(i)].value;
    const size_t at = s.find(separator_);
    if (at != std::string::npos && CompareStrings(std::string_view(s).substr(0, at), name) == 0) return i;
  }
  return -1;
}

int32_t TStringList::IndexOfObject(const TObject* object) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (items_[static_cast<size_t>(i)].object == object) return i;
  return -1;
}

// partition_point needs items ordered by CompareStrings, so the result is only meaningful when
// sorted. It gives the first item not less than value: searching [a, c] for "b" yields index 1 and
// false.
bool TStringList::Find(std::string_view value, int32_t& index) const {
  const auto at = std::partition_point(
      items_.begin(), items_.end(), [&](const Item& item) { return CompareStrings(item.value, value) < 0; });
  index = static_cast<int32_t>(at - items_.begin());
  return at != items_.end() && CompareStrings(at->value, value) == 0;
}

// Turning sorting off keeps the current order; turning it on sorts before the flag is set.
void TStringList::SetSorted(bool sorted) {
  if (sorted == sorted_) return;
  if (sorted) Sort();
  sorted_ = sorted;
}

// stable_sort keeps equal strings in their order, and objects move with their strings.
void TStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareStrings(a.value, b.value) < 0; });
}

// A sorted list is re-sorted because the order can change: "B" comes before "a" byte for byte but
// after it ignoring case.
void TStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == caseSensitive_) return;
  caseSensitive_ = caseSensitive;
  if (sorted_) Sort();
}

std::string TStringList::Names(int32_t index) const {
  const std::string& s = Strings(index);
  const size_t at = s.find(separator_);
  return at == std::string::npos ? std::string() : s.substr(0, at);
}

// Only the first separator splits, so "k=v=w" gives the name "k" and the value "v=w".
std::string TStringList::ValueFromIndex(int32_t index) const {
  const std::string& s = Strings(index);
  const size_t at = s.find(separator_);
  return at == std::string::npos ? std::string() : s.substr(at + 1);
}

std::string TStringList::Values(std::string_view name) const {
  const int32_t index = IndexOfName(name);
  return index < 0 ? std::string() : ValueFromIndex(index);
}

// A new entry goes through Add, so sorting and the duplicates policy apply to it.
void TStringList::SetValue(std::string_view name, std::string_view value) {
  const int32_t index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string entry = std::string(name) + separator_ + std::string(value);
  if (index < 0) {
    Add(std::move(entry));
  } else if (sorted_) {
    // The name is unchanged, so the entry keeps its sorted place.
    items_[static_cast<size_t>(index)].value = std::move(entry);
  } else {
    Put(index, std::move(entry));
  }
}

// Every string, the last included, ends with CR LF, and an empty list gives an empty string.
std::string TStringList::Text() const {
  std::string text;
  for (const Item& item : items_) text += item.value + "\r\n";
  return text;
}

// The special case exists because one empty string would otherwise join to empty text, the same as
// an empty list. Bytes at or below the space are quoted, but bytes of 0x80 and up are not, as they
// compare unsigned: say "hi" becomes "say ""hi""".
std::string TStringList::CommaText() const {
  if (items_.size() == 1 && items_[0].value.empty()) return "\"\"";
  std::string text;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += ',';
    const std::string& entry = items_[i].value;
    const bool quoted = std::any_of(entry.begin(), entry.end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"';
    });
    if (!quoted) {
      text += entry;
      continue;
    }
    text += '"';
    for (const char c : entry) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

// find_first_of gives npos for the last line, which min turns into the text size. CR LF ends one
// line, but LF CR ends two, so "a\n\rb" gives a, empty, b. A final CR LF adds no empty line.
void TStringList::SetText(std::string_view text) {
  BeginUpdate();
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", i), text.size());
    Add(std::string(text.substr(i, end - i)));
    i = end;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  EndUpdate();
}

// Results are narrowed to -1, 0 or 1 in the case-sensitive branch.
int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  if (!caseSensitive_) return CompareText(a, b);
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Objects are ignored and strings compared byte for byte, whatever the case setting.
bool TStringList::Equals(const TStringList& other) const {
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].value != other.items_[i].value) return false;
  return true;
}

// Self-assignment returns early, since Clear would empty the source before AddStrings copied it.
// Object pointers are copied, not the objects.
void TStringList::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TStringList*>(source);
  if (!other) return TPersistent::Assign(source);
  if (other == this) return;
  BeginUpdate();
  Clear();
  AddStrings(*other);
  EndUpdate();
}

// Reading clears the list and adds each string until the list end, so a sorted list sorts them and
// applies its duplicates policy. The last DefineProperty argument, Count() > 0, is false for an
// empty list.
void TStringList::DefineProperties(TFiler& filer) {
  const auto read = [this](TReader& reader) {
    reader.ReadListBegin();
    BeginUpdate();
    Clear();
    while (!reader.EndOfList()) Add(reader.ReadString());
    EndUpdate();
    reader.ReadListEnd();
  };
  const auto write = [this](TWriter& writer) {
    writer.WriteListBegin();
    for (const Item& item : items_) writer.WriteString(item.value);
    writer.WriteListEnd();
  };
  filer.DefineProperty("Strings", read, write, Count() > 0);
}

}  // namespace qx
