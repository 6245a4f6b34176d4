// The memory-stream family of the libraries: `TToolMemoryStream`, a memory
// stream that also answers `ITransportStream`, and its kinds `TMemStream`
// (one movable global-memory block), `tHeapMemStream` (one heap block),
// `tFixedMemStream` (a caller's buffer of fixed size); `tStringStream`, a
// string stream that overwrites in place; and the retrying global allocator
// the memory streams use.
//
// Streams count no references and belong to one owner (and one thread) at a
// time. The retrying allocators may block the calling thread for about five
// seconds when memory is short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TempStream.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/GlobalMemory.h"
#include "stdtypes.h"

namespace qx {

// A memory stream whose block could not be had; the stream keeps its old
// block, capacity and contents.
QX_DECLARE_EXCEPTION(EReallocException, EStreamError);

// GlobalAlloc / GlobalReAlloc that ride out a short spell of low memory: a
// call failing with ENOMEM is repeated every 500 ms until it succeeds or 5000
// ms have passed since the first failure; any other failure returns at once.
// The result is the block, or null with errno telling why.
HGLOBAL GlobalAllocRetry(uint32_t flags, size_t bytes);
HGLOBAL GlobalReAllocRetry(HGLOBAL block, size_t bytes, uint32_t flags);

// What the retrying allocators call: the allocation itself, the pause and
// the millisecond clock (a 32-bit tick count; differences are taken signed).
struct TGlobalAllocator {
  HGLOBAL (*alloc)(uint32_t flags, size_t bytes);
  HGLOBAL (*reAlloc)(HGLOBAL block, size_t bytes, uint32_t flags);
  void (*sleep)(uint32_t milliseconds);
  uint32_t (*tickCount)();
};

// Replaces the allocator of GlobalAllocRetry and GlobalReAllocRetry (tests
// put a failing one with a fake clock in place) and returns the one in use.
// REQUIRES: no allocation is running on another thread.
TGlobalAllocator SetGlobalAllocator(const TGlobalAllocator& allocator);

class TToolMemoryStream : public TMemoryStream, public ITransportStream {
 public:
  using TMemoryStream::Seek;
  using TMemoryStream::SetSize;

  int32_t Read(void* buffer, int32_t count) override { return TMemoryStream::Read(buffer, count); }
  int32_t Write(const void* buffer, int32_t count) override { return TMemoryStream::Write(buffer, count); }
  int32_t Seek(int32_t offset, uint16_t origin) override;
  void SetSize(int32_t newSize) override { SetSize(static_cast<int64_t>(newSize)); }

  // The owner frees the stream: no counting.
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
};

// Keeps its data in one movable global-memory block. Capacities are
// multiples of 16 KB; a growing block takes half as much again when that is
// more, and a block shrinks only when it is more than half again as large as
// needed.
class TMemStream : public TToolMemoryStream {
 public:
  TMemStream() = default;
  ~TMemStream() override;

 protected:
  void* Realloc(int64_t& newCapacity) override;

 private:
  HGLOBAL block_ = nullptr;
  uint32_t allocFlags_ = GMEM_MOVEABLE;
};

// Keeps its data in one heap block whose capacity, with the heap's 4-byte
// header, fills 16 KB steps, growing by at least half; it never shrinks,
// except to nothing.
class tHeapMemStream : public TToolMemoryStream {
 public:
  tHeapMemStream() = default;
  ~tHeapMemStream() override;

  virtual const char* ClassName() const { return "tHeapMemStream"; }

 protected:
  void* Realloc(int64_t& newCapacity) override;
};

// A stream over a caller's buffer of fixed size, which it never frees or
// resizes. Its size starts as the buffer size. Setting the size, or a write
// that would end past the buffer, raises Exception
// "Fixed stream does not allow sizing" and writes nothing.
class tFixedMemStream : public TToolMemoryStream {
 public:
  // REQUIRES: the buffer outlives the stream. A negative size fails its
  // check (EAssertionFailed).
  tFixedMemStream(void* buffer, int64_t size);
  ~tFixedMemStream() override;

  using TToolMemoryStream::SetSize;
  void SetSize(int64_t newSize) override;

 protected:
  void* Realloc(int64_t& newCapacity) override;
};

// A string stream whose write inside the text replaces bytes in place and
// keeps the rest; a write reaching past the end ends the text there.
class tStringStream : public TStringStream {
 public:
  using TStringStream::TStringStream;

  int32_t Write(const void* buffer, int32_t count) override;
};

}  // namespace qx
