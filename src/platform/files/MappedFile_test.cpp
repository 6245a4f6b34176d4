#include "platform/files/MappedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/FileEnv.h"
#include "platform/files/FileSharing.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_MAPPED_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QX_MAPPED_SANITIZED 1
#endif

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

// Another program cuts the file below the view: the reads that meet the
// cut, in several threads at once, find zeros and the view tells it; none
// dies of the fault. A file that grew back is read again through a view
// mapped anew. In a forked child, whose death shows as its answer.
TEST(MappedFileRange, AViewOfAFileCutShortReadsZerosAndTellsIt) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << std::string(3 * 4096, 'a');
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        auto view = MappedFileRange::Open(path, 2 * 4096 + 100, 512);
        if (!view || view->Truncated()) return 90;
        if (truncate(path.c_str(), 4096) != 0) return 91;
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
          readers.emplace_back([&] {
            const auto bytes = view->Bytes();
            if (std::count(bytes.begin(), bytes.end(), 0) != 512 || !view->Truncated()) ++wrong;
          });
        for (std::thread& reader : readers) reader.join();
        if (wrong != 0) return 1;
        if (MappedFileRange::Open(path, 2 * 4096 + 100, 512) != nullptr) return 2;
        std::ofstream(path, std::ios::binary) << std::string(3 * 4096, 'b');
        auto again = MappedFileRange::Open(path, 2 * 4096 + 100, 512);
        if (!again || again->Truncated() || again->Bytes()[0] != 'b') return 3;
        return view->Bytes()[0] == 0 ? 0 : 4;  // the cut view stays cut
      },
      10);
  EXPECT_EQ(0, child.Answer());
}

// A fault outside every view, or the signal sent, goes where it went
// before the views were guarded: without a handler of its own the process
// dies of it (under a sanitizer its handler reports it and ends the
// process); it is never swallowed.
TEST(MappedFileRange, OtherBusFaultsAreNotSwallowed) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << std::string(2 * 4096, 'a');
  auto view = MappedFileRange::Open(path, 0, 16);  // the guard is set
  ASSERT_NE(nullptr, view);
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent" : "a fault");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      if (sent) raise(SIGBUS);
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      void* mapping = mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0);
      if (fd < 0 || mapping == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(90);
      const volatile char* bytes = static_cast<const char*>(mapping);
      _exit(bytes[4096] == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
#ifdef QX_MAPPED_SANITIZED
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);
#else
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGBUS, WTERMSIG(status));
#endif
  }
}

}  // namespace
}  // namespace qx
