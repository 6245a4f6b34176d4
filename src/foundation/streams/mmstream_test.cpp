/*
 * Tests the memory streams and the retrying global allocator. RunSteps drives a stream through
 * size steps and checks size and capacity after each. The fixture swaps FakeAllocator in through
 * SetGlobalAllocator and restores the old allocator afterwards. FakeAllocator fails a set number
 * of times on a fake clock that only its pauses move, so the retry count and elapsed time can be
 * checked exactly.
 */
#include "mmstream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/classes/Assert.h"

namespace qx {
namespace {

// Grows or sizes a stream as one step of a capacity sequence.
struct Step {
  enum Kind { kWriteTo, kSetSize } kind;
  int64_t size;
  int64_t capacity;  // expected after the step
};

// A write step appends from the end up to the target size, so each kWriteTo target must be at
// least the current size. A size step calls SetSize directly.
void RunSteps(TToolMemoryStream& s, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (step.kind == Step::kWriteTo) {
      s.Seek(0, TSeekOrigin::soEnd);
      // The fill length is the gap to the target: going from size 1 to 20000 writes 19999 bytes.
      const std::string fill(static_cast<size_t>(step.size - s.GetSize()), 'x');
      s.WriteBuffer(fill.data(), static_cast<int32_t>(fill.size()));
    } else {
      s.SetSize(step.size);
    }
    EXPECT_EQ(step.size, s.GetSize());
    EXPECT_EQ(step.capacity, s.Capacity()) << "after sizing to " << step.size;
  }
}

TEST(TMemStream, CapacitySequence) {
  TMemStream s;
  // Growth is the larger of two values: the request rounded up to 16 KB, and half again the
  // request rounded down. For 65537 that is 81920 against 98305 rounded down to 98304, so 98304
  // wins. A shrink happens only above 1.5 times the need: at 48000 the limit is 72000, which 98304
  // exceeds, so the block shrinks to 49152.
  RunSteps(s, {
                  {Step::kWriteTo, 1, 16384},
                  {Step::kWriteTo, 20000, 32768},  // 32768 against 30000 rounded down
                  {Step::kSetSize, 16384, 16384},  // 32768 is more than half again as large
                  {Step::kWriteTo, 16385, 32768},
                  {Step::kWriteTo, 65537, 98304},  // half again is more than the rounded request
                  {Step::kSetSize, 65536, 98304},
                  {Step::kSetSize, 48000, 49152},
                  {Step::kSetSize, 0, 0},
              });
  // SetSize and then a one-byte write: 16385 rounds up to 32768, and half again (24577) rounds
  // down to only 16384.
  TMemStream t;
  RunSteps(t, {{Step::kSetSize, 16384, 16384}, {Step::kWriteTo, 16385, 32768}});
  TMemStream u;
  // Sizing 65536 down to 48000 keeps 65536, since it is under 72000. Sizing to 32768 shrinks,
  // since 65536 exceeds 49152.
  RunSteps(u,
           {{Step::kSetSize, 65536, 65536}, {Step::kSetSize, 48000, 65536}, {Step::kSetSize, 32768, 32768}});
}

TEST(TMemStream, ContentsSurviveGrowingAndShrinking) {
  TMemStream s;
  std::string data(70000, '\0');
  // Each byte holds i*7 truncated to char, so a misplaced copy would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  s.SetSize(100);
  EXPECT_EQ(0, std::memcmp(s.Memory(), data.data(), 100));
}

// Each capacity is a 16 KB step less the heap's 4-byte header. For 16381, adding 4 gives 16385,
// which rounds up to 32768, less 4 is 32764.
TEST(tHeapMemStream, CapacitySequence) {
  tHeapMemStream s;
  RunSteps(s, {
                  {Step::kWriteTo, 1, 16380},
                  {Step::kWriteTo, 16381, 32764},
                  {Step::kSetSize, 100000, 114684},
                  {Step::kSetSize, 10, 114684},  // never shrinks
                  {Step::kSetSize, 0, 0},
              });
}

TEST(tFixedMemStream, RefusesToGrowOrResize) {
  char buffer[8] = "abcdefg";
  tFixedMemStream s(buffer, 8);
  EXPECT_EQ(8, s.GetSize());
  s.SetPosition(2);
  s.WriteBuffer("XY", 2);
  EXPECT_STREQ("abXYefg", buffer);

  // Writing 3 bytes at position 6 would end at 9, past the 8-byte buffer. The write throws, and
  // both the buffer and the position stay unchanged.
  s.SetPosition(6);
  try {
    s.Write("123", 3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("Exception", e.ClassName());
    EXPECT_EQ("Fixed stream does not allow sizing", e.Message());
  }
  EXPECT_STREQ("abXYefg", buffer);
  EXPECT_EQ(6, s.GetPosition());
  // Both the int64 SetSize and the transport's int32 one refuse.
  EXPECT_THROW(s.SetSize(int64_t{4}), Exception);
  ITransportStream& transport = s;
  EXPECT_THROW(transport.SetSize(4), Exception);
  EXPECT_EQ(8, s.GetSize());
}

TEST(tFixedMemStream, NegativeSizeFailsItsCheckInEveryBuild) {
  char buffer[1] = {};
  EXPECT_THROW(tFixedMemStream(buffer, -1), EAssertionFailed);
  tFixedMemStream empty(buffer, 0);
  EXPECT_EQ(0, empty.GetSize());
}

TEST(tStringStream, WritesInPlaceInsideTheText) {
  tStringStream s("abcdef");
  s.SetPosition(1);
  // Writing inside the text replaces only bytes 1 and 2 and moves the position to 3.
  EXPECT_EQ(2, s.Write("XY", 2));
  EXPECT_EQ("aXYdef", s.DataString());
  EXPECT_EQ(3, s.GetPosition());

  tStringStream t("abcdef");
  t.SetPosition(5);
  t.WriteString("XYZ");
  EXPECT_EQ("abcdeXYZ", t.DataString());
}

TEST(TToolMemoryStream, AnswersTheTransportInterfaceWithoutCounting) {
  TMemStream s;
  ITransportStream& t = s;
  EXPECT_EQ(-1, t._AddRef());
  EXPECT_EQ(-1, t._Release());
  EXPECT_EQ(5, t.Write("hello", 5));
  // After five bytes the position is 5. Two back from the end is 3, and two back from there is 1,
  // so the read returns "ello".
  EXPECT_EQ(3, t.Seek(-2, soFromEnd));
  EXPECT_EQ(1, t.Seek(-2, soFromCurrent));
  char out[4] = {};
  EXPECT_EQ(4, t.Read(out, 4));
  EXPECT_EQ("ello", std::string(out, 4));
  EXPECT_EQ(0, t.Seek(0, soFromBeginning));
  t.SetSize(2);
  EXPECT_EQ(2, s.GetSize());
}

// A global allocator that fails with a chosen error a given number of times,
// on a fake clock that only the pauses move.
struct FakeAllocator {
  // Static, so shared across tests. SetUp resets attempts and now, and Fail sets failures and
  // error.
  static inline int failures = 0;
  static inline int error = ENOMEM;
  static inline int attempts = 0;
  static inline uint32_t now = 0;

  static HGLOBAL Alloc(uint32_t flags, size_t bytes) {
    // Counts the attempt first, then either fails with the chosen errno or calls the real
    // allocator.
    return ++attempts, Fail() ? nullptr : GlobalAlloc(flags, bytes);
  }
  static HGLOBAL ReAlloc(HGLOBAL block, size_t bytes, uint32_t flags) {
    return ++attempts, Fail() ? nullptr : GlobalReAlloc(block, bytes, flags);
  }
  static bool Fail() {
    if (failures == 0) return false;
    --failures;
    errno = error;
    return true;
  }
  static void Sleep(uint32_t ms) { now += ms; }
  static uint32_t Tick() { return now; }
};

class InjectedAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAllocator::attempts = 0;
    // About 4096 ms before the counter wraps, so 5000 ms of retries cross zero and elapsed time
    // only works as a signed difference.
    FakeAllocator::now = 0xFFFFF000u;  // the clock wraps during the retries
    saved_ = SetGlobalAllocator(
        {&FakeAllocator::Alloc, &FakeAllocator::ReAlloc, &FakeAllocator::Sleep, &FakeAllocator::Tick});
  }
  void TearDown() override { SetGlobalAllocator(saved_); }

