/*
 * Defines the shared error descriptors declared in the header, each a mutable global whose fields
 * follow the order in the comment below. Only the external-check and DLL-load descriptors carry
 * the raise flag and a nonzero kind; the four memory-cache ones report without raising and have
 * kind 0.
 */
#include "qx7error.h"

namespace qx {

// code, raise, marker 1, marker 2, no OS error, repeat count, format, kind
TErrorDescriptor eExternalCheckFailed = {
    353, true, false, false, false, 0, "External database check failed: %s, Index: %d, SQL: %s", 3};
// Marker 1 is set only on this descriptor, so its blocks carry efMarker1 besides efFromDescriptor.
TErrorDescriptor eUnableToLoadDLL = {657, true, true, false, false, 0, "Unable to load DLL: '%s'.", 1};
TErrorDescriptor eMemoryCacheTableCopy = {
    7232, false, false, false, false, 0, "MemoryCache: table data copy fail (tableid: %s), message: %s (%s)",
    0};
TErrorDescriptor eMemoryCacheSaveData = {
    7234, false, false, false, false, 0, "MemoryCache: saveDataOntoDisk, table: %s, exception: %s (%s)", 0};
TErrorDescriptor eMemoryCacheWriteThread = {
    7235, false, false, false, false, 0, "MemoryCache: TCacheWriteThread, exception: %s (%s)", 0};
TErrorDescriptor eMemoryCacheSetVersion = {
    7237, false, false, false, false, 0, "MemoryCache: setTableVersion, table: %s, exception: %s (%s)", 0};

}  // namespace qx
