// String lists with an ordinal or an ASCII case-insensitive comparison, and
// the checked enumeration-name lookup.
//
// The lists belong to their caller's thread, like the platform's.
#pragma once

#include <string>
#include <string_view>

#include "foundation/streams/stdtypes.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"

namespace qx {

QX_DECLARE_EXCEPTION(eEnumException, TInterfacedException);

// The name of `value` in an ordinal type (an enumeration's value name, the
// decimal text of an integer). A value outside the range of the type's base
// type raises eEnumException "Bad value %d for enumeration type %s" when
// `raiseOnBad`, else gives "* Bad value %d *". Every type's range is
// checked, whatever its minimum.
std::string GetEnumNameChecked(const TTypeInfo& type, int32_t value, bool raiseOnBad);

// Ordinal comparison: byte order, case-sensitive. A sorted list finds a name
// (IndexOfName) by binary search.
class TCompareList : public TStringList {
  QX_DECLARE_CLASS()

  TCompareList() = default;
  int CompareStrings(std::string_view a, std::string_view b) const override;
  // Sorted: the item found by a binary search for the name followed by the
  // separator, when it begins with exactly that; unsorted: the platform's
  // linear lookup.
  int32_t IndexOfName(std::string_view name) const override;
};

// ASCII case-insensitive comparison; sorted from creation.
class tCompareListInsensitive : public TCompareList {
  QX_DECLARE_CLASS()

  tCompareListInsensitive();
  int CompareStrings(std::string_view a, std::string_view b) const override;
};

// Ordinal comparison; sorted from creation.
class tSortedCompareList : public TCompareList {
  QX_DECLARE_CLASS()

  tSortedCompareList();
};

// ASCII case-insensitive comparison; sorted from creation.
class tSortedCompareListInsensitive : public tCompareListInsensitive {
  QX_DECLARE_CLASS()

  tSortedCompareListInsensitive() = default;
};

// The platform's comparison; sorted from creation.
class tSortedStringList : public TStringList {
  QX_DECLARE_CLASS()

  tSortedStringList();
};

}  // namespace qx
