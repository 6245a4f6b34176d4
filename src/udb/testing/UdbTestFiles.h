// Test support: UDB files written through a database object from table
// descriptions, and a look at the lock bytes from outside the engine.
// Header-only; used by tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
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

// The whole file in one read (empty when it does not open): the crash
// sweeps read a file a few times for each crash they check.
inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Makes the file hold `bytes`: written over in place, then cut to their
// size. A truncate to nothing first would give every block back and take
// it again, at each of the thousands of crashes a sweep puts back.
inline void PutFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  const bool whole = done == bytes.size() && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  close(fd);
  if (!whole) throw std::runtime_error("cannot write " + path);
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