  static void Fail(int times, int error) {
    FakeAllocator::failures = times;
    FakeAllocator::error = error;
  }

 private:
  TGlobalAllocator saved_{};
};

TEST_F(InjectedAllocationFailure, KeepsOldContentsAndGivesUpAfterFiveSeconds) {
  TMemStream s;
  s.WriteBuffer("0123456789", 10);
  // Ignores the attempt made by the first write.
  FakeAllocator::attempts = 0;
  Fail(1000, ENOMEM);
  const std::string big(20000, 'x');
  try {
    s.WriteBuffer(big.data(), static_cast<int32_t>(big.size()));
    FAIL();
  } catch (const EReallocException& e) {
    EXPECT_EQ(0u, e.Message().find("Stream Memory realloc (from 16384 to 32768) Error=12, AvailVirtual="))
        << e.Message();
    EXPECT_NE(std::string::npos, e.Message().find(", VirtualOccupied="));
  }
  // One attempt at once, then one at each of the ten 500 ms pauses, after which the 5000 ms limit
  // has been reached.
  EXPECT_EQ(11, FakeAllocator::attempts);  // at once, then every 500 ms up to 5000 ms
  EXPECT_EQ(0xFFFFF000u + 5000, FakeAllocator::now);
  EXPECT_EQ(10, s.GetSize());
  EXPECT_EQ(16384, s.Capacity());
  EXPECT_EQ("0123456789", std::string(static_cast<const char*>(s.Memory()), 10));
}

TEST_F(InjectedAllocationFailure, FirstBlockAllocFailureNamesTheRequest) {
  TMemStream s;
  Fail(1000, ENOMEM);
  try {
    s.WriteBuffer("a", 1);
    FAIL();
  } catch (const EReallocException& e) {
    EXPECT_EQ(0u, e.Message().find("Stream Memory alloc (16384) Error=12, AvailVirtual=")) << e.Message();
  }
  EXPECT_EQ(nullptr, s.Memory());
  EXPECT_EQ(0, s.GetSize());
}

TEST_F(InjectedAllocationFailure, RetriesOnlyWhileMemoryIsShort) {
  // Three failures mean three 500 ms pauses before the fourth attempt succeeds.
  Fail(3, ENOMEM);
  HGLOBAL block = GlobalAllocRetry(GMEM_MOVEABLE, 100);
  EXPECT_NE(nullptr, block);
  EXPECT_EQ(4, FakeAllocator::attempts);
  EXPECT_EQ(0xFFFFF000u + 1500, FakeAllocator::now);

  FakeAllocator::attempts = 0;
  // A failure other than ENOMEM returns after one attempt and leaves errno as it was.
  Fail(1, EINVAL);
  EXPECT_EQ(nullptr, GlobalReAllocRetry(block, 200, GMEM_MOVEABLE));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(1, FakeAllocator::attempts);
  // The failed reallocation leaves the block in place, so the test frees it.
  GlobalFree(block);
}

}  // namespace
}  // namespace qx
