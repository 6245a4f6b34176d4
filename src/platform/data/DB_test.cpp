/*
 * Exercises the dataset core through two descendants: the array dataset from the test helpers and
 * the memory table. The first group uses a three-person array dataset to check opening and field
 * creation, navigation with Bof and Eof, editing, posting, cancelling and deleting, and Locate.
 * The second group runs one navigation script over both descendants with 0, 1 and 3 records. It
 * then checks bookmarks, filtering, event order, silence on destruction, nested DisableControls,
 * record insertion and lookups, and calculated fields. Position and ExpectAt gather the current
 * ID, Bof, Eof and RecNo, so the shared script compares a whole position at each step.
 */
#include "DB.h"

#include <gtest/gtest.h>

#include "platform/testing/Messages.h"
#include "DBFields.h"
#include "testing/ArrayDataSet.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::TArrayDataSet;

TOwned<TArrayDataSet> People() {
  // Anna and the lower-case "anton" drive the case and prefix tests below. Anton's null BORN
  // drives the null checks.
  return TOwned<TArrayDataSet>(new TArrayDataSet(
      {{"ID", ftInteger}, {"NAME", ftString, 20}, {"BORN", ftDate}},
      {{Variant(1), Variant("Anna"), Variant::FromDate(100)},
       {Variant(2), Variant("anton"), Variant::Null()},
       {Variant(3), Variant("Boris"), Variant::FromDate(300)}}));
}

TEST(TDataSet, OpenCreatesFieldsAndNavigationKeepsBofEof) {
  auto ds = People();
  // Fields exist only while the dataset is open: none before Open, and none again after Close.
  EXPECT_EQ(0, ds->FieldCount());
  ds->Open();
  EXPECT_EQ(dsBrowse, ds->State());
  ASSERT_EQ(3, ds->FieldCount());
  EXPECT_EQ(ftString, ds->Fields()[1].DataType());
  // Name lookup ignores case, and FieldNo counts from 1.
  EXPECT_EQ(3, ds->FieldByName("born").FieldNo());
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ("Anna", ds->FieldByName("NAME").AsString());

  ds->Next();
  ds->Next();
  EXPECT_EQ(3, ds->RecNo());
  EXPECT_FALSE(ds->Eof());
  ds->Next();  // past the last record: Eof, the record stays
  EXPECT_TRUE(ds->Eof());
  EXPECT_EQ(3, ds->FieldByName("ID").AsInteger());
  ds->Last();
  EXPECT_TRUE(ds->Eof());
  // MoveBy returns the distance actually moved. From record 3, asking for -5 moves only 2 back and
  // returns -2.
  EXPECT_EQ(-2, ds->MoveBy(-5));
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(1, ds->RecNo());
  ds->SetRecNo(2);
  EXPECT_TRUE(ds->FieldByName("BORN").IsNull());
  // A null date reads as 0 and as an empty string.
  EXPECT_EQ(0, ds->FieldByName("BORN").AsDateTime());
  EXPECT_EQ("", ds->FieldByName("BORN").AsString());

  ds->Close();
  EXPECT_EQ(0, ds->FieldCount());
  EXPECT_EQ("Cannot perform this operation on a closed dataset",
            MessageOf<EDatabaseError>([&] { ds->Next(); }));
}

TEST(TDataSet, EditingPostsCancelsAndDeletes) {
  auto ds = People();
  ds->SetName("People");
  ds->Open();
  EXPECT_EQ("People: Dataset not in edit or insert mode",
            MessageOf<EDatabaseError>([&] { ds->FieldByName("ID").SetAsInteger(5); }));

  ds->Edit();
  ds->FieldByName("ID").SetAsString("10");  // converted to the field's type
  EXPECT_TRUE(ds->Modified());
  // Moving to another record posts the pending edit first, which the stored row then shows.
  ds->Next();  // posts the change first
  EXPECT_EQ(Variant(10), ds->Rows()[0][0]);

  ds->Append();
  EXPECT_EQ(dsInsert, ds->State());
  ds->FieldByName("NAME").SetAsString("Vera");
  // Cancelling an append discards the new record and returns to record 2, the one current before
  // Append.
  ds->Cancel();
  EXPECT_EQ(3u, ds->Rows().size());
  EXPECT_EQ(2, ds->RecNo());

  ds->Append();
  ds->FieldByName("ID").SetAsInteger(4);
  ds->Post();
  EXPECT_EQ(4, ds->RecNo());
  EXPECT_EQ(4, ds->FieldByName("ID").AsInteger());

  // Deleting the last record moves to the new last record, with Eof set.
  ds->Delete();  // the last record: its neighbour before becomes current
  EXPECT_EQ(3, ds->RecNo());
  EXPECT_TRUE(ds->Eof());
  ds->First();
  ds->Delete();
  EXPECT_EQ(2, ds->FieldByName("ID").AsInteger());
  ds->Delete();
  ds->Delete();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ("People: Cannot perform this operation on an empty dataset",
            MessageOf<EDatabaseError>([&] { ds->Delete(); }));
  // Edit on an empty dataset starts an insert instead.
  ds->Edit();  // on an empty dataset: insert
  EXPECT_EQ(dsInsert, ds->State());
  ds->Cancel();
  EXPECT_TRUE(ds->IsEmpty());

  ds->SetReadOnly(true);
  EXPECT_EQ("People: Cannot modify a read-only dataset", MessageOf<EDatabaseError>([&] { ds->Append(); }));
}

