/*
 * Maps a page-aligned span of a regular file read-only and shared, hands out a view of only the
 * requested range, and registers the whole mapping with the SIGBUS guard, which sets truncated_
 * when a cut faults it.
 */
#include "MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "MappedViewGuard.h"

namespace qx {

std::unique_ptr<MappedFileRange> MappedFileRange::Open(const std::string& path, int64_t offset,
                                                       size_t length) {
  if (offset < 0 || length == 0) return nullptr;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat in Map then rejects it.
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return nullptr;
  // The mapping stays valid once the descriptor is closed.
  return Map(fd.get(), offset, length);
}

std::unique_ptr<MappedFileRange> MappedFileRange::Map(int fd, int64_t offset, size_t length) {
  if (fd < 0 || offset < 0 || length == 0) return nullptr;
  struct stat status;
  // The whole range must lie in the file now: a 10-byte file passes offset 6 with length 4 but
  // fails offset 7.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < offset + static_cast<int64_t>(length))
    return nullptr;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return nullptr;
  // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 maps from 4096, the view
  // starts 904 bytes in, and mappingLength is 908 for length 4.
  const int64_t start = offset - offset % pageSize;
  const size_t mappingLength = static_cast<size_t>(offset - start) + length;
  void* mapping = mmap(nullptr, mappingLength, PROT_READ, MAP_SHARED, fd, start);
  if (mapping == MAP_FAILED) return nullptr;
  const auto* data = static_cast<const uint8_t*>(mapping) + (offset - start);
  std::unique_ptr<MappedFileRange> view(new MappedFileRange(mapping, mappingLength, data, length));
  // A view that a cut could kill is not handed out.
  view->guard_ = GuardMappedView(mapping, mappingLength, &view->truncated_);
  // The unique_ptr destroys the view here; releasing a null guard does nothing, and munmap drops
  // the mapping.
  if (!view->guard_) return nullptr;
  return view;
}

MappedFileRange::~MappedFileRange() {
  // The guard is released first, so the handler stops matching faults against this range before it
  // is unmapped and its addresses can be reused.
  ReleaseMappedView(guard_);
  munmap(mapping_, mappingLength_);
}

}  // namespace qx
