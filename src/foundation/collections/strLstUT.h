// Set operations, joining and splitting on string lists, and a string list
// behind a lock.
//
// The helpers work on their caller's lists and lock nothing. Each list's own
// comparison (IndexOf) decides which items are equal. `IStringsLockable` is
// the one object here meant for several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/classes/Interfaced.h"
#include "platform/classes/StringList.h"

namespace qx {

// Operations of mergeStrings.
enum : uint8_t {
  msIntersection = 1,         // keep the items the other list holds too
  msSymmetricDifference = 3,  // items in exactly one of the lists
};

// Combines `other` into `list` (nothing when `other` is null). Intersection:
// from the last item to the first, deletes each item the other list lacks.
// Symmetric difference: from the other list's last item to its first,
// appends an item `list` lacks and deletes `list`'s first equal item
// otherwise. Another operation fails the assertion
// "strLstUT.mergeStrings: usupported operation type".
void mergeStrings(TStringList& list, const TStringList* other, uint8_t operation);
// The same count, and nothing left of the symmetric difference of a copy of
// `strings` (a plain, case-insensitive list) with `other`.
bool equalStrings(const TStringList& strings, const TStringList& other);
// Deletes from `list` every item that `other` holds.
void subtractStrings(TStringList& list, const TStringList& other);
// The items joined by `separator`; leading empty items add no separator
// (empty, a, empty, b joined by "," give "a,,b").
std::string joinStrings(const TStringList& strings, std::string_view separator);
// Replaces the items with the pieces of `text` between delimiters, empty
// pieces included ("a," gives "a" and ""); an empty text gives no item.
void splitString(TStringList& strings, std::string_view text, char delimiter);
// From the last item to the first: deletes it, then frees its object.
void freeObjectsAndClear(TStringList* list);
void deleteString(TStringList& list, int32_t index);

// A string list with objects, guarded by a re-entrant lock. Every operation
// but Lock/Unlock holds the lock for its own duration; Lock lets a caller
// hold it across several steps.
class IStringsLockable : public virtual IInterface {
 public:
  // Takes the lock and gives the list. REQUIRES: a matching Unlock.
  virtual TStringList& Lock() = 0;
  virtual void Unlock() = 0;
  virtual void AddObject(const std::string& value, TObject* object) = 0;
  virtual bool IsEmpty() = 0;
  // The object of the first item equal to `value` (the list's comparison),
  // or null.
  virtual TObject* FindObject(std::string_view value) = 0;
  // Deletes the first item holding `object`, without freeing it.
  virtual void RemoveObject(const TObject* object) = 0;
  // Removes every item; the objects are not freed.
  virtual void Clear() = 0;
  // Frees every item's object and sets it to null; the strings stay.
  virtual void FreeObjects() = 0;
};

// Owns the list and frees it with the last reference.
class TLockableStringsOwner : public TInterfacedObject, public IStringsLockable {
 public:
  // Takes ownership of `list`.
  explicit TLockableStringsOwner(TStringList* list) : list_(list) {}

  TStringList& Lock() override;
  void Unlock() override;
  void AddObject(const std::string& value, TObject* object) override;
  bool IsEmpty() override;
  TObject* FindObject(std::string_view value) override;
  void RemoveObject(const TObject* object) override;
  void Clear() override;
  void FreeObjects() override;

 private:
  std::recursive_mutex mutex_;
  TOwned<TStringList> list_;
};

// A new lockable owner of `list`.
Ref<IStringsLockable> makeLockableStrings(TStringList* list);

}  // namespace qx
