#include "BlobCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/errors/errors.h"
#include "platform/classes/Exceptions.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/Watchdog.h"

namespace qx {
namespace {

// The cache on a fake clock, with a filler that writes "<blob>@<ident>".
class BlobCacheTest : public ::testing::Test {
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

// Lowers the soft limit of a resource until it ends.
class ScopedSoftLimit {
 public:
  ScopedSoftLimit(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(resource_, &lowered);
  }
  ~ScopedSoftLimit() { setrlimit(resource_, &saved_); }
  ScopedSoftLimit(const ScopedSoftLimit&) = delete;
  ScopedSoftLimit& operator=(const ScopedSoftLimit&) = delete;

 private:
  const int resource_;
  rlimit saved_{};
};

// A burst of blobs in parts keeps a bounded number of files open: the
// process's other opens still work, and every blob's next part finds its
// first part in its file.
TEST_F(BlobCacheTest, ABurstOfBlobsLeavesDescriptorsForTheRestOfTheProcess) {
  const int before = OpenDescriptors();
  const ScopedSoftLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(before + 64));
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
  std::string folder = ::testing::TempDir() + "blobcache-killed-XXXXXX";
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

// A part the system refuses to store (here: past the largest file the
// process may write) raises the stream write error with the system's reason,
// as the other file errors name theirs, and changes nothing.
TEST_F(BlobCacheTest, ARefusedPartNamesTheSystemsReason) {
  tBlobCacheStream first("Colours", "A", "Photo", 7);
  const auto oldAction = signal(SIGXFSZ, SIG_IGN);
  std::string message;
  {
    const ScopedSoftLimit limit(RLIMIT_FSIZE, 4096);
    try {
      WritePart(first, kBlobStoreChunk - 10, "cd");
    } catch (const EWriteError& e) {
      message = e.Message();
    }
  }
  signal(SIGXFSZ, oldAction);
  EXPECT_EQ("Stream write error. File too large", message);
  EXPECT_EQ("Photo@7", Content(first));
}

using testing::FirstFailing;
using testing::ForkedChild;

// A child forked while its parent's blobs wait between parts writes later
// parts of blobs it inherited (within their first chunk, in a new chunk, and
// an empty last part that cuts one), while its parent writes later parts of
// the same blob and a new blob: each reads back only its own bytes, and the
// child's bytes are in a store of its own, as private as its parent's.
TEST_F(BlobCacheTest, AForkedChildAndItsParentEachWriteOnlyTheirOwnBlobs) {
  WritePart(*std::make_unique<tBlobCacheStream>("Colours", "A", "Photo", 7), 0, "ABCD", true);
  WritePart(*std::make_unique<tBlobCacheStream>("Colours", "A", "Scan", 9), 0, "abcdefgh", true);
  const int parentsStore = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7)->Handle();
  const std::string childsPhoto =
      "ABcc" + std::string(static_cast<size_t>(kBlobStoreChunk + 96), '\0') + "child";

  ForkedChild child([&](ForkedChild& self) {
    auto photo = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7);
    WritePart(*photo, 2, "cc");
    WritePart(*photo, kBlobStoreChunk + 100, "child", true);
    auto scan = tBlobCacheStream::CreateForNextPart("Colours", "A", "Scan", 9);
    WritePart(*scan, 3, "", true);
    scan->SetComplete();
    struct stat st {};
    const bool ownStore = photo->Handle() != parentsStore && fstat(photo->Handle(), &st) == 0 &&
                          st.st_nlink == 0 && (st.st_mode & 0777) == 0600 &&
                          (fcntl(photo->Handle(), F_GETFD) & FD_CLOEXEC) != 0;
    const bool firstReads = Content(*photo) == childsPhoto && Content(*scan) == "abc";
    const bool handedOver = self.Tell() && self.Await();
    return FirstFailing({firstReads, ownStore, handedOver, Content(*photo) == childsPhoto});
  });

  ASSERT_TRUE(child.Await());
  auto photo = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7);
  EXPECT_EQ("ABCD", Content(*photo));
  EXPECT_EQ("abcdefgh", Content(*tBlobCacheStream::CreateForNextPart("Colours", "A", "Scan", 9)));
  WritePart(*photo, 2, "pp", true);
  EXPECT_EQ("ABpp", Content(*photo));
  // The parent's next new chunk: bytes it never wrote read as zeros.
  tBlobCacheStream logo("Colours", "A", "Logo", 8);
  WritePart(logo, 150, "z", true);
  EXPECT_TRUE(Content(logo) == "Logo@8" + std::string(144, '\0') + "z");
  EXPECT_TRUE(child.Tell());
  EXPECT_EQ(0, child.Answer()) << "the child's check that failed";
  EXPECT_EQ("ABpp", Content(*photo));
}

