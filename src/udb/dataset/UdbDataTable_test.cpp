#include "UdbDataTable.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "platform/processes/Units.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"
#include "udb/components/UdbError.h"
#include "udb/longvalues/UPropFldUDB.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx {
namespace {

// A file "items.udb" (alias "Items") with the table ITEMS keyed by ID and
// the table EMPTY, opened through a TUdbDatabase.
class UdbDataTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    ASSERT_EQ(udbOk, creator.AddTable("ITEMS", 1, 4096));
    ASSERT_EQ(udbOk, creator.AddField(0, "ID", udbFtLongInt, 4));
    ASSERT_EQ(udbOk, creator.AddField(0, "NAME", udbFtString, 20));
    ASSERT_EQ(udbOk, creator.AddField(0, "DAY", udbFtDate, 4));
    ASSERT_EQ(udbOk, creator.AddField(0, "STAMP", udbFtComp, 8));
    ASSERT_EQ(udbOk, creator.AddField(0, "RAW", udbFtBinary, 4));
    ASSERT_EQ(udbOk, creator.AddField(0, "DATA", udbFtBlob, 8));
    ASSERT_EQ(udbOk, creator.AddTable("EMPTY", 1, 4096));
    ASSERT_EQ(udbOk, creator.AddField(1, "ID", udbFtLongInt, 4));
    ASSERT_EQ(udbOk, creator.Create());
    database_.SetAlias("Items");
    database_.SetFileName(path_);
    database_.SetActive(true);
  }

  TUdbDataTable& Table(const std::string& name) {
    IqxTable* table = database_.FindTable(name);
    EXPECT_NE(nullptr, table);
    return *static_cast<TUdbDataTable*>(table->DataSet());
  }

  // ITEMS with these ids, appended in this order and named "N<id>".
  TUdbDataTable& Items(const std::vector<int32_t>& ids) {
    TUdbDataTable& items = Table("items");
    items.Open();
    for (const int32_t id : ids) {
      items.Append();
      items.FieldByName("ID").SetAsInteger(id);
      items.FieldByName("NAME").SetAsString("N" + std::to_string(id));
      items.Post();
    }
    items.First();
    return items;
  }

  static std::vector<int32_t> Ids(TDataSet& data) {
    std::vector<int32_t> ids;
    for (data.First(); !data.Eof(); data.Next()) ids.push_back(data.FieldByName("ID").AsInteger());
    return ids;
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "items.udb";
  TUdbDatabase database_;
};

// Between two UDB datasets a copy takes the stored value without its
// Variant, with what SetValue does besides: the field-change event, and the
// fields and states it refuses (left to the Variant, which raises).
TEST_F(UdbDataTableTest, ValuesCopyBetweenUdbDatasetsAsTheyAreStored) {
  const std::string copyPath = dir_ / "copy.udb";
  std::filesystem::copy_file(path_, copyPath);
  TUdbDataTable& items = Items({7});
  items.Edit();
  items.FieldByName("NAME").SetAsString("seven");
  items.FieldByName("DAY").SetAsDateTime(45000);
  items.FieldByName("STAMP").SetAsLargeInt(int64_t{1} << 40);
  items.Post();
  TUdbDatabase other;
  other.SetAlias("Copy");
  other.SetFileName(copyPath);
  other.SetActive(true);
  TDataSet& copy = *other.FindTable("ITEMS")->DataSet();
  copy.Open();
  EXPECT_FALSE(copy.CopyFieldValue(copy.FieldByName("ID"), items.FieldByName("ID")));  // browsing
  int changes = 0;
  copy.FieldByName("NAME").OnChange = [&changes](TField&) { ++changes; };
  copy.Append();
  for (const char* name : {"ID", "NAME", "DAY", "STAMP"})
    EXPECT_TRUE(copy.CopyFieldValue(copy.FieldByName(name), items.FieldByName(name))) << name;
  EXPECT_EQ(1, changes);
  for (const auto& [to, from] : {std::pair{"RAW", "RAW"}, {"DATA", "DATA"}, {"DAY", "ID"}, {"ID", "ID"}}) {
    copy.FieldByName("ID").SetReadOnly(std::string(to) == "ID");
    EXPECT_FALSE(copy.CopyFieldValue(copy.FieldByName(to), items.FieldByName(from))) << to;
  }
  copy.FieldByName("ID").SetReadOnly(false);
  EXPECT_FALSE(items.CopyFieldValue(items.FieldByName("ID"), copy.FieldByName("ID")));  // items browses
  copy.Post();
  copy.First();
  EXPECT_EQ(7, copy.FieldByName("ID").AsInteger());
  EXPECT_EQ("seven", copy.FieldByName("NAME").AsString());
  EXPECT_EQ(45000, copy.FieldByName("DAY").AsDateTime());
  EXPECT_EQ(int64_t{1} << 40, copy.FieldByName("STAMP").AsLargeInt());
}

