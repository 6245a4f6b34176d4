#include "UPropFldUDB.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/errors/errorsLib.h"
#include "platform/classes/StringList.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/CrashingFileEnv.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"
#include "udb/components/UdbFile.h"
#include "udb/storage/UdbCodes.h"
#include "udb/testing/UdbCrashSweep.h"
#include "udb/testing/UdbTestFiles.h"
#include "udb/testing/UdbTestTables.h"

// AddressSanitizer's allocator keeps freed memory aside for a while instead
// of giving it out again: there the peak memory of a process tells how much
// it allocated in all, not how much it held at once.
#if defined(__SANITIZE_ADDRESS__)
#define QX_FREED_MEMORY_HELD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_FREED_MEMORY_HELD 1
#endif
#endif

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
  TUdbTable* Open(const std::string& name, const std::string& alias = "Docs") {
    auto* table = new TUdbTable(owner_);
    table->SetAlias(alias);
    table->SetTableName(name);
    table->Open();
    return table;
  }
  // DOCS opened through a second alias "Second" of the same file: a table
  // with its own cursor and its own held pages.
  TUdbTable* OpenThroughASecondAlias() {
    auto* file = new TUdbFile(owner_);
    file->SetFileName(path_);
    file->SetAlias("Second");
    return Open("DOCS", "Second");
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
// each read gives the stored value and waits for nothing, whether the alias
// holds the values' pages from reads before the edit or, opened before the
// edit and having read nothing, reads them from the file without the lock.
// In a forked child, whose alarm ends a read that would wait for ever.
TEST_F(LongValueTest, ReadsBesideAnotherAliasEditThatWroteNothingDoNotWait) {
  const std::string notes = TextPattern(70000);
  const std::string raw = TextPattern(9000, 'A');
  AppendWith(*docs_, [&] {
    WriteLongValue(F("NOTES"), notes);
    WriteLongValue(F("RAW"), raw);
  });
  for (const bool readBeforeTheEdit : {true, false}) {
    SCOPED_TRACE(readBeforeTheEdit ? "pages held" : "nothing read yet");
    testing::ForkedChild child(
        [&](testing::ForkedChild&) {
          auto* other = OpenThroughASecondAlias();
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
          // A save to a stream gives the whole storage, the companion aside.
          const std::string expected[] = {notes, notes, notes, raw};
          const auto readsRight = [&](size_t r) {
            const std::string got = reads[r]();
            return got.substr(0, expected[r].size()) == expected[r] &&
                   (r == 0 || got.size() == expected[r].size());
          };
          if (readBeforeTheEdit)
            for (size_t r = 0; r < reads.size(); ++r)
              if (!readsRight(r)) return static_cast<int>(r) + 10;
          docs_->Edit();
          for (size_t r = 0; r < reads.size(); ++r)
            if (!readsRight(r)) return static_cast<int>(r) + 1;
          docs_->Cancel();
          return 0;
        },
        10);
    EXPECT_EQ(0, child.Answer());
  }
}

TEST_F(LongValueTest, SideFileValuesAreReplacedAtThePost) {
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

  // A new value goes to a new blob; the old one is freed once the record
  // names the new one.
  docs_->Edit();
  WriteLongValue(F("BLST_BODY"), "short");
  EXPECT_EQ("a long text", ReadLongValue(&F("BLST_BODY")));  // the posted version until the post
  docs_->Post();
  EXPECT_NE(blob, F("BLST_BODY").GetAsInteger());
  EXPECT_EQ("short", ReadLongValue(&F("BLST_BODY")));
  EXPECT_THROW(SideFileOf(F("BLST_BODY")).BlobOpen(blob), EBlobException);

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

// A table of a second alias shows the first record; the first alias then
// gives it a new side-file value (its old blob deleted at the post) and
// gives the second record one, which takes the blocks the old blob freed.
// The shown record is changed: the second alias's reads of its value (whole,
// part, size) give 15, never the second record's value nor nothing, while
// its fields show what it read; after a move, the new value.
TEST_F(LongValueTest, ASideFileValueReadIsTheShownRecordsAfterAnotherAliasReplacedIt) {
  AppendWith(*docs_, [&] {
    F("ID").SetAsInteger(1);
    WriteLongValue(F("BLST_BODY"), "first");
  });
  AppendWith(*docs_, [&] {
    F("ID").SetAsInteger(2);
    WriteLongValue(F("BLST_BODY"), "second");
  });
  auto* seen = OpenThroughASecondAlias();
  ASSERT_EQ(1, seen->FieldByName("ID")->GetAsInteger());
  ASSERT_EQ("first", ReadLongValue(seen->FieldByName("BLST_BODY")));
  docs_->First();
  EditWith([&] { WriteLongValue(F("BLST_BODY"), "first, replaced"); });
  docs_->GoTo(1);
  EditWith([&] { WriteLongValue(F("BLST_BODY"), "second, replaced"); });
  TUdbField& body = *seen->FieldByName("BLST_BODY");
  bool more = false;
  for (const auto& read : std::vector<std::function<void()>>{[&] { ReadLongValue(&body); },
                                                             [&] { ReadLongValueChunk(&body, 1, 3, more); },
                                                             [&] { SideFileValueSize(body); }}) {
    try {
      read();
      ADD_FAILURE() << "read the value of a changed record";
    } catch (const EUdbError& error) {
      EXPECT_EQ(udbRecordNotFound, error.Code());
    }
  }
  EXPECT_EQ(1, seen->FieldByName("ID")->GetAsInteger());
  seen->First();
  EXPECT_EQ("first, replaced", ReadLongValue(&body));
}

// A table of a second alias, in the thread that then opens an edit on the
// first and writes a stored value in place, reads the fields of the record
// it has read before: they come from what it holds and wait for nothing,
// also after a level of its lock was taken and given back meanwhile. In a
// forked child, whose alarm ends a read that would wait for ever.
TEST_F(LongValueTest, HeldFieldsBesideAnotherAliasWrittenEditDoNotWait) {
  AppendWith(*docs_, [&] {
    F("ID").SetAsInteger(1);
    WriteLongValue(F("NOTES"), TextPattern(600));
  });
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        auto* other = OpenThroughASecondAlias();
        if (other->FieldByName("ID")->GetAsInteger() != 1) return 1;
        other->Lock();
        other->Unlock();
        docs_->First();
        docs_->Edit();
        WriteLongValueChunk(F("NOTES"), "xyz", 3, 10, {});
        if (other->FieldByName("ID")->GetAsInteger() != 1) return 2;
        docs_->Cancel();
        return 0;
      },
      5);
  EXPECT_EQ(0, child.Answer());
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

TEST_F(LongValueTest, AStreamWriteReplacesTheBlobAtThePost) {
  AppendWith(*docs_, [&] { WriteLongValue(F("BLST_BODY"), "old value"); });
  const int32_t old = F("BLST_BODY").GetAsInteger();
  TBlobFile& side = SideFileOf(F("BLST_BODY"));
  // A first piece that does not truncate starts from a copy of the old value.
  docs_->Edit();
  WriteLongValueChunk(F("BLST_BODY"), "NEW", 3, 0, {.first = true, .key = "k"});
  EXPECT_EQ("old value", ReadLongValue(&F("BLST_BODY")));  // not yet the field's
  WriteLongValueChunk(F("BLST_BODY"), " end", 4, 9, {.final = true, .key = "k"});
  // The stream ends before the post, as a dataset's does: the old blob
  // lives on until the post.
  FinishLongValueWrite(F("BLST_BODY"), "k");
  EXPECT_EQ(9, side.BlobOpen(old));
  side.BlobClose(old);
  docs_->Post();
  const int32_t fresh = F("BLST_BODY").GetAsInteger();
  EXPECT_NE(old, fresh);
  EXPECT_EQ("NEW value end", ReadLongValue(&F("BLST_BODY")));
  EXPECT_THROW(side.BlobOpen(old), EBlobException);
  EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), side.Header().pending);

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

