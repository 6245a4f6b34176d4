#include "platform/files/MappedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/files/FileEnv.h"
#include "platform/files/FileSharing.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

TEST(MappedFileRange, FollowsWritesOfAnotherDescriptor) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << std::string(10000, 'a');
  auto view = MappedFileRange::Open(path, 5000, 4);  // not on a page boundary
  ASSERT_NE(nullptr, view);
  EXPECT_EQ("aaaa", std::string(view->Bytes().begin(), view->Bytes().end()));
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(2, pwrite(fd, "xy", 2, 5001));
  close(fd);
  EXPECT_EQ("axya", std::string(view->Bytes().begin(), view->Bytes().end()));
}

TEST(MappedFileRange, NoViewOfWhatCannotHoldTheRange) {
  const testing::ScopedTempDir dir;
  const std::string shortFile = dir / "short.bin";
  std::ofstream(shortFile, std::ios::binary) << "0123456789";
  EXPECT_NE(nullptr, MappedFileRange::Open(shortFile, 6, 4));
  EXPECT_EQ(nullptr, MappedFileRange::Open(shortFile, 7, 4));
  EXPECT_EQ(nullptr, MappedFileRange::Open(dir / "missing.bin", 0, 1));
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(nullptr, MappedFileRange::Open(fifo, 0, 1));  // neither blocks nor maps
  EXPECT_EQ(nullptr, MappedFileRange::Open(dir.path(), 0, 1));
}

// A handle's view is of the file it has open, not of what its name names
// after another file was renamed over it.
TEST(MappedFileRange, AHandleMapsItsOwnFile) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << std::string(100, 'a');
  std::unique_ptr<FileHandle> handle;
  ASSERT_TRUE(FileEnv::Default()->Open(path, fmOpenReadWrite | fmShareDenyNone, &handle).ok());
  const std::string other = dir / "other.bin";
  std::ofstream(other, std::ios::binary) << std::string(100, 'b');
  ASSERT_EQ(0, std::rename(other.c_str(), path.c_str()));
  auto view = handle->MapRange(10, 2);
  ASSERT_NE(nullptr, view);
  ASSERT_TRUE(handle->WriteAt(10, "xy", 2).ok());
  EXPECT_EQ("xy", std::string(view->Bytes().begin(), view->Bytes().end()));
  EXPECT_EQ(nullptr, handle->MapRange(99, 2));  // past the end
}

}  // namespace
}  // namespace qx
