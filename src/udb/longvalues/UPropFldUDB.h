// Values that do not fit a fixed-size UDB record: long texts, string lists
// and binary data, behind one set of read and write routines.
//
// Two storage forms:
// - a side-file field: a 32-bit integer field whose name begins with
//   "BLST_" (letter case counts) holds the number of a blob in the side file
//   of the table's UDB file (the file's name with the extension ".bls",
//   one side file per UDB file, shared by all its tables); 0 or below is no
//   value;
// - a UDB blob field, optionally with a length companion: the 32-bit integer
//   field "BLEN_" + the blob field's name (letter case aside) holds the
//   value's length while the blob's storage grows in powers of two from
//   512, so that appending pieces does not reallocate every time.
//
// The side file is scrambled with constants of its format, never with the
// database's password: the long values of a password-protected database
// are stored readable to anyone with the program. Nothing here protects
// them.
//
// A side-file value is never written over: every write of one, whole or
// through a stream, fills a new blob created pending, and once that is
// whole the record's edit names it, the stored record's blob recorded
// pending beside it. The engine's end of the edit settles both (its edit-end
// hook, UdbNotify.h, which every layer's post and cancel pass): a post
// deletes the old blob, a cancel or a table closed with the edit open the
// new one, and an edit never deletes a blob the stored record names. A
// crash or a kill on the way leaves both pending, and the side file's next
// open keeps whichever a record names and deletes the other: the value
// reads wholly old or wholly new, and no blob is left that no record
// names. That open reads the records without the lock while the tables
// are at rest, so that it waits for no other handle's edit, a part of a
// table at a time so that it keeps few pages; while one is not, or its
// state moves between the parts, the values stay pending until an edit end
// of this process (or the next open) can read them, as do those of a post
// that failed. Each scan that could not finish doubles the edit ends that
// pass before the next try. A stream's blob is entered under the stream's
// key while it is filled; FinishLongValueWrite deletes one whose final
// piece never came. The value reads as its stored version until the post.
// At most 32 blobs are pending at once in a side file: a write that would
// need more is refused.
//
// Reads of the side file never raise: a failure reports code 4128 and gives
// empty or partial text. Writes pass side-file errors on.
//
// The side-file table and the pending-write list are process-wide, under
// one lock: the engine's edit-end hook runs in every thread that ends an
// edit. A side file got through SideFileOf and the registry are used
// outside it: one thread uses them, or the users serialise. A forked child
// settles and drops nothing that its parent's edits hold, nor what is left
// in a side file its parent opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "UdbBlobFile.h"
#include "udb/components/UdbTableComponent.h"
#include "foundation/errors/errors.h"
#include "platform/processes/Units.h"

namespace qx {

// Raised (from start-up on) by the dataset layer when a value passes a
// field's size.
extern TErrorDescriptor udbFieldSizeExceeded;
// Reported when a side-file read fails.
extern TErrorDescriptor udbSideFileReadFailed;
// Raised (from start-up on) by the dataset layer when a property can not be
// saved to a field.
extern TErrorDescriptor udbPropertySaveFailed;

// The block size and initial block count of a side file made on first use.
inline constexpr int32_t kSideFileBlockSize = 4096;
inline constexpr int32_t kSideFileInitialBlocks = 256;
// The largest piece written to a UDB blob field at once.
inline constexpr int32_t kBlobWritePiece = 65535;
// The first storage size of a blob field with a length companion.
inline constexpr int32_t kCompanionFirstAllocation = 512;

// A 32-bit integer field named "BLST_..." while the unit is started.
bool IsSideFileField(const TUdbField* field);
// The length companion of a UDB blob field, or null.
TUdbField* FindLengthField(const TUdbField* field);
// The side file of the field's UDB file, opened, or created with
// kSideFileBlockSize and kSideFileInitialBlocks when missing; a failure to
// open or create it passes on and nothing of it is kept.
TBlobFile& SideFileOf(const TUdbField& field);
// The size of the side-file value the field names; 0 for none. Raises as
// the side file's BlobOpen does, and 15 (EUdbError) when no record holds
// the bytes the current record's fields were read from, as the reads below.
int32_t SideFileValueSize(TUdbField& field);

// `count` bytes of a UDB blob field from `offset`; bytes past the value
// read as zeros. The bytes are of one posted version of the value, as are
// those of each call below.
std::string ReadBlobRange(TUdbField& field, int32_t offset, int32_t count);
// Writes `count` bytes into a UDB blob field at `offset`.
void WriteBlobRange(TUdbField& field, const void* bytes, int32_t offset, int32_t count);

// The whole value; empty for no field. A side-file value is read only
// while a record holds the bytes the current record's fields were read
// from, before the read and after it; else EUdbError 15, as a stored
// value's read gives.
std::string ReadLongValue(TUdbField* field);
// The value's bytes from `offset`, `count` of them (-1: to the end); `more`
// tells that bytes are left after them.
std::string ReadLongValueChunk(TUdbField* field, int32_t offset, int32_t count, bool& more);
// Replaces the whole value (a side-file value: in a new blob, which the
// record names from its post on). REQUIRES an edit or append of the
// field's table (code 22 otherwise, before anything is written).
void WriteLongValue(TUdbField& field, std::string_view text);

// How a piece of a value written through a stream lies in the write.
struct TLongValuePiece {
  bool truncate = false;  // the value ends after this piece
  bool first = false;
  bool final = false;
  // The stream's key; empty: the field's blob is written in place.
  std::string key{};
  bool inserting = false;  // the record is being appended
  bool whole = false;      // the piece is the whole value
};
// Writes `count` bytes at `offset` of the value.
void WriteLongValueChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                         const TLongValuePiece& piece);
// Ends a stream's write: deletes a blob left under `key` whose final piece
// never came. The value the stream wrote is settled by the record's post
// or cancel.
void FinishLongValueWrite(const TUdbField& field, std::string_view key);

// Readers and writers of objects of a class from and to a field. The reader
// fills the object the variable holds (it may replace it).
using TRecordReader = void (*)(TUdbField& field, TObject*& object);
using TRecordWriter = void (*)(TUdbField& field, TObject* object);
struct tRegRecord {
  const TClassInfo* classType;
  TRecordReader reader;
  TRecordWriter writer;
};
// Enters the class, or replaces its routines when it is entered already.
void RegisterRecordClass(const TClassInfo& classType, TRecordReader reader, TRecordWriter writer);
// The entry of exactly this class; null when none (or before start-up).
const tRegRecord* FindRecordClass(const TClassInfo& classType);

// The string-list routines, entered at start-up: a UDB blob field holds the
// list's text as its long value, any other field as its text.
void ReadStringsValue(TUdbField& field, TObject*& object);
void WriteStringsValue(TUdbField& field, TObject* object);

// Start-up enters the string-list routines, turns side-file fields on and
// makes codes 4127 and 4129 raise; shut-down closes every side file and
// forgets the pending writes and the registry.
extern const UnitEntry UPropFldUDBUnit;

}  // namespace qx
