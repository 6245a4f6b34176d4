#include "BlobCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "foundation/errors/errors.h"

namespace qx {
namespace {

// The cache on a fake clock, with a filler that writes "<blob>@<ident>".
class BlobCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_unique<UnitRunner>(units_);
    SetBlobCacheTickSource([this] { return now_; });
    SetBlobCacheFiller([](const std::string&, int32_t ident, const std::string& blobName, TStream& stream) {
      const std::string content = blobName + "@" + std::to_string(ident);
      stream.WriteBuffer(content.data(), static_cast<int32_t>(content.size()));
    });
  }
  void TearDown() override {
    runner_.reset();
    SetBlobCacheTickSource(nullptr);
    SetBlobCacheFiller(nullptr);
  }

  static std::string Content(tBlobCacheStream& stream) {
    std::string bytes(static_cast<size_t>(stream.GetSize()), '\0');
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
  }
  static void WritePart(tBlobCacheStream& stream, int64_t offset, const std::string& part,
                        bool last = false) {
    stream.SetPosition(offset);
    stream.WriteBuffer(part.data(), static_cast<int32_t>(part.size()));
    if (last) stream.SetSize(stream.GetPosition());
  }
  // The message of code 361 for a later part, or "" when a stream is given.
  static std::string NextPartError(const std::string& key, const std::string& blob, int32_t ident) {
    try {
      tBlobCacheStream::CreateForNextPart("Colours", key, blob, ident);
      return "";
    } catch (const ProcessErrorException& e) {
      EXPECT_EQ(361, e.GetErrorCode());
      return e.Message();
    }
  }

  uint32_t now_ = 1000;

 private:
  const UnitEntry units_[2] = {errorsUnit, BlobCacheUnit};
  std::unique_ptr<UnitRunner> runner_;
};

TEST_F(BlobCacheTest, PartsCompleteABlobAndALatePartIsRefused) {
  tBlobCacheStream first("Colours", "station1", "Photo", 7);
  EXPECT_EQ("Photo@7", Content(first));  // the blob's current content
  WritePart(first, 0, "AB");
  WritePart(*tBlobCacheStream::CreateForNextPart("colours", "station1", "PHOTO", 7), 2, "CD");
  auto third = tBlobCacheStream::CreateForNextPart("Colours", "station1", "Photo", 7);
  WritePart(*third, 4, "EF", true);
  const int32_t writingVersion = BlobCacheEntries().at(0).version;
  third->SetComplete();
  EXPECT_EQ("ABCDEF", Content(*third));

  const std::vector<tBlobCacheFile> entries = BlobCacheEntries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0, entries[0].kind);
  EXPECT_EQ("", entries[0].key);
  EXPECT_GT(entries[0].version, writingVersion);
  EXPECT_EQ("OrvelERR(361):Blob cache was expired or new blob Photo is writing for 7 in Colours",
            NextPartError("station1", "Photo", 7));
}

TEST_F(BlobCacheTest, ASecondWriterTakesTheBlobAndTheFirstWritesOnlyItsOrphan) {
  tBlobCacheStream a("Colours", "A", "Photo", 7);
  WritePart(a, 0, "aa");
  tBlobCacheStream b("Colours", "B", "Photo", 7);
  EXPECT_EQ("Photo@7", Content(b));  // a new file: A's was dropped
  // Another file made while A's stream still writes: A's dropped file keeps
  // its bytes apart from it.
  tBlobCacheStream other("Colours", "C", "Logo", 8);
  WritePart(a, 0, "XXXXXXXXXX");
  EXPECT_EQ("Photo@7", Content(b));
  EXPECT_EQ("Logo@8", Content(other));
  EXPECT_EQ("XXXXXXXXXX", Content(a));
  EXPECT_NE("", NextPartError("A", "Photo", 7));
  EXPECT_EQ("", NextPartError("B", "Photo", 7));
  // Keys compare exactly.
  EXPECT_NE("", NextPartError("b", "Photo", 7));
}

TEST_F(BlobCacheTest, FiftyOneBlobsGrowTheCacheAndAnIdleOldestFileGoes) {
  for (int32_t ident = 1; ident <= 51; ++ident) {
    tBlobCacheStream stream("Colours", "A", "Photo", ident);
    now_ += 1000;
  }
  EXPECT_EQ(51, BlobCacheSlotCount());
  EXPECT_EQ(51u, BlobCacheEntries().size());

  now_ += kBlobCacheExpiryMs + 1;
  tBlobCacheStream late("Colours", "A", "Photo", 52);
  EXPECT_EQ(51, BlobCacheSlotCount());
  EXPECT_NE("", NextPartError("A", "Photo", 1));
  EXPECT_EQ("", NextPartError("A", "Photo", 2));
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (const dirent* item = readdir(dir)) count += item->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the folder's own
}

