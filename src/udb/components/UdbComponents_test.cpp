#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "UdbError.h"
#include "UdbFile.h"
#include "UdbTableComponent.h"
#include "platform/files/MemoryStreams.h"
#include "platform/processes/Units.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"
#include "udb/longvalues/UPropFldUDB.h"
#include "udb/longvalues/UdbListUtils.h"
#include "udb/storage/UdbCodes.h"
#include "udb/testing/UdbTestFiles.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

TEST(UdbError, EveryCodeWithItsTextAndSuffix) {
  const struct {
    int32_t code;
    std::string message;
  } cases[] = {
      {1, "Can not open file: F"},
      {2, "This file is not UDB: F"},
      {3, "Unknown decoder version, file: F"},
      {4, "Wrong password, file: F"},
      {5, "Older database version, file: F"},
      {6, "Can not perform this operation on an open database: F"},
      {7, "Can not perform this operation on an closed database: F"},
      {8, "Wrong open mode, file: F"},
      {9, "Incorrect field type, file: F, table: T, field: D"},
      {10, "Too many tables or fields"},
      {11, "Too large record size, table: T"},
      {12, "Too small page size, table: T"},
      {13, "Table not found, file: F, table: T"},
      {14, "Field not found, file: F, table: T, field: D"},
      {15, "Record not found, file: F, table: T"},
      {16, "File write error: F"},
      {17, "File read error: F"},
      {18, "Table head is corrupted, file: F, table: T"},
      {19, "Break operation"},
      {20, "Page is corrupted, file: F, table: T"},
      {21, "Back page is corrupted"},
      {22, "Not in edit mode, table: T"},
      {23, "Value is not valid, table: T, field: D"},
      {24, "Sort error has been detected, file: F, table: T"},
      {25, "Edit mode has not been posted, table: T"},
      {26, "Can not perform this operation on an open table: T, file: F"},
      {27, "Can not perform this operation on an closed table: T, alias: F"},
      {28, "Can not edit key field in packet mode, file: F, table: T"},
      {50, "File lock error: F"},
      {51, "Error 51: T, alias: F"},
      {0, "Error 0"},
      {99, "Error 99"},
  };
  for (const auto& c : cases) {
    const EUdbError error(c.code, "F", "T", "D");
    EXPECT_EQ(c.message, error.Message()) << c.code;
    EXPECT_EQ(c.code, error.Code());
  }
  // Names are cut to their limits.
  const EUdbError cut(13, std::string(300, 'f'), std::string(30, 't'), std::string(40, 'd'));
  EXPECT_EQ(255u, cut.FileName().size());
  EXPECT_EQ(24u, cut.TableName().size());
  EXPECT_EQ(32u, cut.FieldName().size());
  EXPECT_STREQ("EUdbError", cut.ClassName());
}

TEST(UdbListUtils, FreeListObjectsFreesFromTheLast) {
  std::vector<std::string> freed;
  struct Tracked : TObject {
    std::vector<std::string>* log;
    std::string name;
    Tracked(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void BeforeDestruction() override { log->push_back(name); }
  };
  std::vector<Tracked*> list = {new Tracked(&freed, "a"), new Tracked(&freed, "b"), nullptr,
                                new Tracked(&freed, "c")};
  FreeListObjects(&list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), freed);
  FreeListObjects<Tracked>(nullptr);
}

// A file of two tables (testing::TwoTables: ORDERS keyed by ID and DAY,
// NOTES without key, with a blob) and a file component "File1" owned by
// "Form1" with the alias "Shop".
class UdbComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    if (!password_.empty()) {
      ASSERT_EQ(udbOk, creator.SetPassword(password_));
    }
    testing::DescribeTables(creator, testing::TwoTables());
    ASSERT_EQ(udbOk, creator.Create());
    form_ = new TComponent(nullptr);
    form_->SetName("Form1");
    file_ = new TUdbFile(form_);
    file_->SetName("File1");
    file_->SetFileName(path_);
    file_->SetAlias("Shop");
  }
  void TearDown() override {
    SetUdbWrongPasswordHook(nullptr);
    form_->Free();
  }
  TUdbTable* OpenTable(const std::string& name) {
    auto* table = new TUdbTable(form_);
    table->SetName("Table" + name);
    table->SetAlias("shop");
    table->SetTableName(name);
    table->Open();
    return table;
  }
  // Appends orders with these ids (day 1, amount id / 2).
  void AppendOrders(TUdbTable& orders, const std::vector<int32_t>& ids) {
    orders.PacketAppend();
    for (const int32_t id : ids) {
      orders.FieldByName("id")->SetAsInteger(id);
      orders.FieldByName("DAY")->SetAsInteger(1);
      orders.FieldByName("CUSTOMER")->SetAsString("C" + std::to_string(id));
      orders.Post();
    }
    orders.PacketPost();
  }

  std::string password_;
  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "shop.udb";
  TComponent* form_ = nullptr;
  TUdbFile* file_ = nullptr;
};

TEST_F(UdbComponentsTest, AliasesAreFoundLetterCaseAside) {
  EXPECT_EQ(file_, FindUdbFile("SHOP"));
  EXPECT_EQ(nullptr, FindUdbFile(""));
  auto* second = new TUdbFile(form_);
  second->SetName("File2");
  try {
    second->SetAlias("shop");
    FAIL() << "no clash";
  } catch (const EUdbError2& error) {
    EXPECT_EQ("Alias <shop> already exist: Form1.File1", error.Message());
  }
  auto* ownerless = new TUdbFile(nullptr);
  ownerless->SetName("Lone");
  ownerless->SetAlias("Lone");
  try {
    second->SetAlias("LONE");
    FAIL() << "no clash";
  } catch (const EUdbError2& error) {
    EXPECT_EQ("Alias <LONE> already exist: Lone", error.Message());
  }
  // A designer loading a form is warned and the alias stays empty.
  std::string warned;
  SetUdbWarningSink([&warned](const std::string& caption, const std::string& text) { warned = caption + "|" + text; });
  second->SetComponentState(csDesigning, true);
  second->SetComponentState(csLoading, true);
  second->SetAlias("Shop");
  EXPECT_EQ("Warning|Alias <Shop> already exist: Form1.File1", warned);
  EXPECT_EQ("", second->Alias());
  SetUdbWarningSink(nullptr);
  ownerless->Free();
  EXPECT_EQ(nullptr, FindUdbFile("lone"));

  auto* table = new TUdbTable(form_);
  table->SetName("Orphan");
  table->SetAlias("Nowhere");
  table->SetTableName("ORDERS");
  try {
    table->Open();
    FAIL() << "opened";
  } catch (const EUdbError2& error) {
    EXPECT_EQ("Alias <Nowhere> not found. Table: Orphan", error.Message());
  }
}

