// Error descriptors shared by the libraries: the external database check
// and the loading of its library (used by the SQLite drivers) and the
// failures of the Absolute Database memory cache.
//
// Descriptors are process-wide; their repeat counts are atomic (all of
// these have none).
#pragma once

#include "errors.h"

namespace qx {

// "External database check failed: %s, Index: %d, SQL: %s"
extern TErrorDescriptor eExternalCheckFailed;
// "Unable to load DLL: '%s'."
extern TErrorDescriptor eUnableToLoadDLL;
// "MemoryCache: table data copy fail (tableid: %s), message: %s (%s)"
extern TErrorDescriptor eMemoryCacheTableCopy;
// "MemoryCache: saveDataOntoDisk, table: %s, exception: %s (%s)"
extern TErrorDescriptor eMemoryCacheSaveData;
// "MemoryCache: TCacheWriteThread, exception: %s (%s)"
extern TErrorDescriptor eMemoryCacheWriteThread;
// "MemoryCache: setTableVersion, table: %s, exception: %s (%s)"
extern TErrorDescriptor eMemoryCacheSetVersion;

}  // namespace qx