// Fields declared otherwise than the stored ones: a copy between UDB
// datasets stores what SetValue stores (BCD rounds a double, a small
// integer refuses a 32-bit value out of its range, a short string cuts a
// longer text); the stored bytes are taken as they are only where the
// destination's class keeps every stored value unchanged.
TEST(UdbDataTableCopy, DeclaredFieldsCopyAsSetValueStores) {
  const testing::ScopedTempDir dir;
  struct Stored {
    const char* name;
    uint8_t type;
    uint16_t size;
    TFieldType declared;  // as the dataset would declare it
    int32_t declaredSize;
  };
  const Stored fields[] = {{"B", udbFtByte, 1, ftSmallint, 0},   {"N", udbFtSmallInt, 2, ftSmallint, 0},
                           {"L", udbFtLongInt, 4, ftInteger, 0}, {"F", udbFtDouble, 8, ftFloat, 0},
                           {"D", udbFtDate, 4, ftDate, 0},       {"S", udbFtString, 10, ftString, 10},
                           {"W", udbFtComp, 8, ftLargeint, 0}};
  for (const char* file : {"source.udb", "copy.udb"}) {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(dir / file));
    ASSERT_EQ(udbOk, creator.AddTable("T", 0, 4096));
    for (const Stored& field : fields)
      ASSERT_EQ(udbOk, creator.AddField(0, field.name, field.type, field.size));
    ASSERT_EQ(udbOk, creator.Create());
  }
  TUdbDatabase source, copy;
  for (auto& [database, file] :
       {std::pair<TUdbDatabase*, const char*>{&source, "source.udb"}, {&copy, "copy.udb"}}) {
    database->SetFileName(dir / file);
    database->SetAlias(file);
    database->SetActive(true);
  }
  TDataSet& from = *source.FindTable("T")->DataSet();
  TDataSet& to = *copy.FindTable("T")->DataSet();
  from.Open();
  from.Append();
  for (const auto& [name, value] : {std::pair<const char*, Variant>{"B", Variant(200)},
                                    {"N", Variant(-5)},
                                    {"L", Variant(100000)},
                                    {"F", Variant(1.23456789)},
                                    {"D", Variant(45000)},
                                    {"S", Variant("abcdefghij")},
                                    {"W", Variant(int64_t{1} << 40)}})
    from.FieldByName(name).SetValue(value);
  from.Post();
  from.Close();

  struct Case {
    const char* name;
    TFieldType type;
    int32_t size;
    bool stored;  // whether the stored bytes are taken as they are
  };
  const Case cases[] = {
      {"B", ftSmallint, 0, true}, {"B", ftWord, 0, true},      {"N", ftInteger, 0, true},
      {"N", ftWord, 0, false},    {"L", ftSmallint, 0, false}, {"L", ftLargeint, 0, true},
      {"F", ftBCD, 2, false},     {"F", ftCurrency, 0, true},  {"F", ftFloat, 0, true},
      {"D", ftDateTime, 0, true}, {"S", ftString, 4, false},   {"S", ftString, 10, true},
      {"S", ftString, 0, true},   {"W", ftInteger, 0, false},  {"W", ftDateTime, 0, false},
  };
  // Both datasets with the fields declared as stored, but the case's.
  const auto declare = [&fields](TDataSet& data, const Case& c) {
    data.Close();
    data.FieldDefs().Clear();
    for (const Stored& field : fields) {
      const bool declared = std::string(field.name) == c.name;
      data.FieldDefs().Add(field.name, declared ? c.type : field.declared,
                           declared ? c.size : field.declaredSize);
    }
    data.Open();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + std::to_string(c.type));
    declare(from, c);
    declare(to, c);
    TField& source = from.FieldByName(c.name);
    TField& target = to.FieldByName(c.name);
    // The first record as SetValue stores it, the second by the copy.
    std::string errors[2];
    for (int32_t record = 0; record < 2; ++record) {
      to.Append();
      try {
        if (record == 0)
          target.SetValue(source.GetValue());
        else if (const bool shortcut = to.CopyFieldValue(target, source); shortcut != c.stored)
          ADD_FAILURE() << "stored bytes taken: " << shortcut;
        else if (!shortcut)
          target.SetValue(source.GetValue());
      } catch (const Exception& e) {
        errors[record] = e.Message();
      }
      to.Post();
    }
    EXPECT_EQ(errors[0], errors[1]);
    const auto storedBytes = [&] {
      return static_cast<TUdbDataTable&>(to).UdbTable()->FieldByName(c.name)->GetData();
    };
    to.First();
    const std::vector<uint8_t> bySetValue = storedBytes();
    to.Next();
    EXPECT_EQ(bySetValue, storedBytes());
    copy.FindTable("T")->EmptyTable();
  }
}

TEST_F(UdbDataTableTest, DatabaseListsItsTablesAndFindsThemByName) {
  EXPECT_EQ(2, database_.TableCount());
  EXPECT_EQ(nullptr, database_.GetTable(2));
  EXPECT_EQ(nullptr, database_.GetTable(-1));
  EXPECT_EQ(database_.GetTable(1), database_.FindTable("empty"));
  EXPECT_EQ(nullptr, database_.FindTable("NONE"));
  EXPECT_EQ("EMPTY", database_.GetTable(1)->DataSet()->Name());

  // A closed database answers nothing and stays closed.
  database_.SetActive(false);
  EXPECT_EQ(nullptr, database_.FindTable("ITEMS"));
  EXPECT_FALSE(database_.Active());
}

TEST_F(UdbDataTableTest, FieldDefinitionsFollowTheUdbFields) {
  TUdbDataTable& items = Table("ITEMS");
  items.Open();
  const struct {
    const char* name;
    TFieldType type;
    int32_t size;
  } expected[] = {{"ID", ftInteger, 0},     {"NAME", ftString, 20}, {"DAY", ftDate, 0},
                  {"STAMP", ftLargeint, 0}, {"RAW", ftBytes, 4},    {"DATA", ftBlob, 0}};
  ASSERT_EQ(6, items.FieldDefs().Count());
  for (int32_t i = 0; i < 6; ++i) {
    const TFieldDef& def = items.FieldDefs().Items(i);
    EXPECT_EQ(expected[i].name, def.Name);
    EXPECT_EQ(expected[i].type, def.DataType) << def.Name;
    EXPECT_EQ(expected[i].size, def.Size) << def.Name;
    EXPECT_EQ(i + 1, def.FieldNo);
  }
  EXPECT_TRUE(items.FieldByName("RAW").InheritsFrom(TFixedBytes::StaticClassInfo()));
  EXPECT_EQ(1, items.KeyFieldCount());
  EXPECT_EQ(&items.FieldByName("ID"), items.KeyField(0));
  EXPECT_EQ(nullptr, items.KeyField(1));
}

TEST_F(UdbDataTableTest, EmptyTableHasNoRecordToMoveTo) {
  TUdbDataTable& empty = Table("EMPTY");
  empty.Open();
  EXPECT_TRUE(empty.Bof());
  EXPECT_TRUE(empty.Eof());
  empty.Last();
  EXPECT_TRUE(empty.Eof());
  empty.Prior();
  EXPECT_TRUE(empty.Bof());
  empty.Next();
  EXPECT_TRUE(empty.Eof());
  EXPECT_EQ(0, empty.RecordCount());
}

