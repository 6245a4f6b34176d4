// Test support for lists: the strings of a string list as a vector, and a
// collection item class with one published integer.
#pragma once

#include <string>
#include <vector>

#include "platform/classes/Classes.h"
#include "platform/classes/StringList.h"

namespace qx::testing {

inline std::vector<std::string> StringsOf(const TStringList& list) {
  std::vector<std::string> strings;
  for (int32_t i = 0; i < list.Count(); ++i) strings.push_back(list.Strings(i));
  return strings;
}

// A collection item with the published property "Value"; Assign copies it.
class TEntry : public TCollectionItem {
  QX_DECLARE_CLASS()

  explicit TEntry(TCollection* collection) : TCollectionItem(collection) {}
  void Assign(const TPersistent* source) override {
    if (const auto* other = dynamic_cast<const TEntry*>(source))
      value = other->value;
    else
      TCollectionItem::Assign(source);
  }

  int32_t value = 0;
};

inline const TClassInfo& TEntry::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TEntry>("TEntry", TCollectionItem::StaticClassInfo())
                                   .Factory<TCollection*>()
                                   .Field("Value", &TEntry::value));
  return info;
}

}  // namespace qx::testing
