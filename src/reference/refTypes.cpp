// Names of the framework's enumerations, as traces print them.
#include "reference/refTypes.h"

#include <array>

namespace qx {

namespace {

// Indexed by TSynchroEventType value, so the order must stay that of the enumeration. The size
// comes from the count constant.
constexpr std::array<const char*, kSynchroEventTypeCount> kEventTypeNames = {
    "seCollectionLoaded",    "seCollectionDestroied",
    "seCollectionRunProc",   "seCollectionModified",
    "seCollectionReserved0", "seCollectionReserved1",
    "seCollectionReserved2", "seItemModifiedWithProps",
    "seItemModified",        "seItemDeleted",
    "seItemChildAdded",      "seItemChildDeleted",
    "seItemChildsChanged",   "seItemBlobModified",
    "seItemOtherModified",   "sePriorityOrderChanged",
    "seUserEvent",           "seNOP",
};

// otXMLImportItem + 1 gives nine entries, one per TOperationType value in declaration order.
constexpr std::array<const char*, otXMLImportItem + 1> kOperationNames = {
    "otAny",           "otNone",      "otRefWriteRecord",         "otRefDeleteRecord",
    "otReserved1",     "otReserved2", "otMoveBeforePriorityItem", "otRefLocalDeleteRecord",
    "otXMLImportItem",
};

template <size_t N>
std::string NameAt(const std::array<const char*, N>& names, int32_t value) {
  // Negative or too large values give "". OperationTypeName(9) and OperationTypeName(-1) are
  // empty, while OperationTypeName(2) is "otRefWriteRecord".
  return value >= 0 && static_cast<size_t>(value) < N ? names[static_cast<size_t>(value)] : "";
}

}  // namespace

std::string SynchroEventTypeName(int32_t type) {
  return NameAt(kEventTypeNames, type);
}

std::string OperationTypeName(int32_t operation) {
  return NameAt(kOperationNames, operation);
}

}  // namespace qx