TEST_F(UdbDataTableTest, NavigatesThreeRecordsAndFollowsRecNoRules) {
  TUdbDataTable& items = Items({10, 20, 30});
  EXPECT_EQ(3, items.RecordCount());
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), Ids(items));
  items.Last();
  EXPECT_EQ(30, items.FieldByName("ID").AsInteger());
  EXPECT_EQ(3, items.RecNo());
  items.Prior();
  EXPECT_EQ(20, items.FieldByName("ID").AsInteger());
  EXPECT_EQ(2, items.RecNo());

  int scrolls = 0;
  items.AfterScroll = [&scrolls](TDataSet&) { ++scrolls; };
  for (const int32_t ignored : {0, 4, 2, -1}) {
    items.SetRecNo(ignored);
    EXPECT_EQ(2, items.RecNo()) << ignored;
  }
  EXPECT_EQ(0, scrolls);
  items.SetRecNo(1);
  EXPECT_EQ(10, items.FieldByName("ID").AsInteger());
  EXPECT_EQ(1, scrolls);
}

TEST_F(UdbDataTableTest, AScanSeesAnotherHandlesChangesAtTheNextRecord) {
  TUdbDataTable& items = Items({10, 20, 30, 40});
  EXPECT_EQ("N10", items.FieldByName("NAME").AsString());
  // Another handle of the file (its own byte locks, as another process
  // has) renames record 1 and deletes the last record.
  TODatabase other;
  ASSERT_EQ(udbOk, other.SetFileName(path_));
  ASSERT_EQ(udbOk, other.Open());
  int32_t position = 0;
  ASSERT_EQ(udbOk, other.Edit(0, 1));
  const uint8_t name[] = {7, 'c', 'h', 'a', 'n', 'g', 'e', 'd'};
  ASSERT_EQ(udbOk, other.SetFieldValue(0, 1, name));
  ASSERT_EQ(udbOk, other.Post(0, position));
  ASSERT_EQ(udbOk, other.DeleteRecords(0, 3, 1));

  items.Next();
  EXPECT_EQ("changed", items.FieldByName("NAME").AsString());
  EXPECT_EQ(3, items.RecordCount());
  items.Next();
  EXPECT_EQ(30, items.FieldByName("ID").AsInteger());
  items.Next();
  EXPECT_TRUE(items.Eof());

  // A change made while the dataset stands on a record shows from the next
  // fetch on, however many reads the record had before.
  items.First();
  EXPECT_EQ(10, items.FieldByName("ID").AsInteger());
  ASSERT_EQ(udbOk, other.Edit(0, 0));
  const uint8_t renamed[] = {3, 'n', 'e', 'w'};
  ASSERT_EQ(udbOk, other.SetFieldValue(0, 1, renamed));
  ASSERT_EQ(udbOk, other.Post(0, position));
  items.Next();
  items.Prior();
  EXPECT_EQ("new", items.FieldByName("NAME").AsString());
}

TEST_F(UdbDataTableTest, WithoutOtherWritersAScanSeesTheChangesOfItsOwnProcess) {
  database_.SetActive(false);
  for (const TOpenMode mode : {omDenyWrite, omExclusive}) {
    TUdbDatabase owner;
    owner.File().SetMode(mode);
    owner.SetAlias("Owner");
    owner.SetFileName(path_);
    owner.SetActive(true);
    TDataSet& items = *owner.FindTable("ITEMS")->DataSet();
    items.Open();
    items.First();
    const int32_t before = items.RecordCount();
    // Another component of the same file appends a record.
    TUdbTable* other = CreateUdbTable("Owner", "ITEMS", true);
    other->Append();
    other->FieldByName("ID")->SetAsInteger(1000 + mode);
    other->Post();
    other->Free();
    items.Next();
    EXPECT_EQ(before + 1, items.RecordCount()) << int(mode);
    items.Last();
    EXPECT_EQ(1000 + mode, items.FieldByName("ID").AsInteger()) << int(mode);
  }
}

TEST_F(UdbDataTableTest, ScatteredRunsAreDeletedInPassesThatKeepTheRecordsBetween) {
  std::vector<int32_t> ids;
  for (int32_t id = 0; id < 300; ++id) ids.push_back(id);  // several pages
  TUdbDataTable& items = Items({});
  const uint16_t recordSize = items.UdbTable()->Database().Table(0)->RecordSize();
  // Overlapping and empty runs and one past the end are taken as they apply.
  const std::vector<TUdbTable::Run> runs = {{1, 2}, {2, 2}, {10, 0}, {50, 1}, {52, 100}, {200, 7}, {290, 50}};
  std::vector<int32_t> expected;
  for (int32_t id = 0; id < 290; ++id)
    if (!(id >= 1 && id < 4) && id != 50 && !(id >= 52 && id < 152) && !(id >= 200 && id < 207))
      expected.push_back(id);
  // Passes of a single run, of a few runs, and one for all.
  for (const size_t keptBytes : {size_t{0}, size_t{recordSize} * 60, size_t{8} << 20}) {
    items.EmptyTable();
    for (const int32_t id : ids) {
      items.Append();
      items.FieldByName("ID").SetAsInteger(id);
      items.Post();
    }
    items.UdbTable()->DeleteRuns(runs, keptBytes);
    items.Close();  // the dataset knows nothing of a deletion behind it
    items.Open();
    EXPECT_EQ(expected, Ids(items)) << keptBytes;
    items.Last();  // emptied while standing on a record: appending still works
  }
  // Through the dataset, which then stands on the first record.
  items.DeleteRuns({{0, 1}, {2, 1}});
  EXPECT_EQ(expected[1], items.FieldByName("ID").AsInteger());
  EXPECT_EQ(static_cast<int32_t>(expected.size()) - 2, items.RecordCount());
}

TEST_F(UdbDataTableTest, PostMovesTheRecordToItsKeyOrderWithTheCursor) {
  TUdbDataTable& items = Items({30, 10, 20});
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), Ids(items));
  items.First();
  items.Edit();
  items.FieldByName("ID").SetAsInteger(25);
  items.Post();
  EXPECT_EQ(25, items.FieldByName("ID").AsInteger());
  EXPECT_EQ("N10", items.FieldByName("NAME").AsString());
  EXPECT_EQ(2, items.RecNo());
  EXPECT_EQ((std::vector<int32_t>{20, 25, 30}), Ids(items));

  items.SetRecNo(2);
  items.Delete();
  EXPECT_EQ((std::vector<int32_t>{20, 30}), Ids(items));
  items.Append();
  items.FieldByName("ID").SetAsInteger(5);
  items.Cancel();
  EXPECT_EQ((std::vector<int32_t>{20, 30}), Ids(items));
}

