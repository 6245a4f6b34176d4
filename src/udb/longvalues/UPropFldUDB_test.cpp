#include "UPropFldUDB.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "udb/storage/UdbCodes.h"
#include "udb/components/UdbFile.h"
#include "foundation/errors/errorsLib.h"
#include "platform/classes/StringList.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"
#include "udb/testing/UdbTestFiles.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::Field;

// A value whose bytes show where each lies.
std::string TextPattern(size_t length, char first = 'a') {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

// A UDB file "docs.udb" with the alias "Docs" and two tables, the unit
// started:
//   DOCS: ID, BLST_BODY and blst_low (32-bit), NOTES (blob) with its
//         companion blen_notes, RAW (blob) whose BLEN_RAW is a string;
//   SECOND: BLST_X (32-bit).
class LongValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    testing::DescribeTables(
        creator, {{"DOCS",
                   0,
                   4096,
                   {Field("ID", udbFtLongInt), Field("BLST_BODY", udbFtLongInt), Field("blst_low", udbFtLongInt),
                    Field("NOTES", udbFtBlob), Field("blen_notes", udbFtLongInt), Field("RAW", udbFtBlob),
                    Field("BLEN_RAW", udbFtString, 20)}},
                  {"SECOND", 0, 4096, {Field("BLST_X", udbFtLongInt)}}});
    ASSERT_EQ(udbOk, creator.Create());
    owner_ = new TComponent(nullptr);
    auto* file = new TUdbFile(owner_);
    file->SetFileName(path_);
    file->SetAlias("Docs");
    docs_ = Open("DOCS");
  }
  void TearDown() override {
    units_.Finalize();
    owner_->Free();
  }
  TUdbTable* Open(const std::string& name) {
    auto* table = new TUdbTable(owner_);
    table->SetAlias("Docs");
    table->SetTableName(name);
    table->Open();
    return table;
  }
  TUdbField& F(const char* name) { return *docs_->FieldByName(name); }
  // Appends a record to `table` and runs `write` on it before the post.
  template <class Write>
  void AppendWith(TUdbTable& table, Write write) {
    table.Append();
    write();
    table.Post();
    table.Last();
  }
  template <class Write>
  void EditWith(Write write) {
    docs_->Edit();
    write();
    docs_->Post();
  }
  bool SideFileExists() const { return std::filesystem::exists(dir_ / "docs.bls"); }

  inline static const UnitEntry kUnits[] = {UPropFldUDBUnit};
  UnitRunner units_{kUnits};
  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "docs.udb";
  TComponent* owner_ = nullptr;
  TUdbTable* docs_ = nullptr;
};

TEST_F(LongValueTest, FieldsAreKnownByTheirNames) {
  EXPECT_TRUE(IsSideFileField(&F("BLST_BODY")));
  EXPECT_FALSE(IsSideFileField(&F("blst_low")));  // the prefix's letter case counts
  EXPECT_FALSE(IsSideFileField(&F("ID")));
  EXPECT_FALSE(IsSideFileField(nullptr));
  // The companion's name is compared letters case aside; one of another type
  // does not count.
  EXPECT_EQ(&F("blen_notes"), FindLengthField(&F("NOTES")));
  EXPECT_EQ(nullptr, FindLengthField(&F("RAW")));
  EXPECT_EQ(nullptr, FindLengthField(&F("ID")));
  // Before start-up and after shut-down there are no side-file fields.
  units_.Finalize();
  EXPECT_FALSE(IsSideFileField(&F("BLST_BODY")));
}

TEST_F(LongValueTest, CompanionStorageDoublesFrom512) {
  const struct {
    size_t length;
    int32_t allocation;
  } cases[] = {{0, 512}, {1, 512}, {512, 512}, {513, 1024}, {1000, 1024}, {70000, 131072}};
  for (const auto& c : cases) {
    const std::string value = TextPattern(c.length);
    AppendWith(*docs_, [&] { WriteLongValue(F("NOTES"), value); });
    EXPECT_EQ(c.allocation, F("NOTES").DataSize()) << c.length;
    EXPECT_EQ(static_cast<int32_t>(c.length), F("blen_notes").GetAsInteger());
    EXPECT_TRUE(ReadLongValue(&F("NOTES")) == value) << c.length;
    bool more = true;
    const std::string middle = ReadLongValueChunk(&F("NOTES"), 100, 50, more);
    EXPECT_TRUE(middle == value.substr(std::min<size_t>(100, c.length), 50)) << c.length;
    EXPECT_EQ(c.length > 150, more) << c.length;
    // To the end: the companion's length, not the allocation.
    EXPECT_EQ(c.length, ReadLongValueChunk(&F("NOTES"), 0, -1, more).size());
    EXPECT_FALSE(more);
  }
  // Without a companion the stored length is the value's.
  AppendWith(*docs_, [&] { WriteLongValue(F("RAW"), TextPattern(1000)); });
  EXPECT_EQ(1000, F("RAW").DataSize());
  EXPECT_EQ(TextPattern(1000), ReadLongValue(&F("RAW")));
}

