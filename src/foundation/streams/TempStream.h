// The libraries' growable memory stream `TMemoryStream`, base of the memory
// stream family, and `TTempStream`, a reference-counted owner of a temporary
// stream handed out as `ITempStream`.
//
// A stream belongs to one thread at a time. A TTempStream's count may be
// changed from any thread; its stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/classes/Interfaced.h"
#include "platform/files/MemoryStreams.h"

namespace qx {

// A memory stream that asks for half as much again whenever a non-empty
// stream grows, so that a stream written in many small writes is moved rarely.
class TMemoryStream : public TCustomMemoryStream {
 protected:
  void* Realloc(int64_t& newCapacity) override;
};

class ITempStream : public virtual IInterface {
 public:
  // The owned stream as it is.
  virtual TStream& Stream() = 0;
  // The owned stream, positioned at its start.
  virtual TStream& RewoundStream() = 0;
  // The memory of the owned stream. Raises Exception
  // "TTempStream.RAWPTR: unable to load RAWPTR" when it is not a TMemoryStream.
  virtual void* RawPtr() = 0;
  virtual int64_t Size() = 0;
};

class TTempStream : public TInterfacedObject, public ITempStream {
 public:
  // Takes ownership of `stream`; a size other than -1 is set as its size.
  explicit TTempStream(std::unique_ptr<TStream> stream, int64_t size = -1);

  TStream& Stream() override { return *stream_; }
  TStream& RewoundStream() override;
  void* RawPtr() override;
  int64_t Size() override { return stream_->GetSize(); }

 private:
  std::unique_ptr<TStream> stream_;
};

}  // namespace qx