TEST_F(UdbDataTableTest, FindKeyMakesTheFoundRecordCurrent) {
  TUdbDataTable& items = Items({10, 20, 30});
  int scrolls = 0;
  items.AfterScroll = [&scrolls](TDataSet&) { ++scrolls; };
  EXPECT_TRUE(items.FindKey({20}));
  EXPECT_EQ(20, items.FieldByName("ID").AsInteger());
  EXPECT_EQ(2, items.RecNo());
  EXPECT_EQ(1, scrolls);
  EXPECT_FALSE(items.FindKey({99}));
  EXPECT_EQ(1, scrolls);
}

TEST_F(UdbDataTableTest, BookmarksComeBackAndUnknownOnesAreRefused) {
  TUdbDataTable& items = Items({10, 20, 30});
  items.Next();
  const TBookmark second = items.GetBookmark();
  EXPECT_EQ(4u, second.size());
  items.Last();
  EXPECT_GT(items.CompareBookmarks(items.GetBookmark(), second), 0);
  items.GotoBookmark(second);
  EXPECT_EQ(20, items.FieldByName("ID").AsInteger());

  int32_t missing = 7;
  const TBookmark bad(reinterpret_cast<const char*>(&missing), 4);
  EXPECT_FALSE(items.BookmarkValid(bad));
  try {
    items.GotoBookmark(bad);
    FAIL() << "no exception";
  } catch (const UDBDataException& e) {
    EXPECT_STREQ("Bookmark 7 not found!", e.what());
  }
}

TEST_F(UdbDataTableTest, ValuesCrossInTheDatasetForms) {
  TUdbDataTable& items = Table("ITEMS");
  // STAMP read as a date-time: its milliseconds become days.
  items.FieldDefs().Add("ID", ftInteger);
  items.FieldDefs().Add("NAME", ftString, 20);
  items.FieldDefs().Add("DAY", ftDate);
  items.FieldDefs().Add("STAMP", ftDateTime);
  items.FieldDefs().Add("RAW", ftBytes, 4);
  items.FieldDefs().Add("DATA", ftBlob);
  items.Open();
  items.Append();
  items.FieldByName("ID").SetAsInteger(1);
  items.FieldByName("NAME").SetAsString("Anna");
  items.FieldByName("DAY").SetAsDateTime(45000.75);
  items.FieldByName("STAMP").SetAsDateTime(0.5);
  items.FieldByName("RAW").SetText("ab");
  items.Post();

  EXPECT_EQ("Anna", items.FieldByName("NAME").AsString());
  EXPECT_EQ(45000.0, items.FieldByName("DAY").AsDateTime());
  EXPECT_EQ(45000, FieldAsInteger(&items.FieldByName("DAY")));
  EXPECT_EQ(0.5, items.FieldByName("STAMP").AsDateTime());
  EXPECT_EQ(43200000, items.UdbTable()->FieldByName("STAMP")->GetAsInteger());
  EXPECT_EQ(std::string("ab\0\0", 4), items.FieldByName("RAW").AsString());
  EXPECT_EQ("<Binary>", items.FieldByName("RAW").DisplayText());
  EXPECT_EQ(1, FieldAsInteger(&items.FieldByName("ID")));
  EXPECT_EQ(0, FieldAsInteger(nullptr));

  items.Edit();
  items.UdbTable()->FieldByName("STAMP")->SetAsInt64(86400000);
  items.Post();
  EXPECT_EQ(1.0, items.FieldByName("STAMP").AsDateTime());

  // A date keeps the day its texts show: a time that rounds to 24:00 is the
  // next day. A day beyond any 32-bit number is refused as any day outside
  // the date range is.
  items.Edit();
  items.FieldByName("DAY").SetAsDateTime(45000.99999999999);
  items.Post();
  EXPECT_EQ(45001, items.UdbTable()->FieldByName("DAY")->GetAsInteger());
  EXPECT_EQ("16/03/2023", items.FieldByName("DAY").DisplayText());
  items.Edit();
  for (const double day : {1e12, -1e12, 401769.0})
    EXPECT_THROW(items.FieldByName("DAY").SetAsDateTime(day), EUdbError) << day;
  items.Cancel();
  EXPECT_EQ(45001, FieldAsInteger(&items.FieldByName("DAY")));
}

TEST_F(UdbDataTableTest, BlobStreamsWriteAndReadTheEngineBlob) {
  TUdbDataTable& items = Items({1, 2});
  items.Last();
  const std::string text(10000, 'x');
  items.Edit();
  bool changed = false;
  items.OnDataEvent = [&changed](TDataSet&, TDataEvent event, TField*) { changed |= event == deFieldChange; };
  {
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmWrite);
    auto* blob = dynamic_cast<TUdbBlobStream*>(stream.get());
    ASSERT_NE(nullptr, blob);
    EXPECT_EQ("UDBI", blob->PendingWriteKey().substr(0, 4));
    EXPECT_EQ(10000, items.AllocateBlob(*stream, 10000));
    stream->WriteBuffer(text.data(), 4000);
    stream->WriteBuffer(text.data() + 4000, 6000);
  }
  EXPECT_TRUE(changed);
  items.Post();

  items.First();  // the stream finds its own record again
  items.Last();
  const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmRead);
  EXPECT_EQ(10000, stream->GetSize());
  std::string back(10000, '\0');
  stream->Seek(0, TSeekOrigin::soBeginning);
  EXPECT_EQ(10000, stream->Read(back.data(), 20000));
  EXPECT_EQ(text, back);
  EXPECT_EQ(0, stream->Read(back.data(), 1));

  // A shorter write cuts the blob.
  items.Edit();
  {
    const std::unique_ptr<TStream> cut = items.CreateBlobStream(items.FieldByName("DATA"), bmWrite);
    cut->WriteBuffer("abc", 3);
  }
  items.Post();
  EXPECT_EQ("abc", items.FieldByName("DATA").AsString());
}