// A child reads a blob it inherited after its parent let go of it and wrote
// another blob: it never reads the other blob's bytes (the inherited blob's,
// or zeros once the parent has cleared them), and its own part after them.
TEST_F(BlobCacheTest, AForkedChildNeverReadsAnotherBlobOfItsParent) {
  const std::string xs(100, 'x'), ys(100, 'y');
  WritePart(*std::make_unique<tBlobCacheStream>("Colours", "A", "Photo", 7), 0, xs, true);
  // Keeps the parent's store open when the blob goes.
  WritePart(*std::make_unique<tBlobCacheStream>("Colours", "A", "Logo", 8), 0, "L", true);

  ForkedChild child([&](ForkedChild& self) {
    const bool told = self.Await();
    auto photo = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7);
    const std::string read = Content(*photo);
    const bool inheritedOrZeros =
        read.size() == 100 && read.find_first_not_of(std::string("x\0", 2)) == std::string::npos;
    WritePart(*photo, 100, "cc", true);
    return FirstFailing({told, inheritedOrZeros, Content(*photo) == read + "cc"});
  });

  // Another writer takes the blob over: the first writer's file goes.
  tBlobCacheStream other("Colours", "B", "Photo", 7);
  WritePart(other, 0, ys, true);
  EXPECT_TRUE(child.Tell());
  EXPECT_EQ(0, child.Answer()) << "the child's check that failed";
  EXPECT_EQ(ys, Content(other));
}

// Children forked while other threads keep beginning blobs, taking them over
// from each other and writing their parts (so holding the cache's and the
// store's locks much of the time, and dropping files under the cache's), and
// rewriting the very blob the children write (so holding that file's lock
// much of the time) each write a later part of that blob: none finds a lock
// its parent's threads held at the fork, and neither the parent nor a child
// hangs (one that does not end in time fails).
TEST_F(BlobCacheTest, ChildrenForkedWhileOtherThreadsWriteCanWrite) {
  if (!testing::kChildMayAllocateBesideThreads)
    GTEST_SKIP() << "a child forked beside threads that allocate may find the allocator locked";
  const testing::Watchdog watchdog(std::chrono::seconds(60), "forks beside the cache's writers");
  WritePart(*std::make_unique<tBlobCacheStream>("Colours", "A", "Photo", 7), 0, "AB", true);
  // A slow clock, read under the cache's lock: the other thread holds it
  // most of the time.
  SetBlobCacheTickSource([this] {
    std::atomic<int32_t> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < 20000) {
    }
    return now_;
  });
  std::atomic<bool> stop{false};
  std::atomic<int32_t> written{0}, rewritten{0};
  std::thread other([&] {
    for (int32_t i = 0; !stop.load(); ++i) {
      const char* key = i % 16 < 8 ? "T" : "U";
      tBlobCacheStream first("Colours", key, "Other", i % 8);
      WritePart(first, 0, "T");
      WritePart(*tBlobCacheStream::CreateForNextPart("Colours", key, "Other", i % 8), 1, "U", true);
      ++written;
    }
  });
  std::thread photoWriter([&] {
    const auto photo = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7);
    while (!stop.load()) {
      photo->SetPosition(0);
      photo->WriteBuffer("AB", 2);
      ++rewritten;
    }
  });
  while (written.load() == 0 || rewritten.load() == 0) std::this_thread::yield();
  for (int32_t round = 0; round < 20; ++round) {
    ForkedChild child(
        [](ForkedChild&) {
          auto photo = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7);
          WritePart(*photo, 2, "cd", true);
          return FirstFailing({Content(*photo) == "ABcd"});
        },
        5);
    const int answer = child.Answer();
    EXPECT_EQ(0, answer) << "child " << round;
    if (answer != 0) break;
  }
  stop = true;
  other.join();
  photoWriter.join();
  EXPECT_EQ("AB", Content(*tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", 7)));
}

}  // namespace
}  // namespace qx
