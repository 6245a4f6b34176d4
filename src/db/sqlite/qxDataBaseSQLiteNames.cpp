/*
 * Wraps text in one quote character and doubles each embedded one, as SQL identifiers ("a""b") and
 * string literals ('it''s') need.
 */
#include "db/sqlite/qxDataBaseSQLiteNames.h"

namespace qx {

namespace {

std::string Quoted(std::string_view text, char quote) {
  std::string result(1, quote);
  for (char c : text) {
    result += c;
    if (c == quote) result += c;
  }
  result += quote;
  return result;
}

}  // namespace

std::string QuoteSQLName(std::string_view name) {
  return Quoted(name, '"');
}

std::string QuoteSQLText(std::string_view text) {
  return Quoted(text, '\'');
}

}  // namespace qx
