/*
 * Holds the growth rule of TMemoryStream and the TTempStream methods that act on the owned stream:
 * rewinding it, and reaching its memory, which only the TMemoryStream family gives.
 */
#include "TempStream.h"

#include "platform/classes/Exceptions.h"

namespace qx {

void* TMemoryStream::Realloc(int64_t& newCapacity) {
  const int64_t size = GetSize();
  // Only a stream that already holds data gets half as much again: with size 3, a request of 9000
  // becomes 13500.
  if (size > 0 && newCapacity > size) newCapacity += newCapacity / 2;
  return TCustomMemoryStream::Realloc(newCapacity);
}

TTempStream::TTempStream(std::unique_ptr<TStream> stream, int64_t size) : stream_(std::move(stream)) {
  if (size != -1) stream_->SetSize(size);
}

TStream& TTempStream::RewoundStream() {
  stream_->SetPosition(0);
  return *stream_;
}

void* TTempStream::RawPtr() {
  if (auto* memory = dynamic_cast<TMemoryStream*>(stream_.get())) return memory->Memory();
  throw Exception("TTempStream.RAWPTR: unable to load RAWPTR");
}

}  // namespace qx