TEST_F(LongValueTest, PiecesOfABlobFieldKeepWhatWasWritten) {
  const std::string a = TextPattern(300, 'a'), b = TextPattern(400, 'A');
  AppendWith(*docs_, [&] {
    WriteLongValueChunk(F("NOTES"), a.data(), 300, 0, {.first = true, .inserting = true});
    WriteLongValueChunk(F("RAW"), a.data(), 300, 0, {.first = true, .inserting = true});
  });
  EXPECT_EQ(512, F("NOTES").DataSize());
  EXPECT_EQ(300, F("blen_notes").GetAsInteger());
  EXPECT_EQ(300, F("RAW").DataSize());
  // A piece past the storage moves the old value to storage large enough.
  EditWith([&] {
    WriteLongValueChunk(F("NOTES"), b.data(), 400, 300, {});
    WriteLongValueChunk(F("RAW"), b.data(), 400, 300, {});
  });
  EXPECT_EQ(1024, F("NOTES").DataSize());
  EXPECT_EQ(700, F("blen_notes").GetAsInteger());
  EXPECT_TRUE(ReadLongValue(&F("NOTES")) == a + b);
  EXPECT_EQ(700, F("RAW").DataSize());
  EXPECT_TRUE(ReadLongValue(&F("RAW")) == a + b);
  // A truncating piece ends the value after it; the storage stays.
  EditWith([&] {
    WriteLongValueChunk(F("NOTES"), "xyz", 3, 10, {.truncate = true});
    WriteLongValueChunk(F("RAW"), "xyz", 3, 10, {.truncate = true});
  });
  EXPECT_EQ(1024, F("NOTES").DataSize());
  EXPECT_EQ(a.substr(0, 10) + "xyz", ReadLongValue(&F("NOTES")));
  EXPECT_EQ(a.substr(0, 10) + "xyz", ReadLongValue(&F("RAW")));
  // A range read stops at the value's end, not at the storage's.
  bool more = true;
  EXPECT_EQ("xyz", ReadLongValueChunk(&F("NOTES"), 10, 100, more));
  EXPECT_FALSE(more);
}

TEST_F(LongValueTest, BlobRangesPastTheValueReadAsZeros) {
  const std::string value = TextPattern(130000);
  AppendWith(*docs_, [&] { WriteLongValue(F("RAW"), value); });
  // Across several read pieces and past the end.
  const std::string whole = ReadBlobRange(F("RAW"), 0, 140000);
  ASSERT_EQ(140000u, whole.size());
  EXPECT_TRUE(whole.substr(0, 130000) == value);
  EXPECT_EQ(std::string(10000, '\0'), whole.substr(130000));
  EXPECT_EQ(value.substr(129990) + std::string(20, '\0'), ReadBlobRange(F("RAW"), 129990, 30));
  EXPECT_EQ(std::string(5, '\0'), ReadBlobRange(F("RAW"), 200000, 5));
}

// The companion is only a number in the record: a value never reads past
// the blob's stored length, however large the companion claims it is.
TEST_F(LongValueTest, ACompanionLongerThanTheBlobIsCutAtTheStoredLength) {
  AppendWith(*docs_, [&] { WriteLongValue(F("NOTES"), "hello"); });
  for (const int32_t claimed : {1 << 26, INT32_MAX}) {
    EditWith([&] { F("blen_notes").SetAsInteger(claimed); });
    const std::string value = ReadLongValue(&F("NOTES"));
    ASSERT_EQ(512u, value.size()) << claimed;
    EXPECT_EQ("hello", value.substr(0, 5));
    bool more = true;
    EXPECT_EQ(512u, ReadLongValueChunk(&F("NOTES"), 0, -1, more).size());
    EXPECT_FALSE(more);
    EXPECT_EQ("llo", ReadLongValueChunk(&F("NOTES"), 2, 3, more));
    EXPECT_TRUE(more);
    EXPECT_EQ("", ReadLongValueChunk(&F("NOTES"), 600, 10, more));
    EXPECT_FALSE(more);
  }
}