TEST(TDataSet, LocateByOneOrSeveralFields) {
  auto ds = People();
  ds->Open();
  struct Case {
    const char* fields;
    Variant keys;
    TLocateOptions options;
    int32_t recNo;  // -1: not found
  };
  // Matching is case-sensitive unless loCaseInsensitive is given, and loPartialKey matches a
  // prefix. The text "2" converts to the integer key, and a Null key finds the null BORN. Several
  // fields are separated by ";", with or without a blank.
  const Case cases[] = {
      {"NAME", Variant("Boris"), {}, 3},
      {"NAME", Variant("boris"), {}, -1},
      {"NAME", Variant("boris"), {loCaseInsensitive}, 3},
      {"NAME", Variant("an"), {loCaseInsensitive, loPartialKey}, 1},
      {"NAME", Variant("ant"), {loPartialKey}, 2},
      {"ID", Variant("2"), {}, 2},
      {"BORN", Variant::Null(), {}, 2},
      {"BORN", Variant::FromDate(300), {}, 3},
      {"ID; NAME", Variant::ArrayOf({Variant(1), Variant("Anna")}), {}, 1},
      {"ID;NAME", Variant::ArrayOf({Variant(1), Variant("Boris")}), {}, -1},
  };
  for (const Case& c : cases) {
    // Each case starts on record 3, so a failed Locate must leave RecNo at 3.
    ds->SetRecNo(2);
    ds->Next();  // record 3
    const bool found = ds->Locate(c.fields, c.keys, c.options);
    // For a multi-field key, the second element is traced.
    EXPECT_EQ(c.recNo > 0, found) << c.fields << " "
                                  << VarToStr(c.keys.IsArray() ? c.keys.Element(1) : c.keys);
    EXPECT_EQ(found ? c.recNo : 3, ds->RecNo()) << c.fields;
  }
  // An unknown field name raises, and this unnamed dataset adds no prefix.
  EXPECT_EQ("Field 'AGE' not found", MessageOf<EDatabaseError>([&] { ds->Locate("AGE", Variant(1), {}); }));
}

}  // namespace
}  // namespace qx

// ---------------------------------------------------------------------------
// The core run through a record-store descendant (the array dataset keeps a
// row number per buffer, as the UDB dataset does) and through the memory
// table, on tables of 0, 1 and 3 records.

#include "MemTable.h"