TEST_F(UdbComponentsTest, TablesReadAndWriteThroughTheirFields) {
  TUdbTable* orders = OpenTable("ORDERS");
  EXPECT_TRUE(file_->Active());
  EXPECT_TRUE(orders->Eof());
  EXPECT_EQ(0, orders->FieldByName("ID")->GetAsInteger());
  AppendOrders(*orders, {30, 10, 20});
  EXPECT_EQ(3, orders->RangeCount());
  orders->First();
  std::vector<std::string> seen;
  for (; !orders->Eof(); orders->Next()) seen.push_back(orders->FieldByName("CUSTOMER")->GetAsString());
  EXPECT_EQ((std::vector<std::string>{"C10", "C20", "C30"}), seen);

  EXPECT_TRUE(orders->FindKey({20}));
  EXPECT_EQ(1, orders->RecordNumber());
  EXPECT_FALSE(orders->FindKey({25}));
  EXPECT_EQ(2, orders->RecordNumber());
  // An edit that moves the key: the position follows the record.
  orders->FindKey({10});
  orders->Edit();
  orders->FieldByName("ID")->SetAsInteger(40);
  orders->Post();
  EXPECT_EQ(2, orders->RecordNumber());
  EXPECT_EQ(40, orders->GetField(0)->GetAsInteger());
  // Values a field can not take.
  orders->Edit();
  try {
    orders->FieldByName("AMOUNT")->SetAsInteger(5);
    FAIL() << "set";
  } catch (const EUdbError& error) {
    EXPECT_EQ(udbIncorrectFieldType, error.Code());
    EXPECT_EQ("Incorrect field type, file: " + path_ + ", table: ORDERS, field: AMOUNT", error.Message());
  }
  orders->FieldByName("FLAGS")->SetAsInteger(5);
  orders->Post();
  EXPECT_EQ("5", orders->FieldByName("FLAGS")->GetAsString());
  EXPECT_EQ((std::vector<uint8_t>{'C', '1', '0', 0}), orders->FieldByName("CUSTOMER")->GetData());

  // A range of keys.
  orders->SetRange({20}, {30});
  EXPECT_EQ(2, orders->RangeCount());
  EXPECT_EQ(20, orders->GetField(0)->GetAsInteger());
  orders->Last();
  try {
    orders->Next();
    orders->GoTo(5);
    EXPECT_EQ(1, orders->RangeCount() - 1);
    orders->DeleteRecords(5);
    EXPECT_TRUE(orders->Eof());
    EXPECT_EQ(1, orders->RangeCount());
    orders->SetRange({}, {});
    orders->Last();
    // Past the range: nothing to edit.
    orders->Next();
    orders->GoTo(orders->RecordNumber() + 1);
  } catch (const EUdbError& error) {
    FAIL() << error.Message();
  }
  orders->SetRange({100}, {});
  EXPECT_EQ(0, orders->RangeCount());
  try {
    orders->Edit();
    FAIL() << "edited";
  } catch (const EUdbError& error) {
    EXPECT_EQ(udbRecordNotFound, error.Code());
  }
  EXPECT_THROW(orders->FieldByName("NOPE"), EUdbError);
  EXPECT_EQ(nullptr, orders->FindField("nope"));
}

// The fields read the current record as it was when first read after a
// move; a change of the table by another component is seen from the next
// move. A record deleted meanwhile keeps its fields, and Edit refuses it.
TEST_F(UdbComponentsTest, FieldsReadTheRecordAsTheTableHoldsItNow) {
  TUdbTable* reader = OpenTable("ORDERS");
  AppendOrders(*reader, {10, 20, 30});
  reader->Last();
  EXPECT_EQ("C30", reader->FieldByName("CUSTOMER")->GetAsString());
  TUdbTable* writer = CreateUdbTable("Shop", "ORDERS", true);
  writer->FindKey({20});
  writer->Edit();
  writer->FieldByName("CUSTOMER")->SetAsString("renamed");
  writer->Post();
  reader->GoTo(1);
  EXPECT_EQ("renamed", reader->FieldByName("CUSTOMER")->GetAsString());
  reader->Last();
  EXPECT_EQ(30, reader->FieldByName("ID")->GetAsInteger());
  writer->Last();
  writer->Delete();
  EXPECT_EQ("C30", reader->FieldByName("CUSTOMER")->GetAsString());
  try {
    reader->Edit();
    FAIL() << "edited a deleted record";
  } catch (const EUdbError& error) {
    EXPECT_EQ(udbRecordNotFound, error.Code());
  }
  writer->Free();
}

// A writer on another alias appends and sets the change counter back to
// what the reader saw: the reader's range still takes the new record.
TEST_F(UdbComponentsTest, AChangeCounterSetBackHidesNoAppend) {
  TUdbTable* reader = OpenTable("ORDERS");
  AppendOrders(*reader, {10, 20});
  ASSERT_EQ(2, reader->RangeCount());
  auto* other = new TUdbFile(form_);
  other->SetFileName(path_);
  other->SetAlias("Shop2");
  TUdbTable* writer = CreateUdbTable("Shop2", "ORDERS", true);
  const int32_t seen = reader->ChangeCounter();
  AppendOrders(*writer, {30});
  writer->SetChangeCounter(seen);
  EXPECT_EQ(3, reader->RangeCount());
  reader->Last();
  EXPECT_EQ(30, reader->FieldByName("ID")->GetAsInteger());
  writer->Free();
}

