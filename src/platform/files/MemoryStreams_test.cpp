#include "MemoryStreams.h"

#include <gtest/gtest.h>

#include <string>

#include "OSError.h"

namespace qx {
namespace {

std::string Contents(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

TEST(MemoryStream, GrowsInStepsAndKeepsContents) {
  TCustomMemoryStream s;
  s.WriteBuffer("abc", 3);
  EXPECT_EQ(8192, s.Capacity());
  std::string big(9000, 'x');
  s.WriteBuffer(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(16384, s.Capacity());
  EXPECT_EQ("abc" + big, Contents(s));

  s.SetPosition(1);
  char two[2];
  s.ReadBuffer(two, 2);
  EXPECT_EQ("bc", std::string(two, 2));

  // A write past the end leaves a zeroed gap.
  s.Seek(2, TSeekOrigin::soEnd);
  s.WriteBuffer("z", 1);
  EXPECT_EQ(std::string("\0\0z", 3), Contents(s).substr(9003));

  // A position past a shrunk end moves to the end.
  s.SetSize(2);
  EXPECT_EQ(2, s.GetPosition());
  EXPECT_EQ("ab", Contents(s));
  s.Clear();
  EXPECT_EQ(nullptr, s.Memory());
  EXPECT_EQ(0, s.Capacity());
}

// A stream of many MB written in small pieces moves its block a few dozen
// times, not once per step; its size stays the bytes written.
TEST(MemoryStream, GrowsGeometricallyWhenWrittenInSmallPieces) {
  TCustomMemoryStream s;
  const std::string piece(1000, 'p');
  int64_t capacity = 0;
  int grown = 0;
  for (int i = 0; i < 8000; ++i) {
    s.WriteBuffer(piece.data(), static_cast<int32_t>(piece.size()));
    if (s.Capacity() != capacity) ++grown, capacity = s.Capacity();
  }
  EXPECT_EQ(8000000, s.GetSize());
  EXPECT_LT(grown, 40);
  // Setting the size exactly still gives exactly that size.
  s.SetSize(123456);
  EXPECT_EQ(123456, s.GetSize());
}

TEST(MemoryStream, NegativePositionMovesNothing) {
  TCustomMemoryStream s;
  s.WriteBuffer("abc", 3);
  EXPECT_EQ(-1, s.Seek(-4, TSeekOrigin::soEnd));
  char c;
  EXPECT_EQ(0, s.Read(&c, 1));
  EXPECT_EQ(0, s.Write("x", 1));
  EXPECT_EQ("abc", Contents(s));
}

TEST(StringStream, WriteEndsTheText) {
  TStringStream s("abcdef");
  s.SetPosition(1);
  s.WriteString("XY");
  EXPECT_EQ("aXY", s.DataString());
  s.SetPosition(5);
  s.WriteString("!");
  EXPECT_EQ(std::string("aXY\0\0!", 6), s.DataString());
  s.SetPosition(0);
  EXPECT_EQ("aXY", s.ReadString(3));
}

TEST(OSError, MessageNamesCodeAndText) {
  EXPECT_EQ("System Error.  Code: 2.\nNo such file or directory", OSErrorMessage(2));
  try {
    RaiseOSError(13);
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_STREQ("EOSError", e.ClassName());
    EXPECT_EQ(OSErrorMessage(13), e.Message());
  }
}

}  // namespace
}  // namespace qx