TEST_F(LongValueTest, AWholeValueWithoutKeyGoesToANewBlob) {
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
  EXPECT_NE(blob, F("BLST_BODY").GetAsInteger());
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

// ---- Rewrites of side-file values: cancel, crashes and kills ----

// The side-file blobs that none of `named` is: blocks off the free list and
// off every named blob's chain that open as blobs.
std::vector<int32_t> UnnamedBlobs(TBlobFile& file, const std::set<int32_t>& named) {
  std::set<int32_t> reached;
  const auto walk = [&](int32_t block) {
    while (block != 0 && reached.insert(block).second) block = file.GetNextBlockNum(block);
  };
  walk(file.Header().freeHead);
  for (const int32_t id : named) walk(id);
  std::vector<int32_t> unnamed;
  for (int32_t block = 1; block <= file.BlockCount(); ++block) {
    if (reached.contains(block)) continue;
    try {
      file.BlobOpen(block);
      file.BlobClose(block);
      unnamed.push_back(block);
    } catch (const EBlobException&) {
      // A block no blob starts with: a leak of the free list at most.
    }
  }
  return unnamed;
}

// Values a writer left pending when its process ended, found at the side
// file's first open while another alias's edit has written a stored value
// (its table is not at rest): the open leaves them pending rather than wait
// for that edit, and the process's next edit end of the file's tables
// settles them by the records. In a forked child, whose alarm ends an open
// that would wait.
TEST_F(LongValueTest, ValuesLeftPendingBesideAnEditThatWroteAreSettledAtAnEditEnd) {
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        AppendWith(*docs_, [&] {
          WriteLongValue(F("BLST_BODY"), "old");
          WriteLongValue(F("NOTES"), "notes");
        });
        docs_->Edit();
        WriteLongValue(F("BLST_BODY"), "new");
        units_.Finalize();  // the values of the open edit stay pending
        docs_->Cancel();
        UnitRunner again(kUnits);
        auto* file = new TUdbFile(owner_);
        file->SetFileName(path_);
        file->SetAlias("Other");
        auto* other = new TUdbTable(owner_);
        other->SetAlias("Other");
        other->SetTableName("DOCS");
        other->Open();
        TUdbField& body = *other->FieldByName("BLST_BODY");
        const int32_t stored = body.GetAsInteger();  // the record's page is held from here on
        docs_->Edit();
        WriteLongValue(F("NOTES"), "changed");
        // Its first open. A read of the value would wait for the edit: it
        // is the record's only while the record stands in a posted state.
        TBlobFile& side = SideFileOf(body);
        if (side.EmptyPendingSlots() != kBlobPendingSlots - 2) return 2;
        docs_->Cancel();
        if (side.EmptyPendingSlots() != kBlobPendingSlots) return 3;
        if (!UnnamedBlobs(side, {stored}).empty()) return 4;
        if (ReadLongValue(&body) != "old") return 1;
        if (ReadLongValue(&F("BLST_BODY")) != "old" || ReadLongValue(&F("NOTES")) != "notes") return 5;
        return 0;
      },
      5);
  EXPECT_EQ(0, child.Answer());
}

