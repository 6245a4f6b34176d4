/*
 * Tests TMemoryStream's growth and TTempStream's behaviour: the size set at creation, rewinding,
 * RawPtr failing for a stream outside the memory family and working for TMemStream, and the owned
 * stream being freed only with the last reference.
 */
#include "TempStream.h"

#include <gtest/gtest.h>

#include "mmstream.h"

namespace qx {
namespace {

TEST(TMemoryStream, GrowingAsksForHalfAgainOnceNotEmpty) {
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  EXPECT_EQ(8192, s.Capacity());  // empty: the request as it is
  const std::string more(8997, 'x');
  s.WriteBuffer(more.data(), static_cast<int32_t>(more.size()));
  EXPECT_EQ(16384, s.Capacity());  // 9000 + 4500, in 8 KB steps
  EXPECT_EQ(9000, s.GetSize());
}

// A stream that tells when it is freed.
class WatchedStream : public tStringStream {
 public:
  explicit WatchedStream(bool& freed) : freed_(freed) {}
  ~WatchedStream() override { freed_ = true; }

 private:
  bool& freed_;
};

TEST(TTempStream, OwnsItsStreamUntilTheLastReference) {
  bool freed = false;
  {
    Ref<ITempStream> temp = MakeRef<TTempStream>(std::make_unique<WatchedStream>(freed), 4);
    EXPECT_EQ(4, temp->Size());
    temp->Stream().Seek(0, TSeekOrigin::soEnd);
    EXPECT_EQ(0, temp->RewoundStream().GetPosition());
    try {
      // WatchedStream is a string stream, not a TMemoryStream, so RawPtr raises.
      temp->RawPtr();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ("TTempStream.RAWPTR: unable to load RAWPTR", e.Message());
    }
    // The copy keeps the object alive after temp is dropped; the stream is freed only when second
    // leaves the block.
    Ref<ITempStream> second = temp;
    temp.reset();
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

TEST(TTempStream, RawPtrOfTheMemoryStreamFamily) {
  Ref<ITempStream> temp = MakeRef<TTempStream>(std::make_unique<TMemStream>());
  temp->Stream().WriteBuffer("data", 4);
  EXPECT_EQ("data", std::string(static_cast<const char*>(temp->RawPtr()), 4));
}

}  // namespace
}  // namespace qx