// A stream moved before its start reads and writes nothing.
TEST_F(UdbDataTableTest, BlobStreamBeforeItsStartMovesNoBytes) {
  TUdbDataTable& items = Items({1});
  items.Edit();
  {
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmReadWrite);
    stream->WriteBuffer("abcdef", 6);
    for (const int64_t before : {int64_t{-1}, int64_t{-300}, int64_t{INT32_MIN} - 5}) {
      EXPECT_EQ(before < INT32_MIN ? INT32_MIN : before, stream->Seek(before, TSeekOrigin::soBeginning));
      char bytes[4] = {'-', '-', '-', '-'};
      EXPECT_EQ(0, stream->Read(bytes, 4));
      EXPECT_EQ(std::string(4, '-'), std::string(bytes, 4));
      EXPECT_EQ(0, stream->Write("zz", 2));
    }
    EXPECT_EQ(6, stream->GetSize());
  }
  items.Post();
  EXPECT_EQ("abcdef", items.FieldByName("DATA").AsString());
}

// A value written in pieces without Allocate grows with each piece; the
// heap keeps no copy per piece, so the file grows by about the value.
TEST_F(UdbDataTableTest, BlobWrittenInPiecesGrowsTheFileByTheValueOnly) {
  TUdbDataTable& items = Items({1, 2});
  std::string value(256 * 1024, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 131 % 251);
  const auto before = std::filesystem::file_size(path_);
  items.Edit();
  {
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmWrite);
    for (size_t at = 0; at < value.size(); at += 4096) stream->WriteBuffer(value.data() + at, 4096);
  }
  items.Post();
  EXPECT_LT(std::filesystem::file_size(path_) - before, 2 * value.size());
  EXPECT_TRUE(items.FieldByName("DATA").AsString() == value);

  // Pieces after a seek past the end leave zeros between, and a value that
  // must move to grow (another value was placed after it) keeps its bytes.
  items.Next();
  items.Edit();
  {
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmReadWrite);
    stream->WriteBuffer("head", 4);
    stream->Seek(10, TSeekOrigin::soBeginning);
    stream->WriteBuffer("tail", 4);
  }
  items.Post();
  EXPECT_EQ(std::string("head\0\0\0\0\0\0tail", 14), items.FieldByName("DATA").AsString());
  items.First();
  items.Edit();
  {
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmReadWrite);
    stream->Seek(0, TSeekOrigin::soEnd);
    stream->WriteBuffer("+more", 5);
  }
  items.Post();
  EXPECT_TRUE(items.FieldByName("DATA").AsString() == value + "+more");
}

// Cancel leaves the stored blob value as it was (and so does any failure
// that cancels): an edit that grew it while it ended at the heap's used
// end, or wrote it again in part or whole at its length, through a blob
// stream or the field's value.
TEST_F(UdbDataTableTest, CancelLeavesTheStoredBlobValue) {
  TUdbDataTable& items = Items({1, 2});
  std::string stored(3000, '\0');
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>('a' + i % 26);
  items.Last();
  items.Edit();
  items.FieldByName("DATA").SetAsString(stored);
  items.Post();
  const auto write = [&items](int64_t at, const std::string& bytes) {
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmReadWrite);
    stream->Seek(at, TSeekOrigin::soBeginning);
    stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  };
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"stream, grown", [&] { write(0, std::string(5000, 'G')); }},
      {"stream, rewritten in part", [&] { write(100, std::string(200, 'R')); }},
      {"value, rewritten", [&] { items.FieldByName("DATA").SetAsString(std::string(3000, 'V')); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    items.Last();
    items.Edit();
    change();
    items.Cancel();
    EXPECT_TRUE(items.FieldByName("DATA").AsString() == stored);
  }
}

// Small edits of a large stored value through blob streams, posted and
// cancelled, cost room for what they write only: the file stays the size of
// what it holds.
TEST_F(UdbDataTableTest, SmallEditsOfALargeValueLeaveTheFileItsSize) {
  TUdbDataTable& items = Items({1});
  std::string model(1 << 20, '\0');
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i * 7 % 26);
  items.Edit();
  items.FieldByName("DATA").SetAsString(model);
  items.Post();
  const auto liveSize = static_cast<int64_t>(std::filesystem::file_size(path_));
  // (Each edit through a stream holds the whole value in memory: a few
  // hundred keep the test short.)
  for (int i = 0; i < 330; ++i) {
    const bool post = i % 11 != 10;
    const int64_t at = (int64_t{i} * 95003) % static_cast<int64_t>(model.size() - 10);
    const std::string part(10, static_cast<char>('A' + i % 26));
    items.Edit();
    {
      const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmReadWrite);
      stream->Seek(at, TSeekOrigin::soBeginning);
      stream->WriteBuffer(part.data(), 10);
    }
    if (post) {
      items.Post();
      model.replace(static_cast<size_t>(at), 10, part);
    } else {
      items.Cancel();
    }
  }
  EXPECT_LT(static_cast<int64_t>(std::filesystem::file_size(path_)) - liveSize, 2 << 20);
  EXPECT_TRUE(items.FieldByName("DATA").AsString() == model);
}

// A reader of ITEMS' first value through the dataset layer, in the file
// of `alias`: bytes 0-99 through a blob stream, then (after `between`) the
// field's whole value, and the rest through the stream in one read. What
// each found: old, new, mixed or none, as a child's exit code reports it
// (stream * 4 + field).
struct ValueReads {
  int stream = 3;
  int field = 3;
  int Code() const { return stream * 4 + field; }
  static ValueReads Of(int code) { return code < 0 ? ValueReads() : ValueReads{code / 4, code % 4}; }
};

ValueReads ReadAroundARewrite(TUdbDatabase& database, const std::string& old, const std::string& rewritten,
                              const std::function<bool()>& between) {
  const auto versionOf = [&](const std::string& read) { return read == old ? 0 : read == rewritten ? 1 : 2; };
  ValueReads reads;
  TDataSet& items = *database.FindTable("ITEMS")->DataSet();
  items.Open();
  items.First();
  const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmRead);
  std::string streamed(old.size(), '\0');
  if (stream->Read(streamed.data(), 100) != 100 || !between()) return reads;
  reads.field = versionOf(items.FieldByName("DATA").AsString());
  const auto rest = static_cast<int32_t>(streamed.size() - 100);
  if (stream->Read(streamed.data() + 100, rest) != rest) return reads;
  reads.stream = versionOf(streamed);
  return reads;
}