// Where each write of the handles it opens lands, a write being a WriteAt
// or a Truncate, as a crashing environment counts them.
class FileWriteLog final : public FileEnvWrapper {
 public:
  struct Write {
    std::string path;
    int64_t offset;
    size_t count;
  };
  FileWriteLog() : FileEnvWrapper(FileEnv::Default()) {}
  std::vector<Write> writes;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this, path);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, FileWriteLog* log, std::string path)
        : FileHandleWrapper(std::move(target)), log_(log), path_(std::move(path)) {}
    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      log_->writes.push_back({path_, offset, count});
      return FileHandleWrapper::WriteAt(offset, buffer, count);
    }
    FileResult Truncate(int64_t size) override {
      log_->writes.push_back({path_, size, 0});
      return FileHandleWrapper::Truncate(size);
    }

   private:
    FileWriteLog* log_;
    std::string path_;
  };
};

// Kills its own process at write `at` (counted as FileWriteLog counts), before
// that write reaches the file.
class KillingFileEnv final : public FileEnvWrapper {
 public:
  explicit KillingFileEnv(int64_t at) : FileEnvWrapper(FileEnv::Default()), at_(at) {}
  void Arm() { armed_ = true; }
  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  void Count() {
    if (armed_ && written_++ == at_) raise(SIGKILL);
  }
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, KillingFileEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      env_->Count();
      return FileHandleWrapper::WriteAt(offset, buffer, count);
    }
    FileResult Truncate(int64_t size) override {
      env_->Count();
      return FileHandleWrapper::Truncate(size);
    }

   private:
    KillingFileEnv* env_;
  };
  const int64_t at_;
  bool armed_ = false;
  int64_t written_ = 0;
};

using Values = std::map<int32_t, std::string>;  // ID to the record's value

// A value whose bytes tell it from every other.
std::string Value(char seed, size_t length) {
  return TextPattern(length, seed);
}

// One process's use of a UDB file and its side file: the unit started, the
// file open through `env`, the table DOCS open.
struct Session {
  inline static const UnitEntry kUnits[] = {UPropFldUDBUnit};

  Session(const std::string& path, FileEnv* env) : units(kUnits), owner(new TComponent(nullptr)) {
    try {
      auto* file = new TUdbFile(owner, env);
      file->SetFileName(path);
      file->SetAlias("Rewrite");
      table = new TUdbTable(owner);
      table->SetAlias("Rewrite");
      table->SetTableName("DOCS");
      table->Open();
    } catch (...) {
      owner->Free();  // the alias goes with it
      units.Finalize();
      throw;
    }
  }
  ~Session() {
    owner->Free();
    units.Finalize();
  }
  TUdbField& Body() { return *table->FieldByName("BLST_BODY"); }
  void Edit(int32_t id) {
    ASSERT_TRUE(table->FindKey({id}));
    table->Edit();
  }
  void Append(int32_t id) {
    table->Append();
    table->FieldByName("ID")->SetAsInteger(id);
  }
  // The next record of a packet append: `id` with a value of 200 bytes made
  // from its last digit, posted or cancelled.
  void AppendToPacket(int32_t id, bool posted = true) {
    table->FieldByName("ID")->SetAsInteger(id);
    WriteLongValue(Body(), Value(char('0' + id % 10), 200));
    if (posted)
      table->Post();
    else
      table->Cancel();
  }
  // Every record's value; the side file opens (and settles what a crash
  // left) on the way.
  Values Read() {
    Values values;
    for (table->First(); !table->Eof(); table->Next())
      values[table->FieldByName("ID")->GetAsInteger()] = ReadLongValue(&Body());
    return values;
  }
  // The blobs of the side file that no record names.
  std::vector<int32_t> Unnamed() {
    std::set<int32_t> named;
    for (table->First(); !table->Eof(); table->Next()) named.insert(Body().GetAsInteger());
    table->First();
    return UnnamedBlobs(SideFileOf(Body()), named);
  }