// Tables on a second alias of the file, in the thread that holds an edit
// open on the first: the edit has written nothing, so a table opened then,
// and one that has a post made before the edit still to see, open, move
// through the records, read their fields, find keys and take ranges
// without waiting for it. In a forked child, whose alarm ends a read that
// would wait for ever.
TEST_F(UdbComponentsTest, TablesBesideAnotherAliasEditThatWroteNothingDoNotWait) {
  TUdbTable* orders = OpenTable("ORDERS");
  std::vector<int32_t> ids;
  for (int32_t id = 1; id <= 60; ++id) ids.push_back(id);
  AppendOrders(*orders, ids);  // four pages
  auto* other = new TUdbFile(form_);
  other->SetFileName(path_);
  other->SetAlias("Shop2");
  TUdbTable* follower = CreateUdbTable("Shop2", "ORDERS", true);
  follower->Last();
  ASSERT_EQ("C60", follower->FieldByName("CUSTOMER")->GetAsString());
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        if (!orders->FindKey({10})) return 90;
        orders->Edit();
        orders->FieldByName("CUSTOMER")->SetAsString("renamed");
        orders->Post();
        orders->Edit();  // holds the lock, writes nothing
        orders->FieldByName("CUSTOMER")->SetAsString("not posted");
        TUdbTable* opened = CreateUdbTable("Shop2", "ORDERS", true);
        int answer = 0;
        for (TUdbTable* table : {follower, opened}) {
          answer += 10;
          if (table->RangeCount() != 60) return answer + 1;
          int32_t id = 0;
          for (table->First(); !table->Eof(); table->Next())
            if (table->FieldByName("ID")->GetAsInteger() != ++id) return answer + 2;
          if (!table->FindKey({10}) || table->FieldByName("CUSTOMER")->GetAsString() != "renamed")
            return answer + 3;
          table->SetRange({20}, {29});
          if (table->RangeCount() != 10 || table->FieldByName("ID")->GetAsInteger() != 20) return answer + 4;
          table->SetRange({}, {});
        }
        orders->Cancel();
        return 0;
      },
      10);
  EXPECT_EQ(0, child.Answer());
  follower->Free();
}

// A file cut short by another program under open tables: a table's moves
// and range (which look for changes and take the posted state anew), its
// key search, and the open of another table on the alias raise an error
// or go on, none dies of a signal. The cuts: the whole file, and all past
// the first table's control page. Each in a forked child, whose death
// shows as its answer.
TEST_F(UdbComponentsTest, TablesOfAFileCutShortRaiseOrGoOn) {
  const struct {
    const char* kind;
    std::function<void(TUdbTable&)> use;
  } uses[] = {
      {"RangeCount", [](TUdbTable& table) { (void)table.RangeCount(); }},
      {"Last", [](TUdbTable& table) { table.Last(); }},
      {"Next", [](TUdbTable& table) { table.Next(); }},
      {"FindKey", [](TUdbTable& table) { (void)table.FindKey({40}); }},
      {"another table's open", [](TUdbTable&) { CreateUdbTable("Shop", "ORDERS", true)->Free(); }},
  };
  for (const int64_t cut : {int64_t{0}, int64_t{UdbControlPageOffset(0) + 512}}) {
    for (const auto& c : uses) {
      SCOPED_TRACE(std::string(c.kind) + ", cut at " + std::to_string(cut));
      TUdbTable* orders = OpenTable("ORDERS");
      AppendOrders(*orders, {10, 20, 30, 40, 50});
      orders->First();
      testing::ForkedChild child(
          [&](testing::ForkedChild&) {
            if (truncate(path_.c_str(), cut) != 0) return 90;
            bool raised = false;
            try {
              c.use(*orders);
            } catch (const Exception&) {
              raised = true;
            }
            // Nothing of the table is left to read.
            return cut == 0 && !raised ? 1 : 0;
          },
          10);
      EXPECT_EQ(0, child.Answer());
      form_->Free();
      SetUp();
    }
  }
}

// A table reopened on an open file follows the changes of other handles to
// the file the database has open, also where the file's name names another
// file by now: a relative name after a change of folder, or a copy renamed
// over the file (both copies of the state the table last saw).
TEST_F(UdbComponentsTest, TablesFollowTheFileTheyHaveOpenWhateverItsNameNamesNow) {
  struct Folder {
    const std::filesystem::path home = std::filesystem::current_path();
    ~Folder() { std::filesystem::current_path(home); }
  } folder;
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "a copy renamed over it" : "a relative name, then another folder");
    std::filesystem::current_path(dir_.path());
    file_->SetFileName(rename ? path_ : "shop.udb");
    TUdbTable* orders = OpenTable("ORDERS");
    AppendOrders(*orders, {10 + rename});
    TODatabase other;
    ASSERT_EQ(udbOk, other.SetFileName(path_));
    ASSERT_EQ(udbOk, other.Open());
    const testing::ScopedTempDir elsewhere;
    const std::string copy = elsewhere / "shop.udb";
    std::filesystem::copy_file(path_, copy);
    if (rename)
      std::filesystem::rename(copy, path_);
    else
      std::filesystem::current_path(elsewhere.path());
    orders->Close();
    orders->Open();
    const int32_t before = orders->RangeCount();
    int32_t position = 0;
    uint8_t id[4] = {99, 0, 0, 0};
    const uint8_t day[4] = {1, 0, 0, 0};
    ASSERT_EQ(udbOk, other.Append(0));
    ASSERT_EQ(udbOk, other.SetFieldValue(0, 0, id));
    ASSERT_EQ(udbOk, other.SetFieldValue(0, 1, day));
    ASSERT_EQ(udbOk, other.Post(0, position));
    EXPECT_EQ(before + 1, orders->RangeCount());
    orders->Last();
    EXPECT_EQ(99, orders->FieldByName("ID")->GetAsInteger());
    std::filesystem::current_path(folder.home);
    orders->Free();
    file_->SetActive(false);
  }
}

// A string field takes a text up to its first zero byte, at most its
// declared length.
TEST_F(UdbComponentsTest, StringFieldsTakeTheirTextsCut) {
  TUdbTable* orders = OpenTable("ORDERS");
  TUdbField& customer = *orders->FieldByName("CUSTOMER");  // 40 characters
  const struct {
    std::function<void()> set;
    std::string stored;
  } cases[] = {
      {[&] { customer.SetAsString(std::string(50, 'x')); }, std::string(40, 'x')},
      {[&] { customer.SetAsString(std::string("ab\0cd", 5)); }, "ab"},
      {[&] { customer.SetData("zero-terminated"); }, "zero-terminated"},
      {[&] { customer.SetData(nullptr); }, ""},
      {[&] { customer.SetText(std::string_view("first\0second", 12)); }, "first"},
  };
  for (const auto& c : cases) {
    orders->EmptyTable();
    orders->Append();
    orders->FieldByName("ID")->SetAsInteger(1);
    c.set();
    orders->Post();
    orders->First();
    EXPECT_EQ(c.stored, customer.GetAsString());
    EXPECT_EQ(c.stored, customer.StoredText());
  }
}