// Whole-value and range reads on a second alias of the file, in the thread
// that holds an edit open on the first: the edit has written nothing, so
// each read gives the stored value from the pages the alias holds and
// waits for nothing. In a forked child, whose alarm ends a read that
// would wait for ever.
TEST_F(LongValueTest, ReadsBesideAnotherAliasEditThatWroteNothingDoNotWait) {
  const std::string notes = TextPattern(70000);
  const std::string raw = TextPattern(9000, 'A');
  AppendWith(*docs_, [&] {
    WriteLongValue(F("NOTES"), notes);
    WriteLongValue(F("RAW"), raw);
  });
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        auto* second = new TUdbFile(owner_);
        second->SetFileName(path_);
        second->SetAlias("Second");
        auto* other = new TUdbTable(owner_);
        other->SetAlias("Second");
        other->SetTableName("DOCS");
        other->Open();
        TUdbField& otherNotes = *other->FieldByName("NOTES");
        const auto reads = std::to_array<std::function<std::string()>>({
            [&] {
              TStringStream saved{std::string()};
              otherNotes.SaveToStream(saved);
              return saved.DataString();
            },
            [&] { return ReadLongValue(&otherNotes); },
            [&] {
              bool more = true;
              const std::string text = ReadLongValueChunk(&otherNotes, 0, -1, more);
              return more ? text + "+" : text;
            },
            [&] { return ReadLongValue(other->FieldByName("RAW")); },
        });
        // The alias reads each value once (a save to a stream gives the
        // whole storage, the companion aside), then the first alias edits.
        std::vector<std::string> before;
        for (const auto& read : reads) before.push_back(read());
        const std::string expected[] = {notes, notes, notes, raw};
        for (size_t r = 0; r < reads.size(); ++r)
          if (before[r].substr(0, expected[r].size()) != expected[r] ||
              (r > 0 && before[r].size() != expected[r].size()))
            return static_cast<int>(r) + 10;
        docs_->Edit();
        for (size_t r = 0; r < reads.size(); ++r)
          if (reads[r]() != before[r]) return static_cast<int>(r) + 1;
        docs_->Cancel();
        return 0;
      },
      10);
  EXPECT_EQ(0, child.Answer());
}

TEST_F(LongValueTest, SideFileValuesAreWrittenInPlace) {
  const int32_t counter = docs_->ChangeCounter();
  AppendWith(*docs_, [&] { WriteLongValue(F("BLST_BODY"), "a long text"); });
  const int32_t blob = F("BLST_BODY").GetAsInteger();
  EXPECT_GT(blob, 0);
  EXPECT_TRUE(SideFileExists());
  EXPECT_EQ("a long text", ReadLongValue(&F("BLST_BODY")));
  EXPECT_GT(docs_->ChangeCounter(), counter);

  // A second record appended while the first is current gets a blob of its
  // own.
  AppendWith(*docs_, [&] { WriteLongValue(F("BLST_BODY"), "second record"); });
  EXPECT_NE(blob, F("BLST_BODY").GetAsInteger());
  EXPECT_EQ("second record", ReadLongValue(&F("BLST_BODY")));
  docs_->First();
  EXPECT_EQ("a long text", ReadLongValue(&F("BLST_BODY")));

  EditWith([&] { WriteLongValue(F("BLST_BODY"), "short"); });
  EXPECT_EQ(blob, F("BLST_BODY").GetAsInteger());
  EXPECT_EQ("short", ReadLongValue(&F("BLST_BODY")));

  const struct {
    int32_t offset, count;
    std::string text;
    bool more;
  } chunks[] = {{0, 2, "sh", true}, {2, -1, "ort", false}, {3, 10, "rt", false}, {5, 1, "", false},
                {9, 2, "", false}};
  for (const auto& c : chunks) {
    bool more = !c.more;
    EXPECT_EQ(c.text, ReadLongValueChunk(&F("BLST_BODY"), c.offset, c.count, more)) << c.offset;
    EXPECT_EQ(c.more, more) << c.offset;
  }
}