// Another handle of the file, in this process or in a forked one, reads a
// value through the dataset layer while this one writes it again in place
// and posts: each read (the field's value, a blob stream's bytes from its
// first read to its last) gives one version of it, never a mix. The
// stream takes the value whole at its first read: it gives the old one.
TEST_F(UdbDataTableTest, AnotherHandleReadsOneVersionOfAValueRewrittenInPlace) {
  TUdbDataTable& items = Items({1});
  std::string old(64 << 10, '\0');
  std::string rewritten(old.size(), '\0');
  for (size_t i = 0; i < old.size(); ++i) {
    old[i] = static_cast<char>('a' + i * 7 % 26);
    rewritten[i] = static_cast<char>('A' + i * 7 % 26);
  }
  items.Edit();
  items.FieldByName("DATA").SetAsString(old);
  items.Post();
  TODatabase writer;
  ASSERT_EQ(udbOk, writer.SetFileName(path_));
  ASSERT_EQ(udbOk, writer.Open());
  // Writes `value` over record 0's value (field 5) and posts.
  const auto rewrite = [&writer](const std::string& value) {
    int32_t position = 0;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return writer.Edit(0, 0) == udbOk && writer.WriteBlobPart(0, 5, 0, bytes) == udbOk &&
           writer.Post(0, position) == udbOk;
  };
  {
    SCOPED_TRACE("a handle of this process");
    TUdbDatabase reader;
    reader.SetAlias("Reader");
    reader.SetFileName(path_);
    reader.SetActive(true);
    const ValueReads reads = ReadAroundARewrite(reader, old, rewritten, [&] { return rewrite(rewritten); });
    EXPECT_EQ(0, reads.stream);
    EXPECT_EQ(1, reads.field);
  }
  {
    SCOPED_TRACE("a forked reader");
    testing::ForkedChild child([&](testing::ForkedChild& peer) {
      TUdbDatabase reader;
      reader.SetAlias("Reader");
      reader.SetFileName(path_);
      reader.SetActive(true);
      return ReadAroundARewrite(reader, rewritten, old, [&] { return peer.Tell() && peer.Await(); }).Code();
    });
    ASSERT_TRUE(child.Await());
    ASSERT_TRUE(rewrite(old));
    ASSERT_TRUE(child.Tell());
    const ValueReads reads = ValueReads::Of(child.Answer());
    EXPECT_EQ(0, reads.stream);  // the value it first read
    EXPECT_EQ(1, reads.field);
  }
}

// Two datasets on one table in one thread, through two aliases of the
// file: one edits a record and has written nothing yet, the other shows the
// record's blob, as a field value and through a reading stream, without
// waiting for the edit. In a forked child, whose alarm ends a read that
// would wait for ever.
TEST_F(UdbDataTableTest, ABlobShownBesideAnotherAliasEditThatWroteNothingDoesNotWait) {
  TUdbDataTable& items = Items({1});
  const std::string value(20000, 'v');
  items.Edit();
  items.FieldByName("DATA").SetAsString(value);
  items.Post();
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        TUdbDatabase other;
        other.SetAlias("Other");
        other.SetFileName(path_);
        other.SetActive(true);
        auto& shown = *static_cast<TUdbDataTable*>(other.FindTable("ITEMS")->DataSet());
        shown.Open();
        const auto streamed = [&] {
          const std::unique_ptr<TStream> stream = shown.CreateBlobStream(shown.FieldByName("DATA"), bmRead);
          std::string bytes(value.size(), '\0');
          return stream->Read(bytes.data(), static_cast<int32_t>(bytes.size())) == int32_t(value.size()) &&
                 bytes == value;
        };
        if (shown.FieldByName("DATA").AsString() != value || !streamed()) return 1;
        items.Edit();
        if (shown.FieldByName("DATA").AsString() != value) return 2;
        if (!streamed()) return 3;
        items.Cancel();
        return 0;
      },
      10);
  EXPECT_EQ(0, child.Answer());
}

// A reading stream takes a value of up to 4 MB whole at its first read, so
// that a post by another handle before its next read does not show; a
// longer value is read call by call, each call one version of it.
TEST_F(UdbDataTableTest, AReadingStreamHoldsAValueOfUpTo4MegabytesFromItsFirstRead) {
  TUdbDataTable& items = Items({1, 2});
  TODatabase writer;
  ASSERT_EQ(udbOk, writer.SetFileName(path_));
  ASSERT_EQ(udbOk, writer.Open());
  int32_t position = 0;
  const int32_t lengths[] = {4 << 20, (4 << 20) + 1};
  for (int32_t record = 0; record < 2; ++record) {
    ASSERT_EQ(udbOk, writer.Edit(0, record));
    ASSERT_EQ(udbOk, writer.SetBlobLength(0, 5, lengths[record]));
    ASSERT_EQ(udbOk, writer.WriteBlobPart(0, 5, 0, std::vector<uint8_t>(size_t(lengths[record]), 'a')));
    ASSERT_EQ(udbOk, writer.Post(0, position));
  }
  items.First();
  for (const int32_t length : lengths) {
    SCOPED_TRACE(length);
    const std::unique_ptr<TStream> stream = items.CreateBlobStream(items.FieldByName("DATA"), bmRead);
    std::string first(100, '\0');
    ASSERT_EQ(100, stream->Read(first.data(), 100));
    // The last bytes change.
    ASSERT_EQ(udbOk, writer.Edit(0, items.RecNo() - 1));
    ASSERT_EQ(udbOk, writer.WriteBlobPart(0, 5, length - 100, std::vector<uint8_t>(100, 'b')));
    ASSERT_EQ(udbOk, writer.Post(0, position));
    std::string rest(static_cast<size_t>(length) - 100, '\0');
    ASSERT_EQ(length - 100, stream->Read(rest.data(), length - 100));
    EXPECT_EQ(std::string(100, 'a'), first);
    EXPECT_EQ(std::string(rest.size() - 100, 'a'), rest.substr(0, rest.size() - 100));
    EXPECT_EQ(std::string(100, length == 4 << 20 ? 'a' : 'b'), rest.substr(rest.size() - 100));
    items.Next();
  }
}