TEST_F(UdbComponentsTest, ActiveTablesKeepTheirNames) {
  TUdbTable* orders = OpenTable("ORDERS");
  for (const auto& change : {std::function<void()>([orders] { orders->SetAlias("x"); }),
                             std::function<void()>([orders] { orders->SetTableName("x"); })}) {
    try {
      change();
      FAIL() << "changed";
    } catch (const EUdbError& error) {
      EXPECT_EQ("Can not perform this operation on an open table: ORDERS, file: " + path_, error.Message());
    }
  }
  // Closing the file closes its tables; an inactive table refuses work.
  file_->Close();
  EXPECT_FALSE(orders->Active());
  try {
    orders->Append();
    FAIL() << "appended";
  } catch (const EUdbError& error) {
    EXPECT_EQ("Can not perform this operation on an closed table: ORDERS, alias: shop", error.Message());
  }
  auto* missing = new TUdbTable(form_);
  missing->SetAlias("Shop");
  missing->SetTableName("NOPE");
  EXPECT_THROW(missing->Open(), EUdbError);
  EXPECT_FALSE(missing->Active());
  std::string name;
  uint16_t pageSize = 0;
  uint8_t keys = 0;
  file_->GetTableInfo(1, name, pageSize, keys);
  EXPECT_EQ("NOTES", name);
  try {
    file_->GetTableInfo(7, name, pageSize, keys);
    FAIL() << "found";
  } catch (const EUdbError& error) {
    EXPECT_EQ("Table not found, file: " + path_ + ", table: N 7", error.Message());
  }
}

// A text of `length` letters, a to z over and over.
std::string Letters(size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(UdbComponentsTest, BlobsGoThroughStreams) {
  TUdbTable* notes = OpenTable("NOTES");
  const std::string value = Letters(70000);
  TStringStream in(value);
  notes->Append();
  notes->FieldByName("TEXT")->LoadFromStream(in);
  notes->Post();
  EXPECT_EQ(70000, notes->FieldByName("TEXT")->DataSize());
  EXPECT_EQ(16, notes->FieldByName("RAW")->DataSize());
  TStringStream out("");
  notes->FieldByName("TEXT")->SaveToStream(out);
  EXPECT_TRUE(out.DataString() == value);
}

// Cancel leaves a stored blob value as it was: the edit grew it while it
// ended at the heap's used end, or loaded a value of the same length.
TEST_F(UdbComponentsTest, CancelLeavesAStoredBlobValue) {
  TUdbTable* notes = OpenTable("NOTES");
  const std::string value = Letters(5000);
  TStringStream in(value);
  notes->Append();
  notes->FieldByName("TEXT")->LoadFromStream(in);
  notes->Post();
  for (const size_t length : {size_t{8000}, value.size()}) {
    SCOPED_TRACE(length);
    TStringStream other(std::string(length, 'x'));
    notes->Edit();
    notes->FieldByName("TEXT")->LoadFromStream(other);
    notes->Cancel();
    EXPECT_EQ(5000, notes->FieldByName("TEXT")->DataSize());
    TStringStream out("");
    notes->FieldByName("TEXT")->SaveToStream(out);
    EXPECT_TRUE(out.DataString() == value);
  }
}

// In a table without a key, a record moves only down, as records before it
// go: the current record's value is that record's after another handle
// deleted one before it, and code 15 after it deleted the record itself.
TEST_F(UdbComponentsTest, ValuesOfARecordWithoutAKeyFollowItDown) {
  TUdbTable* notes = OpenTable("NOTES");
  for (int32_t id = 1; id <= 5; ++id) {
    TStringStream in("text " + std::to_string(id));
    notes->Append();
    notes->FieldByName("ORDER_ID")->SetAsInteger(id);
    notes->FieldByName("TEXT")->LoadFromStream(in);
    notes->Post();
  }
  auto* other = new TUdbFile(form_);
  other->SetFileName(path_);
  other->SetAlias("Shop2");
  TUdbTable* deleter = CreateUdbTable("Shop2", "NOTES", true);
  notes->GoTo(3);
  ASSERT_EQ(4, notes->FieldByName("ORDER_ID")->GetAsInteger());
  deleter->Delete();
  EXPECT_EQ("text 4", notes->FieldByName("TEXT")->ReadRange(0, -1));
  EXPECT_EQ(4, notes->FieldByName("ORDER_ID")->GetAsInteger());
  deleter->GoTo(2);
  deleter->Delete();
  try {
    notes->FieldByName("TEXT")->ReadRange(0, -1);
    FAIL() << "read a deleted record";
  } catch (const EUdbError& error) {
    EXPECT_EQ(udbRecordNotFound, error.Code());
  }
  deleter->Free();
}

TEST_F(UdbComponentsTest, StreamedActiveOpensWhenLoaded) {
  file_->SetComponentState(csLoading, true);
  file_->SetActive(true);
  EXPECT_FALSE(file_->Active());
  file_->Loaded();
  EXPECT_TRUE(file_->Active());
}

class UdbPasswordTest : public UdbComponentsTest {
 protected:
  void SetUp() override {
    password_ = "secret";
    UdbComponentsTest::SetUp();
  }
};

TEST_F(UdbPasswordTest, WrongPasswordAsksTheHook) {
  file_->SetPassword("wrong");
  try {
    file_->Open();
    FAIL() << "opened";
  } catch (const EUdbError& error) {
    EXPECT_EQ(udbWrongPassword, error.Code());
    EXPECT_EQ("Wrong password, file: " + path_, error.Message());
  }
  int asked = 0;
  SetUdbWrongPasswordHook([&asked](TUdbFile& file) {
    file.SetPassword("secret");
    return ++asked == 1;
  });
  file_->Open();
  EXPECT_TRUE(file_->Active());
  EXPECT_EQ(1, asked);
}

TEST_F(UdbComponentsTest, PlainFormatPasswordReadsAnUnscrambledFile) {
  const std::string plain = dir_ / "plain.udb";
  {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(plain));
    UdbCoderPtr coder = std::make_unique<TUdbNullCoder>();
    ASSERT_EQ(udbOk, creator.SetCoder(coder));
    testing::DescribeTables(creator, testing::TwoTables());
    ASSERT_EQ(udbOk, creator.Create());
  }
  auto* file = new TUdbFile(form_);
  file->SetFileName(plain);
  EXPECT_THROW(file->Open(), EUdbError);  // the scrambler: another coder
  file->SetPassword("**PLAINFMT**");
  file->Open();
  EXPECT_EQ(2, file->GetTableCount());
}

