/*
 * Tests the creation script from its single lines up to whole runs. The first tests check
 * ReadScriptLine's kinds and tokens, the field-type lookups and SetCreateScriptHeader on their
 * own. The fixture then runs CreateDatabaseFromScript into a temporary folder, through a hook that
 * records each message as "kind text" and answers prompts from answer_. Tables() reopens the
 * written file with the same password and lists its tables and fields. Further tests cover the
 * table filter, filters that are no regular file, a failed creation with its retry prompt, and the
 * console path with redirected streams.
 */
#include "CreatInt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "UpgdInt.h"
#include "platform/classes/Exceptions.h"
#include "platform/testing/Fifo.h"
#include "platform/testing/TempDir.h"
#include "platform/text/Format.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx {
namespace {

// Lets a script be written as a braced list of line texts.
class Lines : public TStringList {
 public:
  explicit Lines(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) Add(text);
  }
};

TEST(CreatInt, ReadScriptLineTellsEveryLineForm) {
  using Tokens = std::vector<std::string>;
  // Blanks vanish even inside a name ("Order Items" gives "OrderItems") and tabs split tokens as
  // commas do; a table's name must not start with a digit, and its counts must be numbers.
  const struct {
    const char* line;
    int32_t kind;
    Tokens tokens;
  } cases[] = {
      {"C:\\data\\shop.db, my pass", udbScriptHeader, {"C:\\data\\shop.db", "my pass"}},
      {"/srv/data/shop.db, secret", udbScriptHeader, {"/srv/data/shop.db", "secret"}},
      {"shop.udb", udbScriptHeader, {"shop.udb"}},
      {"shop, secret", udbScriptUnrecognized, {"shop", "secret"}},
      {"Orders 1 4096", udbScriptUnrecognized, {"Orders14096"}},
      {"Orders, 1, 4096", udbScriptTable, {"Orders", "1", "4096"}},
      {"  Orders,1,4096 ; the orders", udbScriptTable, {"Orders", "1", "4096"}},
      {"Order Items, 0, 1024", udbScriptTable, {"OrderItems", "0", "1024"}},
      {"9Orders, 1, 4096", udbScriptUnrecognized, {"9Orders", "1", "4096"}},
      {"Orders, one, 4096", udbScriptUnrecognized, {"Orders", "one", "4096"}},
      {"Orders, 1", udbScriptUnrecognized, {"Orders", "1"}},
      {"1, Name, S, 40", udbScriptField, {"1", "Name", "S", "40"}},
      {"1, Name, FTSTRING, 40", udbScriptField, {"1", "Name", "FTSTRING", "40"}},
      {"2, Day, ftdate, 4", udbScriptField, {"2", "Day", "ftdate", "4"}},
      {"3, Big, w, 8", udbScriptField, {"3", "Big", "w", "8"}},
      {"1, Name, X, 40", udbScriptUnrecognized, {"1", "Name", "X", "40"}},
      {"1, Name, S, ", udbScriptUnrecognized, {"1", "Name", "S", ""}},
      {"1\tName\tS\t40", udbScriptField, {"1", "Name", "S", "40"}},
  };
  for (const auto& c : cases) {
    // An empty line and a comment line come first, so an index of 3 after one read shows both were
    // skipped and the case line consumed.
    const Lines lines({"", "; a remark", c.line});
    Tokens tokens;
    int32_t index = 0;
    EXPECT_EQ(c.kind, ReadScriptLine(lines, tokens, index)) << c.line;
    EXPECT_EQ(c.tokens, tokens) << c.line;
    EXPECT_EQ(3, index) << c.line;
    EXPECT_EQ(udbScriptEnd, ReadScriptLine(lines, tokens, index)) << c.line;
  }
}