TEST_F(LongValueTest, SideFileFieldHoldingZeroNeverCreatesTheSideFile) {
  AppendWith(*docs_, [&] { F("ID").SetAsInteger(1); });
  bool more = true;
  EXPECT_EQ("", ReadLongValue(&F("BLST_BODY")));
  EXPECT_EQ("", ReadLongValueChunk(&F("BLST_BODY"), 0, -1, more));
  EXPECT_FALSE(more);
  EXPECT_FALSE(SideFileExists());
}

TEST_F(LongValueTest, TablesOfOneFileShareOneSideFile) {
  TUdbTable* second = Open("SECOND");
  AppendWith(*docs_, [&] { WriteLongValue(F("BLST_BODY"), "first"); });
  AppendWith(*second, [&] { WriteLongValue(*second->FieldByName("BLST_X"), "second"); });
  EXPECT_EQ(&SideFileOf(F("BLST_BODY")), &SideFileOf(*second->FieldByName("BLST_X")));
  EXPECT_NE(F("BLST_BODY").GetAsInteger(), second->FieldByName("BLST_X")->GetAsInteger());
  EXPECT_EQ("first", ReadLongValue(&F("BLST_BODY")));
  EXPECT_EQ("second", ReadLongValue(second->FieldByName("BLST_X")));
  EXPECT_EQ(dir_ / "docs.bls", SideFileOf(F("BLST_BODY")).FileName());
  // Shut-down closes it; the next start-up opens it again.
  units_.Finalize();
  UnitRunner again(kUnits);
  EXPECT_EQ("first", ReadLongValue(&F("BLST_BODY")));
}

TEST_F(LongValueTest, AStreamWriteReplacesTheBlobWhenItIsFinished) {
  AppendWith(*docs_, [&] { WriteLongValue(F("BLST_BODY"), "old value"); });
  const int32_t old = F("BLST_BODY").GetAsInteger();
  TBlobFile& side = SideFileOf(F("BLST_BODY"));
  // A first piece that does not truncate starts from a copy of the old value.
  docs_->Edit();
  WriteLongValueChunk(F("BLST_BODY"), "NEW", 3, 0, {.first = true, .key = "k"});
  EXPECT_EQ("old value", ReadLongValue(&F("BLST_BODY")));  // not yet the field's
  WriteLongValueChunk(F("BLST_BODY"), " end", 4, 9, {.final = true, .key = "k"});
  docs_->Post();
  const int32_t fresh = F("BLST_BODY").GetAsInteger();
  EXPECT_NE(old, fresh);
  EXPECT_EQ("NEW value end", ReadLongValue(&F("BLST_BODY")));
  // The old blob lives until the write is finished.
  EXPECT_EQ(9, side.BlobOpen(old));
  side.BlobClose(old);
  FinishLongValueWrite(F("BLST_BODY"), "k");
  EXPECT_THROW(side.BlobOpen(old), EBlobException);
  EXPECT_EQ("NEW value end", ReadLongValue(&F("BLST_BODY")));

  // A stream that ends before its final piece: finishing deletes its blob
  // and the field keeps its value.
  docs_->Edit();
  WriteLongValueChunk(F("BLST_BODY"), "lost", 4, 0, {.truncate = true, .first = true, .key = "gone"});
  docs_->Cancel();
  const int32_t freeBefore = side.Header().freeHead;
  FinishLongValueWrite(F("BLST_BODY"), "gone");
  EXPECT_NE(freeBefore, side.Header().freeHead);
  EXPECT_EQ("NEW value end", ReadLongValue(&F("BLST_BODY")));

  // An appended record takes the stream's blob; nothing is left to delete.
  AppendWith(*docs_, [&] {
    WriteLongValueChunk(F("BLST_BODY"), "one", 3, 0, {.truncate = true, .first = true, .key = "n", .inserting = true});
    WriteLongValueChunk(F("BLST_BODY"), "two", 3, 3, {.final = true, .key = "n", .inserting = true});
  });
  EXPECT_EQ("onetwo", ReadLongValue(&F("BLST_BODY")));
  const int32_t freeAfter = side.Header().freeHead;
  FinishLongValueWrite(F("BLST_BODY"), "n");
  EXPECT_EQ(freeAfter, side.Header().freeHead);
  docs_->First();
  EXPECT_EQ("NEW value end", ReadLongValue(&F("BLST_BODY")));
}