// A string key compares by the integer its text parses to, so an integer
// key value is set as its decimal text, in fields as short as 1 character
// too.
TEST_F(UdbComponentsTest, ShortStringKeysAreFoundByTheirIntegers) {
  const std::string path = dir_ / "codes.udb";
  {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path));
    testing::DescribeTables(creator,
                            {{"CODES",
                              1,
                              512,
                              {testing::Field("CODE", udbFtString, 3), testing::Field("ONE", udbFtString, 1),
                               testing::Field("SIX", udbFtString, 6)}}});
    ASSERT_EQ(udbOk, creator.Create());
  }
  auto* file = new TUdbFile(form_);
  file->SetFileName(path);
  file->SetAlias("Codes");
  auto* codes = new TUdbTable(form_);
  codes->SetAlias("Codes");
  codes->SetTableName("CODES");
  codes->Open();
  codes->PacketAppend();
  for (const int32_t code : {123, 7, 45, -9}) {
    codes->FieldByName("CODE")->SetAsInteger(code);
    codes->FieldByName("ONE")->SetAsInteger(code % 10 < 0 ? -code % 10 : code % 10);
    codes->Post();
  }
  codes->PacketPost();
  ASSERT_TRUE(codes->FindKey({123}));
  EXPECT_EQ("123", codes->FieldByName("CODE")->GetAsString());
  EXPECT_EQ("3", codes->FieldByName("ONE")->GetAsString());
  // A number whose text the field cannot hold is refused, not cut to another.
  codes->Edit();
  for (const char* field : {"CODE", "ONE"}) {
    try {
      codes->FieldByName(field)->SetAsInteger(field[0] == 'C' ? 1234 : 12);
      ADD_FAILURE() << field;
    } catch (const EUdbError& error) {
      EXPECT_EQ(udbValueNotValid, error.Code()) << field;
    }
  }
  codes->Cancel();
  ASSERT_TRUE(codes->FindKey({-9}));
  EXPECT_EQ("-9", codes->FieldByName("CODE")->GetAsString());
  codes->SetRange({7}, {45});
  EXPECT_EQ(2, codes->RangeCount());
  EXPECT_EQ(7, codes->FieldByName("CODE")->GetAsInteger());
  // A string field wider than 4 bytes takes no integer.
  codes->Edit();
  try {
    codes->FieldByName("SIX")->SetAsInteger(5);
    FAIL() << "set";
  } catch (const EUdbError& error) {
    EXPECT_EQ(udbIncorrectFieldType, error.Code());
  }
  codes->Cancel();
}

// A file of the tables a test describes, in a folder of its own, and the
// owner of the handles opened on it.
class UdbHandlesTest : public ::testing::Test {
 protected:
  void CreateFile(const std::vector<TUdbTableDescriptor>& tables) {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    testing::DescribeTables(creator, tables);
    ASSERT_EQ(udbOk, creator.Create());
    owner_ = new TComponent(nullptr);
  }
  // A handle of its own on the file, under `alias`.
  static void OpenHandle(TComponent* owner, const std::string& path, const std::string& alias) {
    auto* file = new TUdbFile(owner);
    file->SetFileName(path);
    file->SetAlias(alias);
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "tables.udb";
  TComponent* owner_ = nullptr;
};

// A keyed table whose every field and value tells its record's key:
// KEYED (page 512: several pages) with ID (the key), NOTE (a blob, "note
// <id>") and BLST_BODY (a side-file value, "side <id>"), records 100 to 199,
// on the file of the alias "Keys"; the long-value unit started.
class UdbCurrentRecordTest : public UdbHandlesTest {
 protected:
  static constexpr int32_t kFirst = 100;
  static constexpr int32_t kRecords = 100;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        CreateFile({{"KEYED",
                     1,
                     512,
                     {testing::Field("ID", udbFtLongInt), testing::Field("NOTE", udbFtBlob),
                      testing::Field("BLST_BODY", udbFtLongInt)}}}));
    OpenHandle(owner_, path_, "Keys");
    table_ = CreateUdbTable("Keys", "KEYED", true);
    for (int32_t id = kFirst; id < kFirst + kRecords; ++id) {
      table_->Append();
      table_->FieldByName("ID")->SetAsInteger(id);
      WriteLongValue(*table_->FieldByName("NOTE"), Value("note", id));
      WriteLongValue(*table_->FieldByName("BLST_BODY"), Value("side", id));
      table_->Post();
    }
  }
  void TearDown() override {
    table_->Free();
    owner_->Free();
    units_.Finalize();
  }
  static std::string Value(const std::string& kind, int32_t id) { return kind + " " + std::to_string(id); }
  // A table of the same file through a handle of its own.
  static TUdbTable* OtherHandle(TComponent* owner, const std::string& path, const std::string& alias) {
    OpenHandle(owner, path, alias);
    return CreateUdbTable(alias, "KEYED", true);
  }
  // Records with these ids, in one packet.
  static void Insert(TUdbTable& table, const std::vector<int32_t>& ids) {
    table.PacketAppend();
    for (const int32_t id : ids) {
      table.FieldByName("ID")->SetAsInteger(id);
      table.Post();
    }
    table.PacketPost();
  }
  // The id the current record's fields and values all give, or -1.
  int32_t CurrentId() {
    const int32_t id = table_->FieldByName("ID")->GetAsInteger();
    const bool one = ReadLongValue(table_->FieldByName("NOTE")) == Value("note", id) &&
                     ReadLongValue(table_->FieldByName("BLST_BODY")) == Value("side", id) &&
                     table_->FieldByName("ID")->GetAsInteger() == id;
    return one ? id : -1;
  }

  inline static const UnitEntry kUnits[] = {UPropFldUDBUnit};
  UnitRunner units_{kUnits};
  TUdbTable* table_ = nullptr;
};

