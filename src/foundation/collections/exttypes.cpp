/*
 * Gives enumeration names with a range check, and registers five string-list classes with the
 * class system, each with a default factory. TCompareList swaps in byte-order comparison, and
 * while sorted it looks up names by binary search through Find. tCompareListInsensitive overrides
 * only the comparison, with CompareText. The sorted variants turn sorting on in their
 * constructors. tSortedCompareListInsensitive gets its sorting from its base's constructor, so its
 * own constructor is defaulted.
 */
#include "foundation/collections/exttypes.h"

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

std::string GetEnumNameChecked(const TTypeInfo& type, int32_t value, bool raiseOnBad) {
  // The range comes from the base type, so a subrange such as TDark (1..2) of TShade still accepts
  // 0 and names it "shLight".
  const TTypeInfo& base = type.BaseType();
  // Unsigned 32-bit types hold every value; their maximum reads as -1.
  const bool inRange = !type.IsOrdinal() || base.OrdType() == otULong ||
                       (value >= base.MinValue() && value <= base.MaxValue());
  if (inRange) return GetEnumName(type, value);
  if (raiseOnBad) throw eEnumException("Bad value %d for enumeration type %s", {value, type.Name()});
  return Format("* Bad value %d *", {value});
}

const TClassInfo& TCompareList::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TCompareList>("TCompareList", TStringList::StaticClassInfo()).Factory<>());
  return info;
}

int TCompareList::CompareStrings(std::string_view a, std::string_view b) const {
  const int c = a.compare(b);
  // compare may return any negative or positive magnitude; it is folded to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int32_t TCompareList::IndexOfName(std::string_view name) const {
  if (!Sorted()) return TStringList::IndexOfName(name);
  // Items that begin with "name=" sort together, from the place where
  // "name=" itself would go; the separator must follow the name, or "ab=1"
  // would answer for "a".
  const std::string key = std::string(name) + NameValueSeparator();
  int32_t index = 0;
  // Find's bool is ignored; only the position matters, and the prefix check below decides the
  // match.
  Find(key, index);
  // The key would go after every item, as when "c=" is searched among items that all begin with
  // "a" or "b".
  if (index >= Count()) return -1;
  const std::string& item = Strings(index);
  // Example, ordinal and sorted: "a!=3", "a=4", "ab=1", "ac", "b=2"; "a=" lands on "a=4" and
  // matches. Once "a=4" is deleted it lands on "ab=1", whose first two characters "ab" differ from
  // "a=", giving -1. The virtual CompareStrings lets the insensitive list match "KEY=" to "Key=v".
  if (item.size() < key.size() || CompareStrings(std::string_view(item).substr(0, key.size()), key) != 0)
    return -1;
  return index;
}

const TClassInfo& tCompareListInsensitive::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<tCompareListInsensitive>("tCompareListInsensitive", TCompareList::StaticClassInfo())
          .Factory<>());
  return info;
}

// Sorting is on from the start, so Add places each item by CompareText.
tCompareListInsensitive::tCompareListInsensitive() { SetSorted(true); }

int tCompareListInsensitive::CompareStrings(std::string_view a, std::string_view b) const {
  return CompareText(a, b);
}

const TClassInfo& tSortedCompareList::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<tSortedCompareList>("tSortedCompareList", TCompareList::StaticClassInfo()).Factory<>());
  return info;
}

tSortedCompareList::tSortedCompareList() { SetSorted(true); }

const TClassInfo& tSortedCompareListInsensitive::StaticClassInfo() {
  // The base is tCompareListInsensitive, whose constructor already turns sorting on.
  static const TClassInfo info(
      TClassDef<tSortedCompareListInsensitive>("tSortedCompareListInsensitive",
                                               tCompareListInsensitive::StaticClassInfo())
          .Factory<>());
  return info;
}

const TClassInfo& tSortedStringList::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<tSortedStringList>("tSortedStringList", TStringList::StaticClassInfo()).Factory<>());
  return info;
}

tSortedStringList::tSortedStringList() { SetSorted(true); }

}  // namespace qx
