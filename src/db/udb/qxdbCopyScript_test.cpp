/*
 * Tests the copy script. It checks the code, line, offending text and message of each parse error,
 * and that a failed parse leaves the script empty. It also covers the field-count bound, tables,
 * tasks and sorted conditions across lines, and how ClearList releases owned and reference-counted
 * items. Against a UDB test database, it checks that assignments on one table fill a variable read
 * by plain and NOT conditions on later lines, that Reset drops the collected values, and that a
 * missing field fails at bind time.
 */
#include "qxdbCopyScript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/udb/testing/UdbDriverTest.h"
#include "platform/classes/Assert.h"
#include "platform/classes/Interfaced.h"
#include "platform/testing/Messages.h"
#include "reference/referent.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MessageOf;

TEST(CopyScript, ParseErrorsNameTheCodeTextAndLine) {
  const struct {
    const char* text;
    int32_t code;
    int32_t lineIndex;
    const char* offending;
    const char* message;
  } cases[] = {
      {"Orders Copy (Date=Days) {Ids=Id}", 5, 0, "Days", "UDB copy script: Invalid variable name 'Days' in line 1."},
      {"Orders Copy\r\n9Items", 1, 1, "9Items", "UDB copy script: Invalid Table Name '9Items' in line 2."},
      {"Orders Delete", 8, 0, "Delete", "UDB copy script: Invalid Task identifier 'Delete' in line 1."},
      {"Orders (A+B=5)", 9, 0, "A+B", "UDB copy script: Invalid Fixed Field 'A+B' values count in line 1"},
      {"Orders (A+9x=5)", 2, 0, "9x", "UDB copy script: Invalid Field Name '9x' in line 1."},
      {"Orders {Ids=Id}\r\nItems (A+B=Ids)", 10, 1, "Ids",
       "UDB copy script: Fields 'Ids' count in condition and key values count mismatch in line 2"},
      {"Orders {Ids=Id, Ids=A+B}", 10, 0, "Ids",
       "UDB copy script: Fields 'Ids' count in condition and key values count mismatch in line 1"},
      // A condition without "=" is an error, not the silent end of the list.
      {"Orders Remove (Id=5, Date 7)", 3, 0, "Date 7", "UDB copy script: Unknown parameter 'Date 7' in line 1."},
      {"Orders {Ids Id}", 3, 0, "Ids Id", "UDB copy script: Unknown parameter 'Ids Id' in line 1."},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh script, so the emptiness checks below see only this case's failed
    // parse.
    TCopyScript script;
    try {
      script.SetText(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EParseError& e) {
      EXPECT_EQ(c.code, e.Code()) << c.text;
      EXPECT_EQ(c.lineIndex, e.LineIndex()) << c.text;
      EXPECT_EQ(c.offending, e.Text()) << c.text;
      EXPECT_EQ(c.message, e.Message()) << c.text;
    }
    EXPECT_EQ(0, script.Lines().Count()) << c.text;
    EXPECT_TRUE(script.Tables().empty()) << c.text;
  }
  // Code 4 has no template, so the generic text shows the line index unadjusted.
  EXPECT_EQ("UDB copy script: 4: in line 6 cause: x", EParseError(4, 6, "x").Message());
}

TEST(CopyScript, ConditionTuplesAreBounded) {
  std::string fields = "F0";
  // F0 through F100 makes 101 fields, one more than kMaxConditionValues.
  for (int i = 1; i <= kMaxConditionValues; ++i) fields += "+F" + std::to_string(i);
  TCopyScript script;
  EXPECT_EQ(9, [&] {
    try {
      script.SetText("Orders {Big=" + fields + "}");
    } catch (const EParseError& e) {
      return e.Code();
    }
    // A result of 0 means no error was raised.
    return 0;
  }());
}

TEST(CopyScript, TablesTasksAndBindingAcrossLines) {
  TCopyScript script;
  script.SetText("Orders Copy (Day=5) {Ids = Id}\r\n\r\nitems move (NOT OrderId=Ids)\r\nNotes");
  ASSERT_EQ(3u, script.Tables().size());
  EXPECT_EQ("ORDERS", script.Tables()[0].name);
  EXPECT_EQ(ctCopy, script.Tables()[0].task);
  EXPECT_EQ(ctMove, script.Tables()[1].task);
  EXPECT_EQ(2, script.Tables()[1].lineIndex);  // the blank line keeps its index
  EXPECT_FALSE(script.Tables()[2].hasTask);
  ASSERT_EQ(2u, script.Conditions().size());
  // With case ignored, "items" sorts before "Orders" and keeps the spelling it was written with.
  EXPECT_EQ("items", script.Conditions()[0]->tableName);  // sorted by table name
  EXPECT_TRUE(script.Conditions()[0]->negated);
  EXPECT_EQ(script.FindVariable("IDS"), script.Conditions()[0]->variable);
  EXPECT_EQ(1u, script.Assignments().size());

  script.SetText("Notes Verify");
  EXPECT_EQ(1u, script.Tables().size());
  EXPECT_EQ(ctVerify, script.Tables()[0].task);
}

// A predefined variable that records when it is freed.
class TrackedPredefined : public TPredefinedVariable {
 public:
  TrackedPredefined(std::vector<std::string>& freed, std::string name)
      : TPredefinedVariable(std::make_unique<TTermItem>(name, 1), "", {}, 0, false), freed_(freed) {}

 protected:
  // This runs before the base destructor frees the variable, so the name can still be read.
  ~TrackedPredefined() override { freed_.push_back(Variable().Name()); }

 private:
  std::vector<std::string>& freed_;
};

// One that counts its references, as a reference item does: its holders,
// not the list, decide when it goes.
class CountedPredefined final : public TrackedPredefined, public TInterfacedObject {
 public:
  using TrackedPredefined::TrackedPredefined;
};

TEST(CopyScript, ClearListReleasesFromTheLastAndSparesCountedItemsItDoesNotOwn) {
  std::vector<std::string> freed;
  Ref<IInterface> holder;
  {
    TCopyScript script;
    script.AddPredefined(new TrackedPredefined(freed, "First"));
    auto* counted = new CountedPredefined(freed, "Counted");
    holder = Ref<IInterface>(counted);
    script.AddPredefined(counted);
    script.AddPredefined(new TrackedPredefined(freed, "Last"));
    // A predefined variable can serve as a condition value.
    script.SetText("Orders (Id=Counted)");
    EXPECT_EQ("Counted", script.FindVariable("counted")->Name());
  }
  // Entries are released from the last added to the first, and the counted one is skipped.
  EXPECT_THAT(freed, ElementsAre("Last", "First"));
  holder.reset();
  // Releasing the last holder frees the counted entry.
  EXPECT_THAT(freed, ElementsAre("Last", "First", "Counted"));

  // A list that does not own its items releases every one of them.
  freed.clear();
  std::vector<TObject*> records = {new TrackedPredefined(freed, "A"), new TrackedPredefined(freed, "B")};
  ClearList(records, false);
  EXPECT_TRUE(records.empty());
  EXPECT_THAT(freed, ElementsAre("B", "A"));
}

TEST(CopyScript, ClearListLeavesAReferenceItemInUseToItsHolders) {
  std::vector<std::string> freed;
  auto* item = new TReferentItem(7);
  Ref<IReferentItem> holder(item);
  std::vector<TObject*> list = {new TrackedPredefined(freed, "Plain"), item};
  // Freeing an item in use would raise: the list leaves it alone.
  ClearList(list, true);
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(freed, ElementsAre("Plain"));
  EXPECT_EQ(7, holder->ItemIdent());
  holder.reset();
  item->Free();
}

TEST(CopyScript, AddScriptTableWritesLines) {
  TStringList lines;
  addScriptTable(lines, "Orders", "Copy", "", "");
  addScriptTable(lines, "Items", "Move", "Ids=Id", "Id=Ids");
  // The second line has no space before its brackets.
  EXPECT_EQ("Orders Copy\r\nItems Move(Id=Ids){Ids=Id}\r\n", lines.Text());
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { addScriptTable(lines, "A", "Copy", "V=F", ""); }),
              HasSubstr("copier.addScriptTable: I dont know is it possible"));
}

