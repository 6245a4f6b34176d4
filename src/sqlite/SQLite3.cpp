#include "sqlite/SQLite3.h"

#include "sqlite/CSQLite3.h"

namespace qx {

// Neither binding is ever destroyed: a library's cells stay valid for calls
// made while the process ends.
TSQLite3Binding& SQLite3() {
  static TSQLite3Binding* binding = new TSQLite3Binding(kSQLite3DefaultLibraryName);
  return *binding;
}

void SetSQLite3LibraryName(std::string fileName) {
  SQLite3().SetFileName(std::move(fileName));
}

std::string SQLite3LibraryName() {
  return SQLite3().FileName();
}

TCSQLite3Binding& CSQLite3() {
  static TCSQLite3Binding* binding = new TCSQLite3Binding(kCSQLite3DefaultLibraryName);
  return *binding;
}

void SetCSQLite3LibraryName(std::string fileName) {
  CSQLite3().SetFileName(std::move(fileName));
}

std::string CSQLite3LibraryName() {
  return CSQLite3().FileName();
}

}  // namespace qx
