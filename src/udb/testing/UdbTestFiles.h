// Test support: UDB files written through a database object from table
// descriptions, and a look at the lock bytes from outside the engine.
// Header-only; used by tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "udb/storage/UdbDatabase.h"

namespace qx::testing {

// Describes `tables` in `database`, each field with the declared size that
// gives its stored size.
inline void DescribeTables(TODatabase& database, const std::vector<TUdbTableDescriptor>& tables) {
  for (const TUdbTableDescriptor& table : tables) {
    ASSERT_EQ(udbOk, database.AddTable(table.name, table.keyFieldCount, table.pageSize));
    const int32_t index = database.TableCount() - 1;
    for (const TUdbFieldDescriptor& field : table.fields) {
      const uint16_t declared = field.type == udbFtString ? uint16_t(field.size - 1) : field.size;
      ASSERT_EQ(udbOk, database.AddField(index, field.name, field.type, declared));
    }
  }
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void PutFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True when some open file description holds a byte-range lock on any byte
// of [offset, offset + length) of the file, as another description of it
// sees (F_OFD_GETLK from a descriptor of its own).
inline bool RangeIsLocked(const std::string& path, int64_t offset, int64_t length) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = length;
  const int rc = fcntl(fd, F_OFD_GETLK, &probe);
  close(fd);
  if (rc != 0) throw std::runtime_error("F_OFD_GETLK failed");
  return probe.l_type != F_UNLCK;
}

}  // namespace qx::testing
