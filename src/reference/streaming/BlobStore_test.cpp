#include "BlobStore.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>

namespace qx {
namespace {

std::string ReadAll(const TBlobStoreFile& file) {
  std::string bytes(static_cast<size_t>(file.Size()), '\x7f');
  EXPECT_EQ(static_cast<int32_t>(bytes.size()),
            file.ReadAt(0, bytes.data(), static_cast<int32_t>(bytes.size())));
  return bytes;
}

void Write(TBlobStoreFile& file, int64_t position, const std::string& bytes) {
  ASSERT_EQ(static_cast<int32_t>(bytes.size()),
            file.WriteAt(position, bytes.data(), static_cast<int32_t>(bytes.size())));
}

constexpr int64_t kChunk = kBlobStoreChunk;

// Writes and size changes across chunk borders read back as a file's would:
// bytes never written, and bytes past a cut that the file grows over again,
// are zeros.
TEST(BlobStoreTest, AFileReadsBackAsAFileWould) {
  const struct {
    const char* what;
    int64_t position;  // of a first write of 3 bytes "abc"
    int64_t cut;       // then the size is set to this
    int64_t grownTo;   // then this (or left when smaller)
  } cases[] = {
      {"within a chunk", 10, 11, 20},
      {"across a border", kChunk - 1, kChunk + 2, kChunk + 2},
      {"cut inside the first chunk, grown past the second", kChunk - 2, kChunk - 1, 2 * kChunk + 5},
      {"cut at a border", 2 * kChunk - 1, kChunk, 2 * kChunk + 1},
      {"far past the start", 5 * kChunk + 7, 5 * kChunk + 8, 5 * kChunk + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TBlobStoreFile file;
    Write(file, c.position, "abc");
    std::string expected(static_cast<size_t>(c.position), '\0');
    expected += "abc";
    EXPECT_EQ(c.position + 3, file.Size());
    EXPECT_TRUE(ReadAll(file) == expected);
    file.SetSize(c.cut);
    expected.resize(static_cast<size_t>(c.cut));
    file.SetSize(c.grownTo);
    expected.resize(static_cast<size_t>(c.grownTo), '\0');
    EXPECT_EQ(c.grownTo, file.Size());
    EXPECT_TRUE(ReadAll(file) == expected);
    // A read past the end gives nothing; one across it gives what is there.
    char byte = 0;
    EXPECT_EQ(0, file.ReadAt(c.grownTo, &byte, 1));
    char two[2] = {1, 1};
    EXPECT_EQ(1, file.ReadAt(c.grownTo - 1, two, 2));
  }
}

// Chunks that a freed file gave back are handed out again as zeros: another
// file never reads the bytes of the one before.
TEST(BlobStoreTest, ChunksOfAFreedFileComeBackEmpty) {
  auto first = std::make_unique<TBlobStoreFile>();
  const TBlobStoreFile keepsTheStoreOpen;
  Write(*first, 0, std::string(static_cast<size_t>(3 * kChunk), 'x'));
  first->SetSize(kChunk / 2);  // the rest of its first chunk back to zeros
  first->SetSize(kChunk);
  EXPECT_TRUE(ReadAll(*first) == std::string(static_cast<size_t>(kChunk / 2), 'x') +
                                     std::string(static_cast<size_t>(kChunk / 2), '\0'));
  first.reset();
  TBlobStoreFile second;
  Write(second, 1, "y");
  Write(second, 2 * kChunk + 1, "z");
  std::string expected(static_cast<size_t>(2 * kChunk + 2), '\0');
  expected[1] = 'y';
  expected.back() = 'z';
  EXPECT_TRUE(ReadAll(second) == expected);
}

// A write that the system refuses (here: past the largest file the process
// may write) moves nothing, leaves the size as it was and tells why.
TEST(BlobStoreTest, ARefusedWriteLeavesTheSizeAlone) {
  TBlobStoreFile file;
  Write(file, 0, "ab");
  const auto oldAction = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &lowered);
  const int32_t written = file.WriteAt(kChunk - 10, "cd", 2);
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldAction);
  EXPECT_EQ(0, written);
  EXPECT_EQ(EFBIG, error);
  EXPECT_EQ(2, file.Size());
  EXPECT_TRUE(ReadAll(file) == "ab");
}

// Every file shares the store's one descriptor: a file with no name that
// can never be given one, readable by its owner alone.
TEST(BlobStoreTest, FilesShareOneUnnamedPrivateStore) {
  const TBlobStoreFile a, b;
  EXPECT_EQ(a.Handle(), b.Handle());
  struct stat st {};
  ASSERT_EQ(0, fstat(a.Handle(), &st));
  EXPECT_EQ(0u, st.st_nlink);
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::string name = ::testing::TempDir() + "blobstore-linked-" + std::to_string(getpid());
  const std::string self = "/proc/self/fd/" + std::to_string(a.Handle());
  EXPECT_NE(0, linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW));
  unlink(name.c_str());
}

// A child process forked while its parent's files are open keeps its own
// blobs in a store of its own, never in chunks the parent hands out, and
// letting go of the parent's files leaves their bytes to the parent.
TEST(BlobStoreTest, AForkedChildLeavesItsParentsBlobsAlone) {
  auto inherited = std::make_unique<TBlobStoreFile>();
  Write(*inherited, 0, "kept");
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    char signal = 0;
    const bool told = read(go[0], &signal, 1) == 1;
    inherited.reset();
    TBlobStoreFile mine;
    _exit(told && mine.WriteAt(0, "child", 5) == 5 ? 0 : 1);
  }
  TBlobStoreFile parents;
  Write(parents, 0, "parent");
  EXPECT_EQ(1, write(go[1], "x", 1));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("parent", ReadAll(parents));
  EXPECT_EQ("kept", ReadAll(*inherited));
  close(go[0]);
  close(go[1]);
}

}  // namespace
}  // namespace qx