// Another handle inserts records before the current one and posts: the
// current record's fields and values (its blob and the side-file value its
// field names) stay those of the record, read in any order and part by
// part; a record deleted meanwhile gives code 15 for its values, never
// another record's, while its fields show what they read.
TEST_F(UdbCurrentRecordTest, TheCurrentRecordStaysOneRecordWhatAnotherHandlePosts) {
  ASSERT_TRUE(table_->FindKey({120}));
  TUdbTable* other = OtherHandle(owner_, path_, "Keys2");
  Insert(*other, {1, 2, 3, 4, 5});
  TUdbField& note = *table_->FieldByName("NOTE");
  EXPECT_EQ(120, table_->FieldByName("ID")->GetAsInteger());
  EXPECT_EQ(Value("note", 120), note.ReadRange(0, -1));
  EXPECT_EQ(Value("side", 120), ReadLongValue(table_->FieldByName("BLST_BODY")));
  EXPECT_EQ(120, CurrentId());
  std::string parts(8, ' ');
  EXPECT_EQ(4, note.ReadPart(0, std::span(reinterpret_cast<uint8_t*>(parts.data()), 4)));
  Insert(*other, {6});
  EXPECT_EQ(4, note.ReadPart(4, std::span(reinterpret_cast<uint8_t*>(parts.data()) + 4, 4)));
  EXPECT_EQ("note 120", parts);
  // A move sees the records the other handle posted.
  table_->First();
  EXPECT_EQ(1, table_->FieldByName("ID")->GetAsInteger());

  ASSERT_TRUE(table_->FindKey({130}));
  ASSERT_TRUE(other->FindKey({130}));
  other->Delete();
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { note.ReadRange(0, -1); }, [&] { ReadLongValue(table_->FieldByName("BLST_BODY")); }}) {
    try {
      read();
      FAIL() << "read a deleted record";
    } catch (const EUdbError& error) {
      EXPECT_EQ(udbRecordNotFound, error.Code());
    }
  }
  EXPECT_EQ(130, table_->FieldByName("ID")->GetAsInteger());
  // Gone to again, the record number names the record that took its place.
  table_->GoTo(table_->RecordNumber());
  EXPECT_EQ(131, CurrentId());
  other->Free();
}

// A forked writer inserts and deletes records before all others, posting
// each time, while the table finds keys and reads the fields and values of
// the record found: every search lands on its key and every read gives
// that record's. In forked children, whose alarms end a read that would
// wait for ever.
TEST_F(UdbCurrentRecordTest, FoundRecordsStayOneRecordWhileAnotherProcessInsertsAndDeletesBeforeThem) {
  testing::ForkedChild writer(
      [&](testing::ForkedChild& self) {
        TUdbTable* other = OtherHandle(nullptr, path_, "Writer");
        self.Tell();
        int rounds = 0;
        for (; !self.Await(0); ++rounds) {
          Insert(*other, {1, 2, 3, 4, 5});
          other->First();
          other->DeleteRecords(5);
        }
        return rounds > 0 ? 0 : 1;
      },
      20);
  ASSERT_TRUE(writer.Await());
  testing::ForkedChild reader(
      [&](testing::ForkedChild&) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (int32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
          const int32_t id = kFirst + i * 37 % kRecords;
          if (!table_->FindKey({id})) return 1;
          if (table_->FieldByName("ID")->GetAsInteger() != id) return 2;
          if (CurrentId() != id) return 3;
        }
        return 0;
      },
      20);
  EXPECT_EQ(0, reader.Answer());
  writer.Tell();
  EXPECT_EQ(0, writer.Answer());
}

// Tables KEYED (keyed by ID) and PLAIN (no key), each with ID, NOTE (a
// blob, "note <id>") and TAG (<id>), records 1 to 5, and two handles on
// the file: the table seen (alias "Seen") and another (alias "Other").
class UdbFollowedRecordTest : public UdbHandlesTest {
 protected:
  void SetUp() override {
    const std::vector<TUdbFieldDescriptor> fields = {testing::Field("ID", udbFtLongInt),
                                                     testing::Field("NOTE", udbFtBlob),
                                                     testing::Field("TAG", udbFtLongInt)};
    ASSERT_NO_FATAL_FAILURE(CreateFile({{"KEYED", 1, 512, fields}, {"PLAIN", 0, 512, fields}}));
    for (const char* alias : {"Seen", "Other"}) OpenHandle(owner_, path_, alias);
  }
  void TearDown() override { owner_->Free(); }
  // Both handles on table `name`, emptied, records 1 to 5 appended through
  // the other.
  void Open(const std::string& name) {
    seen_ = CreateUdbTable("Seen", name, true);
    other_ = CreateUdbTable("Other", name, true);
    other_->EmptyTable();
    for (int32_t id = 1; id <= 5; ++id) Append(id);
  }
  void Close() {
    seen_->Free();
    other_->Free();
  }
  void Append(int32_t id) {
    other_->Append();
    other_->FieldByName("ID")->SetAsInteger(id);
    other_->FieldByName("TAG")->SetAsInteger(id);
    SetNote("note " + std::to_string(id));
    other_->Post();
  }
  void SetNote(const std::string& note) {
    TStringStream in(note);
    other_->FieldByName("NOTE")->LoadFromStream(in);
  }
  // "id:tag:note" of every record, in order, as the other handle reads them.
  std::string Records() {
    std::string records;
    for (other_->First(); !other_->Eof(); other_->Next())
      records += std::to_string(other_->FieldByName("ID")->GetAsInteger()) + ":" +
                 std::to_string(other_->FieldByName("TAG")->GetAsInteger()) + ":" +
                 other_->FieldByName("NOTE")->ReadRange(0, -1) + " ";
    return records;
  }
  static int32_t Code(const std::function<void()>& call) {
    try {
      call();
    } catch (const EUdbError& error) {
      return error.Code();
    }
    return udbOk;
  }
  // The seen table on record 3 (the third), its fields and value read.
  void SeeRecord3() {
    seen_->GoTo(2);
    ASSERT_EQ(3, seen_->FieldByName("ID")->GetAsInteger());
    ASSERT_EQ("note 3", seen_->FieldByName("NOTE")->ReadRange(0, -1));
  }

  TUdbTable* seen_ = nullptr;
  TUdbTable* other_ = nullptr;
};