// Conditions read the variables that earlier lines' assignments filled.
class CopyScriptRecords : public testing::UdbDriverTest {};

TEST_F(CopyScriptRecords, AssignmentsFeedLaterConditionsAndNot) {
  Open(Create("shop.udb", {"Orders, 1, 1024", "1, Id, L, 4", "2, Day, L, 4", "Items, 1, 1024", "1, Id, L, 4",
                           "2, OrderId, L, 4"}),
       "Shop");
  auto add = [&](const char* table, int32_t a, int32_t b) {
    Ref<IDataSetLink> rows = driver_.openTable("Shop", table);
    rows->Open();
    rows->Append();
    (*rows->Fields())[0].SetAsInteger(a);
    (*rows->Fields())[1].SetAsInteger(b);
    rows->Post();
  };
  // Orders rows (Id, Day) are (1,5), (2,6), (3,5); Items rows (Id, OrderId) are (10,1), (20,2),
  // (30,3).
  add("Orders", 1, 5);
  add("Orders", 2, 6);
  add("Orders", 3, 5);
  for (int32_t item = 1; item <= 3; ++item) add("Items", item * 10, item);

  TCopyScript script;
  script.SetText("Orders Copy (Day=5) {Ids=Id}\r\nItems Copy (OrderId=Ids)\r\nItems Copy (NOT OrderId=Ids)");
  std::vector<TBoundItem*> conditions, assignments;
  Ref<IDataSetLink> orders = driver_.openTable("Shop", "Orders");
  orders->Open();
  TCopyScript::BindForTable(script.Conditions(), "Orders", *orders->DataSet(), 0, conditions);
  TCopyScript::BindForTable(script.Assignments(), "Orders", *orders->DataSet(), 0, assignments);
  // Orders 1 and 3 pass Day=5, so Ids collects 1 and 3.
  for (orders->First(); !orders->Eof(); orders->Next())
    if (TCopyScript::ConditionsMatch(conditions))
      for (TBoundItem* assignment : assignments) TCopyScript::ApplyAssignment(*assignment);

  auto matching = [&](int32_t lineIndex) {
    Ref<IDataSetLink> items = driver_.openTable("Shop", "Items");
    items->Open();
    // "ITEMS" binds the items written as "Items", because the names are compared ignoring case.
    TCopyScript::BindForTable(script.Conditions(), "ITEMS", *items->DataSet(), lineIndex, conditions);
    std::vector<int32_t> ids;
    for (items->First(); !items->Eof(); items->Next())
      if (TCopyScript::ConditionsMatch(conditions)) ids.push_back(items->FieldByName("Id").AsInteger());
    return ids;
  };
  EXPECT_EQ((std::vector<int32_t>{10, 30}), matching(1));
  EXPECT_EQ((std::vector<int32_t>{20}), matching(2));

  script.Reset();  // drops the collected ids
  EXPECT_EQ((std::vector<int32_t>{}), matching(1));

  script.SetText("Orders (Missing=1)");
  EXPECT_THAT(MessageOf<Exception>([&] {
                // Parsing does not check field names against the table; the missing field fails
                // only when binding.
                TCopyScript::BindForTable(script.Conditions(), "Orders", *orders->DataSet(), 0, conditions);
              }),
              HasSubstr(". Table Orders skiped."));
}

}  // namespace
}  // namespace qx
