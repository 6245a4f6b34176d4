/*
 * Turns engine result codes into the messages of EUdbError. UdbErrorText looks a code up in a
 * fixed table of texts. UdbErrorMessage appends the file, table and field names that the code's
 * group calls for. The EUdbError constructor cuts the names to the engine's limits before it
 * builds the message from the cut copies, so the message and the accessors agree.
 */
#include "UdbError.h"

#include <array>
#include <utility>

#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx {
namespace {

// A substr from position 0 never throws: a shorter text is kept whole, and a longer one keeps its
// first `length` characters.
std::string Cut(std::string_view text, size_t length) {
  return std::string(text.substr(0, length));
}

// UdbErrorText searches this table front to back, so a code listed twice would only ever show its
// first text. The 29 in the type must match the number of entries.
constexpr std::array<std::pair<int32_t, std::string_view>, 29> kTexts = {{
    {udbCanNotOpenFile, "Can not open file"},
    {udbNotUdbFile, "This file is not UDB"},
    {udbUnknownDecoder, "Unknown decoder version"},
    {udbWrongPassword, "Wrong password"},
    {udbOlderVersion, "Older database version"},
    {udbDatabaseOpen, "Can not perform this operation on an open database"},
    {udbDatabaseClosed, "Can not perform this operation on an closed database"},
    {udbWrongOpenMode, "Wrong open mode"},
    {udbIncorrectFieldType, "Incorrect field type"},
    {udbTooManyTablesOrFields, "Too many tables or fields"},
    {udbTooLargeRecordSize, "Too large record size"},
    {udbTooSmallPageSize, "Too small page size"},
    {udbTableNotFound, "Table not found"},
    {udbFieldNotFound, "Field not found"},
    {udbRecordNotFound, "Record not found"},
    {udbFileWriteError, "File write error"},
    {udbFileReadError, "File read error"},
    {udbTableHeadCorrupted, "Table head is corrupted"},
    {udbBreakOperation, "Break operation"},
    {udbPageCorrupted, "Page is corrupted"},
    {udbBackPageCorrupted, "Back page is corrupted"},
    {udbNotInEditMode, "Not in edit mode"},
    {udbValueNotValid, "Value is not valid"},
    {udbSortError, "Sort error has been detected"},
    {udbEditNotPosted, "Edit mode has not been posted"},
    {udbTableOpen, "Can not perform this operation on an open table"},
    {udbTableClosed, "Can not perform this operation on an closed table"},
    {udbKeyFieldInPacketMode, "Can not edit key field in packet mode"},
    {udbLockError, "File lock error"},
}};

}  // namespace

std::string UdbErrorText(int32_t code) {
  for (const auto& [known, text] : kTexts)
    if (known == code) return std::string(text);
  // A code missing from the table, such as 99, gives "Error 99", and UdbErrorMessage then adds
  // names only if 99 falls into one of its cases.
  return "Error " + std::to_string(code);
}

std::string UdbErrorMessage(int32_t code, std::string_view file, std::string_view table, std::string_view field) {
  const std::string text = UdbErrorText(code);
  const std::string f(file), t(table), d(field);
  // Codes are grouped by the names their message carries. The file argument is printed after ": "
  // or ", file: ", and for 27 and 51 it is printed as the alias. A code outside every case gets
  // its text alone.
  switch (code) {
    case 1: case 2: case 6: case 7: case 16: case 17: case 50:
      return text + ": " + f;
    case 3: case 4: case 5: case 8:
      return text + ", file: " + f;
    case 9: case 14:
      return text + ", file: " + f + ", table: " + t + ", field: " + d;
    case 11: case 12: case 22: case 25:
      return text + ", table: " + t;
    case 13: case 15: case 18: case 20: case 24: case 28:
      return text + ", file: " + f + ", table: " + t;
    case 23:
      return text + ", table: " + t + ", field: " + d;
    case 26:
      return text + ": " + t + ", file: " + f;
    case 27: case 51:
      return text + ": " + t + ", alias: " + f;
    default:
      return text;
  }
}

// The base starts with an empty message because the message must be built from the cut members,
// which exist only once the initializers have run.
EUdbError::EUdbError(int32_t code, std::string_view file, std::string_view table, std::string_view field)
    : Exception(std::string()),
      code_(code),
      file_(Cut(file, kUdbMaxFileName)),
      table_(Cut(table, kUdbMaxTableName)),
      field_(Cut(field, kUdbMaxFieldName)) {
  SetMessage(UdbErrorMessage(code_, file_, table_, field_));
}

}  // namespace qx
