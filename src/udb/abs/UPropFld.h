// Long field values of UDB tables kept in the database pack's files: the
// counterpart of UPropFldUDB.h for the wrappers of absasudb.h.
//
// Two storage forms besides a plain blob field:
// - a blob-store field: a 32-bit integer field whose name begins with
//   "BLST_" (letter case counts) while a blob-file provider is set; it holds
//   the number of a blob in the ".bls" side file beside the database file,
//   0 for none;
// - a blob field with a length companion: the 32-bit integer field "BLEN_"
//   + the blob field's name (letter case aside) holds the value's length
//   while the blob's storage grows in powers of two from 512.
//
// Reads of the side file never raise: a failure reports code 4128 and gives
// an empty string. Writes pass side-file errors on.
//
// Thread-safety: the list of open side files locks itself; a side file and
// a field belong to the thread that uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/processes/Units.h"
#include "udb/longvalues/UdbBlobFile.h"
#include "udb/abs/absasudb.h"

namespace qx {

// The blob-file provider; null before start-up.
using TBlobStoreFunc = TBlobFile& (*)(TABSAsUDBField& field);
extern TBlobStoreFunc GetBlobStoreFunc;

// The side file of the field's table: the database file's name with the
// extension ".bls", opened, or created (block size 4096, 256 blocks) when
// missing. A failure passes on and nothing of it is kept.
TBlobFile& BlobStoreOf(TABSAsUDBField& field);

bool IsBlobStoreField(const TABSAsUDBField* field);
// The length companion of a blob field, or null.
TABSAsUDBField* FindLengthField(const TABSAsUDBField* field);

// The whole long value; empty for no field.
std::string Blob2String(TABSAsUDBField* field);
// Replaces the whole long value. A blob-store value raises the table's
// version by one; `flush` flushes the side file.
void String2Blob(TABSAsUDBField& field, std::string_view text, bool flush);

// Readers and writers of objects of a class from and to a field.
using TABSRecordReader = void (*)(TABSAsUDBField& field, TObject& object);
using TABSRecordWriter = void (*)(TABSAsUDBField& field, const TObject& object);
struct TABSRecordClass {
  const TClassInfo* classType;
  TABSRecordReader reader;
  TABSRecordWriter writer;
};
// The entry of exactly this class; null when none (or before start-up).
const TABSRecordClass* FindABSRecordClass(const TClassInfo& classType);

// Start-up enters the string-list reader and writer and sets
// GetBlobStoreFunc; shut-down closes every side file and forgets both.
extern const UnitEntry UPropFldUnit;

}  // namespace qx
