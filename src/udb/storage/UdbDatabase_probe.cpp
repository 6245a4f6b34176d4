// The other process of the database object's tests: holds one UDB database
// (the file named on the command line, keyed with the password that may
// follow it) and obeys commands
// read line by line from standard input, answering each with one line, the
// engine's result code:
//
//   open MODE     opens the database under the open mode (decimal)
//   lock TABLE    takes one level of the table's lock
//   unlock TABLE  releases one level
//   close         closes the database
//   append TABLE FIRST COUNT
//                 appends COUNT records to the table, one at a time under
//                 its lock, the first field of record i holding FIRST + i
//                 and every other byte the low byte of it; answers one line
//                 per record
//   edit TABLE RECORD
//                 starts an edit of the record (held until the end)
//   length TABLE FIELD LENGTH
//                 sets the length of a blob field of the record being
//                 edited, keeping its bytes
//   part TABLE FIELD OFFSET COUNT BYTE
//                 writes COUNT bytes, each BYTE, at OFFSET of a blob field
//                 of the record being edited
//
// It ends at the end of its input.
#include <iostream>
#include <string>
#include <vector>

#include "UdbBytes.h"
#include "UdbDatabase.h"

namespace {

void Append(qx::TODatabase& database, int32_t index, int32_t first, int32_t count) {
  qx::TOTable* table = database.Table(index);
  for (int32_t i = 0; i < count; ++i) {
    int32_t code = qx::udbTableNotFound;
    if (table) {
      std::vector<uint8_t> record(table->RecordSize(), static_cast<uint8_t>(first + i));
      qx::PutUdbI32(record, 0, first + i);
      code = table->Lock();
      if (code == qx::udbOk) {
        code = table->InsertRange(table->RecordCount(), record);
        const int32_t unlocked = table->Unlock();
        if (code == qx::udbOk) code = unlocked;
      }
    }
    std::cout << code << std::endl;
  }
}

// The edit commands, their further arguments read here.
int32_t Edit(qx::TODatabase& database, const std::string& command, int32_t table) {
  int32_t first = 0;
  std::cin >> first;
  if (command == "edit") return database.Edit(table, first);
  int32_t second = 0;
  std::cin >> second;
  if (command == "length") return database.SetBlobLength(table, first, second, true);
  int32_t count = 0;
  int32_t byte = 0;
  std::cin >> count >> byte;
  return database.WriteBlobPart(table, first, second,
                                std::vector<uint8_t>(static_cast<size_t>(count), static_cast<uint8_t>(byte)));
}

int32_t Run(qx::TODatabase& database, const std::string& command, int32_t argument) {
  if (command == "open") {
    if (const int32_t set = database.SetMode(static_cast<uint16_t>(argument)); set != qx::udbOk) return set;
    return database.Open();
  }
  if (command == "close") {
    database.Close();
    return qx::udbOk;
  }
  qx::TOTable* table = database.Table(argument);
  if (!table) return qx::udbTableNotFound;
  if (command == "lock") return table->Lock();
  if (command == "unlock") return table->Unlock();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: udb_probe FILE [PASSWORD]\n";
    return 2;
  }
  qx::TODatabase database;
  if (database.SetFileName(argv[1]) != qx::udbOk) return 2;
  if (argc == 3 && database.SetPassword(argv[2]) != qx::udbOk) return 2;
  std::string command;
  int32_t argument = 0;
  while (std::cin >> command) {
    if (command != "close") std::cin >> argument;
    if (command == "edit" || command == "length" || command == "part") {
      std::cout << Edit(database, command, argument) << std::endl;
      continue;
    }
    if (command == "append") {
      int32_t first = 0;
      int32_t count = 0;
      std::cin >> first >> count;
      Append(database, argument, first, count);
      continue;
    }
    std::cout << Run(database, command, argument) << std::endl;
  }
  return 0;
}
