#include "FileSharing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "platform/classes/Exceptions.h"
#include "FileDescriptor.h"
#include "FileEnv.h"
#include "Files.h"
#include "Streams.h"
#include "platform/testing/FileProbe.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/OpenModes.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

// The storage engine's open modes.
using testing::kDenyWrite;
using testing::kExclusive;
using testing::kReadOnly;
using testing::kShare;

struct ShareCase {
  uint16_t first;
  uint16_t second;
  bool allowed;
};

// The second open while the first is held, as CreateFile answers it.
constexpr ShareCase kShareCases[] = {
    {kShare, kShare, true},
    {kShare, kReadOnly, true},
    {kReadOnly, kShare, true},
    {kDenyWrite, kReadOnly, true},  // readers beside one deny-write writer
    {kReadOnly, kDenyWrite, true},
    {kDenyWrite, kShare, false},
    {kShare, kDenyWrite, false},
    {kDenyWrite, kDenyWrite, false},
    {kExclusive, kReadOnly, false},
    {kReadOnly, kExclusive, false},
    {kExclusive, kExclusive, false},
    {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
    {fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, false},
    {fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
    {fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareDenyNone, true},  // a log being read
    {fmOpenRead | fmShareDenyRead, fmOpenRead | fmShareDenyNone, false},
    {fmOpenRead | fmShareDenyRead, fmOpenWrite | fmShareDenyNone, true},
    {fmOpenWrite | fmShareDenyRead, fmOpenWrite | fmShareDenyRead, true},
    {fmOpenWrite | fmShareDenyNone, fmOpenWrite | fmShareDenyRead, true},
    {fmOpenRead | fmShareDenyNone, fmOpenWrite | fmShareDenyRead, false},
    {fmOpenRead | fmShareCompat, fmOpenRead | fmShareDenyNone, false},
    {fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareCompat, false},
    {fmOpenRead | fmShareDenyNone, fmCreate, false},
    {fmCreate, fmOpenRead | fmShareDenyNone, false},
};

std::string Describe(const ShareCase& c) {
  return "first " + std::to_string(c.first) + ", second " + std::to_string(c.second);
}

int OpenError(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* file) {
  return FileEnv::Default()->Open(path, mode, file).error;
}

TEST(FileSharing, TableBetweenHandlesOfOneProcess) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "data");
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(Describe(c));
    std::unique_ptr<FileHandle> first, second;
    ASSERT_EQ(0, OpenError(path, c.first, &first));
    EXPECT_EQ(c.allowed ? 0 : EBUSY, OpenError(path, c.second, &second));
    second.reset();
    first.reset();  // closing gives the file back
    EXPECT_EQ(0, OpenError(path, c.second, &second));
  }
}

TEST(FileSharing, TableBetweenProcesses) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "data");
  testing::FileProbe probe(path);
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(Describe(c));
    std::unique_ptr<FileHandle> second;
    ASSERT_EQ(0, probe.Open(c.first));
    EXPECT_EQ(c.allowed ? 0 : EBUSY, OpenError(path, c.second, &second));
    second.reset();
    ASSERT_EQ(0, probe.Close());
  }
}

// A refused creation neither creates nor empties: the check comes first.
TEST(FileSharing, RefusedCreationLeavesTheFileAsItWas) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "keep");
  std::unique_ptr<FileHandle> reader, created;
  ASSERT_EQ(0, OpenError(path, kReadOnly, &reader));
  EXPECT_EQ(EBUSY, OpenError(path, fmCreate, &created));
  try {
    TFileStream stream(path, fmCreate);
    FAIL() << "created a file that is open";
  } catch (const EFCreateError& e) {
    EXPECT_EQ("Cannot create file \"" + path + "\". Device or resource busy", e.Message());
  }
  EXPECT_EQ("keep", *ReadWholeFile(path));
  reader.reset();
  EXPECT_EQ(0, OpenError(path, fmCreate, &created));
  EXPECT_EQ("", *ReadWholeFile(path));
}

// Only regular files are shared files: a device stays usable by everyone,
// and creating it empties nothing.
TEST(FileSharing, DevicesTakeNoPart) {
  TFileStream first("/dev/null", fmCreate);
  TFileStream second("/dev/null", fmCreate);
  EXPECT_EQ(3, second.Write("abc", 3));
}