  UnitRunner units;
  TComponent* owner;
  TUdbTable* table = nullptr;
};

// The faults tried at a write: the UDB file's as its own sweeps tear them;
// the side file's lost, or torn at each 512-byte sector boundary inside the
// write (its format rests on sectors landing whole).
std::vector<testing::UdbFault> FaultsOf(const FileWriteLog::Write& write, const std::string& sidePath) {
  if (write.path != sidePath) return testing::UdbSweepFaults();
  std::vector<testing::UdbFault> faults = {{testing::CrashingFileEnv::Fault::kDrop, 0}};
  for (int64_t s = (write.offset / 512 + 1) * 512; s < write.offset + int64_t(write.count); s += 512)
    faults.push_back({testing::CrashingFileEnv::Fault::kTear, size_t(s - write.offset)});
  return faults;
}

// A file "docs.udb" with the keyed table DOCS (ID, BLST_BODY) whose records
// 1 to 3 hold side-file values, in a side file of 64-byte blocks: a value
// of a few hundred bytes takes several blocks, and a rewrite grows the file.
class SideFileRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(64, 4); }
  // Creates "docs.udb" afresh, with no side file yet: its table DOCS of
  // (ID, BLST_BODY) keyed on its first `keyFields`, with a binary PAD of
  // `padBytes` (when not 0) to set how many records share a page.
  void CreateDocs(uint8_t keyFields, uint16_t pageSize, uint16_t padBytes = 0) {
    std::filesystem::remove(path_);
    std::filesystem::remove(sidePath_);
    TUdbTableDescriptor docs{
        "DOCS", keyFields, pageSize, {Field("ID", udbFtLongInt), Field("BLST_BODY", udbFtLongInt)}};
    if (padBytes != 0) docs.fields.push_back(Field("PAD", udbFtBinary, padBytes));
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    testing::DescribeTables(creator, {docs});
    ASSERT_EQ(udbOk, creator.Create());
  }
  void Build(int32_t blockSize, int32_t blocks) {
    ASSERT_NO_FATAL_FAILURE(CreateDocs(1, 4096));
    TBlobFile().CreateNew(sidePath_, blockSize, blocks);
    Session session(path_, FileEnv::Default());
    for (const auto& [id, value] : before_) {
      session.Append(id);
      WriteLongValue(session.Body(), value);
      session.table->Post();
    }
    base_ = testing::FileBytes(path_);
    sideBase_ = testing::FileBytes(sidePath_);
  }
  void Restore() {
    testing::PutFileBytes(path_, base_);
    testing::PutFileBytes(sidePath_, sideBase_);
  }
  // The recovering open after the crash at write `k` (the side file's
  // purge and sweep, the table's replay), itself crashed at one of its
  // writes (k modulo their count), lost or torn as a write of its file is.
  void CrashTheRecovery(size_t k) {
    const std::vector<uint8_t> crashed = testing::FileBytes(path_);
    const std::vector<uint8_t> sideCrashed = testing::FileBytes(sidePath_);
    FileWriteLog log;
    {
      Session session(path_, &log);
      (void)session.Read();
    }
    testing::PutFileBytes(path_, crashed);
    testing::PutFileBytes(sidePath_, sideCrashed);
    if (log.writes.empty()) return;
    const FileWriteLog::Write& write = log.writes[k % log.writes.size()];
    const std::vector<testing::UdbFault> faults = FaultsOf(write, sidePath_);
    const testing::UdbFault& fault = faults[k % faults.size()];
    SCOPED_TRACE(::testing::Message() << "recovery crashed at write " << k % log.writes.size() << " of "
                                      << log.writes.size() << ", torn after " << fault.tornBytes);
    testing::CrashingFileEnv env;
    env.CrashAt(int64_t(k % log.writes.size()), fault.fault, fault.tornBytes);
    try {
      Session session(path_, &env);
      (void)session.Read();
    } catch (const Exception&) {
      // The dying process read back what never reached the disk.
    }
  }
  // Reads the files afresh: `before` or `after`, all blobs named, no slot
  // still pending.
  void ExpectWhole(const Values& after) {
    Session session(path_, FileEnv::Default());
    const Values values = session.Read();
    EXPECT_TRUE(values == before_ || values == after) << values.size() << " records";
    EXPECT_EQ(std::vector<int32_t>{}, session.Unnamed());
    EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), SideFileOf(session.Body()).Header().pending);
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "docs.udb";
  const std::string sidePath_ = dir_ / "docs.bls";
  const Values before_ = {{1, Value('a', 150)}, {2, Value('b', 150)}, {3, Value('c', 150)}};
  std::vector<uint8_t> base_, sideBase_;
};

