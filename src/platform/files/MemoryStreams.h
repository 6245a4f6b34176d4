// The platform's streams over memory: `TCustomMemoryStream`, a stream over
// one memory block that grows on demand, and `TStringStream`, a stream over
// a byte string.
//
// How the block is allocated, grown and freed is the one virtual operation
// `Realloc`, so that descendants can keep their memory elsewhere (global
// memory, the heap, a caller's buffer) with their own growth steps.
//
// A stream belongs to one thread at a time; none of these classes locks.
#pragma once

#include <cstdint>
#include <string>

#include "Streams.h"

namespace qx {

class TCustomMemoryStream : public TStream {
 public:
  TCustomMemoryStream() = default;
  // Frees the block through this class's own allocator; a descendant that
  // keeps its memory elsewhere releases it in its own destructor.
  ~TCustomMemoryStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  // Writes at the position, growing the block (Realloc) when the write ends
  // past the capacity; a gap between the old end and the position reads as
  // zero bytes. Raises what Realloc raises, and then nothing is written.
  int32_t Write(const void* buffer, int32_t count) override;
  // Any position may be set; reads and writes at a negative position move
  // nothing.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // Sets the capacity to `newSize` (Realloc decides the real capacity), then
  // the size; a position past the new end moves to the end.
  void SetSize(int64_t newSize) override;

  // Empties the stream and frees its block.
  void Clear();

  void* Memory() const { return memory_; }
  TMemoryView MemoryView() override { return {static_cast<const char*>(memory_), size_, &position_}; }
  int64_t Capacity() const { return capacity_; }
  int64_t Position() const { return position_; }

 protected:
  // Returns the block to use for a capacity of `newCapacity` bytes (0 frees
  // the block and returns null) and may change `newCapacity` to the capacity
  // actually given. Contents up to the old size are kept. Raises when the
  // memory cannot be had; the stream then keeps its old block.
  // This class grows a block by at least half its capacity, rounded up to
  // 8 KB steps, on the heap.
  virtual void* Realloc(int64_t& newCapacity);

  void SetCapacity(int64_t newCapacity);
  // Makes the stream work on `memory` with the given size (the capacity is
  // the caller's business); the old block is forgotten, not freed.
  void SetPointer(void* memory, int64_t size);
  void SetCapacityField(int64_t capacity) { capacity_ = capacity; }

 private:
  void* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
};

// A stream over a byte string. A write replaces the text from the position
// on and the text then ends where the write ends.
class TStringStream : public TStream {
 public:
  explicit TStringStream(std::string text = {}) : data_(std::move(text)) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t newSize) override;

  // Reads up to `count` bytes from the position as a string.
  std::string ReadString(int32_t count);
  void WriteString(std::string_view text) { Write(text.data(), static_cast<int32_t>(text.size())); }

  const std::string& DataString() const { return data_; }
  TMemoryView MemoryView() override { return {data_.data(), static_cast<int64_t>(data_.size()), &position_}; }

 protected:
  std::string& Data() { return data_; }
  int64_t& PositionRef() { return position_; }

 private:
  std::string data_;
  int64_t position_ = 0;
};

}  // namespace qx
