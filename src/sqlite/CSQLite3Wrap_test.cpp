// Encrypted files: keyed opens, the "7DB3" salt of new files, and the key
// kept out of every message.
#include "sqlite/CSQLite3Wrap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/errors/errors.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx::CSQLite3Wrap {
namespace {

using qx::testing::MessageOf;

// Also searched for in everything this executable prints (CMake's
// csqlite3_test_prints_no_key test).
constexpr const char* kTestKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
// A second well-formed key that differs from kTestKey. Opening a file written with kTestKey under
// it stands for a wrong key, and NoMessageOrLogLineHoldsTheKey checks that it never appears in
// messages or the log either.
constexpr const char* kOtherKey = "ffffffffffffffffffffffffffffffff";

// Reads the whole file as raw bytes, with no newline translation, so tests can look at the header
// and search the contents.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test starts with kTestKey set and ends with no key, so a key one test sets does not carry
// over into the next.
class CSQLite3WrapTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDatabaseKey(kTestKey); }
  void TearDown() override { ClearDatabaseKey(); }

  // A file of one table with one row, written through a keyed connection.
  void CreateFile(const std::string& path) {
    // db is closed when it goes out of scope at the end of this method, before the caller reads
    // the file.
    TSQLite3Database db;
    db.Open(path);
    db.Execute("create table t (a text)");
    db.Execute("insert into t values ('secret row')");
  }

  qx::testing::ScopedTempDir dir;
};

TEST_F(CSQLite3WrapTest, AFileWrittenWithTheKeyReopensWithIt) {
  const std::string path = dir / "enc.db";
  CreateFile(path);
  const std::string bytes = ReadFile(path);
  EXPECT_EQ("7DB3", bytes.substr(0, 4)) << "the file carries the encrypting driver's signature";
  // Neither the row's text nor the plain SQLite header may appear anywhere in the file's bytes.
  EXPECT_EQ(std::string::npos, bytes.find("secret row")) << "the file is encrypted";
  EXPECT_EQ(std::string::npos, bytes.find("SQLite format 3"));

  TSQLite3Database db;
  // Reopens read-write without the create flag, under the key SetUp set, and reads the row back in
  // clear.
  db.OpenV2(path, SQLITE_OPEN_READWRITE);
  std::unique_ptr<TSQLite3Statement> select(db.Prepare("select a from t"));
  ASSERT_EQ(SQLITE_ROW, select->Step());
  EXPECT_EQ("secret row", select->ColumnText(0));
}

TEST_F(CSQLite3WrapTest, EveryNewFileGetsItsOwnSalt) {
  CreateFile(dir / "one.db");
  CreateFile(dir / "two.db");
  // The first 16 bytes of two files made with the same key and the same contents: the first four
  // must match and the whole 16 must not.
  const std::string one = ReadFile(dir / "one.db").substr(0, 16);
  const std::string two = ReadFile(dir / "two.db").substr(0, 16);
  EXPECT_EQ(one.substr(0, 4), two.substr(0, 4));
  EXPECT_NE(one, two);
}

TEST_F(CSQLite3WrapTest, AWrongKeyFailsAtTheFirstStatement) {
  const std::string path = dir / "enc.db";
  CreateFile(path);
  // The file was written under kTestKey; from here on every open in this test uses the other key.
  SetDatabaseKey(kOtherKey);
  TSQLite3Database db;
  db.Open(path);  // keying alone reads nothing
  ::testing::internal::CaptureStderr();
  // 26 is SQLite's NOTADB result. The expected text carries the code, the extended code, the
  // message and then the statement. The delete frees the statement in case Prepare returns one.
  const std::string message = MessageOf<ESQLite3Error>([&] { delete db.Prepare("select a from t"); });
  // Flushed so that anything stderr buffered is captured before the capture is read.
  fflush(stderr);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << "the cipher library's own log is off";
  EXPECT_EQ("SQLite3 error: 26 (26), file is not a database, or the database key is wrong. select a from t",
            message);
  EXPECT_EQ("7DB3", ReadFile(path).substr(0, 4)) << "the failed open left the file as it was";
}

TEST_F(CSQLite3WrapTest, WithoutAKeyNoEncryptedFileOpens) {
  // Clears the key SetUp set, so the open raises on the missing key alone.
  ClearDatabaseKey();
  TSQLite3Database db;
  EXPECT_EQ("SQLite3 error: no database key is set.",
            MessageOf<ESQLite3Error>([&] { db.Open(dir / "enc.db"); }));
}

TEST_F(CSQLite3WrapTest, AKeyOfTheWrongFormIsRefusedWithoutBeingNamed) {
  for (const std::string bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                                "0123456789abcdef0123456789abcdeg", "0123456789abcdef'123456789abcdef"}) {
    const std::string message = MessageOf<ESQLite3Error>([&] { SetDatabaseKey(bad); });
    EXPECT_EQ("The database key is malformed.", message);
  }
  EXPECT_TRUE(IsDatabaseKeyForm("0123456789ABCDEF0123456789abcdef"));
}

TEST_F(CSQLite3WrapTest, RedactionHidesTheKeyInEchoedStatements) {
  // Both occurrences of the current key become eight stars.
  EXPECT_EQ("pragma key = '********'; attach '********'",
            RedactDatabaseKey(std::string("pragma key = '") + kTestKey + "'; attach '" + kTestKey + "'"));
  ClearDatabaseKey();
  // With no key set, the text passes through unchanged.
  EXPECT_EQ("select 1", RedactDatabaseKey("select 1"));
}

TEST_F(CSQLite3WrapTest, NoMessageOrLogLineHoldsTheKey) {
  const std::string path = dir / "enc.db";
  CreateFile(path);
  std::vector<std::string> messages;
  SetDatabaseKey(kOtherKey);
  {
    TSQLite3Database db;
    db.Open(path);
    messages.push_back(MessageOf<ESQLite3Error>([&] { db.Execute("select * from t"); }));
  }
  SetDatabaseKey(kTestKey);
  {
    TSQLite3Database db;
    // The first Open fails on a folder that does not exist; the same object then opens the real
    // file, since Open closes first.
    messages.push_back(MessageOf<ESQLite3Error>([&] { db.Open(dir / "no-such-folder/x.db"); }));
    db.Open(path);
    messages.push_back(MessageOf<ESQLite3Error>([&] { db.Execute("insert into nowhere values (1)"); }));
  }
  for (const std::string& message : messages) {
    // Each of the three calls must really have failed, so the searches below look at real error
    // texts.
    EXPECT_NE("no error", message);
    EXPECT_EQ(std::string::npos, message.find(kTestKey)) << message;
    EXPECT_EQ(std::string::npos, message.find(kOtherKey)) << message;
  }
  // After the errors library is loaded, the log read through Halvex32Control is searched for
  // either key.
  LoadErrorsLibrary();
  const std::string log = qx::testing::Halvex32Control().Log();
  EXPECT_EQ(std::string::npos, log.find(kTestKey));
  EXPECT_EQ(std::string::npos, log.find(kOtherKey));
}

// A plain test with no fixture, so no key is set while the version is checked.
TEST(CheckCipherLibraryVersion, TheBuiltLibraryIsRecentEnough) {
  EXPECT_NO_THROW(CheckCipherLibraryVersion());
}

}  // namespace
}  // namespace qx::CSQLite3Wrap