// A stream that takes its time with each piece written to it, so that
// another process has time to post between the pieces of a save.
class UnhurriedStream final : public TStringStream {
 public:
  int32_t Write(const void* buffer, int32_t count) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return TStringStream::Write(buffer, count);
  }
};

// Whole values read while another process writes a value of several
// pages again and again, each post a new version: the dataset's field
// value, the component's save to a stream (chunk by chunk) and the
// long-value range read each give one version, all its bytes alike.
TEST_F(UdbDataTableTest, WholeValuesReadWhileAnotherProcessPostsAreOneVersion) {
  constexpr size_t kLength = 128 << 10;  // four chunks of a save to a stream
  TUdbDataTable& items = Items({1});
  items.Edit();
  items.FieldByName("DATA").SetAsString(std::string(kLength, 'a'));
  items.Post();
  testing::ForkedChild writer([&](testing::ForkedChild& peer) {
    TODatabase database;
    if (database.SetFileName(path_) != udbOk || database.Open() != udbOk || !peer.Tell()) return 1;
    std::vector<uint8_t> value(kLength);
    for (int version = 1; !peer.Await(0); ++version) {
      std::fill(value.begin(), value.end(), static_cast<uint8_t>('a' + version % 26));
      int32_t position = 0;
      if (database.Edit(0, 0) != udbOk || database.WriteBlobPart(0, 5, 0, value) != udbOk ||
          database.Post(0, position) != udbOk)
        return 2;
    }
    return 0;
  });
  ASSERT_TRUE(writer.Await());
  TUdbField& data = *items.UdbTable()->FieldByName("DATA");
  const std::pair<const char*, std::function<std::string()>> reads[] = {
      {"the field's value", [&] { return items.FieldByName("DATA").AsString(); }},
      {"the field saved to a stream", [&] {
         UnhurriedStream saved;
         data.SaveToStream(saved);
         return saved.DataString();
       }},
      {"the long value's range", [&] {
         bool more = false;
         return ReadLongValueChunk(&data, 0, -1, more);
       }},
  };
  int mixed[std::size(reads)] = {};
  for (int round = 0; round < 8; ++round)
    for (size_t r = 0; r < std::size(reads); ++r) {
      const std::string value = reads[r].second();
      if (value.size() != kLength || value.find_first_not_of(value[0]) != std::string::npos) ++mixed[r];
    }
  ASSERT_TRUE(writer.Tell());
  EXPECT_EQ(0, writer.Answer());
  for (size_t r = 0; r < std::size(reads); ++r) EXPECT_EQ(0, mixed[r]) << reads[r].first;
}

// Integer reads take a shortcut past the field's Variant: each width and
// sign must read as the value does, and a field shown as text keeps its text.
TEST(UdbDataTableIntegers, ReadsAgreeWithTheFieldValues) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "widths.udb";
  {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path));
    ASSERT_EQ(udbOk, creator.AddTable("W", 1, 4096));
    ASSERT_EQ(udbOk, creator.AddField(0, "L", udbFtLongInt, 4));
    ASSERT_EQ(udbOk, creator.AddField(0, "B", udbFtByte, 1));
    ASSERT_EQ(udbOk, creator.AddField(0, "S", udbFtSmallInt, 2));
    ASSERT_EQ(udbOk, creator.Create());
  }
  TUdbDatabase database;
  database.SetFileName(path);
  database.SetAlias("W");
  database.Open();
  TDataSet& data = *database.FindTable("W")->DataSet();
  data.Open();
  const struct { int32_t l, b, s; } rows[] = {{INT32_MIN, 0, -32768}, {-1, 255, -1}, {INT32_MAX, 7, 32767}};
  for (const auto& row : rows) {
    data.Append();
    data.FieldByName("L").SetAsInteger(row.l);
    data.FieldByName("B").SetAsInteger(row.b);
    data.FieldByName("S").SetAsInteger(row.s);
    data.Post();
  }
  size_t i = 0;
  for (data.First(); !data.Eof(); data.Next(), ++i) {
    ASSERT_LT(i, std::size(rows));
    for (const auto& [name, expected] : {std::pair{"L", rows[i].l}, {"B", rows[i].b}, {"S", rows[i].s}}) {
      TField& field = data.FieldByName(name);
      EXPECT_EQ(expected, field.AsInteger()) << name;
      EXPECT_EQ(expected, field.AsLargeInt()) << name;
      EXPECT_EQ(Variant(expected), field.GetValue()) << name;
    }
  }
  EXPECT_EQ(std::size(rows), i);
  // The same stored integer shown as a string field.
  data.Close();
  data.FieldDefs().Clear();
  data.FieldDefs().Add("L", ftString, 11);
  data.Open();
  EXPECT_EQ(std::to_string(INT32_MIN), data.FieldByName("L").AsString());
  EXPECT_EQ(INT32_MIN, data.FieldByName("L").AsInteger());
}

TEST_F(UdbDataTableTest, NewRecordReadsAsZeroUntilPosted) {
  TUdbDataTable& items = Items({1});
  items.Append();
  EXPECT_EQ(0, items.FieldByName("ID").AsInteger());
  EXPECT_EQ("", items.FieldByName("NAME").AsString());
  items.Cancel();
  EXPECT_EQ(1, items.FieldByName("ID").AsInteger());
}

TEST_F(UdbDataTableTest, DetachesAUdbTableThatIsFreed) {
  TUdbTable* table = CreateUdbTable("Items", "ITEMS", true);
  auto* data = new TUdbDataTable(nullptr);
  data->SetUdbTable(table);
  data->Open();
  EXPECT_EQ("ITEMS", data->Name());
  table->Free();
  EXPECT_EQ(nullptr, data->UdbTable());
  EXPECT_FALSE(data->Active());
  EXPECT_EQ(-1, data->GetVersion());
  EXPECT_FALSE(data->FindKey({1}));
  data->Free();
}

TEST_F(UdbDataTableTest, FilteringPassesEveryRecordButTakesNoHandler) {
  TUdbDataTable& items = Items({1, 2});
  items.SetFiltered(true);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Ids(items));
  EXPECT_THROW(items.SetOnFilterRecord([](TDataSet&, bool&) {}), EAssertionFailed);
}