// What each rewrite does, and the values it leaves when it runs whole.
struct Rewrite {
  const char* name;
  std::function<void(Session&)> run;
  Values after;
};

std::vector<Rewrite> Rewrites(const Values& before) {
  const auto with = [&](int32_t id, const std::string& value) {
    Values after = before;
    after[id] = value;
    return after;
  };
  const std::string streamed = "NEW" + before.at(2).substr(3) + " end";
  return {
      {"edit, read, post",
       [](Session& s) {
         s.Edit(2);
         WriteLongValue(s.Body(), Value('x', 300));
         // A read meanwhile gives the posted value, and leaves its blob as
         // pending as the edit made it.
         EXPECT_EQ(Value('b', 150), ReadLongValue(&s.Body()));
         s.table->Post();
       },
       with(2, Value('x', 300))},
      {"edit twice, post",
       [](Session& s) {
         s.Edit(2);
         WriteLongValue(s.Body(), Value('y', 100));
         WriteLongValue(s.Body(), Value('x', 300));
         s.table->Post();
       },
       with(2, Value('x', 300))},
      {"edit, cancel",
       [](Session& s) {
         s.Edit(2);
         WriteLongValue(s.Body(), Value('x', 300));
         s.table->Cancel();
       },
       before},
      {"append, post",
       [](Session& s) {
         s.Append(4);
         WriteLongValue(s.Body(), Value('z', 200));
         s.table->Post();
       },
       with(4, Value('z', 200))},
      // A stream's pieces, its finish before the post, as a dataset's.
      {"stream, finish, post",
       [](Session& s) {
         s.Edit(2);
         WriteLongValueChunk(s.Body(), "NEW", 3, 0, {.first = true, .key = "k"});
         WriteLongValueChunk(s.Body(), " end", 4, 150, {.final = true, .key = "k"});
         FinishLongValueWrite(s.Body(), "k");
         s.table->Post();
       },
       with(2, streamed)},
      // A packet stores its records at the packet's post only: a crash
      // before it leaves no record, and no blob, of it.
      {"packet append, packet post",
       [](Session& s) {
         s.table->PacketAppend();
         s.AppendToPacket(4);
         s.AppendToPacket(5);
         s.table->PacketPost();
       },
       [&] {
         Values after = with(4, Value('4', 200));
         after[5] = Value('5', 200);
         return after;
       }()},
      {"packet append, a record cancelled, packet post",
       [](Session& s) {
         s.table->PacketAppend();
         s.AppendToPacket(4);
         s.AppendToPacket(5, /*posted=*/false);
         s.table->PacketPost();
       },
       with(4, Value('4', 200))},
      {"packet append never posted",
       [](Session& s) {
         s.table->PacketAppend();
         s.AppendToPacket(4);
         s.AppendToPacket(5);
       },
       before},
      {"stream, finish, cancel",
       [](Session& s) {
         s.Edit(2);
         WriteLongValueChunk(s.Body(), "NEW", 3, 0, {.first = true, .key = "k"});
         WriteLongValueChunk(s.Body(), " end", 4, 150, {.final = true, .key = "k"});
         FinishLongValueWrite(s.Body(), "k");
         s.table->Cancel();
       },
       before},
  };
}

TEST_F(SideFileRewriteTest, EveryCrashLeavesTheOldOrTheNewValueAndEveryBlobNamed) {
  for (const Rewrite& rewrite : Rewrites(before_)) {
    SCOPED_TRACE(rewrite.name);
    Restore();
    FileWriteLog log;
    {
      Session session(path_, &log);
      log.writes.clear();
      rewrite.run(session);
    }
    const std::vector<FileWriteLog::Write> writes = log.writes;
    {
      Session session(path_, FileEnv::Default());
      EXPECT_TRUE(session.Read() == rewrite.after) << "the rewrite run whole";
      EXPECT_EQ(std::vector<int32_t>{}, session.Unnamed());
    }
    for (size_t k = 0; k < writes.size(); ++k)
      for (const testing::UdbFault& fault : FaultsOf(writes[k], sidePath_)) {
        SCOPED_TRACE(::testing::Message() << "crash at write " << k << " of " << writes.size() << " ("
                                          << writes[k].path << "), torn after " << fault.tornBytes);
        Restore();
        testing::CrashingFileEnv env;
        {
          Session session(path_, &env);
          env.Reset();
          env.CrashAt(int64_t(k), fault.fault, fault.tornBytes);
          try {
            rewrite.run(session);
          } catch (const Exception&) {
            // The dying process read back what never reached the disk.
          }
        }
        CrashTheRecovery(k);
        ExpectWhole(rewrite.after);
        if (HasFailure()) return;
      }
  }
}

