/*
 * Tests the file helpers. MakeTempFileName must create distinct, empty ".tmp" files under a
 * subfolder given with backslashes, and raise EOSError when the base is a plain file.
 * SafeDeleteFile must return true once the path is absent; otherwise, by its flag, it returns
 * false or raises EqxFileUtError. RaiseLastOSErrorFmt must format its arguments and append the OS
 * message.
 */
#include "qxFileUt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files/Files.h"
#include "platform/files/OSError.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

TEST(MakeTempFileName, CreatesANewEmptyFileInTheSubFolder) {
  const testing::ScopedTempDir dir;
  // The backslash in the subfolder ends up as "/" in the path, as expectedStart shows; both calls
  // use the same prefix, so only the generated part tells them apart.
  const std::string first = MakeTempFileName(dir.path(), "qx7blobs\\deep", "blb");
  const std::string second = MakeTempFileName(dir.path(), "qx7blobs\\deep", "blb");
  const std::string expectedStart = dir / "qx7blobs/deep/blb";
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(0u, name.find(expectedStart)) << name;
    EXPECT_EQ(".tmp", name.substr(name.size() - 4));
    EXPECT_EQ(std::optional<std::string>(""), ReadWholeFile(name));
  }
  EXPECT_NE(first, second);
}

TEST(MakeTempFileName, RaisesWhenNoFileCanBeCreated) {
  const testing::ScopedTempDir dir;
  dir.WriteFile("plain", "x");
  // A regular file used as the base folder leaves no place to create anything.
  EXPECT_THROW(MakeTempFileName(dir / "plain", "", "blb"), EOSError);
}

TEST(SafeDeleteFile, AbsentAfterwardsOrAClearError) {
  const testing::ScopedTempDir dir;
  EXPECT_TRUE(SafeDeleteFile(dir / "never-there", false));
  const std::string file = dir.WriteFile("old", "x");
  EXPECT_TRUE(SafeDeleteFile(file, false));
  EXPECT_FALSE(FileExists(file));

  // A folder cannot be deleted as a file; its name carries a "%".
  const std::string folder = dir / "50%d";
  ASSERT_TRUE(ForceDirectories(folder));
  // With true the failure is only a false result; with false it raises, and the "%" in the path
  // must reach the message as written.
  EXPECT_FALSE(SafeDeleteFile(folder, true));
  try {
    SafeDeleteFile(folder, false);
    FAIL();
  } catch (const EqxFileUtError& e) {
    EXPECT_STREQ("EqxFileUtError", e.ClassName());
    EXPECT_EQ("Can not delete file " + folder + " due to error " + OSErrorMessage(EISDIR), e.Message());
  }
}

TEST(RaiseLastOSErrorFmt, WithoutAClassRaisesTheOSError) {
  try {
    // The "%" inside the argument must not be read as a format directive.
    RaiseLastOSErrorFmt("%s: open failed, %s", {std::string("100%")}, ENOENT);
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ("100%: open failed, " + OSErrorMessage(ENOENT), e.Message());
  }
}

}  // namespace
}  // namespace qx
