// Global memory blocks, as the memory streams of the libraries allocate
// them, and the process's memory figures for their failure messages.
//
// On Linux a block is heap memory and its handle is its address: there is
// nothing to lock or unlock. A failed call returns null and leaves the reason
// in errno (ENOMEM when memory is short). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

using HGLOBAL = void*;

enum : uint32_t {
  GMEM_FIXED = 0x0000,
  GMEM_MOVEABLE = 0x0002,
  GMEM_ZEROINIT = 0x0040,
};

// A new block of `bytes` bytes (at least 1), zeroed with GMEM_ZEROINIT.
HGLOBAL GlobalAlloc(uint32_t flags, size_t bytes);
// Resizes the block, moving it when needed; the contents up to the smaller
// size are kept. On failure the old block is untouched.
HGLOBAL GlobalReAlloc(HGLOBAL block, size_t bytes, uint32_t flags);
// Frees the block (null is allowed); returns null.
HGLOBAL GlobalFree(HGLOBAL block);

// The process's view of memory: what is available and what the system has
// in all (physical memory and swap), in bytes.
struct TMemoryStatus {
  int64_t totalVirtual = 0;
  int64_t availVirtual = 0;
};
TMemoryStatus GlobalMemoryStatus();

// The heap's figures: bytes handed out, and the address space it holds.
struct THeapStatus {
  int64_t allocated = 0;
  int64_t addrSpace = 0;
};
THeapStatus GetHeapStatus();

}  // namespace qx