// A writer process killed while it writes a value of a few megabytes, or
// on the way to its post, or while it settles the blobs after it.
TEST_F(SideFileRewriteTest, AKilledWriterLeavesTheOldOrTheNewValue) {
  Build(kSideFileBlockSize, kSideFileInitialBlocks);
  const std::string large = Value('L', 3 << 20);
  const auto rewrite = [&](FileEnv* env, const std::function<void()>& arm) {
    Session session(path_, env);
    arm();
    session.Edit(2);
    WriteLongValue(session.Body(), large);
    session.table->Post();
  };
  FileWriteLog log;
  rewrite(&log, [&] { log.writes.clear(); });
  const auto writes = int64_t(log.writes.size());
  ASSERT_GT(writes, 1000);
  for (const int64_t k : {writes / 4, writes / 2, writes * 3 / 4, writes - 4, writes - 1}) {
    SCOPED_TRACE(::testing::Message() << "killed at write " << k << " of " << writes);
    Restore();
    testing::ForkedChild writer([&](testing::ForkedChild&) {
      KillingFileEnv env(k);
      rewrite(&env, [&] { env.Arm(); });
      return 1;  // not killed
    });
    EXPECT_EQ(-1, writer.Answer());
    ExpectWhole({{1, before_.at(1)}, {2, large}, {3, before_.at(3)}});
  }
}

// The calls an edit goes through: the engine's own, or the table
// component's.
enum class Layer { kEngine, kComponent };

const char* NameOf(Layer layer) {
  return layer == Layer::kEngine ? "engine" : "component";
}

// An edit of the record with key `id`, a post or a cancel, through `layer`:
// false when the engine refused it.
bool EditThrough(Session& s, Layer layer, int32_t id) {
  if (!s.table->FindKey({id})) return false;
  if (layer == Layer::kEngine)
    return s.table->Database().Edit(s.table->TableIndex(), s.table->RecordNumber()) == udbOk;
  s.table->Edit();
  return true;
}
bool PostThrough(Session& s, Layer layer) {
  int32_t position = 0;
  if (layer == Layer::kEngine) return s.table->Database().Post(s.table->TableIndex(), position) == udbOk;
  s.table->Post();
  return true;
}
bool CancelThrough(Session& s, Layer layer) {
  if (layer == Layer::kEngine) return s.table->Database().Cancel(s.table->TableIndex()) == udbOk;
  s.table->Cancel();
  return true;
}

// A value posted through either layer is the record's from its post on: a
// later edit of the record that writes another value and is cancelled
// (through either layer), or that is still open when its process ends,
// leaves it, at once and in the next process, with no blob left that no
// record names and no slot pending.
TEST_F(SideFileRewriteTest, APostedValueOutlivesALaterEditThatIsNotPosted) {
  const std::string posted = Value('B', 300);
  Values after = before_;
  after[2] = posted;
  for (const Layer posting : {Layer::kEngine, Layer::kComponent})
    for (const std::optional<Layer> cancelling :
         {std::optional(Layer::kEngine), std::optional(Layer::kComponent), std::optional<Layer>()}) {
      SCOPED_TRACE(::testing::Message()
                   << "posted through the " << NameOf(posting) << ", "
                   << (cancelling ? std::string("cancelled through the ") + NameOf(*cancelling)
                                  : std::string("left open")));
      Restore();
      testing::ForkedChild process([&](testing::ForkedChild&) {
        // Never closed: the process ends with whatever is open.
        Session& s = *new Session(path_, FileEnv::Default());
        if (!EditThrough(s, posting, 2)) return 1;
        WriteLongValue(s.Body(), posted);
        if (!PostThrough(s, posting)) return 2;
        if (!EditThrough(s, cancelling.value_or(Layer::kComponent), 2)) return 3;
        WriteLongValue(s.Body(), Value('C', 200));
        if (ReadLongValue(&s.Body()) != posted) return 4;
        if (!cancelling) return 0;  // the process ends with the edit open
        if (!CancelThrough(s, *cancelling)) return 5;
        if (ReadLongValue(&s.Body()) != posted) return 6;
        if (!s.Unnamed().empty()) return 7;
        if (SideFileOf(s.Body()).EmptyPendingSlots() != kBlobPendingSlots) return 8;
        return 0;
      });
      EXPECT_EQ(0, process.Answer());
      Session s(path_, FileEnv::Default());
      EXPECT_TRUE(s.Read() == after);
      EXPECT_EQ(std::vector<int32_t>{}, s.Unnamed());
      EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), SideFileOf(s.Body()).Header().pending);
    }
}