// Lowers the soft limit of open descriptors until it ends.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A burst of blobs in parts keeps a bounded number of files open: the
// process's other opens still work, and every blob's next part finds its
// first part in its file.
TEST_F(BlobCacheTest, ABurstOfBlobsLeavesDescriptorsForTheRestOfTheProcess) {
  const int before = OpenDescriptors();
  const ScopedDescriptorLimit limit(static_cast<rlim_t>(before + 64));
  for (int32_t ident = 1; ident <= 300; ++ident) {
    tBlobCacheStream first("Colours", "A", "Photo", ident);
    WritePart(first, 0, "AB");
    now_ += 10;
    if (ident % 50 == 0) tBlobCacheStream("Colours", "A", "Photo", ident).SetComplete();
  }
  EXPECT_LE(OpenDescriptors(), before + 2);
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(other, 0);
  close(other);
  // Every blob waits again between its second and its last part.
  for (int32_t ident = 1; ident <= 300; ++ident)
    if (ident % 50 != 0)
      WritePart(*tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", ident), 2, "CD");
  EXPECT_LE(OpenDescriptors(), before + 2);
  int32_t whole = 0;
  for (int32_t ident = 1; ident <= 300; ++ident) {
    if (ident % 50 == 0) continue;
    auto last = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", ident);
    WritePart(*last, 4, "EF", true);
    whole += Content(*last) == "ABCDEF";
  }
  EXPECT_EQ(300 - 6, whole);
  EXPECT_NE("", NextPartError("A", "Photo", 50));  // complete
}

// A process killed while blobs wait between parts leaves none of their bytes
// behind: the cache's files never have a name.
TEST_F(BlobCacheTest, AKilledWriterLeavesNothingInTheTemporaryFolder) {
  std::string folder = testing::TempDir() + "blobcache-killed-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder.data()));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    setenv("TMPDIR", folder.c_str(), 1);
    for (int32_t ident = 1; ident <= 100; ++ident) {
      tBlobCacheStream first("Colours", "A", "Photo", ident);
      WritePart(first, 0, "AB");
    }
    for (int32_t ident = 1; ident <= 100; ++ident)
      WritePart(*tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", ident), 2, "CD");
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char signal = 0;
  EXPECT_EQ(1, read(ready[0], &signal, 1));
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    left.push_back(entry.path().string());
  EXPECT_EQ(std::vector<std::string>{}, left);
  std::filesystem::remove_all(folder);
}

// Writers on several threads at once, together with more blobs waiting
// between parts than the cache keeps descriptors for: each blob keeps its
// parts, and (under ThreadSanitizer) no write of one thread races with the
// cache's work for another.
TEST_F(BlobCacheTest, WritersOnSeveralThreadsKeepTheirBlobs) {
  constexpr int32_t kThreads = 4;
  constexpr int32_t kBlobsEach = 40;
  std::vector<std::thread> writers;
  std::atomic<int32_t> whole{0};
  for (int32_t t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &whole] {
      const std::string key = "station" + std::to_string(t);
      const int32_t firstIdent = t * 1000 + 1, lastIdent = t * 1000 + kBlobsEach;
      for (int32_t ident = firstIdent; ident <= lastIdent; ++ident) {
        tBlobCacheStream first("Colours", key, "Photo", ident);
        WritePart(first, 0, "AB");
      }
      std::vector<bool> refused(kBlobsEach);
      for (const bool last : {false, true}) {
        for (int32_t ident = firstIdent; ident <= lastIdent; ++ident) {
          auto&& lost = refused[static_cast<size_t>(ident - firstIdent)];
          if (lost) continue;
          try {
            const auto next = tBlobCacheStream::CreateForNextPart("Colours", key, "Photo", ident);
            WritePart(*next, last ? 4 : 2, last ? "EF" : "CD", last);
            if (!last) continue;
            next->SetComplete();
            whole += Content(*next) == "ABCDEF";
          } catch (const ProcessErrorException&) {
            lost = true;
          }
        }
      }
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(kThreads * kBlobsEach, whole.load());
}

// A writer thread writes a part and lets its stream go; then, with nothing
// else ordering the two threads, another thread begins more blobs than the
// cache keeps descriptors for. The cache itself must order the writer's last
// write before whatever it then does with that blob's file: ThreadSanitizer
// reports it otherwise.
TEST_F(BlobCacheTest, APartWrittenOnOneThreadIsOrderedBeforeTheCachesWorkOnAnother) {
  std::atomic<bool> written{false};
  std::thread writer([&written] {
    {
      tBlobCacheStream first("Colours", "A", "Photo", 1);
      WritePart(first, 0, "AB");
    }
    written.store(true, std::memory_order_relaxed);  // no ordering of its own
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  for (int32_t ident = 2; ident <= 100; ++ident) {
    tBlobCacheStream first("Colours", "B", "Photo", ident);
    WritePart(first, 0, "AB");
  }
  writer.join();
  auto next = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 1);
  WritePart(*next, 2, "CD", true);
  EXPECT_EQ("ABCD", Content(*next));
}

// The cache files keep their bytes in the process's one store; shut-down
// frees them, and the store closes with the last.
TEST_F(BlobCacheTest, FilesShareOneDescriptorThatShutDownCloses) {
  const int before = OpenDescriptors();
  {
    const tBlobCacheStream a("Colours", "A", "Photo", 7);
    const tBlobCacheStream b("Colours", "A", "Photo", 8);
    EXPECT_EQ(a.Handle(), b.Handle());
    EXPECT_EQ(before + 1, OpenDescriptors());
  }
  TearDown();
  EXPECT_EQ(0, BlobCacheSlotCount());
  EXPECT_EQ(before, OpenDescriptors());
  SetUp();
}

}  // namespace
}  // namespace qx
