// String lists with an ordinal or an ASCII case-insensitive comparison, and
// the checked enumeration-name lookup.
//
// The lists belong to their caller's thread, like the platform's.
#pragma once

#include <string>
#include <string_view>

#include "platform/StringList.h"

namespace qx {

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
