/*
 * Fills a vector with each published property of a persistent object's class, keyed by its
 * upper-cased name, so callers can look properties up by name without regard to case.
 */
#include "PropLister.h"

#include "platform/classes/Classes.h"
#include "platform/text/StrUtils.h"

namespace qx {

int32_t ListPublishedProperties(const TObject* object, std::vector<TPublishedProperty>& list) {
  list.clear();
  if (!object || !object->InheritsFrom(TPersistent::StaticClassInfo())) return 0;
  for (const TPropInfo* prop : object->ClassType().Properties()) list.emplace_back(UpperCase(prop->Name), prop);
  return static_cast<int32_t>(list.size());
}

}  // namespace qx