// File streams and the file layer take part in one table.
TEST(FileSharing, FileStreamsAndFileHandlesShareOneTable) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "data");
  std::unique_ptr<FileHandle> handle;
  {
    TFileStream exclusive(path, fmOpenRead | fmShareExclusive);
    EXPECT_EQ(EBUSY, OpenError(path, kReadOnly, &handle));
  }
  ASSERT_EQ(0, OpenError(path, kDenyWrite, &handle));
  try {
    TFileStream writer(path, fmOpenWrite | fmShareDenyNone);
    FAIL() << "a writer beside a deny-write handle";
  } catch (const EFOpenError& e) {
    EXPECT_EQ("Cannot open file \"" + path + "\". Device or resource busy", e.Message());
  }
  TFileStream reader(path, fmOpenRead | fmShareDenyNone);
  char bytes[4];
  reader.ReadBuffer(bytes, 4);
  EXPECT_EQ("data", std::string(bytes, 4));
}

// The share modes lock only their reserved bytes, so no open mode ever
// holds a byte that the storage engine locks or that holds data.
TEST(FileSharing, OpenModesLockNothingBelowTheReservedBytes) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "data");
  const FileDescriptor observer(open(path.c_str(), O_RDWR | O_CLOEXEC));
  const auto lockedBetween = [&observer](int64_t offset, int64_t length) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = length;
    EXPECT_EQ(0, fcntl(observer.get(), F_OFD_GETLK, &probe));
    return probe.l_type != F_UNLCK;
  };
  for (const uint16_t mode : {kShare, kReadOnly, kDenyWrite, kExclusive}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<FileHandle> file;
    ASSERT_EQ(0, OpenError(path, mode, &file));
    EXPECT_FALSE(lockedBetween(0, kShareLockBase));
    EXPECT_TRUE(lockedBetween(kShareLockBase, 0));  // the reservation itself is there
  }
}

// A handle's reservation and byte locks are its opener's. A child forked
// while the file is open may still use its copy of the handle, but it keeps
// neither once the opener closes (the opener opens the file again at once
// and locks what it locked, whatever the child does), nor ends them by
// letting go of its copy while the opener holds the file: other handles and
// processes stay refused, the child itself included.
TEST(FileSharing, AForkedChildNeitherKeepsNorEndsItsOpenersReservation) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "data");
  testing::FileProbe probe(path);
  std::unique_ptr<FileHandle> file, other;
  ASSERT_EQ(0, OpenError(path, kDenyWrite, &file));
  ASSERT_EQ(0, file->TryLock(0, 1).error);

  testing::ForkedChild staying([&file](testing::ForkedChild& self) {
    char bytes[4] = {};
    const bool told = self.Await();
    return testing::FirstFailing(
        {told, file->ReadAt(0, bytes, 4).value == 4, std::string(bytes, 4) == "data"});
  });
  file.reset();
  ASSERT_EQ(0, OpenError(path, kDenyWrite, &file));
  EXPECT_EQ(0, file->TryLock(0, 1).error);
  EXPECT_EQ(EBUSY, OpenError(path, kDenyWrite, &other));
  EXPECT_EQ(EBUSY, probe.Open(kShare));
  EXPECT_TRUE(staying.Tell());
  EXPECT_EQ(0, staying.Answer()) << "the child's check that failed";

  testing::ForkedChild lettingGo([&file, &path](testing::ForkedChild&) {
    file.reset();
    std::unique_ptr<FileHandle> own;
    return testing::FirstFailing({OpenError(path, kDenyWrite, &own) == EBUSY});
  });
  EXPECT_EQ(0, lettingGo.Answer()) << "the child's check that failed";
  EXPECT_EQ(EBUSY, OpenError(path, kDenyWrite, &other));
  ASSERT_EQ(0, probe.Open(kReadOnly));
  EXPECT_EQ(EAGAIN, probe.Lock(0));
  EXPECT_EQ(0, probe.Close());
}

// Two openers whose modes conflict, racing: the check and the claim are one
// step, so never both get the file.
TEST(FileSharing, RacingConflictingOpenersNeverBothSucceed) {
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "data");
  for (int round = 0; round < 1000; ++round) {
    std::unique_ptr<FileHandle> writer, denier;
    std::atomic<int> ready{0};
    const auto startTogether = [&ready] {
      ++ready;
      while (ready < 2) {
      }
    };
    int writerError = -1, denierError = -1;
    std::thread other([&] {
      startTogether();
      denierError = OpenError(path, kDenyWrite, &denier);
    });
    startTogether();
    writerError = OpenError(path, kShare, &writer);
    other.join();
    ASSERT_TRUE((writerError == 0) != (denierError == 0)) << "round " << round << ": " << writerError << ", "
                                                          << denierError;
  }
}

}  // namespace
}  // namespace qx