namespace qx {
namespace {

// The array dataset is returned closed, so its caller opens it. The memory table is already active
// after CreateDataSet.
TOwned<TDataSet> ArrayOfIds(int32_t count) {
  std::vector<TArrayDataSet::Row> rows;
  for (int32_t i = 1; i <= count; ++i) rows.push_back({Variant(i)});
  return TOwned<TDataSet>(new TArrayDataSet({{"ID", ftInteger}}, std::move(rows)));
}

TOwned<TDataSet> MemTableOfIds(int32_t count) {
  auto* table = new TADMemTable(nullptr);
  table->FieldDefs().Add("ID", ftInteger);
  table->CreateDataSet();
  for (int32_t i = 1; i <= count; ++i) table->AppendRecord({Variant(i)});
  // After appending, the table is moved back to the first record, so both builders start in the
  // same position.
  table->First();
  return TOwned<TDataSet>(table);
}

struct Position {
  int32_t id;  // 0: no record
  bool bof, eof;
};

Position At(const TDataSet& ds) {
  // An empty dataset gives id 0 without touching the field.
  return {ds.IsEmpty() ? 0 : ds.FieldByName("ID").AsInteger(), ds.Bof(), ds.Eof()};
}

void ExpectAt(const TDataSet& ds, Position wanted, const std::string& step) {
  const Position p = At(ds);
  EXPECT_EQ(wanted.id, p.id) << step;
  EXPECT_EQ(wanted.bof, p.bof) << step;
  EXPECT_EQ(wanted.eof, p.eof) << step;
  // A dataset with no record reports RecNo -1.
  EXPECT_EQ(wanted.id ? wanted.id : -1, ds.RecNo()) << step;
}

void RunNavigation(TDataSet& ds, int32_t n) {
  const bool empty = n == 0;
  ExpectAt(ds, {empty ? 0 : 1, true, empty}, "open");
  EXPECT_EQ(n, ds.RecordCount());
  ds.Prior();
  ExpectAt(ds, {empty ? 0 : 1, true, empty}, "prior at the first");
  ds.Last();
  ExpectAt(ds, {n, empty, true}, "last");
  ds.Next();
  ExpectAt(ds, {n, empty, true}, "next at the last");
  // From the last record, MoveBy(-(n + 1)) can move only n - 1 steps. For n = 3 it asks for -4,
  // moves 2 and returns -2, which is 1 - n. On an empty dataset it returns 0.
  EXPECT_EQ(empty ? 0 : 1 - n, ds.MoveBy(-(n + 1))) << n;
  ExpectAt(ds, {empty ? 0 : 1, true, empty}, "moved before the first");
  EXPECT_EQ(empty ? 0 : n - 1, ds.MoveBy(n + 1)) << n;
  ExpectAt(ds, {n, empty, true}, "moved past the last");
  ds.First();
  ds.Next();
  // With one record, Next after First stays on record 1 and sets Eof. With three records it
  // reaches record 2.
  ExpectAt(ds, {std::min(n, 2), empty, n < 2}, "first, next");

  const TBookmark mark = ds.GetBookmark();
  EXPECT_EQ(empty, mark.empty());
  // An empty dataset gives an empty bookmark. Otherwise the bookmark has BookmarkSize bytes.
  EXPECT_EQ(empty ? 0 : static_cast<size_t>(ds.BookmarkSize()), mark.size());
  ds.Last();
  ds.GotoBookmark(mark);
  // After GotoBookmark both Bof and Eof are false, even for n = 1, where the same record showed
  // Eof before.
  if (!empty) ExpectAt(ds, {std::min(n, 2), false, false}, "back at the bookmark");
}

TEST(TDataSet, NavigationOnEmptyOneAndThreeRecords) {
  for (const int32_t n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    auto array = ArrayOfIds(n);
    array->Open();
    RunNavigation(*array, n);
    auto table = MemTableOfIds(n);
    RunNavigation(*table, n);
  }
}

TEST(TDataSet, BookmarksOfAnotherDatasetOrRecordAreRefused) {
  auto table = MemTableOfIds(3);
  auto other = MemTableOfIds(3);
  table->SetName("T");
  table->Last();
  const TBookmark third = table->GetBookmark();
  other->Next();
  const TBookmark foreign = other->GetBookmark();
  table->First();
  // The first record's bookmark compares below the third's.
  EXPECT_LT(table->CompareBookmarks(table->GetBookmark(), third), 0);
  EXPECT_FALSE(table->BookmarkValid(foreign));
  // A bookmark taken on the other table is refused with an error, and the current record does not
  // change.
  EXPECT_EQ("T: Record not found", MessageOf<EDatabaseError>([&] { table->GotoBookmark(foreign); }));
  EXPECT_EQ(1, table->RecNo());
  table->Last();
  table->Delete();
  // Once its record is deleted, a bookmark no longer validates.
  EXPECT_FALSE(table->BookmarkValid(third));
  EXPECT_EQ("T: Record not found", MessageOf<EDatabaseError>([&] { table->GotoBookmark(third); }));
}

TEST(TDataSet, FilteredNavigationShowsOnlyAcceptedRecords) {
  auto ds = People();
  ds->Open();
  ds->SetOnFilterRecord([](TDataSet& d, bool& accept) {
    EXPECT_EQ(dsFilter, d.State());
    // The handler runs in dsFilter state and rejects names that start with a lower-case 'a'. Only
    // "anton" is rejected.
    accept = d.FieldByName("NAME").AsString()[0] != 'a';
  });
  ds->SetFiltered(true);
  EXPECT_EQ("Anna", ds->FieldByName("NAME").AsString());
  ds->Next();
  EXPECT_EQ("Boris", ds->FieldByName("NAME").AsString());
  ds->Next();
  EXPECT_TRUE(ds->Eof());
  ds->Prior();
  EXPECT_EQ("Anna", ds->FieldByName("NAME").AsString());
  // Locate also skips rejected records, and a failed Locate keeps the current record.
  EXPECT_FALSE(ds->Locate("NAME", Variant("anton"), {}));
  EXPECT_EQ("Anna", ds->FieldByName("NAME").AsString());
  ds->SetFiltered(false);
  EXPECT_TRUE(ds->Locate("NAME", Variant("anton"), {}));

  auto table = MemTableOfIds(5);
  table->SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("ID").AsInteger() % 2; });
  table->SetFiltered(true);
  // Only the odd IDs 1, 3 and 5 pass. RecordCount and RecNo count accepted records only, so ID 5
  // is RecNo 3 and RecNo 2 is ID 3.
  EXPECT_EQ(3, table->RecordCount());
  table->Last();
  EXPECT_EQ(5, table->FieldByName("ID").AsInteger());
  EXPECT_EQ(3, table->RecNo());
  table->SetRecNo(2);
  EXPECT_EQ(3, table->FieldByName("ID").AsInteger());
}

