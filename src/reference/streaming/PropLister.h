// Lists the published properties of an object, the names upper-cased, for
// lookups by name that ignore case. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/classes/TypInfo.h"

namespace qx {

using TPublishedProperty = std::pair<std::string, const TPropInfo*>;

// Replaces `list` with (upper-cased name, property) for each published
// property of a persistent object's class, inherited ones first; returns
// their number (0 for null or an object that is not persistent).
int32_t ListPublishedProperties(const TObject* object, std::vector<TPublishedProperty>& list);

}  // namespace qx