// Another handle edits the current record in place (a field, its long
// value, its key; beside a twin of its key): no record holds the bytes the
// seen table read any more, and its value read, Edit and Delete give 15,
// never reaching another record, while its fields show what they read.
// After a move the edited record's fields and value show.
TEST_F(UdbFollowedRecordTest, RecordsEditedInPlaceByAnotherHandleAreNotFoundUntilAMove) {
  struct Case {
    const char* table;
    const char* change;
    std::function<void()> edit;
    int32_t at;  // the edited record's place
    int32_t id;
    const char* note;
    int32_t tag;
    std::function<void()> before{};  // posted before the table reads record 3
  };
  const auto tag = [this] { other_->FieldByName("TAG")->SetAsInteger(33); };
  // A value of another length: the record holds its length.
  const auto note = [this] { SetNote("edited note"); };
  const auto key = [this] { other_->FieldByName("ID")->SetAsInteger(30); };
  const auto twin = [this] {
    other_->Append();
    other_->FieldByName("ID")->SetAsInteger(3);
    other_->FieldByName("TAG")->SetAsInteger(7);
    SetNote("twin");
    other_->Post();
  };
  for (const Case& c : std::vector<Case>{{"KEYED", "field", tag, 2, 3, "note 3", 33},
                                         {"KEYED", "value", note, 2, 3, "edited note", 3},
                                         {"KEYED", "key", key, 4, 30, "note 3", 3},
                                         {"KEYED", "field beside a twin", tag, 2, 3, "note 3", 33, twin},
                                         {"PLAIN", "field", tag, 2, 3, "note 3", 33},
                                         {"PLAIN", "value", note, 2, 3, "edited note", 3}}) {
    SCOPED_TRACE(std::string(c.table) + " " + c.change);
    Open(c.table);
    if (c.before) c.before();
    SeeRecord3();
    for (other_->First(); other_->FieldByName("NOTE")->ReadRange(0, -1) != "note 3";) other_->Next();
    other_->Edit();
    c.edit();
    other_->Post();
    const std::string records = Records();
    std::string value;
    EXPECT_EQ(udbRecordNotFound, Code([&] { value = seen_->FieldByName("NOTE")->ReadRange(0, -1); }))
        << "the value read gave \"" << value << "\"";
    EXPECT_EQ(3, seen_->FieldByName("ID")->GetAsInteger());
    EXPECT_EQ(3, seen_->FieldByName("TAG")->GetAsInteger());
    EXPECT_EQ(udbRecordNotFound, Code([&] { seen_->Delete(); }));
    EXPECT_EQ(udbRecordNotFound, Code([&] {
                seen_->Edit();
                seen_->FieldByName("TAG")->SetAsInteger(99);
                seen_->Post();
              }));
    EXPECT_EQ(records, Records());
    seen_->GoTo(c.at);
    EXPECT_EQ(c.id, seen_->FieldByName("ID")->GetAsInteger());
    EXPECT_EQ(c.tag, seen_->FieldByName("TAG")->GetAsInteger());
    EXPECT_EQ(c.note, seen_->FieldByName("NOTE")->ReadRange(0, -1));
    Close();
  }
}

// Another handle posts between the seen table's read of record 3 and its
// Edit or Delete (records inserted before all others, deleted before it,
// the record itself deleted or its key changed): the Edit or Delete
// changes record 3, wherever it went, or refuses with 15 when it is gone.
TEST_F(UdbFollowedRecordTest, EditAndDeleteChangeTheRecordTheFieldsShow) {
  struct Case {
    const char* table;
    const char* change;
    std::function<void()> post;
    const char* action;
    int32_t code;
    const char* records;  // after the action
  };
  const auto insertFirst = [this] { Append(0); };
  const auto deleteFirst = [this] {
    other_->First();
    other_->Delete();
  };
  const auto deleteItself = [this] {
    other_->GoTo(2);
    other_->Delete();
  };
  const auto changeKey = [this] {
    other_->GoTo(2);
    other_->Edit();
    other_->FieldByName("ID")->SetAsInteger(30);
    other_->Post();
  };
  for (const Case& c : std::vector<Case>{
           {"KEYED", "insert first", insertFirst, "edit", udbOk,
            "0:0:note 0 1:1:note 1 2:2:note 2 3:99:note 3 4:4:note 4 5:5:note 5 "},
           {"KEYED", "insert first", insertFirst, "delete", udbOk,
            "0:0:note 0 1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 "},
           {"PLAIN", "delete first", deleteFirst, "edit", udbOk,
            "2:2:note 2 3:99:note 3 4:4:note 4 5:5:note 5 "},
           {"PLAIN", "delete first", deleteFirst, "delete", udbOk, "2:2:note 2 4:4:note 4 5:5:note 5 "},
           {"KEYED", "delete itself", deleteItself, "edit", udbRecordNotFound,
            "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 "},
           {"KEYED", "delete itself", deleteItself, "delete", udbRecordNotFound,
            "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 "},
           {"PLAIN", "delete itself", deleteItself, "edit", udbRecordNotFound,
            "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 "},
           {"PLAIN", "delete itself", deleteItself, "delete", udbRecordNotFound,
            "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 "},
           {"KEYED", "change key", changeKey, "edit", udbRecordNotFound,
            "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 30:3:note 3 "},
           {"KEYED", "change key", changeKey, "delete", udbRecordNotFound,
            "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 30:3:note 3 "}}) {
    SCOPED_TRACE(std::string(c.table) + " " + c.change + " " + c.action);
    Open(c.table);
    SeeRecord3();
    c.post();
    // The seen handle's view of the table is current when it acts.
    (void)Code([&] { seen_->FieldByName("NOTE")->ReadRange(0, -1); });
    const bool edit = std::string_view(c.action) == "edit";
    EXPECT_EQ(c.code, Code([&] {
                if (!edit) return seen_->Delete();
                seen_->Edit();
                seen_->FieldByName("TAG")->SetAsInteger(99);
                seen_->Post();
              }));
    if (edit && c.code == udbOk) {
      EXPECT_EQ(3, seen_->FieldByName("ID")->GetAsInteger());
    }
    EXPECT_EQ(c.records, Records());
    Close();
  }
}

// The seen table posts (an edit of record 3, a packet appending record 6)
// and another handle then posts before its next read (a record inserted
// before all others, the first deleted): the seen table is on the record
// it posted, wherever the other post moved it.
TEST_F(UdbFollowedRecordTest, PostsGoToTheRecordPosted) {
  struct Case {
    const char* table;
    const char* post;
    bool packet;
    const char* change;
    std::function<void()> other;
    int32_t id;
    int32_t tag;
  };
  const auto insertFirst = [this] { Append(0); };
  const auto deleteFirst = [this] {
    other_->First();
    other_->Delete();
  };
  for (const Case& c : std::vector<Case>{{"KEYED", "edit", false, "insert first", insertFirst, 3, 99},
                                         {"PLAIN", "edit", false, "delete first", deleteFirst, 3, 99},
                                         {"KEYED", "packet", true, "insert first", insertFirst, 6, 6},
                                         {"PLAIN", "packet", true, "delete first", deleteFirst, 6, 6}}) {
    SCOPED_TRACE(std::string(c.table) + " " + c.post + " " + c.change);
    Open(c.table);
    SeeRecord3();
    if (c.packet) {
      seen_->PacketAppend();
      seen_->FieldByName("ID")->SetAsInteger(6);
      seen_->FieldByName("TAG")->SetAsInteger(6);
      seen_->Post();
      seen_->PacketPost();
    } else {
      seen_->Edit();
      seen_->FieldByName("TAG")->SetAsInteger(99);
      seen_->Post();
    }
    c.other();
    (void)seen_->RangeCount();
    EXPECT_EQ(c.id, seen_->FieldByName("ID")->GetAsInteger());
    EXPECT_EQ(c.tag, seen_->FieldByName("TAG")->GetAsInteger());
    Close();
  }
}