TEST(TDataSet, EventOrderOfEditPostAndInsertCancel) {
  std::vector<std::string> events;
  auto ds = MemTableOfIds(2);
  auto note = [&](const char* name) { return [&events, name](TDataSet&) { events.push_back(name); }; };
  ds->BeforeEdit = note("BeforeEdit");
  ds->AfterEdit = note("AfterEdit");
  ds->BeforePost = note("BeforePost");
  ds->AfterPost = note("AfterPost");
  ds->BeforeInsert = note("BeforeInsert");
  ds->AfterInsert = note("AfterInsert");
  ds->OnNewRecord = note("OnNewRecord");
  ds->BeforeCancel = note("BeforeCancel");
  ds->AfterCancel = note("AfterCancel");
  ds->BeforeScroll = note("BeforeScroll");
  ds->AfterScroll = note("AfterScroll");
  ds->FieldByName("ID").OnChange = [&](TField&) { events.push_back("OnChange"); };

  ds->Edit();
  ds->FieldByName("ID").SetAsInteger(7);
  ds->Post();
  // Edit and Post send their before and after events, with the field's OnChange between them.
  EXPECT_EQ((std::vector<std::string>{"BeforeEdit", "AfterEdit", "OnChange", "BeforePost", "AfterPost"}), events);
  events.clear();
  ds->Insert();
  ds->Cancel();
  // Insert and Cancel each wrap a scroll, and OnNewRecord comes before AfterInsert.
  EXPECT_EQ((std::vector<std::string>{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
                                      "BeforeCancel", "BeforeScroll", "AfterCancel", "AfterScroll"}),
            events);
  // Cancelling the insert returns to the record edited above.
  EXPECT_EQ(7, ds->FieldByName("ID").AsInteger());
}

// A dataset being destroyed, by itself or with its owner, closes without
// the close events or data events; a plain Close sends them.
TEST(TDataSet, ClosingOnDestructionSendsNoEvents) {
  // Covers both ways a dataset is destroyed: freeing it directly, and freeing its owner.
  for (const bool withOwner : {false, true}) {
    TOwned<TComponent> owner(new TComponent(nullptr));
    auto* ds = new TArrayDataSet({{"ID", ftInteger}}, {{Variant(1)}}, withOwner ? owner.get() : nullptr);
    ds->Open();
    std::vector<std::string> events;
    ds->BeforeClose = [&](TDataSet& d) {
      events.push_back(d.ComponentState().Contains(csDestroying) ? "BeforeClose while destroying"
                                                                 : "BeforeClose");
    };
    ds->AfterClose = [&](TDataSet&) { events.push_back("AfterClose"); };
    ds->OnDataEvent = [&](TDataSet&, TDataEvent, TField*) { events.push_back("data event"); };
    if (withOwner) {
      owner.reset();
    } else {
      ds->Free();
    }
    EXPECT_TRUE(events.empty()) << events.front();
  }
  auto ds = People();
  ds->Open();
  int32_t closeEvents = 0;
  // One handler is given to both close events, so a plain Close counts 2.
  ds->BeforeClose = ds->AfterClose = [&](TDataSet&) { ++closeEvents; };
  ds->Close();
  EXPECT_EQ(2, closeEvents);
}

