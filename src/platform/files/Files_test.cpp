#include "Files.h"
#include "FileVersion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/classes/Exceptions.h"
#include "Paths.h"
#include "Streams.h"
#include "platform/testing/Fifo.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {


TEST(Paths, Texts) {
  EXPECT_EQ("/opt/app/prog.ini", ChangeFileExt("/opt/app/prog", ".ini"));
  EXPECT_EQ("/opt/app.v1/prog.log", ChangeFileExt("/opt/app.v1/prog", ".log"));
  EXPECT_EQ("/a/data.ini", ChangeFileExt("/a/data.dat", ".ini"));
  EXPECT_EQ("/opt/app/prog", ChangeFileExt("/opt/app/prog.exe", ""));
  EXPECT_EQ("data.dat", ExtractFileName("/x/y/data.dat"));
  EXPECT_EQ("/x/y/", ExtractFilePath("/x/y/data.dat"));
  EXPECT_EQ("sql/Ferrolink.exe", ToSystemPath("sql\\Ferrolink.exe"));
  EXPECT_EQ("/", IncludeTrailingPathDelimiter(""));
  EXPECT_EQ("/a/", IncludeTrailingPathDelimiter("/a/"));
  EXPECT_FALSE(ProgramPath().empty());
  EXPECT_EQ("/a/c/d.txt", ExpandFileName("/a/b/../c/./d.txt"));
  EXPECT_EQ(IncludeTrailingPathDelimiter(std::filesystem::current_path().string()) + "x.ENG",
            ExpandFileName("./x.ENG"));
}

TEST(Files, ForceDirectoriesAndExistence) {
  const testing::ScopedTempDir dir;
  const std::string& root = dir.path();
  const std::string deep = root + "/a/b/c/";
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_FALSE(FileExists(deep));
  std::ofstream(root + "/a/file") << "x";
  EXPECT_TRUE(FileExists(root + "/a/file"));
  EXPECT_FALSE(ForceDirectories(root + "/a/file/sub"));
}

TEST(Files, CopyWithoutOverwrite) {
  const testing::ScopedTempDir dir;
  const std::string& root = dir.path();
  std::ofstream(root + "/src") << "new";
  std::ofstream(root + "/dst") << "old";
  EXPECT_FALSE(CopyFile(root + "/src", root + "/dst", true));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("old", *ReadWholeFile(root + "/dst"));
  EXPECT_TRUE(CopyFile(root + "/src", root + "/copy", true));
  EXPECT_EQ("new", *ReadWholeFile(root + "/copy"));
  EXPECT_FALSE(CopyFile(root + "/missing", root + "/copy2", true));
  EXPECT_FALSE(FileExists(root + "/copy2"));
  EXPECT_FALSE(CopyFile(root, root + "/copy3", true));
  EXPECT_FALSE(FileExists(root + "/copy3"));
}

TEST(Files, UniqueFilesNeverTakeAnExistingName) {
  const testing::ScopedTempDir dir;
  const std::string first = CreateUniqueFile(dir / "db.", ".tmp");
  const std::string second = CreateUniqueFile(dir / "db.", ".tmp");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(dir / "db.", first.substr(0, first.size() - 10));
  EXPECT_EQ(".tmp", first.substr(first.size() - 4));
  EXPECT_EQ("", *ReadWholeFile(first));
  EXPECT_TRUE(CreateUniqueFile(dir / "missing/db.", ".tmp").empty());
  EXPECT_EQ(ENOENT, errno);
}

// The replaced target's old content stays whole for a reader that holds it
// open: the new content arrives under the name, never into the old file.
TEST(Files, ReplaceRenamesTheSourceOverTheTarget) {
  const testing::ScopedTempDir dir;
  const std::string target = dir.WriteFile("target", "old content", 0640);
  const std::string source = dir.WriteFile("source", "new", 0600);
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(ReplaceFile(source, target));
  EXPECT_FALSE(FileExists(source));
  EXPECT_EQ("new", *ReadWholeFile(target));
  EXPECT_EQ("old content", std::string(std::istreambuf_iterator<char>(reader), {}));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  EXPECT_FALSE(ReplaceFile(dir / "missing", target));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("new", *ReadWholeFile(target));
  // A target that does not exist yet is simply made.
  ASSERT_TRUE(ReplaceFile(dir.WriteFile("third", "3"), dir / "fresh"));
  EXPECT_EQ("3", *ReadWholeFile(dir / "fresh"));
}