// Another handle deletes the record the seen table shows and appends
// another in the same post run, so that the table holds as many records
// as before: the shown record is gone, and the seen table's value read,
// Delete and Edit refuse with 15; none of them reaches the record that
// now lies where the shown one lay.
TEST_F(UdbFollowedRecordTest, ARecordDeletedWhileAnotherCameIsGoneNotTheOneAtItsPlace) {
  struct Case {
    const char* table;
    std::function<void()> before;  // posted before the table reads record 3
    std::function<void()> come;    // the record appended after the delete
    const char* action;
    const char* records;  // after the action, which must change nothing
  };
  const auto none = [] {};
  const auto twin = [this](int32_t tag, const std::string& note) {
    other_->Append();
    other_->FieldByName("ID")->SetAsInteger(3);
    other_->FieldByName("TAG")->SetAsInteger(tag);
    SetNote(note);
    other_->Post();
  };
  const auto oldTwin = [&] { twin(7, "twin"); };
  const auto newTwin = [&] { twin(8, "new twin"); };
  const auto sixth = [this] { Append(6); };
  for (const Case& c : std::vector<Case>{
           {"PLAIN", none, sixth, "delete", "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 6:6:note 6 "},
           {"PLAIN", none, sixth, "edit", "1:1:note 1 2:2:note 2 4:4:note 4 5:5:note 5 6:6:note 6 "},
           {"KEYED", oldTwin, newTwin, "delete",
            "1:1:note 1 2:2:note 2 3:7:twin 3:8:new twin 4:4:note 4 5:5:note 5 "},
           {"KEYED", oldTwin, newTwin, "edit",
            "1:1:note 1 2:2:note 2 3:7:twin 3:8:new twin 4:4:note 4 5:5:note 5 "}}) {
    SCOPED_TRACE(std::string(c.table) + " " + c.action);
    Open(c.table);
    c.before();
    SeeRecord3();
    // The shown record goes, and one record comes: the count is as before.
    for (other_->First(); other_->FieldByName("NOTE")->ReadRange(0, -1) != "note 3";) other_->Next();
    other_->Delete();
    c.come();
    std::string value;
    const int32_t read = Code([&] { value = seen_->FieldByName("NOTE")->ReadRange(0, -1); });
    EXPECT_EQ(udbRecordNotFound, read)
        << "the value read gave \"" << value << "\" and ID " << seen_->FieldByName("ID")->GetAsInteger();
    const std::string_view action = c.action;
    if (action == "delete") {
      EXPECT_EQ(udbRecordNotFound, Code([&] { seen_->Delete(); }));
    }
    if (action == "edit") {
      EXPECT_EQ(udbRecordNotFound, Code([&] {
                  seen_->Edit();
                  seen_->FieldByName("TAG")->SetAsInteger(99);
                  seen_->Post();
                }));
    }
    EXPECT_EQ(c.records, Records());
    Close();
  }
}

// Two records share a key; another handle deletes the one the seen table
// shows, leaving the other the only record of that key: the seen table's
// value read, Delete and Edit give 15, and the other record, which it
// never showed, stays as it was.
TEST_F(UdbFollowedRecordTest, ADeletedRecordIsNotTakenForTheOtherRecordOfItsKey) {
  for (const char* action : {"delete", "edit"}) {
    SCOPED_TRACE(action);
    Open("KEYED");
    other_->Append();
    other_->FieldByName("ID")->SetAsInteger(3);
    other_->FieldByName("TAG")->SetAsInteger(7);
    SetNote("twin");
    other_->Post();
    SeeRecord3();
    other_->GoTo(2);
    ASSERT_EQ("note 3", other_->FieldByName("NOTE")->ReadRange(0, -1));
    other_->Delete();
    std::string value;
    EXPECT_EQ(udbRecordNotFound, Code([&] { value = seen_->FieldByName("NOTE")->ReadRange(0, -1); }))
        << "the value read gave \"" << value << "\"";
    EXPECT_EQ(udbRecordNotFound, Code([&] {
                if (std::string_view(action) == "delete") return seen_->Delete();
                seen_->Edit();
                seen_->FieldByName("TAG")->SetAsInteger(99);
                seen_->Post();
              }));
    EXPECT_EQ("1:1:note 1 2:2:note 2 3:7:twin 4:4:note 4 5:5:note 5 ", Records());
    Close();
  }
}

// The seen table shows the last record; another handle deletes the first,
// so that the shown record now lies at the place before. The record is
// there, unchanged: the seen table's Edit changes it and its Delete
// deletes it, neither refused nor left undone for its old place lying past
// the range's end.
TEST_F(UdbFollowedRecordTest, TheLastRecordMovedDownIsEditedAndDeleted) {
  for (const char* table : {"PLAIN", "KEYED"}) {
    for (const char* action : {"delete", "edit"}) {
      SCOPED_TRACE(std::string(table) + " " + action);
      Open(table);
      seen_->Last();
      ASSERT_EQ(5, seen_->FieldByName("ID")->GetAsInteger());
      other_->First();
      other_->Delete();
      const bool edit = std::string_view(action) == "edit";
      EXPECT_EQ(udbOk, Code([&] {
                  if (!edit) return seen_->Delete();
                  seen_->Edit();
                  seen_->FieldByName("TAG")->SetAsInteger(99);
                  seen_->Post();
                }));
      EXPECT_EQ(edit ? "2:2:note 2 3:3:note 3 4:4:note 4 5:99:note 5 " : "2:2:note 2 3:3:note 3 4:4:note 4 ",
                Records());
      Close();
    }
  }
}

// The process-wide list of files is used from several threads at once.
TEST(UdbFileRegistry, FilesComeAndGoFromSeveralThreads) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < 300; ++i) {
        auto* file = new TUdbFile(nullptr);
        const std::string alias = "A" + std::to_string(t) + "_" + std::to_string(i);
        file->SetAlias(alias);
        if (FindUdbFile(alias) != file) failed = true;
        file->Free();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace qx
