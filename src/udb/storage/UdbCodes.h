// Result codes of the UDB engine's low level. Every engine operation returns
// 0 or one of these; the component layer turns them into EUdbError with its
// message texts.
#pragma once

#include <cstdint>

namespace qx {

enum TUdbResult : int32_t {
  udbOk = 0,
  udbCanNotOpenFile = 1,
  udbNotUdbFile = 2,
  udbUnknownDecoder = 3,
  udbWrongPassword = 4,  // also every header that fails its checks
  udbOlderVersion = 5,
  udbDatabaseOpen = 6,
  udbDatabaseClosed = 7,
  udbWrongOpenMode = 8,
  udbIncorrectFieldType = 9,
  udbTooManyTablesOrFields = 10,
  udbTooLargeRecordSize = 11,
  udbTooSmallPageSize = 12,
  udbTableNotFound = 13,
  udbFieldNotFound = 14,
  udbRecordNotFound = 15,
  udbFileWriteError = 16,
  udbFileReadError = 17,
  udbTableHeadCorrupted = 18,
  udbBreakOperation = 19,
  udbPageCorrupted = 20,
  udbBackPageCorrupted = 21,
  udbNotInEditMode = 22,
  udbValueNotValid = 23,
  udbSortError = 24,
  udbEditNotPosted = 25,
  udbTableOpen = 26,
  udbTableClosed = 27,
  udbKeyFieldInPacketMode = 28,
  udbLockError = 50,
  udbNegativeChangeCounter = 51,
};

}  // namespace qx
