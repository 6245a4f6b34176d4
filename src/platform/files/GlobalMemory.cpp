/*
 * Backs global memory blocks with the C heap, using a block's address as its handle, and reads the
 * system's and the heap's memory figures for failure messages.
 */
#include "GlobalMemory.h"

#include <malloc.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>

namespace qx {

HGLOBAL GlobalAlloc(uint32_t flags, size_t bytes) {
  // Zero bytes become one, so a call that succeeds returns a real block that can be resized and
  // freed like any other.
  if (bytes == 0) bytes = 1;
  return (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
}

HGLOBAL GlobalReAlloc(HGLOBAL block, size_t bytes, uint32_t /*flags*/) {
  // A null block is refused with EINVAL instead of being allocated; a size of zero becomes one,
  // since realloc to zero may free the block.
  if (!block) {
    errno = EINVAL;
    return nullptr;
  }
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

HGLOBAL GlobalFree(HGLOBAL block) {
  std::free(block);
  return nullptr;
}

TMemoryStatus GlobalMemoryStatus() {
  TMemoryStatus status;
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    const auto unit = static_cast<int64_t>(info.mem_unit);
    // sysinfo counts in units of mem_unit bytes, so 1000 units of 4096 bytes give 4,096,000. When
    // sysinfo fails, both figures stay 0.
    status.totalVirtual = static_cast<int64_t>(info.totalram + info.totalswap) * unit;
    status.availVirtual = static_cast<int64_t>(info.freeram + info.freeswap) * unit;
  }
  return status;
}

THeapStatus GetHeapStatus() {
  const struct mallinfo2 info = mallinfo2();
  // The bytes in use in the arena plus those in separately mapped chunks, then the arena's size
  // plus those chunks.
  return {static_cast<int64_t>(info.uordblks + info.hblkhd), static_cast<int64_t>(info.arena + info.hblkhd)};
}

}  // namespace qx