TEST(CreatInt, FieldTypesByNameAndLetter) {
  const char* names[] = {"FTBYTE",   "FTSMALLINT", "FTLONGINT", "FTDOUBLE", "FTDATE",
                         "FTSTRING", "FTBINARY",   "FTBLOB",    "FTCOMP"};
  // The letters follow the same type order as the names, so a position in either list is the type
  // number.
  const std::string letters = "BILNDSVFW";
  for (int32_t type = 0; type < 9; ++type) {
    EXPECT_EQ(type, ScriptFieldTypeByName(names[type]));
    // Adding 32 to an upper-case ASCII letter gives its lower case, e.g. 'B' (66) becomes 'b'
    // (98), so each letter is checked in both cases.
    EXPECT_EQ(type, ScriptFieldTypeByLetter(std::string(1, letters[static_cast<size_t>(type)])));
    EXPECT_EQ(type, ScriptFieldTypeByLetter(
                        std::string(1, static_cast<char>(letters[static_cast<size_t>(type)] + 32))));
  }
  EXPECT_EQ(-1, ScriptFieldTypeByName("FTMEMO"));
  EXPECT_EQ(-1, ScriptFieldTypeByLetter("SS"));
}

TEST(CreatInt, SetCreateScriptHeaderReplacesOrInsertsTheHeader) {
  Lines withHeader({"; made by hand", "C:\\data\\shop.db, my pass", "Orders, 1, 4096"});
  // With both arguments empty the header is left exactly as it was.
  SetCreateScriptHeader(withHeader, "", "");
  EXPECT_EQ("C:\\data\\shop.db, my pass", withHeader.Strings(1));
  // Only the password is given, so the old file name stays but its extension becomes ".udb":
  // "shop.db" turns into "shop.udb".
  SetCreateScriptHeader(withHeader, "", "other");
  EXPECT_EQ(3, withHeader.Count());
  EXPECT_EQ("C:\\data\\shop.udb, other", withHeader.Strings(1));
  // A new file name replaces the old one, ".dat" becomes ".udb", and the password "other" from the
  // previous call is kept.
  SetCreateScriptHeader(withHeader, "/srv/new.dat", "");
  EXPECT_EQ("/srv/new.udb, other", withHeader.Strings(1));
  // A dot in a folder's name is no extension, whichever separator ends it.
  for (const std::string folder : {"C:\\data.v1\\", "/srv/data.v1/"}) {
    Lines dotted({folder + "shop, pw"});
    SetCreateScriptHeader(dotted, "", "other");
    EXPECT_EQ(folder + "shop.udb, other", dotted.Strings(0));
  }

  // A script with no header gets one inserted above its first line; with no old file name there is
  // only the extension, giving ".udb, pw".
  Lines without({"Orders, 1, 4096", "1, ID, L, 4"});
  SetCreateScriptHeader(without, "", "pw");
  EXPECT_EQ((std::vector<std::string>{".udb, pw", "Orders, 1, 4096", "1, ID, L, 4"}),
            (std::vector<std::string>{without.Strings(0), without.Strings(1), without.Strings(2)}));
}

