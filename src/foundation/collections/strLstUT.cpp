/*
 * Provides set operations, join and split on TStringList, plus a locked list owner shared by
 * reference. The helpers use each list's own IndexOf to decide which items are equal. equalStrings
 * is built on mergeStrings' symmetric difference. TLockableStringsOwner guards one owned list with
 * a recursive mutex. Lock/Unlock let a caller hold that mutex across several steps.
 */
#include "foundation/collections/strLstUT.h"

#include "platform/classes/Assert.h"

namespace qx {

void mergeStrings(TStringList& list, const TStringList* other, uint8_t operation) {
  if (!other) return;
  list.BeginUpdate();
  switch (operation) {
    case msIntersection:
      // Walking backwards means deleting item i never shifts an item that has not been visited
      // yet.
      for (int32_t i = list.Count() - 1; i >= 0; --i)
        if (other->IndexOf(list.Strings(i)) < 0) list.Delete(i);
      break;
    case msSymmetricDifference:
      // Walking `other` from its end appends new items in reverse: "a" merged with "y","x" gives
      // "a","x","y".
      for (int32_t i = other->Count() - 1; i >= 0; --i) {
        const std::string& item = other->Strings(i);
        const int32_t at = list.IndexOf(item);
        if (at < 0) list.Add(item);
        else list.Delete(at);
      }
      break;
    default:
      // The update is closed before the assertion throws, leaving BeginUpdate balanced.
      list.EndUpdate();
      QX_ASSERT(false, "strLstUT.mergeStrings: usupported operation type");
  }
  list.EndUpdate();
}

bool equalStrings(const TStringList& strings, const TStringList& other) {
  // A different count can never be equal.
  if (strings.Count() != other.Count()) return false;
  TStringList copy;
  // The copy is a plain TStringList, so its comparison (case-insensitive in the tests) decides,
  // not that of `strings`. Example: "a","a" against "a","b": "b" is appended, then "a" deletes one
  // "a", leaving two items, so the result is false.
  copy.Assign(&strings);
  mergeStrings(copy, &other, msSymmetricDifference);
  return copy.Count() == 0;
}

void subtractStrings(TStringList& list, const TStringList& other) {
  // `other`'s comparison decides: "a","b","a","c" minus "A","c" leaves "b".
  for (int32_t i = list.Count() - 1; i >= 0; --i)
    if (other.IndexOf(list.Strings(i)) >= 0) list.Delete(i);
}

std::string joinStrings(const TStringList& strings, std::string_view separator) {
  std::string text;
  for (int32_t i = 0; i < strings.Count(); ++i) {
    // The separator depends on whether text is empty, not on the index, so leading empty items add
    // nothing while later empty ones still add separators.
    if (!text.empty()) text += separator;
    text += strings.Strings(i);
  }
  return text;
}

void splitString(TStringList& strings, std::string_view text, char delimiter) {
  strings.BeginUpdate();
  strings.Clear();
  if (!text.empty()) {
    size_t start = 0;
    while (true) {
      const size_t end = text.find(delimiter, start);
      // When no delimiter is left, npos makes substr take the rest. For "a,", the pieces are "a"
      // and then "" from after the comma.
      strings.Add(std::string(text.substr(start, end == std::string_view::npos ? end : end - start)));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  strings.EndUpdate();
}

void freeObjectsAndClear(TStringList* list) {
  if (!list) return;
  for (int32_t i = list->Count() - 1; i >= 0; --i) {
    TObject* object = list->Objects(i);
    // The item is deleted before its object is freed, so the list never holds a freed pointer.
    list->Delete(i);
    FreeObject(object);
  }
}

void deleteString(TStringList& list, int32_t index) { list.Delete(index); }

// ---------------------------------------------------------------------------
// TLockableStringsOwner

TStringList& TLockableStringsOwner::Lock() {
  // The mutex stays held until Unlock. It is recursive, so the same thread may call the other
  // methods while holding it.
  mutex_.lock();
  return *list_;
}

void TLockableStringsOwner::Unlock() { mutex_.unlock(); }

void TLockableStringsOwner::AddObject(const std::string& value, TObject* object) {
  std::lock_guard lock(mutex_);
  list_->AddObject(value, object);
}

bool TLockableStringsOwner::IsEmpty() {
  std::lock_guard lock(mutex_);
  return list_->IsEmpty();
}

TObject* TLockableStringsOwner::FindObject(std::string_view value) {
  std::lock_guard lock(mutex_);
  const int32_t at = list_->IndexOf(value);
  return at < 0 ? nullptr : list_->Objects(at);
}

void TLockableStringsOwner::RemoveObject(const TObject* object) {
  std::lock_guard lock(mutex_);
  const int32_t at = list_->IndexOfObject(object);
  // Only the first item holding `object` is removed.
  if (at >= 0) list_->Delete(at);
}

void TLockableStringsOwner::Clear() {
  std::lock_guard lock(mutex_);
  list_->Clear();
}

void TLockableStringsOwner::FreeObjects() {
  std::lock_guard lock(mutex_);
  for (int32_t i = 0; i < list_->Count(); ++i) {
    FreeObject(list_->Objects(i));
    // Nulling each pointer means a second FreeObjects will not free the same object again.
    list_->PutObject(i, nullptr);
  }
}

Ref<IStringsLockable> makeLockableStrings(TStringList* list) {
  // The owner takes `list`, and the returned reference keeps the owner alive.
  return Ref<IStringsLockable>(new TLockableStringsOwner(list));
}

}  // namespace qx