TEST_F(LongValueTest, AFailedPieceLeavesTheStreamUsable) {
  AppendWith(*docs_, [&] {
    // Past the new blob's end: the side file refuses the seek.
    EXPECT_THROW(WriteLongValueChunk(F("BLST_BODY"), "x", 1, 100, {.first = true, .key = "s", .inserting = true}),
                 EBlobException);
    WriteLongValueChunk(F("BLST_BODY"), "ok", 2, 0, {.truncate = true, .final = true, .key = "s", .inserting = true});
  });
  EXPECT_EQ("ok", ReadLongValue(&F("BLST_BODY")));
}

TEST_F(LongValueTest, AWholeValueWithoutKeyGoesToTheFieldsBlob) {
  AppendWith(*docs_, [&] {
    WriteLongValueChunk(F("BLST_BODY"), "abc", 3, 0, {.truncate = true, .first = true, .final = true});
  });
  const int32_t blob = F("BLST_BODY").GetAsInteger();
  EXPECT_EQ("abc", ReadLongValue(&F("BLST_BODY")));
  // Pieces without key all go to the one blob the first piece made.
  AppendWith(*docs_, [&] {
    WriteLongValueChunk(F("BLST_BODY"), "one", 3, 0, {.truncate = true, .first = true, .inserting = true});
    WriteLongValueChunk(F("BLST_BODY"), "two", 3, 3, {.inserting = true});
    WriteLongValueChunk(F("BLST_BODY"), "!", 1, 6, {.final = true, .inserting = true});
  });
  EXPECT_EQ("onetwo!", ReadLongValue(&F("BLST_BODY")));
  docs_->First();
  const int32_t counter = docs_->ChangeCounter();
  EditWith([&] {
    WriteLongValueChunk(F("BLST_BODY"), "xy", 2, 0,
                        {.truncate = true, .first = true, .final = true, .key = "w", .whole = true});
  });
  EXPECT_EQ(blob, F("BLST_BODY").GetAsInteger());
  EXPECT_EQ("xy", ReadLongValue(&F("BLST_BODY")));
  EXPECT_GT(docs_->ChangeCounter(), counter);
}

TEST_F(LongValueTest, AFailedSideFileReadIsReportedNotRaised) {
  AppendWith(*docs_, [&] { WriteLongValue(F("BLST_BODY"), "x"); });
  // A number that is no blob of the side file.
  EditWith([&] { F("BLST_BODY").SetAsInteger(100000); });
  EXPECT_EQ("", ReadLongValue(&F("BLST_BODY")));
  EXPECT_EQ(udbSideFileReadFailed.code, LastError());
  bool more = true;
  EXPECT_EQ("", ReadLongValueChunk(&F("BLST_BODY"), 0, -1, more));
  EXPECT_FALSE(more);
  // A write reports the lost blob and takes a new one.
  EditWith([&] { WriteLongValue(F("BLST_BODY"), "again"); });
  EXPECT_NE(100000, F("BLST_BODY").GetAsInteger());
  EXPECT_EQ("again", ReadLongValue(&F("BLST_BODY")));
}

TEST_F(LongValueTest, StringListsAreRegisteredAtStartUp) {
  const tRegRecord* entry = FindRecordClass(TStringList::StaticClassInfo());
  ASSERT_NE(nullptr, entry);
  TStringList written;
  written.SetText("one\ntwo\n");
  AppendWith(*docs_, [&] {
    entry->writer(F("NOTES"), &written);
    entry->writer(F("BLEN_RAW"), &written);
  });
  for (const char* name : {"NOTES", "BLEN_RAW"}) {
    TStringList read;
    TObject* object = &read;
    entry->reader(F(name), object);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), (std::vector<std::string>{read.Strings(0), read.Strings(1)}))
        << name;
  }
  // A class entered again keeps one entry with the new routines.
  RegisterRecordClass(TStringList::StaticClassInfo(), &ReadStringsValue, nullptr);
  EXPECT_EQ(entry, FindRecordClass(TStringList::StaticClassInfo()));
  EXPECT_EQ(nullptr, entry->writer);
  units_.Finalize();
  EXPECT_EQ(nullptr, FindRecordClass(TStringList::StaticClassInfo()));
}

TEST_F(LongValueTest, SaveFailuresRaiseFromStartUpOn) {
  EXPECT_THROW(ProcessErrorDescriptor(udbPropertySaveFailed, {"E", "P", "C", "T", "F"}), ProcessErrorException);
  EXPECT_THROW(ProcessErrorDescriptor(udbFieldSizeExceeded, {"UDB", "T", "F", 10, 5}), ProcessErrorException);
}

}  // namespace
}  // namespace qx
