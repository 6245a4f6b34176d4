// Part of unit `qxDataBaseSQLite`: names and texts that come from callers or
// files, made safe to put into SQL text.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// `name` as a quoted SQL identifier ("name", embedded quotes doubled), so
// that a table, alias or schema name can hold any character.
std::string QuoteSQLName(std::string_view name);
// `text` as an SQL string literal ('text', embedded quotes doubled).
std::string QuoteSQLText(std::string_view text);

}  // namespace qx
