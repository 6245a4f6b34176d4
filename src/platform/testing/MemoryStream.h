// Test support: a stream over a string of bytes in memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Streams.h"

namespace qx::testing {

// Keeps a growable in-memory byte string with a read/write position, implementing TStream over a
// std::string. Read copies from the position up to the end of the data and answers 0 at or past
// the end. Write past the end first resizes the string, which fills any gap with zero bytes. Seek
// clamps the new position at 0 but not at the size, so seeking from "abc" to 5 and writing one
// byte gives six bytes. SetSize truncates or pads and pulls the position back inside the data.
class MemoryStream : public TStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}

  const std::string& Data() const { return data_; }

  int32_t Read(void* buffer, int32_t count) override {
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(data_.size()) - position_, 0, count);
    if (n == 0) return 0;
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    if (position_ + count > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(position_ + count));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                         : origin == TSeekOrigin::soCurrent ? position_
                                                            : static_cast<int64_t>(data_.size());
    position_ = std::max<int64_t>(0, base + offset);
    return position_;
  }
  void SetSize(int64_t newSize) override {
    data_.resize(static_cast<size_t>(newSize));
    position_ = std::min(position_, newSize);
  }

 private:
  std::string data_;
  int64_t position_ = 0;
};

}  // namespace qx::testing
