// The UDB-style key search on tables of the embedded database pack: a UDB
// key is the leading fields of a table's active index, and a search with
// fewer values than index fields finds the first record whose leading
// fields equal them, as UDB's own search does.
//
// Thread-safety: as the table's (one thread).
#pragma once

#include <cstdint>
#include <span>

#include "platform/classes/Exceptions.h"
#include "standins/absdb/ABSTable.h"

namespace qx {

QX_DECLARE_EXCEPTION(EABSUtilsException, Exception);

// Positions `table`, whose active index holds the UDB key, on the first
// record whose leading index fields equal `values` and answers True. Without
// such a record it answers False and leaves the cursor on the nearest record
// after the key (the last one when every key is smaller). An empty table
// answers False and nothing moves. Index fields past the values must be
// small or plain integers (they are searched from their minimum); raises
// EABSUtilsException for another type, and for more values than index
// fields. REQUIRES: the table is open.
bool findKeyLikeUDB(absdb::TABSTable& table, std::span<const int32_t> values);

}  // namespace qx