// Appends and edits posted through the engine's own calls settle their
// values as they go: however many there are, none is left pending, each
// record keeps its own, and a component's edit of a long value after them
// finds a slot.
TEST_F(SideFileRewriteTest, EnginePostsLeaveNoValuePending) {
  Session s(path_, FileEnv::Default());
  TODatabase& database = s.table->Database();
  const int32_t table = s.table->TableIndex();
  Values expected = before_;
  for (int32_t id = 4; id < 44; ++id) {
    ASSERT_EQ(udbOk, database.Append(table));
    s.table->FieldByName("ID")->SetAsInteger(id);
    expected[id] = Value(char('0' + id % 10), 100);
    WriteLongValue(s.Body(), expected[id]);
    int32_t position = 0;
    ASSERT_EQ(udbOk, database.Post(table, position));
  }
  for (auto& [id, value] : expected) {
    ASSERT_TRUE(EditThrough(s, Layer::kEngine, id));
    value = Value(char('A' + id % 26), 120);
    WriteLongValue(s.Body(), value);
    ASSERT_TRUE(PostThrough(s, Layer::kEngine));
  }
  EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), SideFileOf(s.Body()).Header().pending);
  s.Edit(2);
  expected[2] = Value('z', 80);
  WriteLongValue(s.Body(), expected[2]);
  s.table->Post();
  EXPECT_TRUE(s.Read() == expected);
  EXPECT_EQ(std::vector<int32_t>{}, s.Unnamed());
  EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), SideFileOf(s.Body()).Header().pending);
}

// A writer that died with an edit open left its values pending: the first
// open of the side file in the next process settles them by the records,
// read without the lock while the table is at rest, so that it waits for
// no edit that has written nothing: one of another alias in the same
// thread, or one of another process. Each reader in a forked child, whose
// alarm ends a read that would wait.
TEST_F(SideFileRewriteTest, SettlingAKilledWritersValuesWaitsForNoEditThatWroteNothing) {
  const auto leavePending = [&] {
    Restore();
    testing::ForkedChild writer([&](testing::ForkedChild&) {
      Session& s = *new Session(path_, FileEnv::Default());  // never closed
      s.Edit(2);
      WriteLongValue(s.Body(), Value('k', 300));
      return 0;  // the process ends with the edit open
    });
    ASSERT_EQ(0, writer.Answer());
    const std::vector<uint8_t> side = testing::FileBytes(sidePath_);
    const TBlobFileHeader header =
        blob_format::DecodeHeader(std::span<const uint8_t, kBlobHeaderSize>(side.data(), kBlobHeaderSize));
    ASSERT_NE((std::array<int32_t, kBlobPendingSlots>{}), header.pending);
  };
  const auto readsStored = [&](Session& s, TUdbTable& reader) {
    return reader.FindKey({2}) && ReadLongValue(reader.FieldByName("BLST_BODY")) == before_.at(2) &&
           s.Unnamed().empty() && SideFileOf(s.Body()).EmptyPendingSlots() == kBlobPendingSlots;
  };
  {
    SCOPED_TRACE("another alias in the same thread");
    leavePending();
    testing::ForkedChild reader(
        [&](testing::ForkedChild&) {
          Session s(path_, FileEnv::Default());
          s.Edit(2);
          auto* file = new TUdbFile(s.owner);
          file->SetFileName(path_);
          file->SetAlias("Other");
          auto* other = new TUdbTable(s.owner);
          other->SetAlias("Other");
          other->SetTableName("DOCS");
          other->Open();
          if (!readsStored(s, *other)) return 1;
          s.table->Cancel();
          return 0;
        },
        5);
    EXPECT_EQ(0, reader.Answer());
  }
  {
    SCOPED_TRACE("another process");
    leavePending();
    testing::ForkedChild editor([&](testing::ForkedChild& self) {
      Session s(path_, FileEnv::Default());
      s.Edit(2);
      self.Tell();
      self.Await();
      s.table->Cancel();
      return 0;
    });
    ASSERT_TRUE(editor.Await());
    testing::ForkedChild reader(
        [&](testing::ForkedChild&) {
          Session s(path_, FileEnv::Default());
          return readsStored(s, *s.table) ? 0 : 1;
        },
        5);
    EXPECT_EQ(0, reader.Answer());
    editor.Tell();
    EXPECT_EQ(0, editor.Answer());
  }
  ExpectWhole(before_);
}

