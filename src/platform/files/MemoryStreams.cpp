/*
 * Keeps stream bytes in memory. TCustomMemoryStream holds one heap block with a size, a position
 * and a capacity; writes and SetSize grow the block through SetCapacity, which asks the virtual
 * Realloc for the real capacity. TStringStream keeps its bytes in a std::string, and each write
 * cuts the text off where the write ends. Both seek through NewPosition, which allows any
 * position, so Read and Write check it themselves.
 */
#include "MemoryStreams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/classes/Exceptions.h"

namespace qx {

namespace {

// Capacities are rounded up to multiples of this many bytes.
constexpr int64_t kHeapDelta = 8192;

// The result is not checked against 0..size. For example, size 3 with offset -4 from soEnd gives
// -1, which is why Read and Write refuse negative positions.
int64_t NewPosition(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      return offset;
    case TSeekOrigin::soCurrent:
      return position + offset;
    case TSeekOrigin::soEnd:
      return size + offset;
  }
  // This is reached only for an origin value outside the three enumerators, and then the position
  // is left unchanged.
  return position;
}

}  // namespace

TCustomMemoryStream::~TCustomMemoryStream() {
  if (memory_) std::free(memory_);
}

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0 || position_ >= size_) return 0;
  // The count is clamped to the bytes left after the position. For example, size 5, position 3 and
  // count 10 give n = 2.
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, size_ - position_));
  std::memcpy(buffer, static_cast<const char*>(memory_) + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TCustomMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count <= 0) return 0;
  const int64_t end = position_ + count;
  if (end > size_) {
    // The block must be grown before the gap is zeroed, because the gap lies past the old size. If
    // SetCapacity raises, size_ and position_ are still unchanged.
    if (end > capacity_) SetCapacity(end);
    // For example, size 3, position 5 and count 1 give end 6, and bytes 3 and 4 are set to zero.
    if (position_ > size_)
      std::memset(static_cast<char*>(memory_) + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  std::memcpy(static_cast<char*>(memory_) + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = NewPosition(position_, size_, offset, origin);
  return position_;
}

void TCustomMemoryStream::SetSize(int64_t newSize) {
  const int64_t oldPosition = position_;
  // The position is read before the resize and clamped afterwards. Realloc compares the request
  // with the old size_, because size_ is not yet updated here.
  SetCapacity(newSize);
  size_ = newSize;
  if (oldPosition > newSize) position_ = newSize;
}

void TCustomMemoryStream::Clear() {
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

void* TCustomMemoryStream::Realloc(int64_t& newCapacity) {
  // A growing block takes half as much again, so that a stream written in
  // many small pieces moves its block a logarithmic number of times.
  if (capacity_ > 0 && newCapacity > capacity_) newCapacity = std::max(newCapacity, capacity_ + capacity_ / 2);
  // This rounds up unless the request equals the current size. For example, writing 3 bytes into
  // an empty stream gives 8192. Writing 9000 more asks for 9003, growth raises that to 12288, and
  // rounding gives 16384.
  if (newCapacity > 0 && newCapacity != size_)
    newCapacity = (newCapacity + kHeapDelta - 1) / kHeapDelta * kHeapDelta;
  // An unchanged capacity keeps the block without calling realloc.
  if (newCapacity == capacity_) return memory_;
  if (newCapacity == 0) {
    std::free(memory_);
    return nullptr;
  }
  // On failure realloc leaves the old block in place, and the throw happens before SetCapacity
  // stores anything.
  void* memory = std::realloc(memory_, static_cast<size_t>(newCapacity));
  if (!memory) throw EStreamError("Out of memory while expanding memory stream");
  return memory;
}

void TCustomMemoryStream::SetCapacity(int64_t newCapacity) {
  // capacity_ is assigned only after Realloc returns, so a throw leaves memory_ and capacity_ as
  // they were.
  memory_ = Realloc(newCapacity);
  capacity_ = newCapacity;
}

// capacity_ and position_ are left as they are; the caller sets the capacity through
// SetCapacityField.
void TCustomMemoryStream::SetPointer(void* memory, int64_t size) {
  memory_ = memory;
  size_ = size;
}

int32_t TStringStream::Read(void* buffer, int32_t count) {
  const auto size = static_cast<int64_t>(data_.size());
  if (position_ < 0 || count <= 0 || position_ >= size) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, size - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TStringStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  // A resize to position + count drops everything after the write and pads a gap before it with
  // zero characters. For example, "abcdef" with "XY" written at position 1 becomes "aXY".
  data_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = NewPosition(position_, static_cast<int64_t>(data_.size()), offset, origin);
  return position_;
}

void TStringStream::SetSize(int64_t newSize) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  // A position past the new end moves back to newSize.
  position_ = std::min(position_, newSize);
}

std::string TStringStream::ReadString(int32_t count) {
  // The buffer is allocated for count bytes and then shrunk to what Read returned. A negative
  // count gives an empty string.
  std::string result(static_cast<size_t>(std::max(count, 0)), '\0');
  result.resize(static_cast<size_t>(Read(result.data(), count)));
  return result;
}

}  // namespace qx