// Only regular files are copied: a FIFO would hold the caller in open() until
// a writer came, and a device such as /dev/zero would never end.
TEST(Files, CopyRefusesWhatIsNotARegularFile) {
  const testing::ScopedTempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // Should the copy open the FIFO and wait for a writer, this thread comes as
  // that writer after 1.5 s, so that the test fails instead of hanging.
  std::atomic<bool> copied{false};
  std::thread rescuer([&] {
    for (int round = 0; round < 300 && !copied; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (round < 150) continue;
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        return;
      }
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const bool fifoCopied = CopyFile(fifo, dir / "fifo-copy", true);
  copied = true;
  rescuer.join();
  EXPECT_FALSE(fifoCopied);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the copy waited for a writer";
  EXPECT_FALSE(std::filesystem::exists(dir / "fifo-copy"));

  EXPECT_FALSE(CopyFile("/dev/null", dir / "device-copy", true));
  EXPECT_FALSE(std::filesystem::exists(dir / "device-copy"));
}

// Whole-file reads and opens under an open mode never wait: what is not a
// regular file in a file's place is refused at once.
TEST(Files, WholeFileReadsAndOpensRefuseAFifoAtOnce) {
  const testing::ScopedTempDir dir;
  const testing::FifoInPlace fifo(dir / "fifo");
  errno = 0;
  EXPECT_EQ(std::nullopt, ReadWholeFile(fifo.path()));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_THROW(TFileStream(fifo.path(), fmOpenRead | fmShareDenyNone), EFOpenError);
  EXPECT_THROW(TFileStream(fifo.path(), fmOpenReadWrite | fmShareExclusive), EFOpenError);
  EXPECT_FALSE(fifo.WasWaitedOn());

  EXPECT_EQ(std::nullopt, ReadWholeFile("/dev/zero")) << "a device that never ends";
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(std::nullopt, ReadWholeFile(dir.path()));
  EXPECT_EQ(EISDIR, errno);
  EXPECT_EQ(std::nullopt, ReadWholeFile(dir / "missing"));
  EXPECT_EQ(ENOENT, errno);
}

// What a whole-file read of a FIFO or a device raises says why.
TEST(Files, WholeFileReadsThatRaiseTellWhatIsNotAFile) {
  const testing::ScopedTempDir dir;
  const testing::FifoInPlace fifo(dir / "fifo");
  for (const auto& [path, reason] : {std::pair<std::string, std::string>{fifo.path(), "Not a regular file"},
                                     {"/dev/zero", "Not a regular file"},
                                     {dir.path(), "Is a directory"}}) {
    try {
      ReadWholeFileOrRaise(path, fmOpenRead | fmShareDenyNone);
      ADD_FAILURE() << path;
    } catch (const EFOpenError& e) {
      EXPECT_EQ("Cannot open file \"" + path + "\". " + reason, e.Message());
    }
  }
  EXPECT_FALSE(fifo.WasWaitedOn());
}

// A file that grows by 1 MB (a hole, so growing costs nothing) each time it
// is read, as if a writer kept ahead of the reader: the folder's change
// notice (dnotify) sends a signal after every read of a file in it, and the
// handler grows the file. Growth thus starts with the first read, never
// before the reader looks at the size, however loaded the machine. The read
// takes what the file held when it was opened, and no more than a short
// race adds; a reader that read until the end would chase the file to the
// last growth.
namespace growing {
int fd = -1;
std::atomic<int64_t> size{0};
constexpr int64_t kStep = 1 << 20, kLast = int64_t{64} << 20;
void Grow(int) {
  const int64_t next = size.load() + kStep;
  if (next <= kLast && ftruncate(fd, next) == 0) size.store(next);
}
}  // namespace growing

TEST(Files, WholeFileReadsStopAtWhatTheFileHeldWhenOpened) {
  const testing::ScopedTempDir dir;
  const std::string file = dir.WriteFile("growing", std::string(1 << 20, 'x'));
  growing::fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(growing::fd, 0);
  growing::size = 1 << 20;
  struct sigaction grow = {};
  grow.sa_handler = growing::Grow;
  grow.sa_flags = SA_RESTART;
  ASSERT_EQ(0, sigaction(SIGIO, &grow, nullptr));
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(0, fcntl(folder, F_NOTIFY, DN_ACCESS | DN_MULTISHOT)) << "no change notice: " << errno;
  const std::optional<std::string> text = ReadWholeFile(file);
  fcntl(folder, F_NOTIFY, 0);
  close(folder);
  // A notice still on its way finds the signal ignored, not ending the
  // process as SIGIO does by default.
  signal(SIGIO, SIG_IGN);
  close(growing::fd);
  ASSERT_TRUE(text);
  EXPECT_GT(growing::size, int64_t{2} << 20) << "the file did not grow while it was read";
  EXPECT_LE(text->size(), size_t{(1 << 20) + (64 << 10)}) << "the file grew to " << growing::size << " bytes";
  EXPECT_EQ(std::string(1 << 20, 'x'), text->substr(0, 1 << 20));
}

TEST(Files, WholeFileReadsHonourShareModesAndReadWhatTellsNoSize) {
  const testing::ScopedTempDir dir;
  const std::string file = dir.WriteFile("f", std::string(100000, 'x'));
  EXPECT_EQ(100000u, ReadWholeFile(file)->size());
  {
    TFileStream writer(file, fmOpenWrite | fmShareDenyNone);
    EXPECT_EQ(std::nullopt, ReadWholeFile(file, fmOpenRead | fmShareDenyWrite));
    EXPECT_EQ(EBUSY, errno);
  }
  EXPECT_NE(std::string::npos, ReadWholeFile("/proc/self/status").value_or("").find("Name:"));
}

TEST(FileStream, CreateOpenAndErrors) {
  const testing::ScopedTempDir dir;
  const std::string& root = dir.path();
  {
    TFileStream f(root + "/f", fmCreate);
    f.WriteBuffer("hello", 5);
    EXPECT_EQ(5, f.GetSize());
  }
  {
    TFileStream f(root + "/f", fmOpenWrite | fmShareDenyNone);
    f.WriteBuffer("J", 1);
  }
  EXPECT_EQ("Jello", *ReadWholeFile(root + "/f"));
  try {
    TFileStream f(root + "/none/f", fmOpenWrite);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ("Cannot open file \"" + root + "/none/f\". No such file or directory", e.Message());
  }
  EXPECT_THROW(TFileStream(root + "/none/f", fmCreate), EFCreateError);
  // A folder is no file stream, whatever the mode.
  for (const uint16_t mode :
       {uint16_t(fmOpenRead | fmShareDenyNone), uint16_t(fmOpenRead), uint16_t(fmCreate)}) {
    try {
      TFileStream folder(root, mode);
      ADD_FAILURE() << "size " << folder.GetSize();
    } catch (const EStreamError& e) {
      EXPECT_STREQ(mode == fmCreate ? "EFCreateError" : "EFOpenError", e.ClassName());
      EXPECT_EQ("Cannot " + std::string(mode == fmCreate ? "create" : "open") + " file \"" + root +
                    "\". Is a directory",
                e.Message());
    }
  }
  TFileStream reader(root + "/f", fmOpenRead);
  char buf[8];
  EXPECT_THROW(reader.ReadBuffer(buf, 8), EReadError);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST(FileVersion, FilesWithoutARecordHaveNoVersion) {
  const testing::ScopedTempDir dir;
  EXPECT_EQ("", GetFileVersionText(dir.WriteFile("text", "not a program")));
  EXPECT_EQ("", GetFileVersionText(dir / "missing"));
  EXPECT_EQ("", GetFileVersionText("/bin/sh"));  // a program, but not one of ours
  // Truncated headers of a real program read as no version, never out of bounds.
  const std::string image = *ReadWholeFile("/bin/sh");
  for (size_t size : {size_t{4}, size_t{64}, size_t{200}})
    EXPECT_EQ("", GetFileVersionText(dir.WriteFile("cut" + std::to_string(size), image.substr(0, size))));
}

}  // namespace
}  // namespace qx
