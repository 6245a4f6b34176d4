#include "DB.h"

#include <gtest/gtest.h>

#include "platform/testing/Messages.h"
#include "testing/ArrayDataSet.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::TArrayDataSet;

TOwned<TArrayDataSet> People() {
  return TOwned<TArrayDataSet>(new TArrayDataSet(
      {{"ID", ftInteger}, {"NAME", ftString, 20}, {"BORN", ftDate}},
      {{Variant(1), Variant("Anna"), Variant::FromDate(100)},
       {Variant(2), Variant("anton"), Variant::Null()},
       {Variant(3), Variant("Boris"), Variant::FromDate(300)}}));
}

TEST(TDataSet, OpenCreatesFieldsAndNavigationKeepsBofEof) {
  auto ds = People();
  EXPECT_EQ(0, ds->FieldCount());
  ds->Open();
  EXPECT_EQ(dsBrowse, ds->State());
  ASSERT_EQ(3, ds->FieldCount());
  EXPECT_EQ(ftString, ds->Fields()[1].DataType());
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
  EXPECT_EQ(-2, ds->MoveBy(-5));
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(1, ds->RecNo());
  ds->SetRecNo(2);
  EXPECT_TRUE(ds->FieldByName("BORN").IsNull());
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
  ds->Next();  // posts the change first
  EXPECT_EQ(Variant(10), ds->Rows()[0][0]);

  ds->Append();
  EXPECT_EQ(dsInsert, ds->State());
  ds->FieldByName("NAME").SetAsString("Vera");
  ds->Cancel();
  EXPECT_EQ(3u, ds->Rows().size());
  EXPECT_EQ(2, ds->RecNo());

  ds->Append();
  ds->FieldByName("ID").SetAsInteger(4);
  ds->Post();
  EXPECT_EQ(4, ds->RecNo());
  EXPECT_EQ(4, ds->FieldByName("ID").AsInteger());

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
    ds->SetRecNo(2);
    ds->Next();  // record 3
    const bool found = ds->Locate(c.fields, c.keys, c.options);
    EXPECT_EQ(c.recNo > 0, found) << c.fields << " "
                                  << VarToStr(c.keys.IsArray() ? c.keys.Element(1) : c.keys);
    EXPECT_EQ(found ? c.recNo : 3, ds->RecNo()) << c.fields;
  }
  EXPECT_EQ("Field 'AGE' not found", MessageOf<EDatabaseError>([&] { ds->Locate("AGE", Variant(1), {}); }));
}

}  // namespace
}  // namespace qx
