/*
 * TStream builds its size query, exact reads and writes, and copying on the three virtual
 * primitives Read, Write and Seek. TFileStream implements those primitives on the descriptor of a
 * SharedFile, retrying calls that a signal interrupts. ReadWholeFileOrRaise turns a failure of
 * ReadWholeFile into EFOpenError with the same message form as the stream's constructor.
 */
#include "Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/classes/Exceptions.h"
#include "Files.h"

namespace qx {

int64_t TStream::GetSize() {
  // Finds the size by seeking to the end and then back to the saved position. Streams that know
  // their size override this.
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  // A count of 0 succeeds without calling Read; a short read or write raises.
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 means the whole source from its start, so the source's position is reset first.
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  constexpr int32_t kChunk = 64 * 1024;
  // The buffer is at most one chunk, and smaller for small copies. For example, 150000 bytes move
  // as 65536, 65536 and 18928. A short source raises from ReadBuffer after the earlier chunks have
  // already been written.
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(count, kChunk)));
  int64_t left = count;
  while (left > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, kChunk));
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

std::string ReadWholeFileOrRaise(const std::string& fileName, uint16_t mode) {
  std::optional<std::string> content = ReadWholeFile(fileName, mode);
  if (!content) {
    // The open modes given here are valid: EINVAL is what ReadWholeFile
    // answers for a FIFO, a socket or a device.
    const std::string reason = errno == EINVAL ? "Not a regular file" : SysErrorMessage(errno);
    throw EFOpenError("Cannot open file \"%s\". %s", {fileName, reason});
  }
  return std::move(*content);
}

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : fileName_(fileName) {
  // Open returns 0 on success, or otherwise the error code used for the message.
  if (const int error = SharedFile::Open(fileName, mode, &file_); error != 0) {
    const std::string reason = SysErrorMessage(error);
    if (mode == fmCreate) throw EFCreateError("Cannot create file \"%s\". %s", {fileName, reason});
    throw EFOpenError("Cannot open file \"%s\". %s", {fileName, reason});
  }
  // A folder opens for reading, but holds no bytes to stream (its size would
  // read as the largest offset).
  struct stat status;
  // A failing fstat is not treated as an error; the stream stays open.
  if (fstat(file_.fd(), &status) == 0 && S_ISDIR(status.st_mode))
    throw EFOpenError("Cannot open file \"%s\". %s", {fileName, SysErrorMessage(EISDIR)});
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  for (;;) {
    // A negative count reads nothing. An interrupted call is retried, and any other failure
    // returns 0 so that ReadBuffer raises.
    const ssize_t n = read(file_.fd(), buffer, static_cast<size_t>(std::max(count, 0)));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return 0;
  }
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  for (;;) {
    // The same retry applies as in Read; a failure returns 0 so that WriteBuffer raises.
    const ssize_t n = write(file_.fd(), buffer, static_cast<size_t>(std::max(count, 0)));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return 0;
  }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // The table is indexed by the enumerator order, soBeginning, soCurrent and soEnd. lseek returns
  // -1 on failure.
  return lseek(file_.fd(), offset, kWhence[static_cast<int>(origin)]);
}

void TFileStream::SetSize(int64_t newSize) {
  if (ftruncate(file_.fd(), newSize) != 0) throw EStreamError("Stream write error");
  // ftruncate does not move the file offset, so a position past the new end is moved to it here.
  if (GetPosition() > newSize) Seek(newSize, TSeekOrigin::soBeginning);
}

// Returns false when fsync fails.
bool TFileStream::Flush() { return fsync(file_.fd()) == 0; }

}  // namespace qx
