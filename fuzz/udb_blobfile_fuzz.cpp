// Fuzz target: the blob side file. Any file must open or be refused with an
// EBlobException, and every blob of a file that opens must read, grow and be
// deleted or fail with an EBlobException, never looping, never touching
// memory outside its buffers and never reserving more than the file holds.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "udb/longvalues/UdbBlobFile.h"
#include "udb/storage/UdbBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string& FilePath() {
  static const std::string path = "/tmp/udb_blobfile_fuzz." + std::to_string(getpid()) + ".bls";
  return path;
}

void Store(const Bytes& bytes) {
  std::ofstream(FilePath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The input behind a header that passes the magic, block-size and check
// tests: the first two bytes choose the block size, the next four the
// free-list head, the next 128 the pending slots; the rest is the blocks as
// stored. So the fuzzer reaches the repair, the pending slots and the chains.
Bytes WithValidHeader(const uint8_t* data, size_t size) {
  Bytes file(qx::kBlobHeaderSize, 0);
  const auto byte = [&](size_t i) { return i < size ? data[i] : uint8_t{0}; };
  qx::TBlobFileHeader header;
  header.blockSize = qx::kBlobMinBlockSize + (byte(0) | byte(1) << 8) % 120;
  header.freeHead = static_cast<int32_t>(byte(2) | byte(3) << 8 | byte(4) << 16 | uint32_t{byte(5)} << 24);
  for (size_t i = 0; i < header.pending.size(); ++i) header.pending[i] = byte(6 + 4 * i) % 64;
  header.checkValue = qx::blob_format::CheckValue(header.blockSize, header.freeHead);
  const auto encoded = qx::blob_format::EncodeHeader(header);
  std::copy(encoded.begin(), encoded.end(), file.begin());
  const size_t body = 6 + 4 * header.pending.size();
  if (size > body) file.insert(file.end(), data + body, data + size);
  return file;
}

// Opens the stored file and uses every blob it may hold.
void Exercise() {
  qx::TBlobFile file;
  try {
    file.OpenExisting(FilePath());
  } catch (const qx::EBlobException&) {
    return;
  }
  const int32_t blocks = std::min(file.BlockCount(), 64);
  Bytes buffer;
  for (int32_t id = 1; id <= blocks; ++id) {
    try {
      const int32_t size = file.BlobOpen(id);
      buffer.assign(static_cast<size_t>(size), 0);
      if (file.BlobRead(id, buffer.data(), size) != size) std::abort();
      file.BlobSeek(id, size / 2);
      file.BlobWrite(id, buffer.data(), std::min(size, 100));
      file.BlobTruncate(id);
      file.BlobClose(id);
      if (id % 3 == 0) file.BlobDelete(id);
    } catch (const qx::EBlobException&) {
    }
  }
  try {
    const int32_t id = file.BlobCreate(true);
    const Bytes value(300, 0x5A);
    file.BlobWrite(id, value.data(), static_cast<int32_t>(value.size()));
    file.BlobClose(id);
  } catch (const qx::EBlobException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store(Bytes(data, data + size));
  Exercise();
  Store(WithValidHeader(data, size));
  Exercise();
  std::remove(FilePath().c_str());
  return 0;
}
