#include "BlobCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  static void WritePart(tBlobCacheStream& stream, int64_t offset, const std::string& part, bool last = false) {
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
  // Another file opened while A's stream still writes: A's descriptor is
  // not free for it to take.
  tBlobCacheStream other("Colours", "C", "Logo", 8);
  WritePart(a, 0, "XXXXXXXXXX");
  EXPECT_EQ("Photo@7", Content(b));
  EXPECT_EQ("Logo@8", Content(other));
  EXPECT_NE(a.Handle(), other.Handle());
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
  EXPECT_LE(OpenDescriptors(), before + 40);
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(other, 0);
  close(other);
  for (const int32_t ident : {1, 49, 151, 299}) {
    auto next = tBlobCacheStream::CreateForNextPart("Colours", "A", "Photo", ident);
    WritePart(*next, 2, "CD", true);
    EXPECT_EQ("ABCD", Content(*next)) << ident;
  }
  EXPECT_NE("", NextPartError("A", "Photo", 50));  // complete
}

TEST_F(BlobCacheTest, FilesHaveNoNameAndLiveInAPrivateFolder) {
  tBlobCacheStream stream("Colours", "A", "Photo", 7);
  struct stat st {};
  ASSERT_EQ(0, fstat(stream.Handle(), &st));
  EXPECT_EQ(0u, st.st_nlink);
  EXPECT_EQ(0600u, st.st_mode & 0777);

  const std::string folder = BlobCacheFolder();
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(nullptr, dir);
  int names = 0;
  while (const dirent* item = readdir(dir)) names += std::string(item->d_name) != "." && std::string(item->d_name) != "..";
  closedir(dir);
  EXPECT_EQ(0, names);

  TearDown();  // shut-down closes the files and removes the folder
  EXPECT_EQ(0, BlobCacheSlotCount());
  EXPECT_NE(0, stat(folder.c_str(), &st));
  SetUp();
}

}  // namespace
}  // namespace qx