TEST(TDataSet, ControlsDisabledHoldBackEventsUntilEnabled) {
  std::vector<TDataEvent> events;
  auto ds = MemTableOfIds(3);
  ds->OnDataEvent = [&](TDataSet&, TDataEvent event, TField*) { events.push_back(event); };
  ds->DisableControls();
  ds->DisableControls();
  ds->Next();
  ds->Edit();
  ds->FieldByName("ID").SetAsInteger(9);
  // Two DisableControls need two EnableControls. After only the first, nothing is sent.
  ds->EnableControls();
  EXPECT_TRUE(events.empty());
  ds->EnableControls();
  // The held-back steps arrive as one state update and one dataset change, not one event per step.
  EXPECT_EQ((std::vector<TDataEvent>{deUpdateState, deDataSetChange}), events);
  events.clear();
  ds->FieldByName("ID").SetAsInteger(8);
  // Once controls are enabled, each field change is sent at once.
  EXPECT_EQ(std::vector<TDataEvent>{deFieldChange}, events);
}

TEST(TDataSet, InsertRecordLookupAndFieldValues) {
  auto ds = People();
  ds->Open();
  ds->Last();
  ds->InsertRecord({Variant(4), Variant("Vera")});
  // InsertRecord puts the record before the current one (record 3), so the new record becomes
  // record 3.
  EXPECT_EQ(3, ds->RecNo());  // before the current record
  EXPECT_EQ("Vera", ds->FieldByName("NAME").AsString());
  // AppendRecord adds at the end, giving record 5, and its Null leaves NAME null.
  ds->AppendRecord({Variant(5), Variant::Null(), Variant::FromDate(500)});
  EXPECT_EQ(5, ds->RecNo());
  EXPECT_TRUE(ds->FieldByName("NAME").IsNull());

  ds->First();
  EXPECT_EQ(Variant("Boris"), ds->Lookup("ID", Variant(3), "NAME"));
  EXPECT_TRUE(ds->Lookup("ID", Variant(99), "NAME").IsNull());
  // Lookup, whether it finds a match or not, leaves the current record where it was.
  EXPECT_EQ(1, ds->RecNo());
  const Variant pair = ds->FieldValues("ID;NAME");
  // Several names give an array of values in the order listed, so element 1 is NAME.
  EXPECT_EQ(Variant("Anna"), pair.Element(1));
  ds->Edit();
  ds->SetFieldValues("ID;NAME", Variant::ArrayOf({Variant(11), Variant("Ann")}));
  ds->Post();
  // A single name gives a plain value, with case ignored.
  EXPECT_EQ(Variant(11), ds->FieldValues("id"));
  EXPECT_EQ("Field 'AGE' not found", MessageOf<EDatabaseError>([&] { ds->FieldValues("ID;AGE"); }));

  ds->FieldByName("ID").SetRequired(true);
  ds->Append();
  // Posting with a required field left null raises an error naming the field.
  EXPECT_EQ("Field 'ID' must have a value", MessageOf<EDatabaseError>([&] { ds->Post(); }));
  ds->Cancel();
}

TEST(TDataSet, CalculatedFieldsAreFilledOnEveryFetch) {
  // Calculated fields are persistent fields made before opening.
  auto table = TOwned<TADMemTable>(new TADMemTable(nullptr));
  table->FieldDefs().Add("ID", ftInteger);
  table->FieldDefs().Add("TWICE", ftInteger);
  table->CreateDataSet();
  // The dataset is closed so that persistent fields, including the calculated TWICE, can be made
  // from the definitions before the next Open.
  table->Close();
  for (int32_t i = 0; i < 2; ++i) {
    const TFieldDef& def = table->FieldDefs().Items(i);
    TField* field = new TIntegerField(table.get(), &def);
    if (i == 1) field->SetFieldKind(fkCalculated);
    table->Fields().Add(field);
  }
  table->OnCalcFields = [](TDataSet& d) {
    d.FieldByName("TWICE").SetAsInteger(d.FieldByName("ID").AsInteger() * 2);
  };
  table->Open();
  table->AppendRecord({Variant(4)});
  // OnCalcFields fills TWICE when the appended record is fetched: 4 × 2 = 8.
  EXPECT_EQ(8, table->FieldByName("TWICE").AsInteger());
  table->Edit();
  table->FieldByName("ID").SetAsInteger(5);
  // A field change in edit state recalculates at once, giving 10 before Post, and the same value
  // stays after Post.
  EXPECT_EQ(10, table->FieldByName("TWICE").AsInteger());
  table->Post();
  EXPECT_EQ(10, table->FieldByName("TWICE").AsInteger());
}

}  // namespace
}  // namespace qx
