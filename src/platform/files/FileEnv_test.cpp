#include "FileEnv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "FileSharing.h"
#include "Files.h"
#include "platform/testing/CrashingFileEnv.h"
#include "platform/testing/FileProbe.h"
#include "platform/testing/OpenModes.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

// The storage engine's lock bytes: the database byte and the first table's.
constexpr int64_t kDatabaseByte = 0x7FFF;
constexpr int64_t kTableByte = 0x7C00;

using testing::kReadOnly;
using testing::kShare;

std::unique_ptr<FileHandle> OpenOrFail(const std::string& path, uint16_t mode) {
  std::unique_ptr<FileHandle> file;
  const FileResult result = FileEnv::Default()->Open(path, mode, &file);
  EXPECT_EQ(0, result.error) << path << " mode " << mode;
  return file;
}

std::string ReadString(FileHandle& file, int64_t offset, size_t count) {
  std::string bytes(count, '?');
  const FileResult result = file.ReadAt(offset, bytes.data(), count);
  EXPECT_EQ(0, result.error);
  bytes.resize(static_cast<size_t>(result.value));
  return bytes;
}

TEST(FileEnv, PositionedWritesAndReadsWithShortReadsAtTheEnd) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("f", "");
  const auto file = OpenOrFail(dir / "f", kShare);
  EXPECT_EQ(3, file->WriteAt(10, "abc", 3).value);
  EXPECT_EQ(2, file->WriteAt(0, "xy", 2).value);
  EXPECT_EQ(13, file->Size().value);
  EXPECT_EQ(std::string("xy") + std::string(8, '\0') + "abc", ReadString(*file, 0, 13));
  EXPECT_EQ("bc", ReadString(*file, 11, 10));  // short where the file ends
  EXPECT_EQ("", ReadString(*file, 13, 4));
  EXPECT_EQ("", ReadString(*file, 1000, 4));
  // Another handle sees the bytes and the size at once.
  const auto other = OpenOrFail(dir / "f", kReadOnly);
  EXPECT_EQ("abc", ReadString(*other, 10, 3));
  EXPECT_EQ(13, other->Size().value);
}

TEST(FileEnv, SizeTruncateAndFlush) {
  const testing::ScopedTempDir dir;
  const auto file = OpenOrFail(dir / "f", fmCreate);
  ASSERT_EQ(0, file->WriteAt(0, "0123456789", 10).error);
  EXPECT_EQ(0, file->Truncate(4).error);
  EXPECT_EQ(4, file->Size().value);
  EXPECT_EQ("0123", ReadString(*file, 0, 10));
  EXPECT_EQ(0, file->Truncate(6).error);
  EXPECT_EQ(std::string("0123\0\0", 6), ReadString(*file, 0, 10));
  EXPECT_EQ(0, file->Flush().error);
  EXPECT_EQ(std::string("0123\0\0", 6), *ReadWholeFile(dir / "f"));
}

// Failures carry the system's errno: a read that fails is never mistaken
// for the end of the file, nor a refused write for a written one.
TEST(FileEnv, FailuresKeepTheErrno) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("f", "data");
  std::unique_ptr<FileHandle> file;
  EXPECT_EQ(ENOENT, FileEnv::Default()->Open(dir / "missing", kShare, &file).error);
  EXPECT_EQ(EINVAL, FileEnv::Default()->Open(dir / "f", fmOpenReadWrite | 0x50, &file).error);
  EXPECT_EQ(EINVAL, FileEnv::Default()->Open(dir / "f", 0x0003, &file).error);
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(ENOENT, FileEnv::Default()->Open(dir / "none/f", fmCreate, &file).error);

  char buffer[4];
  const auto folder = OpenOrFail(dir.path(), kReadOnly);
  EXPECT_EQ(EISDIR, folder->ReadAt(0, buffer, sizeof buffer).error);
  const auto reader = OpenOrFail(dir / "f", kReadOnly);
  const FileResult refused = reader->WriteAt(0, "x", 1);
  EXPECT_EQ(EBADF, refused.error);
  EXPECT_EQ(0, refused.value);
  EXPECT_NE(0, reader->Truncate(0).error);
  const auto writer = OpenOrFail(dir / "f", fmOpenWrite | fmShareDenyNone);
  EXPECT_EQ(EBADF, writer->ReadAt(0, buffer, sizeof buffer).error);
  EXPECT_EQ("data", *ReadWholeFile(dir / "f"));
}

