// The exceptions of the UDB components. EUdbError carries an engine result
// code (UdbCodes.h) with the names of the file, table and field it concerns;
// its message is the code's text followed by the names the code calls for.
// EUdbError2 is for alias problems and carries its text only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/classes/Exceptions.h"

namespace qx {

class EUdbError : public Exception {
 public:
  // Names are cut: the file to 255 characters, the table to 24, the field
  // to 32.
  EUdbError(int32_t code, std::string_view file, std::string_view table = {}, std::string_view field = {});
  const char* ClassName() const override { return "EUdbError"; }

  int32_t Code() const { return code_; }
  const std::string& FileName() const { return file_; }
  const std::string& TableName() const { return table_; }
  const std::string& FieldName() const { return field_; }

 private:
  int32_t code_;
  std::string file_;
  std::string table_;
  std::string field_;
};

QX_DECLARE_EXCEPTION(EUdbError2, Exception);

// The text of a result code ("Record not found"); "Error N" for a code
// without one.
std::string UdbErrorText(int32_t code);
// The whole message of EUdbError: the text, then the names the code calls
// for (": FILE", ", table: TABLE" ...).
std::string UdbErrorMessage(int32_t code, std::string_view file, std::string_view table, std::string_view field);

}  // namespace qx