// A packet append whose edit buffer filled stores those records in the
// middle of the packet; the rest wait for the packet's post. A packet that
// ends without it (its process killed, or its table closed with the packet
// open) loses the records that waited, and with them every name of their
// values: no blob is left that no record names.
TEST_F(SideFileRewriteTest, APacketEndedUnpostedAfterAFullBufferLeavesNoBlobUnnamed) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "process killed" : "table closed");
    // Two records a page: the buffer of 64 pages fills at the 128th.
    ASSERT_NO_FATAL_FAILURE(CreateDocs(1, 4096, 2000));
    TBlobFile().CreateNew(sidePath_, 64, 4);
    testing::ForkedChild writer([&](testing::ForkedChild&) {
      Session* s = new Session(path_, FileEnv::Default());
      s->table->PacketAppend();
      for (int32_t id = 1; id <= 140; ++id) s->AppendToPacket(id);
      if (!killed) delete s;  // closed with the packet open
      return 0;               // killed: the process ends with it open
    });
    ASSERT_EQ(0, writer.Answer());
    Session s(path_, FileEnv::Default());
    const Values values = s.Read();
    EXPECT_EQ(128u, values.size()) << "the full buffer was stored";
    EXPECT_EQ(std::vector<int32_t>{}, s.Unnamed());
  }
}

// A child forked while an edit is open shares the side file with its
// parent; its closing its own copy of the UDB file ends nothing of the
// parent's: the value the parent's edit wrote is the record's at its post.
TEST_F(SideFileRewriteTest, AChildClosingItsCopyLeavesTheParentsEditWhole) {
  Session s(path_, FileEnv::Default());
  s.Edit(2);
  WriteLongValue(s.Body(), Value('x', 300));
  testing::ForkedChild child([&](testing::ForkedChild&) {
    s.table->Database().Close();
    return 0;
  });
  ASSERT_EQ(0, child.Answer());
  s.table->Post();
  EXPECT_EQ(Value('x', 300), ReadLongValue(&s.Body()));
  EXPECT_EQ(std::vector<int32_t>{}, s.Unnamed());
}

// A keyed packet whose records go to two places of the table is stored in
// two runs; a crash between them leaves the first run's records, and no
// blob of the records that were not stored: every blob the side file keeps
// is named by a record.
TEST_F(SideFileRewriteTest, ACrashBetweenAPacketsRunsLeavesNoBlobUnnamed) {
  const auto run = [](Session& s) {
    s.table->PacketAppend();
    s.AppendToPacket(5);
    s.AppendToPacket(0);
    s.table->PacketPost();
  };
  FileWriteLog log;
  {
    Session session(path_, &log);
    log.writes.clear();
    run(session);
  }
  const std::vector<FileWriteLog::Write> writes = log.writes;
  for (size_t k = 0; k < writes.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "crash at write " << k << " of " << writes.size());
    Restore();
    testing::CrashingFileEnv env;
    {
      Session session(path_, &env);
      env.Reset();
      env.CrashAt(int64_t(k), testing::CrashingFileEnv::Fault::kDrop, 0);
      try {
        run(session);
      } catch (const Exception&) {
        // The dying process read back what never reached the disk.
      }
    }
    Session session(path_, FileEnv::Default());
    const Values values = session.Read();
    EXPECT_EQ(std::vector<int32_t>{}, session.Unnamed()) << values.size() << " records";
    if (HasFailure()) return;
  }
}

// The side file's first open after a writer died reads every record of
// the file's tables to settle the values it left: in memory bounded as a
// scan's, not in a copy of every record page the tables hold (here 48 MB
// of them).
TEST_F(SideFileRewriteTest, SettlingAtTheOpenTakesBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(CreateDocs(0, 32768, 16000));
  testing::ForkedChild writer(
      [&](testing::ForkedChild&) {
        Session& s = *new Session(path_, FileEnv::Default());  // never closed
        TODatabase& database = s.table->Database();
        const int32_t table = s.table->TableIndex();
        int32_t position = 0;
        if (database.PacketAppend(table) != udbOk) return 1;
        for (int32_t k = 0; k < 3000; ++k)
          if (database.Post(table, position) != udbOk) return 2;
        if (database.PacketPost(table, position) != udbOk) return 3;
        s.table->Append();
        WriteLongValue(s.Body(), Value('a', 100));
        s.table->Post();
        s.table->Last();
        s.table->Edit();
        WriteLongValue(s.Body(), Value('b', 100));
        return 0;  // the process ends with the edit open
      },
      60);
  ASSERT_EQ(0, writer.Answer());
  const auto peakKiB = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  testing::ForkedChild reader(
      [&](testing::ForkedChild&) {
        Session s(path_, FileEnv::Default());
        const long before = peakKiB();
        TBlobFile& side = SideFileOf(s.Body());
        const long grown = (peakKiB() - before) >> 10;
        if (side.EmptyPendingSlots() != kBlobPendingSlots) return 255;  // not settled
        return int(std::min(grown, 254L));
      },
      60);
  const int grownMiB = reader.Answer();
  ASSERT_NE(255, grownMiB) << "not settled";
#ifndef QX_FREED_MEMORY_HELD
  EXPECT_LT(grownMiB, 24) << "MiB the settling took";
#endif
}

}  // namespace
}  // namespace qx