// A wrapper that fails the second write with a full disk and forwards the
// rest: the shape of the fault-injecting environment.
class SecondWriteFails : public FileHandleWrapper {
 public:
  using FileHandleWrapper::FileHandleWrapper;
  FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
    if (++writes_ == 2) return FileResult::Failure(ENOSPC);
    return FileHandleWrapper::WriteAt(offset, buffer, count);
  }

 private:
  int writes_ = 0;
};

class FailingEnv : public FileEnvWrapper {
 public:
  using FileEnvWrapper::FileEnvWrapper;
  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    std::unique_ptr<FileHandle> file;
    const FileResult opened = FileEnvWrapper::Open(path, mode, &file);
    if (opened.ok()) *result = std::make_unique<SecondWriteFails>(std::move(file));
    return opened;
  }
};

TEST(FileEnv, WrapperOverridesOneCallAndForwardsTheRest) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("f", "");
  FailingEnv env(FileEnv::Default());
  std::unique_ptr<FileHandle> file;
  ASSERT_EQ(0, env.Open(dir / "f", kShare, &file).error);
  EXPECT_EQ(0, file->WriteAt(0, "aa", 2).error);
  EXPECT_EQ(ENOSPC, file->WriteAt(2, "bb", 2).error);
  EXPECT_EQ(0, file->WriteAt(4, "cc", 2).error);
  EXPECT_EQ(std::string("aa\0\0cc", 6), ReadString(*file, 0, 6));
  EXPECT_EQ(0, file->Truncate(4).error);
  EXPECT_EQ(4, file->Size().value);
  EXPECT_EQ(0, file->Flush().error);
  EXPECT_EQ(0, file->TryLock(kDatabaseByte, 1).error);
  const auto other = OpenOrFail(dir / "f", kShare);
  EXPECT_EQ(EAGAIN, other->TryLock(kDatabaseByte, 1).error);
  EXPECT_EQ(0, file->Unlock(kDatabaseByte, 1).error);
  EXPECT_EQ(0, other->TryLock(kDatabaseByte, 1).error);
}

// Byte locks belong to the handle: a second handle of the same process is
// refused until the first releases or closes, whatever the handles' access.
TEST(FileEnv, ByteLocksExcludeOtherHandlesOfTheProcess) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("f", "");
  const struct {
    uint16_t holder, other;
  } kPairs[] = {{kShare, kShare}, {kReadOnly, kShare}, {kReadOnly, kReadOnly}};
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(::testing::Message() << "holder " << pair.holder << ", other " << pair.other);
    auto holder = OpenOrFail(dir / "f", pair.holder);
    const auto other = OpenOrFail(dir / "f", pair.other);
    ASSERT_EQ(0, holder->TryLock(kDatabaseByte, 1).error);
    EXPECT_EQ(0, holder->TryLock(kDatabaseByte, 1).error);  // held already: no nesting
    EXPECT_EQ(EAGAIN, other->TryLock(kDatabaseByte, 1).error);
    EXPECT_EQ(0, other->TryLock(kTableByte, 1).error);  // the neighbours stay free
    EXPECT_EQ(EAGAIN, holder->TryLock(kTableByte, 1).error);
    EXPECT_EQ(0, holder->Unlock(kDatabaseByte, 1).error);
    EXPECT_EQ(0, other->TryLock(kDatabaseByte, 1).error);
    EXPECT_EQ(0, other->Unlock(kDatabaseByte, 1).error);
    ASSERT_EQ(0, holder->TryLock(kDatabaseByte, 1).error);
    holder.reset();  // closing releases
    EXPECT_EQ(0, other->TryLock(kDatabaseByte, 1).error);
  }
}

// The system ties exclusive locks to write access: on a file the process may
// not write, the handles' byte locks are shared, never refused with EBADF.
TEST(FileEnv, ByteLocksOnAFileThatMayNotBeWrittenAreShared) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write every file";
  const testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("f", "", 0444);
  const auto first = OpenOrFail(path, kReadOnly);
  const auto second = OpenOrFail(path, kReadOnly);
  EXPECT_EQ(0, first->TryLock(kDatabaseByte, 1).error);
  EXPECT_EQ(0, second->TryLock(kDatabaseByte, 1).error);
  EXPECT_EQ(0, second->Unlock(kDatabaseByte, 1).error);
}

