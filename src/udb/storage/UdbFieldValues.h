// Field values of UDB records: where a field lies in a record, the 32-bit
// key value that orders records, the comparison of two records over their
// leading key fields, the checks and the storing of a value set by a
// caller, and the text a field shows.
//
// Pure functions over a table description and record bytes: the record
// layer of `TOTable` and the tests use them alike.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "UdbLow.h"

namespace qx {

// Where field `field` starts in a record: the sum of the sizes before it.
size_t UdbFieldOffset(const TUdbTableDescriptor& table, size_t field);

// The key value of a double: its nearest integer (halves to even), cut to
// the 32-bit range. A NaN, which no set value can be, counts as 0.
int32_t UdbDoubleKeyValue(double value);

// The key value of a field from its stored bytes: a byte or a binary
// field's first byte unsigned; a small integer signed; a long integer,
// date, blob (its length) or 64-bit integer (its low half) as their first
// four bytes; a double as UdbDoubleKeyValue; a string as the integer its
// text reads as, 0 when it is none.
int32_t UdbKeyValue(const TUdbFieldDescriptor& field, std::span<const uint8_t> stored);

// -1, 0 or +1: records `a` and `b` compared field by field over the first
// `fields` fields by their key values as signed integers.
int UdbCompareRecords(const TUdbTableDescriptor& table, std::span<const uint8_t> a, std::span<const uint8_t> b,
                      int fields);

// Stores `value` (the field's stored form) into `stored`: 23 for a double
// that is an infinity or a NaN and for a date outside 0..401768; a string
// keeps at most size - 1 characters (a longer text is cut, its length byte
// lowered) and leaves the bytes after the text as they were. A value
// shorter than the field's form stores what it holds. 0 otherwise.
int32_t UdbStoreFieldValue(const TUdbFieldDescriptor& field, std::span<const uint8_t> value,
                           std::span<uint8_t> stored);

// The text a field shows, at most `maxLength` characters and never more
// than 255: integers in decimal, a double as the platform's float text, a
// date as "dd.mm.yyyy", a string as stored, "<Binary data>", a blob as its
// heap position, ":" and its length.
std::string UdbDisplayText(const TUdbFieldDescriptor& field, std::span<const uint8_t> stored, int32_t maxLength);

// The last day number a date field takes (31 December 2999).
inline constexpr int32_t kUdbLastDate = 401768;

}  // namespace qx