// Runs scripts with a hook that records every message and answers prompts.
class CreateScriptTest : public ::testing::Test {
 protected:
  int32_t Run(const std::vector<std::string>& script, const std::string& filter = {}) {
    // startLine 0 drops the script's own header, so every run writes path_ with the password
    // "secret".
    return CreateDatabaseFromScript(
        Lines(script), 0, path_, "secret", filter,
        [this](int32_t kind, std::string_view format, ArrayOfConst args, std::string& answer) {
          messages_.push_back(std::to_string(kind) + " " + Format(format, args));
          if (kind == udbMsgPrompt) answer = answer_;
        });
  }
  // "NAME:field,field" per table of the file.
  std::vector<std::string> Tables() {
    // Opening the file with the fixture's password proves that the scrambled file it wrote can be
    // read back.
    TODatabase database;
    EXPECT_EQ(udbOk, database.SetFileName(path_));
    EXPECT_EQ(udbOk, database.SetPassword("secret"));
    EXPECT_EQ(udbOk, database.Open());
    std::vector<std::string> tables;
    for (int32_t t = 0; t < database.TableCount(); ++t) {
      std::string name, fieldName;
      uint8_t keys = 0, type = 0;
      uint16_t pageSize = 0, size = 0;
      int32_t count = 0;
      database.GetTableInfo(t, name, keys, pageSize);
      database.GetFieldCount(t, count);
      name += ":";
      for (int32_t f = 0; f < count; ++f) {
        database.GetFieldInfo(t, f, fieldName, type, size);
        // The type number is the position in the type-name list: "ID/2" is L and "Name/5" is
        // FTSTRING.
        name += (f ? "," : "") + fieldName + "/" + std::to_string(type);
      }
      tables.push_back(name);
    }
    return tables;
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "shop.udb";
  std::vector<std::string> messages_;
  std::string answer_;
};

TEST_F(CreateScriptTest, ScriptMakesAFileThatReopensWithItsTablesAndFields) {
  // The header's file name is ignored in favour of path_. The field line before any table adds no
  // field, and the commented-out table line adds no table. F and W give types 7 and 8.
  EXPECT_EQ(udbOk,
            Run({"ignored.db, x", "1, Lost, L, 4", "Orders, 1, 4096", "1, ID, L, 4", "2, Name, FTSTRING, 40",
                 "; Notes, 0, 1024", "Notes, 0, 1024 ; without key", "1, Text, F, 8", "2, Big, W, 8"}));
  EXPECT_EQ((std::vector<std::string>{"Orders:ID/2,Name/5", "Notes:Text/7,Big/8"}), Tables());
  EXPECT_EQ((std::vector<std::string>{"2 Database creation result: 0.", "3 Press ENTER..."}), messages_);
}

TEST_F(CreateScriptTest, BadLinesAreReportedWithTheirNumbersAndSkipped) {
  EXPECT_EQ(udbOk, Run({"shop.db, x", "Orders, 1, 4096", "1, ID, L, 4", "Orders 1 4096", "other.db, y"}));
  EXPECT_EQ((std::vector<std::string>{"6 Unrecognized string at line 4", "6 Unrecognized string at line 5",
                                      "2 Database creation result: 0.", "3 Press ENTER..."}),
            messages_);
  // A hook sees every error again, also on a second run with the same lines.
  messages_.clear();
  // Run again with the same text, the error is shown again, because the console's once-per-process
  // rule does not apply to a hook.
  Run({"shop.db, x", "Orders, 1, 4096", "1, ID, L, 4", "Orders 1 4096"});
  EXPECT_EQ("6 Unrecognized string at line 4", messages_.at(0));
}

TEST_F(CreateScriptTest, RaisingHookStopsTheRunWithoutAFile) {
  for (int run = 0; run < 2; ++run) {
    // The hook throws on the first error. The exception leaves CreateDatabaseFromScript and no
    // file is written, on each of the two runs.
    EXPECT_THROW(
        CreateDatabaseFromScript(
            Lines(std::vector<std::string>{"shop.db, x", "Orders, 1, 4096", "1, ID, L, 4", "bad line here"}),
            0, path_, "", "",
            [](int32_t kind, std::string_view format, ArrayOfConst args, std::string&) {
              if (kind == udbMsgError) throw Exception(Format(format, args));
            }),
        Exception)
        << run;
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(CreateScriptTest, TableFilterKeepsOnlyTheListedTables) {
  const std::string filter = dir_.WriteFile("tables.txt", "notes\n");
  // The filter lists "notes" in lower case and still keeps "Notes", while Orders, being absent
  // from it, is left out.
  Run({"shop.db, x", "Orders, 1, 4096", "1, ID, L, 4", "Notes, 0, 1024", "1, Text, S, 20"}, filter);
  EXPECT_EQ((std::vector<std::string>{"Notes:Text/5"}), Tables());
}

// A filter that is no regular file is an error, and nothing is created: a
// FIFO is not waited on, /dev/zero not read for ever, and a folder not taken
// for an empty list (a file without tables).
TEST_F(CreateScriptTest, FilterThatIsNoRegularFileIsRefusedBeforeAnythingIsCreated) {
  const testing::FifoInPlace fifo(dir_ / "fifo");
  const std::string folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  for (const auto& [filter, reason] : {std::pair<std::string, std::string>{fifo.path(), "Not a regular file"},
                                       {"/dev/zero", "Not a regular file"},
                                       {folder, "Is a directory"},
                                       {dir_ / "missing", "No such file or directory"}}) {
    try {
      // Each filter must raise EFOpenError with the reason shown. An empty messages_ afterwards
      // shows the refusal comes before any message.
      Run({"shop.db, x", "Orders, 1, 4096", "1, ID, L, 4"}, filter);
      ADD_FAILURE() << filter;
    } catch (const EFOpenError& e) {
      EXPECT_EQ("Cannot open file \"" + filter + "\". " + reason, e.Message());
    }
    EXPECT_FALSE(std::filesystem::exists(path_)) << filter;
  }
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(fifo.WasWaitedOn());
}

TEST_F(CreateScriptTest, FailedCreationOffersOneRetryAndIsReported) {
  const std::string missing = dir_ / "no/such/folder/shop.udb";
  // The blanks around "y" still count as yes. The retry fails as well, and the expected messages
  // contain only one prompt, so there is a single retry.
  answer_ = " y ";
  const int32_t result = CreateDatabaseFromScript(
      Lines(std::vector<std::string>{"x.db", "Orders, 1, 4096", "1, ID, L, 4"}), 0, missing, "", "",
      [this](int32_t kind, std::string_view format, ArrayOfConst args, std::string& answer) {
        messages_.push_back(std::to_string(kind) + " " + Format(format, args));
        if (kind == udbMsgPrompt) answer = answer_;
      });
  // A creation result of 1 (udbCanNotOpenFile) is both returned and reported.
  EXPECT_EQ(udbCanNotOpenFile, result);
  EXPECT_EQ((std::vector<std::string>{"3 Error creating file " + missing + ". Create file shop.udb? (Y/N)",
                                      "2 Database creation result: 1.", "3 Press ENTER..."}),
            messages_);
}

TEST_F(CreateScriptTest, ConsoleShowsEachErrorOnceAndReadsAnswers) {
  // The four empty input lines answer the "Press ENTER..." prompts of both runs.
  std::istringstream input("\n\n\n\n");
  std::ostringstream output;
  SetConsoleStreams(input, output);
  const Lines script({"plain.db", "Orders, 1, 4096", "1, ID, L, 4", "what is this"});
  const std::string plain = dir_ / "plain.udb";
  // The plain-format password stores the file unscrambled, which the null coder reopens further
  // down.
  EXPECT_EQ(udbOk, CreateDatabaseFromScript(script, 0, plain, "**PLAINFMT**", "", nullptr));
  EXPECT_EQ(udbOk, CreateDatabaseFromScript(script, 0, plain, "**PLAINFMT**", "", nullptr));
  SetConsoleStreams(std::cin, std::cout);
  // The second run repeats the same error, but the console shows it only once. "Press ENTER..." is
  // a prompt and ends no line.
  EXPECT_EQ(
      "Unrecognized string at line 4\nDatabase creation result: 0.\nPress ENTER..."
      "Database creation result: 0.\nPress ENTER...",
      output.str());

  TODatabase database;
  ASSERT_EQ(udbOk, database.SetFileName(plain));
  UdbCoderPtr coder = std::make_unique<TUdbNullCoder>();
  ASSERT_EQ(udbOk, database.SetCoder(coder));
  EXPECT_EQ(udbOk, database.Open());
}

}  // namespace
}  // namespace qx
