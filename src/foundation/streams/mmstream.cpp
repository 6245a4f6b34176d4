/*
 * Provides memory streams over three kinds of storage, plus a string stream that overwrites in
 * place. TMemStream keeps its bytes in a global block obtained through a replaceable allocator
 * table, and an allocation that fails with ENOMEM is tried again for a while. tHeapMemStream uses
 * the C heap, and tFixedMemStream uses a caller's buffer of fixed size. Each Realloc receives the
 * wanted capacity by reference, writes back the capacity it settles on and returns the memory; the
 * growing streams return nullptr when the capacity drops to zero. An allocation that finally fails
 * raises EReallocException, giving the sizes and the memory figures.
 */
#include "mmstream.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/classes/Assert.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"

namespace qx {

namespace {

// Global blocks are sized in whole steps of 16384 bytes; heap blocks are sized so that the block
// plus kHeapHeader bytes fills whole steps.
constexpr int64_t kBlockStep = 16384;
constexpr int64_t kHeapHeader = 4;
// While an allocation fails for lack of memory, it is tried again every 500 ms until 5000 ms have
// passed since the first failure.
constexpr uint32_t kRetryPause = 500;
constexpr int32_t kRetryPeriod = 5000;

void SleepFor(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Created on first use; SetGlobalAllocator swaps it, so tests can supply their own alloc, realloc,
// sleep and tick functions.
TGlobalAllocator& Allocator() {
  static TGlobalAllocator allocator{&GlobalAlloc, &GlobalReAlloc, &SleepFor, &GetTickCount};
  return allocator;
}

template <class Attempt>
HGLOBAL RetryWhileShortOfMemory(Attempt attempt) {
  HGLOBAL block = attempt();
  // Only ENOMEM leads to retries; a block, or any other error, returns after the first try.
  if (block || errno != ENOMEM) return block;
  const TGlobalAllocator& a = Allocator();
  const uint32_t firstFailure = a.tickCount();
  // The difference of the unsigned ticks is taken before the cast, so a counter that wraps around
  // still gives the elapsed time. With exact timing the loop makes ten more tries, the last at
  // 5000 ms.
  while (static_cast<int32_t>(a.tickCount() - firstFailure) < kRetryPeriod) {
    a.sleep(kRetryPause);
    block = attempt();
    if (block || errno != ENOMEM) break;
  }
  return block;
}

int64_t RoundDown(int64_t n) {
  return n / kBlockStep * kBlockStep;
}
// For example, RoundUp(1) and RoundUp(16384) are both 16384, RoundUp(16385) is 32768, and
// RoundDown(16383) is 0.
int64_t RoundUp(int64_t n) {
  return RoundDown(n + kBlockStep - 1);
}

}  // namespace

HGLOBAL GlobalAllocRetry(uint32_t flags, size_t bytes) {
  return RetryWhileShortOfMemory([&] { return Allocator().alloc(flags, bytes); });
}

HGLOBAL GlobalReAllocRetry(HGLOBAL block, size_t bytes, uint32_t flags) {
  return RetryWhileShortOfMemory([&] { return Allocator().reAlloc(block, bytes, flags); });
}

// Returns the previous table, so the caller can put it back.
TGlobalAllocator SetGlobalAllocator(const TGlobalAllocator& allocator) {
  return std::exchange(Allocator(), allocator);
}

int32_t TToolMemoryStream::Seek(int32_t offset, uint16_t origin) {
  // The origin number is taken as a TSeekOrigin, and the 64-bit position is cut to 32 bits.
  return static_cast<int32_t>(TMemoryStream::Seek(offset, static_cast<TSeekOrigin>(origin)));
}

TMemStream::~TMemStream() {
  Clear();
}

void* TMemStream::Realloc(int64_t& newCapacity) {
  // A capacity of zero frees the block, and block_ takes whatever GlobalFree returns.
  if (newCapacity == 0) {
    block_ = GlobalFree(block_);
    return nullptr;
  }
  const int64_t generous = RoundDown(newCapacity + newCapacity / 2);
  int64_t wanted = RoundUp(newCapacity);
  const int64_t capacity = Capacity();
  const bool growing = wanted > capacity;
  // The block shrinks only when its capacity exceeds the request plus half, rounded down. From
  // 65536, a request of 20000 shrinks it to 32768 and one of 40000 to 49152, while 50000 keeps
  // 65536.
  if (!growing && !(capacity > generous && wanted < capacity)) {
    newCapacity = capacity;
    return Memory();
  }
  HGLOBAL block;
  // The first block gets exactly the rounded request with the stream's flags; later blocks are
  // resized as moveable.
  if (capacity == 0) {
    block = GlobalAllocRetry(allocFlags_, static_cast<size_t>(wanted));
  } else {
    // Growth takes at least half as much again: from 32768, a request of 60000 rounds up to 65536,
    // but 90000 rounded down gives 81920, which wins.
    if (growing && generous > wanted) wanted = generous;
    block = GlobalReAllocRetry(block_, static_cast<size_t>(wanted), GMEM_MOVEABLE);
  }
  if (!block) {
    // errno is read before the status query can change it; block_ is left as it was.
    const int error = errno;
    const TMemoryStatus memory = GlobalMemoryStatus();
    const int64_t occupied = memory.totalVirtual - memory.availVirtual;
    if (capacity == 0)
      throw EReallocException("Stream Memory alloc (%d) Error=%d, AvailVirtual=%d, VirtualOccupied=%d",
                              {wanted, error, memory.availVirtual, occupied});
    throw EReallocException(
        "Stream Memory realloc (from %d to %d) Error=%d, AvailVirtual=%d, VirtualOccupied=%d",
        {capacity, wanted, error, memory.availVirtual, occupied});
  }
  block_ = block;
  newCapacity = wanted;
  return block;
}

tHeapMemStream::~tHeapMemStream() {
  Clear();
}

void* tHeapMemStream::Realloc(int64_t& newCapacity) {
  const int64_t capacity = Capacity();
  if (newCapacity > capacity) {
    // Growth makes the capacity plus kHeapHeader a whole number of steps: a request of 100 gives
    // 16380, and one of 16381 gives 32764.
    newCapacity = RoundDown(newCapacity + kHeapHeader + kBlockStep - 1) - kHeapHeader;
    // Half as much again only wins from larger sizes: from 81916, a request of 81917 steps to
    // 98300, but half again gives 114684, which is used.
    const int64_t generous = RoundDown(capacity + capacity / 2 + kHeapHeader) - kHeapHeader;
    if (capacity > 0 && newCapacity < generous) newCapacity = generous;
  } else if (newCapacity > 0) {
    newCapacity = capacity;
  }
  // This also covers zero asked of an empty stream.
  if (newCapacity == capacity) return Memory();
  if (newCapacity == 0) {
    std::free(Memory());
    return nullptr;
  }
  // std::realloc leaves the old block in place when it fails, so Memory() still points to it while
  // the error is built.
  void* memory = std::realloc(Memory(), static_cast<size_t>(newCapacity));
  if (!memory) {
    const TMemoryStatus status = GlobalMemoryStatus();
    const THeapStatus heap = GetHeapStatus();
    const int64_t occupied = status.totalVirtual - status.availVirtual;
    const std::string reason = "Out of memory";
    if (capacity == 0)
      throw EReallocException(Format(
          "%s memory alloc (%d) Error=\"%s\", AvailVirtual=%d, VirtualOccupied=%d, Heap Allocated=%d, "
          "Heap AddrSpace=%d",
          {ClassName(), newCapacity, reason, status.availVirtual, occupied, heap.allocated, heap.addrSpace}));
    throw EReallocException(
        Format("%s memory realloc (from %d to %d) Error=\"%s\", AvailVirtual=%d, VirtualOccupied=%d, Heap "
               "Allocated=%d, "
               "Heap AddrSpace=%d",
               {ClassName(), capacity, newCapacity, reason, status.availVirtual, occupied, heap.allocated,
                heap.addrSpace}));
  }
  return memory;
}

tFixedMemStream::tFixedMemStream(void* buffer, int64_t size) {
  QX_ASSERT(size >= 0, "tFixedMemStream.Create: the size must not be negative");
  SetPointer(buffer, size);
  // The capacity is the buffer's size and never changes.
  SetCapacityField(size);
}

tFixedMemStream::~tFixedMemStream() {
  // The buffer is the caller's: forget it before the base would free it.
  SetPointer(nullptr, 0);
}

void tFixedMemStream::SetSize(int64_t) {
  // Any size raises, even the current one.
  throw Exception("Fixed stream does not allow sizing");
}

void* tFixedMemStream::Realloc(int64_t& newCapacity) {
  // A request within the buffer keeps the buffer and its full capacity; only a larger one raises.
  if (newCapacity > Capacity()) throw Exception("Fixed stream does not allow sizing");
  newCapacity = Capacity();
  return Memory();
}

int32_t tStringStream::Write(const void* buffer, int32_t count) {
  const int64_t position = PositionRef();
  // Fast path: a write that ends inside the current text overwrites it in place and moves the
  // position. For example, "hello" at position 1 with "ab" gives "habllo" and position 3. Anything
  // else, including a write that would lengthen the text, goes to the base.
  if (position < 0 || count < 0 || position + count > static_cast<int64_t>(Data().size()))
    return TStringStream::Write(buffer, count);
  std::memcpy(Data().data() + position, buffer, static_cast<size_t>(count));
  PositionRef() += count;
  return count;
}

}  // namespace qx