TEST_F(UdbDataTableTest, TableOperationsActOnTheUdbTable) {
  TUdbDataTable& items = Items({1, 2, 3, 4});
  items.UdbTable()->GoTo(1);
  items.DeleteRecords(2);
  EXPECT_EQ((std::vector<int32_t>{1, 4}), Ids(items));
  items.EmptyTable();
  EXPECT_EQ(0, items.RecordCount());
  items.Close();
  EXPECT_EQ(0, items.KeyFieldCount());
  EXPECT_EQ(-1, items.GetVersion());
}

TEST_F(UdbDataTableTest, InsertWithValuesIsRefused) {
  TUdbDataTable& items = Items({});
  EXPECT_THROW(items.AppendRecord({Variant(int32_t{1})}), UDBDataException);
}

TEST_F(UdbDataTableTest, ReopeningTheFileDropsTheTableDatasets) {
  TUdbDataTable& items = Items({1, 2, 3});
  EXPECT_EQ(3, items.RecordCount());
  database_.SetActive(false);
  database_.SetActive(true);
  TUdbDataTable& again = Table("ITEMS");
  again.Open();
  EXPECT_EQ(3, again.RecordCount());
  again.SetVersion(7);
  EXPECT_EQ(7, again.GetVersion());
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A file "docs.udb" (alias "Docs") with the table DOCS: ID (key) and the
// side-file field BLST_BODY, the side-file unit started, read through a
// database with side files shown as blobs.
class UdbSideFileDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    ASSERT_EQ(udbOk, creator.AddTable("DOCS", 1, 4096));
    ASSERT_EQ(udbOk, creator.AddField(0, "ID", udbFtLongInt, 4));
    ASSERT_EQ(udbOk, creator.AddField(0, "BLST_BODY", udbFtLongInt, 4));
    ASSERT_EQ(udbOk, creator.Create());
    database_.SetAlias("Docs");
    database_.SetFileName(path_);
    database_.SetSideFilesAsBlobs(true);
    database_.SetActive(true);
    docs_ = static_cast<TUdbDataTable*>(database_.FindTable("DOCS")->DataSet());
    docs_->Open();
  }
  void TearDown() override {
    database_.SetActive(false);
    units_.Finalize();
  }
  // Writes the value in two pieces; without Allocate each piece counts as
  // the last one.
  void WriteBody(const std::string& text, bool allocate) {
    const std::unique_ptr<TStream> stream = docs_->CreateBlobStream(docs_->FieldByName("BODY"), bmWrite);
    if (allocate) docs_->AllocateBlob(*stream, static_cast<int32_t>(text.size()));
    const size_t half = text.size() / 2;
    stream->WriteBuffer(text.data(), static_cast<int32_t>(half));
    stream->WriteBuffer(text.data() + half, static_cast<int32_t>(text.size() - half));
  }

  inline static const UnitEntry kUnits[] = {UPropFldUDBUnit};
  UnitRunner units_{kUnits};
  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "docs.udb";
  TUdbDatabase database_;
  TUdbDataTable* docs_ = nullptr;
};

TEST_F(UdbSideFileDataTest, SideFileFieldsShowAsBlobsWithoutTheirPrefix) {
  ASSERT_EQ(2, docs_->FieldDefs().Count());
  EXPECT_EQ("BODY", docs_->FieldDefs().Items(1).Name);
  EXPECT_EQ(ftBlob, docs_->FieldDefs().Items(1).DataType);
}

TEST_F(UdbSideFileDataTest, StreamsWriteAndReadSideFileValues) {
  const std::string text(9000, 'q');
  docs_->Append();
  docs_->FieldByName("ID").SetAsInteger(1);
  WriteBody(text, true);
  docs_->Post();
  EXPECT_EQ(text, docs_->FieldByName("BODY").AsString());
  EXPECT_GT(docs_->UdbTable()->FieldByName("BLST_BODY")->GetAsInteger(), 0);

  docs_->Edit();
  WriteBody("short", true);
  docs_->Post();
  const std::unique_ptr<TStream> stream = docs_->CreateBlobStream(docs_->FieldByName("BODY"), bmRead);
  EXPECT_EQ(5, stream->GetSize());
  std::string back(5, '\0');
  EXPECT_EQ(5, stream->Read(back.data(), 100));
  EXPECT_EQ("short", back);

  docs_->Edit();
  docs_->FieldByName("BODY").SetAsString("set whole");
  docs_->Post();
  EXPECT_EQ("set whole", docs_->FieldByName("BODY").AsString());
}

// The stream ends (and finishes its write) before the record's post or
// cancel: a cancel gives the old value back whole, a post the new one.
TEST_F(UdbSideFileDataTest, ACancelledEditKeepsTheOldValue) {
  docs_->Append();
  docs_->FieldByName("ID").SetAsInteger(1);
  docs_->FieldByName("BODY").SetAsString("old value");
  docs_->Post();
  TUdbField& stored = *docs_->UdbTable()->FieldByName("BLST_BODY");
  const int32_t old = stored.GetAsInteger();
  for (const bool stream : {true, false}) {
    docs_->Edit();
    if (stream)
      WriteBody("a new value", true);
    else
      docs_->FieldByName("BODY").SetAsString("a new value");
    docs_->Cancel();
    EXPECT_EQ(old, stored.GetAsInteger());
    EXPECT_EQ("old value", docs_->FieldByName("BODY").AsString()) << stream;
  }
  const TBlobFile& side = SideFileOf(stored);
  EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), side.Header().pending);
  const int32_t freeHead = side.Header().freeHead;
  docs_->Edit();
  WriteBody("a new value", true);
  docs_->Post();
  EXPECT_EQ("a new value", docs_->FieldByName("BODY").AsString());
  EXPECT_EQ(old, side.Header().freeHead);  // the old blob freed at the post
  EXPECT_NE(freeHead, side.Header().freeHead);
}

TEST_F(UdbSideFileDataTest, PiecesOnInsertNeedAllocate) {
  docs_->Append();
  docs_->FieldByName("ID").SetAsInteger(1);
  try {
    WriteBody("two pieces", false);
    FAIL() << "no exception";
  } catch (const UDBDataException& e) {
    EXPECT_STREQ("No call Allocate before large blob writing on insert", e.what());
  }
  docs_->Cancel();
}

}  // namespace
}  // namespace qx
