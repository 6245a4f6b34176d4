/*
 * Tests for reference items: the by-name property getters, GUID handling, ident changes, the
 * search for items that refer to an item, the generated reference properties, transfer checks and
 * removal from a collection. Most tests build collections through the ReferenceTest fixture and
 * read reported codes and texts back from it. RefItemTest clears the GUID hook and TBar's links
 * after each test, and GeneratedPropsTest clears its registration, so that one test's settings do
 * not reach the next. Some tests run code in the task library's threads to reach RPC mode and the
 * task switch inside a stream write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/errorsLib.h"
#include "platform/text/DateTime.h"
#include "platform/text/StrUtils.h"
#include "reference/streaming/comprw.h"
#include "reference/referent.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::TBar;
using testing::TFoo;

// An item with one property of each kind the getters tell apart.
class TProbe : public TReferentItem {
  // One field per kind the getters handle: string, 32-bit and 64-bit integers, TDateTime and
  // double.
  QX_DECLARE_CLASS()

  explicit TProbe(int32_t ident) : TReferentItem(ident) {}

  std::string Text;
  int32_t Small = 0;
  int64_t Big = 0;
  TDateTime When = 0;
  double Ratio = 0;
};

const TClassInfo& TProbe::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TProbe>("TProbe", TReferentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Text", &TProbe::Text)
                                   .Field("Small", &TProbe::Small)
                                   .Field("Big", &TProbe::Big)
                                   .Field("When", TypeInfoTDateTime(), &TProbe::When)
                                   .Field("Ratio", &TProbe::Ratio));
  return info;
}

class RefItemTest : public ReferenceTest {
 protected:
  void TearDown() override {
    ReferentSettings().newGUIDHook = nullptr;
    TReferentItem::RegisterRefLinks(TBar::StaticClassInfo(), {});
    ReferenceTest::TearDown();
  }
};

TEST_F(RefItemTest, StringGetterCopiesAsMuchAsTheBufferHoldsAndGivesTheFullLength) {
  TOwned<TProbe> probe(new TProbe(1));
  struct Case {
    std::string text;
    int32_t size;
    std::string bytes;  // what the buffer holds afterwards, from its start
  };
  // Each case gives the text, the room passed in size and the buffer's bytes afterwards. The '#'
  // fill shows which bytes the getter wrote.
  const Case cases[] = {
      {"abcdef", 3, "abc#"},              // no terminator when the text fills the buffer
      {"abcdef", 10, std::string("abcdef\0#", 8)},
      {"", 4, std::string("\0###", 4)},  // an empty text writes one terminator
  };
  for (const Case& c : cases) {
    probe->Text = c.text;
    char buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    int32_t size = c.size;
    EXPECT_TRUE(probe->iGetStrProperty("Text", buffer, size)) << c.text;
    EXPECT_EQ(static_cast<int32_t>(c.text.size()), size) << c.text;
    EXPECT_EQ(c.bytes, std::string(buffer, c.bytes.size())) << c.text << " " << c.size;
  }
  char buffer[8] = {};
  int32_t size = 8;
  EXPECT_TRUE(probe->iGetStrProperty("*ClassName", buffer, size));
  EXPECT_STREQ("TProbe", buffer);
  size = 8;
  EXPECT_FALSE(probe->iGetStrProperty("Missing", buffer, size));
  EXPECT_EQ(0, size);
}

TEST_F(RefItemTest, NumericGettersByPropertyKind) {
  TOwned<TProbe> probe(new TProbe(1));
  probe->Small = -1;
  // A value above 32 bits, so that the int32 getter's truncation shows as 5.
  probe->Big = (int64_t{1} << 32) + 5;
  probe->When = 1.5;
  probe->Ratio = 2.25;

  int64_t wide = 0;
  EXPECT_TRUE(probe->iGetInt64Property("Small", wide));
  EXPECT_EQ(-1, wide);  // sign-extended
  EXPECT_TRUE(probe->iGetInt64Property("Big", wide));
  EXPECT_EQ(probe->Big, wide);
  EXPECT_TRUE(probe->iGetInt64Property("When", wide));
  // 1.5 days times 86400000 milliseconds per day.
  EXPECT_EQ(129600000, wide);  // milliseconds
  // Ratio is a plain double, which the int64 getter does not accept.
  EXPECT_FALSE(probe->iGetInt64Property("Ratio", wide));
  EXPECT_FALSE(probe->iGetInt64Property("Missing", wide));
  // A failed lookup leaves the value zeroed.
  EXPECT_EQ(0, wide);

  int32_t narrow = 0;
  EXPECT_TRUE(probe->iGetOrdProperty("Big", narrow));
  EXPECT_EQ(5, narrow);  // the low 32 bits
  EXPECT_FALSE(probe->iGetOrdProperty("Missing", narrow));

  double value = 0;
  EXPECT_TRUE(probe->iGetDoubleProperty("Ratio", value));
  EXPECT_EQ(2.25, value);
  EXPECT_FALSE(probe->iGetDoubleProperty("Small", value));
}

TEST_F(RefItemTest, ClassTypeAndParentNeedThePointerSizedGetter) {
  TOwned<TProbe> probe(new TProbe(1));
  int32_t narrow = 7;
  // The int32 overload knows nothing of these pseudo-names. It looks them up as properties, finds
  // none and answers false.
  EXPECT_FALSE(probe->iGetOrdProperty("*ClassType", narrow));
  EXPECT_FALSE(probe->iGetOrdProperty("*ClassParent", narrow));
  intptr_t wide = 0;
  EXPECT_TRUE(probe->iGetOrdProperty("*ClassType", wide));
  EXPECT_EQ(reinterpret_cast<intptr_t>(&TProbe::StaticClassInfo()), wide);
  EXPECT_TRUE(probe->iGetOrdProperty("*ClassParent", wide));
  EXPECT_EQ(reinterpret_cast<intptr_t>(&TReferentItem::StaticClassInfo()), wide);
  probe->Small = -3;
  EXPECT_TRUE(probe->iGetOrdProperty("Small", wide));
  EXPECT_EQ(-3, wide);
}

TEST_F(RefItemTest, NewItemsGetAFreshGUIDWhenTheHookAsksForOne) {
  TReferentCollection& foos = AddCollection("Foos");
  ReferentSettings().newGUIDHook = [](const TClassInfo& itemClass) {
    return &itemClass == &TFoo::StaticClassInfo();
  };
  auto* first = static_cast<TFoo*>(foos.AddNew(1));
  auto* second = static_cast<TFoo*>(foos.AddNew(2));
  const std::string guid = first->ReadGUIDString();
  // A braced GUID in text form, and upper-case because WriteGUIDString upper-cases it.
  ASSERT_EQ(38u, guid.size());
  EXPECT_EQ('{', guid.front());
  EXPECT_EQ(guid, UpperCase(guid));
  EXPECT_NE(guid, second->ReadGUIDString());
  // FlagScope put the flag back after the write.
  EXPECT_FALSE(first->HasFlag(rifGUIDSettable));  // held only for the call

  ReferentSettings().newGUIDHook = [](const TClassInfo&) { return false; };
  // A hook answering false leaves the new item without a GUID.
  EXPECT_EQ("", static_cast<TFoo*>(foos.AddNew(3))->ReadGUIDString());
}

TEST_F(RefItemTest, AssignKeepGUIDCopiesTheDataButNotTheGUID) {
  TReferentCollection& foos = AddCollection("Foos");
  auto* target = static_cast<TFoo*>(foos.AddNew(1));
  auto* source = static_cast<TFoo*>(foos.AddNew(2));
  // The flag is raised for each write, since WriteGUIDString ignores writes while it is clear.
  for (auto [item, guid] : {std::pair{target, "{aaa}"}, std::pair{source, "{bbb}"}}) {
    item->SetFlag(rifGUIDSettable, true);
    item->WriteGUIDString(guid);
    item->SetFlag(rifGUIDSettable, false);
  }
  source->Name = "copied";
  target->AssignKeepGUID(source, false);
  EXPECT_EQ("copied", target->Name);
  // The target keeps its own GUID, upper-cased when it was written.
  EXPECT_EQ("{AAA}", target->ReadGUIDString());
  EXPECT_FALSE(target->HasFlag(rifGUIDSettable));
}

TEST_F(RefItemTest, AnItemReadFromATableStartsFromTheZeroGUID) {
  TReferentCollection& foos = AddCollection("Foos");
  TOwned<testing::TProviderDouble> provider(new testing::TProviderDouble(true));
  foos.SetDataProvider(provider.get(), false);
  auto* item = static_cast<TFoo*>(foos.AddNew(1));
  item->SetFlag(rifGUIDSettable, true);
  item->WriteGUIDString("{abc}");
  item->SetFlag(rifGUIDSettable, false);
  // The GUID text is written under the flag before the provider read. The reads counter shows that
  // the read took place once.
  item->ReadFromTableProvider();
  EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", item->ReadGUIDString());
  EXPECT_FALSE(item->HasFlag(rifGUIDSettable));
  ASSERT_NE(nullptr, provider->Nodes);
  EXPECT_EQ(1, static_cast<testing::TTableNodeDouble*>(provider->Nodes)->reads);
  foos.SetDataProvider(nullptr, false);
}

// An item that has children in another collection.
class TParent : public TReferentItem {
  QX_DECLARE_CLASS()
  explicit TParent(int32_t ident) : TReferentItem(ident) {}
  bool HasChildren(std::string& text) const override {
    text = "Kids";
    return true;
  }
};

const TClassInfo& TParent::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TParent>("TParent", TReferentItem::StaticClassInfo()).Factory<int32_t>());
  return info;
}

TEST_F(RefItemTest, AnItemWithChildrenKeepsItsIdent) {
  TOwned<TParent> parent(new TParent(4));
  // Setting the same ident returns before the children check, so nothing is reported.
  parent->SetIdent(4);  // unchanged: nothing to check
  EXPECT_TRUE(Reports().empty());
  parent->SetIdent(9);
  EXPECT_EQ(4, parent->GetIdent());
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(422, reports[0].code);
  // "Item 4" comes from the default text of ident 4, and "Kids" from the override above.
  EXPECT_EQ("Error changing ident of Item 4(4) to 9, childs exist in collection Kids.", reports[0].text);
}

// Seven TFoo items of the collection with well-known number 7 refer to
// TBar 3 through their Value.
class ReferencesTest : public RefItemTest {
 protected:
  void SetUp() override {
    RefItemTest::SetUp();
    // Number 7 is what the links registered below point at.
    SetWellKnownName(7, "Foos");
    foos_ = &AddCollection("Foos");
    bars_ = &AddCollection("Bars");
    bars_->SetItemClass(&TBar::StaticClassInfo());
    bar_ = static_cast<TBar*>(bars_->AddNew(3));
    for (int32_t ident = 1; ident <= 8; ++ident) {
      auto* foo = static_cast<TFoo*>(foos_->AddNew(ident));
      foo->Name = "f" + std::to_string(ident);
      // Item 4 refers to 99, so only the other seven refer to TBar 3.
      foo->Value = ident == 4 ? 99 : 3;
    }
  }

  TReferentCollection* foos_ = nullptr;
  TReferentCollection* bars_ = nullptr;
  TBar* bar_ = nullptr;
};

TEST_F(ReferencesTest, ADeletionCheckNamesTheFirstFiveReferencingItems) {
  // The link without such a property is passed over, not used.
  TReferentItem::RegisterRefLinks(TBar::StaticClassInfo(), {{7, "Missing"}, {7, "Value"}});
  try {
    bars_->CheckReferences(*bar_);
    ADD_FAILURE() << "no exception";
  } catch (const ProcessErrorException& e) {
    EXPECT_EQ(500, e.GetErrorCode());
    EXPECT_EQ(
        "OrvelERR(500):Can not delete TBar 'Item 3' while following item(s) reference it: "
        "TFoo: f1(ID: 1), TFoo: f2(ID: 2), TFoo: f3(ID: 3), TFoo: f5(ID: 5), TFoo: f6(ID: 6).",
        e.Message());
  }
}

TEST_F(ReferencesTest, TheFilterHookAndTheLimitShapeTheList) {
  TReferentItem::RegisterRefLinks(TBar::StaticClassInfo(), {{7, "Value"}});
  // Turns the limit off, so the hook alone decides what stays.
  ReferentSettings().referenceListLimit = 0;  // no limit
  ReferentSettings().referenceFilterHook = [](TObject& object, const std::string& name, bool& keep) {
    EXPECT_EQ("Value", name);
    // Keeps even idents only. Item 4 does not refer to TBar 3, so 2, 6 and 8 remain.
    keep = static_cast<TFoo&>(object).GetIdent() % 2 == 0;
  };
  TOwned<TStringList> list(new TStringList());
  EXPECT_TRUE(bar_->CollectReferencing(*list, nullptr, nullptr));
  std::vector<int32_t> idents;
  for (int32_t i = 0; i < list->Count(); ++i) idents.push_back(static_cast<TFoo*>(list->Objects(i))->GetIdent());
  EXPECT_EQ((std::vector<int32_t>{2, 6, 8}), idents);

  ReferentSettings().referenceFilterHook = nullptr;
  list->Clear();
  // The caller's filter stands in for CountsAsReference, and only item 5 passes.
  const auto onlyFive = [](TObject& object, void*) { return static_cast<TFoo&>(object).GetIdent() == 5; };
  EXPECT_TRUE(bar_->CollectReferencing(*list, onlyFive, nullptr));
  EXPECT_EQ(1, list->Count());
  // Nothing refers to an item of another ident.
  TOwned<TBar> other(new TBar(42));
  list->Clear();
  // All Foos refer to ident 3 or 99, so nothing refers to ident 42 and the list stays empty.
  EXPECT_FALSE(other->CollectReferencing(*list, nullptr, nullptr));
}

// Foos items get a property per colour: the colour collection (number 1)
// and each of its items.
class GeneratedPropsTest : public RefItemTest {
 protected:
  void SetUp() override {
    RefItemTest::SetUp();
    SetWellKnownName(1, "Colours");
    TReferentCollection& colours = AddCollection("Colours");
    // Added out of text order, so the sort shows as blue 1, green 3, red 2.
    for (auto [ident, name] : {std::pair{2, "red"}, std::pair{1, "blue"}, std::pair{3, "green"}})
      static_cast<TFoo*>(colours.AddNew(ident))->Name = name;
    foos_ = &AddCollection("Foos");
    TRefPropType record;
    record.collectionNumber = 1;
    record.typeInfo = &TypeInfoOf<int32_t>();
    record.read = [](const TObject& object, int32_t index) {
      return int64_t{static_cast<const TFoo&>(object).Value} * 100 + index;
    };
    record.write = [](TObject& object, int32_t index, int64_t value) {
      static_cast<TFoo&>(object).Value = static_cast<int32_t>(value) + index;
    };
    // Drops green (ident 3) when the caller asks for the filter.
    record.filter = [](const TClassInfo&, TReferentItem& item) { return item.GetIdent() != 3; };
    record.nameSuffix = "_x";
    TRefPropType flagged = record;
    flagged.nameSuffix = "_f";
    // The flag bit that skipFlagged leaves out. This copy has no filter, so green stays in it.
    flagged.flags = 0x10;
    flagged.filter = nullptr;
    TRefPropType unreadable = record;
    // Without a read procedure, this record gives no properties.
    unreadable.read = nullptr;
    TReferentItem::RegisterRefPropTypes(TFoo::StaticClassInfo(), {record, flagged, unreadable});
  }
  void TearDown() override {
    TReferentItem::RegisterRefPropTypes(TFoo::StaticClassInfo(), {});
    RefItemTest::TearDown();
  }
  static std::vector<std::string> Names(const std::vector<const TPropInfo*>& props) {
    std::vector<std::string> names;
    for (const TPropInfo* prop : props) names.push_back(prop ? prop->Name : "-");
    return names;
  }

  TReferentCollection* foos_ = nullptr;
};

TEST_F(GeneratedPropsTest, OnePropertyPerCollectionAndPerItemSortedByText) {
  std::vector<const TPropInfo*> props = {nullptr};
  // Blue, green, red, for both readable records, after the caller's entry.
  EXPECT_EQ(8, GetGeneratedProps(TFoo::StaticClassInfo(), props, 1, false, false));
  EXPECT_EQ((std::vector<std::string>{"-", "Colours^0_x", "Colours^1_x", "Colours^3_x", "Colours^2_x",
                                      "Colours^0_f", "Colours^1_f", "Colours^3_f", "Colours^2_f"}),
            Names(props));
  // Without the flagged record, and with the filter (no green).
  props.clear();
  // Only the unflagged record with its filter: the collection-level property, blue and red.
  EXPECT_EQ(3, GetGeneratedProps(TFoo::StaticClassInfo(), props, 0, true, true));
  EXPECT_EQ((std::vector<std::string>{"Colours^0_x", "Colours^1_x", "Colours^2_x"}), Names(props));
  EXPECT_EQ(0, GeneratedPropIndex(*props[0]));
  // The red property's index is red's ident.
  EXPECT_EQ(2, GeneratedPropIndex(*props[2]));
  // The records are kept and filled again, not made anew.
  std::vector<const TPropInfo*> again;
  GetGeneratedProps(TFoo::StaticClassInfo(), again, 0, true, true);
  // Same generation and same values, so each slot's record is handed out again.
  EXPECT_EQ(props, again);
}

// Another thread reads through a record while the lookup runs again: the
// record it holds is never written meanwhile.
TEST_F(GeneratedPropsTest, ARecordInUseIsNotRewrittenByTheNextLookup) {
  auto* item = static_cast<TFoo*>(foos_->AddNew(1));
  item->Value = 4;
  std::vector<const TPropInfo*> props;
  GetGeneratedProps(TFoo::StaticClassInfo(), props, 0, true, true);
  // props[2] is red, index 2. A Value of 4 reads as 4 times 100 plus 2, which is 402.
  const TPropInfo* red = props[2];
  std::atomic<bool> stop = false;
  std::atomic<int32_t> wrong = 0;
  std::thread reader([&] {
    while (!stop)
      if (GetOrdProp(*item, *red) != 402 || red->Name != "Colours^2_x") ++wrong;
  });
  for (int i = 0; i < 200; ++i) {
    std::vector<const TPropInfo*> again;
    GetGeneratedProps(TFoo::StaticClassInfo(), again, 0, true, true);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(GeneratedPropsTest, ItemsReadAndCopyTheirGeneratedProperties) {
  auto* source = static_cast<TFoo*>(foos_->AddNew(1));
  source->Value = 4;
  int32_t value = 0;
  // The lower-case name finds the property. The read procedure gives 4 times 100 plus red's index
  // 2.
  EXPECT_TRUE(source->iGetOrdProperty("colours^2_x", value));
  EXPECT_EQ(402, value);
  const TPropInfo* prop = FindItemProperty(source, "Colours^2_x", {});
  ASSERT_NE(nullptr, prop);
  // The Stored rule holds for an item in a collection and fails for a loose one.
  EXPECT_TRUE(prop->Stored.Stored(*source));
  TOwned<TFoo> loose(new TFoo(5));
  EXPECT_FALSE(prop->Stored.Stored(*loose));
  // A copy takes the item-level properties (blue 1, then red 2), not the
  // collection-level one: 4 -> 401 + 1 -> 402 + 2.
  loose->Assign(source);
  // Value 4 reads as 401 through blue and is written as 401 plus 1, then reads as 402 through red
  // and is written as 402 plus 2, which is 404.
  EXPECT_EQ(404, loose->Value);
  // Without the colours there are none.
  SetWellKnownName(1, "");
  // With the number no longer leading to Colours, CollectionByNumber finds no source and every
  // record is passed over.
  ForgetCollectionNumber(FindReferentCollection("Colours", false, false));
  std::vector<const TPropInfo*> props;
  EXPECT_EQ(0, GetGeneratedProps(TFoo::StaticClassInfo(), props, 0, false, false));
}

// Sends nothing to station "CLOSED".
class TPickyFoo : public TFoo {
  QX_DECLARE_CLASS()
  explicit TPickyFoo(int32_t ident) : TFoo(ident) {}
  bool CanBeTransferedTo(const std::string& station) const override { return station != "CLOSED"; }
};

const TClassInfo& TPickyFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TPickyFoo>("TPickyFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

class TStationSynchronizer : public TRefSynchronizer {
  QX_DECLARE_CLASS()
  explicit TStationSynchronizer(TReferentCollection* collection) : TRefSynchronizer(collection) {}
  std::string TransferStation(const TReferentItem&) override { return station; }
  std::string station = "CLOSED";
};

const TClassInfo& TStationSynchronizer::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TStationSynchronizer>("TStationSynchronizer", TRefSynchronizer::StaticClassInfo())
          .Factory<TReferentCollection*>());
  return info;
}

TEST_F(RefItemTest, TheSynchronizersStationDecidesATransferUnlessTheProviderHolds) {
  TOwned<TPickyFoo> loose(new TPickyFoo(1));
  // An item without a collection may always be transferred.
  EXPECT_TRUE(loose->CanBeTransfered(nullptr, nullptr));
  SetSynchronizerClass(&TStationSynchronizer::StaticClassInfo());
  TReferentCollection& foos = AddCollection("Foos");
  foos.SetItemClass(&TPickyFoo::StaticClassInfo());
  auto* item = static_cast<TPickyFoo*>(foos.AddNew(1));
  // The synchronizer names "CLOSED", which TPickyFoo refuses.
  EXPECT_FALSE(item->CanBeTransfered(&foos, nullptr));
  static_cast<TStationSynchronizer*>(foos.Synchronizer())->station = "OPEN";
  EXPECT_TRUE(item->CanBeTransfered(&foos, nullptr));
  static_cast<TStationSynchronizer*>(foos.Synchronizer())->station = "CLOSED";
  TOwned<testing::TProviderDouble> provider(new testing::TProviderDouble(true));
  provider->State = TDataProvider::kHold;
  foos.SetDataProvider(provider.get(), false);
  // A provider in the hold state allows the transfer before the station is asked.
  EXPECT_TRUE(item->CanBeTransfered(&foos, nullptr));
  foos.SetDataProvider(nullptr, false);
}

// A long stream write lets the other tasks run once a switch is due: the
// item in hand waits in RPC mode meanwhile.
TEST_F(RefItemTest, AStreamWriteLetsOtherTasksRunWhenASwitchIsDue) {
  TReferentCollection& foos = AddCollection("Foos");
  auto* item = static_cast<TFoo*>(foos.AddNew(1));
  std::atomic<bool> done = false;
  std::string seen;
  // The observer copies the RPC list each time it sees the item in RPC mode, taking the lists lock
  // while it reads.
  const int32_t observer = Lib().Start(
      [&] {
        while (!done) {
          if (item->IsInRPCMode()) {
            std::lock_guard lock(foos.ListsLock());
            seen = foos.RPCList().CommaText();
          }
          TaskSleep(1);
        }
      },
      "observer");
  Lib().Run(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(210));  // no switch for longer than is due
        NetObjectToString(foos);
        done = true;
      },
      "writer");
  Lib().Join(observer);
  // The list entry names the item and the step CanBeTransfered gave to EnterRPCMode.
  EXPECT_NE(std::string::npos, seen.find("TFoo #1 from CanBeTransfered")) << seen;
  // After the write the item has left RPC mode, and the list is empty again.
  EXPECT_FALSE(item->IsInRPCMode());
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A lock through the server needs the item's collection and its
// synchronizer.
TEST_F(RefItemTest, ALockThroughTheServerWithoutCollectionOrSynchronizerIsRefused) {
  TOwned<TFoo> loose(new TFoo(3));
  // The loose item has no collection, so ItemSynchronizer refuses with 371.
  EXPECT_EQ(371, CodeOf([&] { loose->LockViaServer(0, 0, true); }));
  EXPECT_EQ("Collection not defined. Item class TFoo, Ident=3", Reports().back().text);
  // The collection is made while no synchronizer class is set, so it has no synchronizer even
  // after the class is set again.
  SetSynchronizerClass(nullptr);
  TReferentCollection& foos = AddCollection("Foos");
  SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
  auto* item = static_cast<TFoo*>(foos.AddNew(1));
  EXPECT_EQ(387, CodeOf([&] { item->LockViaServer(0, 0, true); }));
  EXPECT_EQ("No synchronizer for collection Foos", Reports().back().text);
  EXPECT_FALSE(item->IsLocked());
}

TEST_F(RefItemTest, DestroyingACollectionTellsItsProceduresFirst) {
  TOwned<TReferentCollection> foos(testing::NewFooCollection());
  foos->AddNew(1);
  // Static because the notify procedure is a lambda without captures and can only reach state that
  // is not local.
  static std::vector<int32_t> kinds;
  static int32_t countAtNotice;
  kinds.clear();
  foos->AddNotifyProc(
      0,
      [](TReferentCollection& collection, int32_t ident, TReferentItem* item, int32_t, int32_t, int32_t,
         int32_t kind, void*) {
        kinds.push_back(kind);
        countAtNotice = collection.Count();
        EXPECT_EQ(kNoIdent, ident);
        EXPECT_EQ(nullptr, item);
      },
      nullptr);
  foos.reset();
  EXPECT_EQ((std::vector<int32_t>{nkCollectionDestroyed}), kinds);
  // The notice comes while the collection still holds its item.
  EXPECT_EQ(1, countAtNotice);  // the items still there
}

// ---------------------------------------------------------------------------
// Removal from the collection

// An item that counts its destructions.
class TCountedFoo : public TFoo {
  QX_DECLARE_CLASS()
  explicit TCountedFoo(int32_t ident) : TFoo(ident) {}
  static inline int32_t destroyed = 0;

 protected:
  // Protected, so the item is destroyed through Free and not by a direct delete.
  ~TCountedFoo() override { ++destroyed; }
};

const TClassInfo& TCountedFoo::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TCountedFoo>("TCountedFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// A collection that runs `onRemove` as an item leaves its list.
class TRemovalWatchingCollection : public TReferentCollection {
 public:
  // The callback runs after the base class has taken the item off its list.
  void AtDelete(int32_t index) override {
    TReferentCollection::AtDelete(index);
    if (onRemove) onRemove();
  }
  std::function<void()> onRemove;
};

TEST_F(RefItemTest, ARemovedItemLeavesRPCMode) {
  TReferentCollection& foos = AddCollection("Foos");
  auto* item = static_cast<TFoo*>(foos.AddNew(1));
  Lib().Run([&] {
    // ASSERT_TRUE returns only from the lambda, so a failure here still reaches the checks below.
    ASSERT_TRUE(item->EnterRPCMode(false, "call"));
    item->RemoveFromCollection();
  });
  // Leaving the collection also ended the item's RPC mode and removed it from the collection's RPC
  // list.
  EXPECT_FALSE(item->IsInRPCMode());
  EXPECT_EQ(0, foos.RPCList().Count());
  EXPECT_EQ(nullptr, item->Collection());
  item->Free();
  EXPECT_TRUE(Codes().empty());
}

// The last holder of an item whose free is pending lets go while the item
// is being removed (another thread's release): the item is freed.
TEST_F(RefItemTest, AReleaseDuringTheRemovalFreesAnItemWhoseFreeIsPending) {
  TOwned<TRemovalWatchingCollection> foos(new TRemovalWatchingCollection());
  foos->SetItemClass(&TCountedFoo::StaticClassInfo());
  auto* item = static_cast<TCountedFoo*>(foos->AddNew(1));
  Ref<IReferentItem> held(item);
  item->SetFlag(rifFreePending, true);
  // The release inside the removal drops the count to the hold that RemoveFromCollection took for
  // itself.
  foos->onRemove = [&held] { held.reset(); };
  TCountedFoo::destroyed = 0;
  item->RemoveFromCollection();
  // The hold's release at the end of RemoveFromCollection is the last one, and it frees the item
  // once.
  EXPECT_EQ(1, TCountedFoo::destroyed);
  EXPECT_EQ(0, foos->Count());
}

}  // namespace
}  // namespace qx