TEST(FileEnv, ByteLocksStayOutOfTheShareBytes) {
  const testing::ScopedTempDir dir;
  const auto file = OpenOrFail(dir / "f", fmCreate);
  EXPECT_EQ(EINVAL, file->TryLock(kShareLockBase, 1).error);
  EXPECT_EQ(EINVAL, file->TryLock(kShareLockBase - 1, 2).error);
  EXPECT_EQ(EINVAL, file->Unlock(kShareLockBase + 2, 1).error);
  EXPECT_EQ(0, file->TryLock(kShareLockBase - 1, 1).error);
}

TEST(FileEnv, ByteLocksBetweenProcesses) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("f", "");
  testing::FileProbe probe(dir / "f");
  ASSERT_EQ(0, probe.Open(kShare));
  const auto file = OpenOrFail(dir / "f", kShare);

  ASSERT_EQ(0, probe.Lock(kDatabaseByte));
  EXPECT_EQ(EAGAIN, file->TryLock(kDatabaseByte, 1).error);
  EXPECT_EQ(0, file->TryLock(kTableByte + 1, 1).error);
  EXPECT_EQ(0, probe.Unlock(kDatabaseByte));
  EXPECT_EQ(0, file->TryLock(kDatabaseByte, 1).error);  // the retry after the release
  EXPECT_EQ(EAGAIN, probe.Lock(kDatabaseByte));
  EXPECT_EQ(EAGAIN, probe.Lock(kTableByte + 1));
  EXPECT_EQ(0, probe.Lock(kTableByte));
  EXPECT_EQ(0, file->Unlock(kDatabaseByte, 1).error);
  EXPECT_EQ(0, probe.Lock(kDatabaseByte));
  EXPECT_EQ(0, probe.Close());  // a closed handle leaves nothing held
  EXPECT_EQ(0, file->TryLock(kDatabaseByte, 1).error);
}

// Process-wide record locks would vanish when any descriptor of the file
// closes; the handle's locks must not.
TEST(FileEnv, ByteLocksSurviveOtherDescriptorsClosing) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("f", "");
  const auto file = OpenOrFail(dir / "f", kShare);
  ASSERT_EQ(0, file->TryLock(kDatabaseByte, 1).error);
  close(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  OpenOrFail(dir / "f", kReadOnly).reset();

  testing::FileProbe probe(dir / "f");
  ASSERT_EQ(0, probe.Open(kShare));
  EXPECT_EQ(EAGAIN, probe.Lock(kDatabaseByte));
}

// The crash simulator counts writes across handles, lands the ones before the
// armed write, tears or drops that one, and loses every later one while
// still reporting success.
TEST(FileEnv, CrashingEnvLandsWritesBeforeTheCrashOnly) {
  const testing::ScopedTempDir dir;
  struct Case {
    testing::CrashingFileEnv::Fault fault;
    size_t torn_bytes;
    const char* expected;
  };
  for (const Case& c : {Case{testing::CrashingFileEnv::Fault::kDrop, 0, "ab...."},
                        Case{testing::CrashingFileEnv::Fault::kTear, 1, "abc..."},
                        Case{testing::CrashingFileEnv::Fault::kTear, 9, "abcd.."}}) {
    dir.WriteFile("f", "......");
    testing::CrashingFileEnv env;
    env.CrashAt(2, c.fault, c.torn_bytes);
    std::unique_ptr<FileHandle> first;
    std::unique_ptr<FileHandle> second;
    ASSERT_EQ(0, env.Open(dir / "f", kShare, &first).error);
    ASSERT_EQ(0, env.Open(dir / "f", kShare, &second).error);
    EXPECT_EQ(1, first->WriteAt(0, "a", 1).value);
    EXPECT_EQ(1, second->WriteAt(1, "b", 1).value);
    EXPECT_FALSE(env.crashed());
    EXPECT_EQ(2, first->WriteAt(2, "cd", 2).value);  // the armed write
    EXPECT_EQ(2, second->WriteAt(4, "ef", 2).value);
    EXPECT_EQ(0, first->Truncate(1).error);
    EXPECT_TRUE(env.crashed());
    EXPECT_EQ(5, env.writes());
    EXPECT_EQ(c.expected, ReadString(*first, 0, 16));
  }
}

}  // namespace
}  // namespace qx
