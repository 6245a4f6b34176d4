/*
 * Tests of the memory table. Each test builds a table from field definitions and index field
 * names, then fills it through AppendRecord, CopyDataSet or the bulk appender. It reads the result
 * back through Order, which walks from First to Eof and collects N, the field that holds each
 * row's place of adding. Small hand-made rows check index flags, key kinds, searches, ranges and
 * the change log against worked orders. 3000 generated rows check the same behaviour at scale
 * against a model: a stable sort of the rows by a plain comparison, so equal keys keep the order
 * of adding.
 */
#include "MemTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "platform/text/StrUtils.h"
#include "platform/testing/Messages.h"
#include "testing/ArrayDataSet.h"

namespace qx {
namespace {

using testing::MessageOf;

// Rows of (GROUP, NAME, N), added in this order.
TOwned<TADMemTable> Table(const std::string& indexFieldNames) {
  auto table = TOwned<TADMemTable>(new TADMemTable(nullptr));
  table->SetName("M");
  table->FieldDefs().Add("GRP", ftInteger);
  table->FieldDefs().Add("NAME", ftString, 10);
  table->FieldDefs().Add("N", ftInteger);
  // The index is set before CreateDataSet, so each AppendRecord places its row by key as it is
  // added.
  table->SetIndexFieldNames(indexFieldNames);
  table->CreateDataSet();
  // N numbers the rows 1 to 5 in adding order; GRP repeats and NAME mixes case so the index flags
  // change the order, and row 5's Null NAME shows where Null sorts.
  const std::vector<std::vector<Variant>> rows = {
      {Variant(2), Variant("bob"), Variant(1)},  {Variant(1), Variant("Cid"), Variant(2)},
      {Variant(2), Variant("Al"), Variant(3)},   {Variant(1), Variant("al"), Variant(4)},
      {Variant(3), Variant::Null(), Variant(5)},
  };
  for (const auto& row : rows) table->AppendRecord(row);
  table->First();
  return table;
}

std::vector<int32_t> Order(TDataSet& ds) {
  std::vector<int32_t> order;
  // Walking to Eof moves the current record, so callers position the table again afterwards.
  for (ds.First(); !ds.Eof(); ds.Next()) order.push_back(ds.FieldByName("N").AsInteger());
  return order;
}

TEST(TADMemTable, RecordsFollowTheIndexFields) {
  struct Case {
    const char* index;
    std::vector<int32_t> order;
  };
  // Worked case "GRP:D;NAME:N": group 3 first (N5), then group 2 with "Al" before "bob" (N3, N1),
  // then group 1 with "al" before "Cid" once case is ignored (N4, N2); the "grp" case shows field
  // names match in any case.
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"GRP;NAME", {2, 4, 3, 1, 5}},  // byte order: "Cid" < "al"
      {"GRP;NAME:N", {4, 2, 3, 1, 5}},
      {"GRP:D;NAME:N", {5, 3, 1, 4, 2}},
      {"NAME:DN", {2, 1, 3, 4, 5}},  // equal keys keep the order of adding; Null last when descending
      {"grp", {2, 4, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    auto table = Table(c.index);
    EXPECT_EQ(c.order, Order(*table)) << c.index;
  }
  // Changing the index keeps the current record; an edited key moves its record.
  auto table = Table("");
  // Record 3 is (2, "Al"); under "NAME:N;N" the Null NAME of N5 sorts first, so it becomes RecNo
  // 2, and once renamed "zed" it moves to the end, RecNo 5.
  table->SetRecNo(3);
  table->SetIndexFieldNames("NAME:N;N");
  EXPECT_EQ(3, table->FieldByName("N").AsInteger());
  EXPECT_EQ(2, table->RecNo());
  table->Edit();
  table->FieldByName("NAME").SetAsString("zed");
  table->Post();
  EXPECT_EQ(5, table->RecNo());
  // A failing SetIndexFieldNames keeps the old index; its message carries the table name "M",
  // while the unknown IndexName message below has no such prefix.
  EXPECT_EQ("M: Field 'AGE' not found", MessageOf<EDatabaseError>([&] { table->SetIndexFieldNames("N;AGE"); }));
  EXPECT_EQ("NAME:N;N", table->IndexFieldNames());

  // ixDescending applies to both fields: group 3, then group 2 with N 3 before 1, then group 1
  // with N 4 before 2.
  table->IndexDefs().Add("BYGROUP", "GRP;N", {ixDescending});
  table->SetIndexName("BYGROUP");
  EXPECT_EQ((std::vector<int32_t>{5, 3, 1, 4, 2}), Order(*table));
  EXPECT_EQ("", table->IndexFieldNames());
  EXPECT_EQ("Index 'NONE' not found", MessageOf<EDatabaseError>([&] { table->SetIndexName("NONE"); }));
}

// Keys of each kind order as their values, also where they share their
// first bytes or UTF-16 units, and are found by a value of another kind.
TEST(TADMemTable, KeysOfEveryKindOrderAsTheirValues) {
  const auto bytes = [](std::string b) { return Variant::ByteArray(std::move(b)); };
  struct Case {
    TFieldType type;
    int32_t size;
    std::vector<Variant> sorted;
    Variant probe;  // finds sorted[found]
    int32_t found;
  };
  // Null heads each list, so it sorts before every value in an ascending index; 2^53 and 2^53+1,
  // equal as doubles, and "abcdefgh" beside "abcdefgh\x01" must still order apart.
  const Case cases[] = {
      {ftWideString,
       10,
       {Variant::Null(), Variant(u"Alpha"), Variant(u"alpha"), Variant(u"alphabet"), Variant(u"alphabetz"),
        Variant(u"zeta"), Variant(u"\u0100")},
       Variant("alphabet"),
       3},
      {ftLargeint,
       0,
       {Variant::Null(), Variant(INT64_MIN), Variant(int64_t{-1}), Variant(int64_t{0}),
        Variant(int64_t{1} << 53), Variant((int64_t{1} << 53) + 1), Variant(INT64_MAX)},
       Variant(0),
       3},
      {ftFloat,
       0,
       {Variant::Null(), Variant(-1e300), Variant(-0.5), Variant(0.0), Variant(1e-300), Variant(2.5),
        Variant(1e300)},
       Variant(Currency{25000}),
       5},
      {ftVarBytes,
       10,
       {Variant::Null(), bytes(std::string(1, '\0')), bytes(std::string("\0\xff", 2)), bytes("abcdefgh"),
        bytes("abcdefgh\x01"), bytes("\xff")},
       bytes("abcdefgh\x01"),
       4},
      {ftDateTime,
       0,
       {Variant::Null(), Variant::FromDate(-1.5), Variant::FromDate(0), Variant::FromDate(45000.5)},
       Variant(45000.5),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TOwned<TADMemTable> table(new TADMemTable(nullptr));
    table->FieldDefs().Add("K", c.type, c.size);
    table->FieldDefs().Add("N", ftInteger);
    table->SetIndexFieldNames("K");
    table->CreateDataSet();
    const auto count = static_cast<int32_t>(c.sorted.size());
    for (int32_t i = 0; i < count; ++i) {
      // With count 7 this adds n = 1, 6, 4, 2, 0, 5, 3; since 5 shares no factor with 7, 6 or 4,
      // each index is added exactly once.
      const int32_t n = (i * 5 + 1) % count;  // a scrambled order of adding
      table->AppendRecord({c.sorted[static_cast<size_t>(n)], Variant(n)});
    }
    std::vector<int32_t> expected(static_cast<size_t>(count));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(expected, Order(*table));
    // The probe's Variant kind differs from the field's (a narrow string for a wide one, an int32
    // for a large int, a Currency for a float) and must still find sorted[found].
    ASSERT_TRUE(table->FindKey({c.probe}));
    EXPECT_EQ(c.found, table->FieldByName("N").AsInteger());
  }
}

// NaN (of either sign) orders before every number and after Null, equal to
// another NaN, in every comparison the index makes: the records of a float
// index that holds NaN stay in one order, and FindKey finds each key present,
// as a single field and as the first of two.
TEST(TADMemTable, NaNKeysOrderBeforeEveryNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<Variant> keys = {Variant::Null(),     Variant(nan),  Variant(-nan),
                                     Variant(-inf),       Variant(-1.5), Variant(0.0),
                                     Variant(int32_t{2}), Variant(2.5),  Variant(inf)};
  // The place of a key in the order: NaN of either sign is one.
  const auto rank = [](const Variant& key) -> int32_t {
    // Ranks: Null 0, NaN of either sign 1, then the numbers from 2, where the int32 2 ranks as
    // 2.0, that is 5.
    if (key.IsNull()) return 0;
    const double value = key.AsFloat();
    if (std::isnan(value)) return 1;
    static const double numbers[] = {-std::numeric_limits<double>::infinity(), -1.5, 0.0, 2.0, 2.5,
                                     std::numeric_limits<double>::infinity()};
    return 2 + static_cast<int32_t>(std::find(std::begin(numbers), std::end(numbers), value) - numbers);
  };
  for (const char* index : {"K", "K;N"}) {
    SCOPED_TRACE(index);
    TOwned<TADMemTable> table(new TADMemTable(nullptr));
    table->FieldDefs().Add("K", ftFloat);
    table->FieldDefs().Add("N", ftInteger);
    table->SetIndexFieldNames(index);
    table->CreateDataSet();
    // A fixed seed gives the same 300 keys on each run, and ranks is indexed by N so each record
    // maps back to its key's rank.
    std::mt19937 random(7);
    std::vector<int32_t> ranks;
    for (int32_t n = 0; n < 300; ++n) {
      const Variant& key = keys[random() % keys.size()];
      ranks.push_back(rank(key));
      table->AppendRecord({key, Variant(n)});
    }
    std::vector<int32_t> seen;
    for (table->First(); !table->Eof(); table->Next())
      seen.push_back(ranks[static_cast<size_t>(table->FieldByName("N").AsInteger())]);
    // Only ranks are compared, because records of equal rank, such as NaN and -NaN, have no value
    // order between them.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (const Variant& key : keys) {
      // Keys that no row drew are skipped, as FindKey returns false for them.
      if (std::find(ranks.begin(), ranks.end(), rank(key)) == ranks.end()) continue;
      ASSERT_TRUE(table->FindKey({key})) << VarToStr(key);
      // A NaN probe may land on a record holding either NaN, so ranks are compared, not values.
      EXPECT_EQ(rank(key), rank(table->FieldByName("K").GetValue())) << VarToStr(key);
    }
  }
}

TEST(TADMemTable, FindKeyFindNearestAndRanges) {
  // The order here is N4 (1,al), N2 (1,Cid), N3 (2,Al), N1 (2,bob), N5 (3,Null).
  auto table = Table("GRP;NAME:N");
  EXPECT_TRUE(table->FindKey({Variant(2)}));
  EXPECT_EQ(3, table->FieldByName("N").AsInteger());  // the first of group 2
  EXPECT_TRUE(table->FindKey({Variant(1), Variant("CID")}));
  EXPECT_EQ(2, table->FieldByName("N").AsInteger());
  // (1,"Bo") lies between "al" and "Cid": FindKey fails and N2 stays current, FindNearest gives N2
  // as the next record, and {9}, past every key, gives the last record, N5.
  EXPECT_FALSE(table->FindKey({Variant(1), Variant("Bo")}));
  EXPECT_EQ(2, table->FieldByName("N").AsInteger());
  table->FindNearest({Variant(1), Variant("Bo")});
  EXPECT_EQ(2, table->FieldByName("N").AsInteger());
  table->FindNearest({Variant(9)});
  EXPECT_EQ(5, table->FieldByName("N").AsInteger());

  // The start (1,"b") admits N2 first, and the one-field end {2} compares only GRP, so all of
  // group 2 is kept; group 3 then lies outside and FindKey fails.
  table->SetRange({Variant(1), Variant("b")}, {Variant(2)});
  EXPECT_EQ((std::vector<int32_t>{2, 3, 1}), Order(*table));
  EXPECT_EQ(3, table->RecordCount());
  EXPECT_FALSE(table->FindKey({Variant(3)}));
  // An appended record joins the view only if its key is in the range: (2,"Ann") lands between
  // "Al" and "bob", while (4,"Zoe") stays hidden until CancelRange shows all 7.
  table->AppendRecord({Variant(2), Variant("Ann"), Variant(6)});
  table->AppendRecord({Variant(4), Variant("Zoe"), Variant(7)});  // outside the range
  EXPECT_EQ((std::vector<int32_t>{2, 3, 6, 1}), Order(*table));
  table->CancelRange();
  EXPECT_EQ(7, table->RecordCount());

  auto plain = Table("");
  EXPECT_EQ("M: No index currently active", MessageOf<EDatabaseError>([&] { plain->FindKey({Variant(1)}); }));
}

TEST(TADMemTable, CopyDataSetKeepsStructureAndValues) {
  // The blob holds a zero byte that must survive the copy whole; the second row is Null except for
  // ID.
  testing::TArrayDataSet source({{"ID", ftInteger}, {"NAME", ftString, 20}, {"BORN", ftDate}, {"DATA", ftBlob}},
                                {{Variant(1), Variant("Anna"), Variant::FromDate(100), Variant::ByteArray(std::string("x\0y", 3))},
                                 {Variant(2), Variant::Null(), Variant::Null(), Variant::Null()}});
  source.Open();
  // Leaving the source on row 2 shows that coRestart still copies from the first row and that the
  // source's record is put back.
  source.Next();
  TOwned<TADMemTable> owned(new TADMemTable(nullptr));
  TADMemTable& copy = *owned;
  copy.CopyDataSet(source, {coStructure, coRestart});
  EXPECT_EQ(2, source.RecNo());  // the source's record stays
  ASSERT_EQ(4, copy.FieldCount());
  EXPECT_EQ(ftString, copy.FieldByName("NAME").DataType());
  EXPECT_EQ(20, copy.FieldByName("NAME").Size());
  EXPECT_EQ(2, copy.RecordCount());
  copy.First();
  EXPECT_EQ("Anna", copy.FieldByName("NAME").AsString());
  EXPECT_EQ(100, copy.FieldByName("BORN").AsDateTime());
  EXPECT_EQ(std::string("x\0y", 3), copy.FieldByName("DATA").AsString());
  copy.Next();
  EXPECT_TRUE(copy.FieldByName("NAME").IsNull());

  // coRestart with coAppend adds both rows after the two already there, giving 4; no options
  // copies only the current row 2 into an emptied table, giving 1.
  copy.CopyDataSet(source, {coRestart, coAppend});
  EXPECT_EQ(4, copy.RecordCount());
  copy.CopyDataSet(source, {});  // from the source's current record, into an emptied table
  EXPECT_EQ(1, copy.RecordCount());

  auto indexed = Table("NAME:D");
  TOwned<TADMemTable> ownedAgain(new TADMemTable(nullptr));
  TADMemTable& again = *ownedAgain;
  // With a memory table source, coStructure also carries the index fields, so the copy shows the
  // same descending NAME order.
  again.CopyDataSet(*indexed, {coStructure, coRestart});
  EXPECT_EQ("NAME:D", again.IndexFieldNames());
  EXPECT_EQ(Order(*indexed), Order(again));
}

TEST(TADMemTable, PendingChangesAreCommittedOrCancelled) {
  auto table = Table("N");
  // Committing first clears the five appends from the log, so the count below holds only this
  // test's changes.
  table->CommitUpdates();  // the rows added so far stay
  EXPECT_FALSE(table->UpdatesPending());

  table->Edit();  // N 1
  table->FieldByName("NAME").SetAsString("bobby");
  table->Post();
  table->Next();
  table->Delete();  // N 2
  table->AppendRecord({Variant(9), Variant("new"), Variant(0)});
  table->Last();
  table->Edit();  // N 5, then deleted
  table->FieldByName("GRP").SetAsInteger(30);
  table->Post();
  table->Delete();
  // Four entries for five changes: edited N1, deleted N2, added N0, and N5, logged once though
  // edited and then deleted.
  EXPECT_EQ(4, table->ChangeCount());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 4}), Order(*table));

  // The roll-back drops N0, brings N2 back, and gives N1 and N5 the values they had before their
  // first change.
  table->CancelUpdates();
  EXPECT_FALSE(table->UpdatesPending());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), Order(*table));
  table->First();
  EXPECT_EQ("bob", table->FieldByName("NAME").AsString());
  table->Last();
  EXPECT_EQ(3, table->FieldByName("GRP").AsInteger());

  // Last left N5 current, so N5 goes; N4, the last record, then becomes current, and it is the one
  // renamed "Al2".
  table->Delete();
  table->Edit();
  table->FieldByName("NAME").SetAsString("Al2");
  table->Post();
  table->CommitUpdates();
  table->CancelUpdates();  // nothing left to roll back
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Order(*table));
  table->Last();
  EXPECT_EQ("Al2", table->FieldByName("NAME").AsString());

  table->EmptyDataSet();
  EXPECT_TRUE(table->IsEmpty());
  table->SetLogChanges(false);
  // Only GRP is given, so NAME and N are Null; with the log off nothing is counted.
  table->AppendRecord({Variant(1)});
  EXPECT_EQ(0, table->ChangeCount());
  table->Delete();  // gone at once without the log; a new record takes its room
  table->AppendRecord({Variant(2), Variant("again")});
  EXPECT_EQ(1, table->RecordCount());
  EXPECT_EQ("again", table->FieldByName("NAME").AsString());
  EXPECT_TRUE(table->FieldByName("N").IsNull());

  // A logged record deleted with the log off is gone for good: neither a
  // commit nor a roll-back reaches it.
  for (const bool commit : {true, false}) {
    // Each pass edits N1 and deletes N2 with the log on, then deletes N1 with the log off; the
    // commit leaves N3 to N5, and the roll-back brings back N2 but not N1.
    auto logged = Table("N");
    logged->CommitUpdates();
    logged->Edit();
    logged->FieldByName("NAME").SetAsString("changed");
    logged->Post();
    logged->Next();
    logged->Delete();
    logged->SetLogChanges(false);
    logged->First();
    logged->Delete();
    logged->SetLogChanges(true);
    if (commit)
      logged->CommitUpdates();
    else
      logged->CancelUpdates();
    EXPECT_EQ((commit ? std::vector<int32_t>{3, 4, 5} : std::vector<int32_t>{2, 3, 4, 5}), Order(*logged));
  }
}

// A table large enough for several levels of its order, beside a model: the
// rows in the order they were added, sorted stably by a plain comparison.
struct Row {
  int32_t n;  // the order of adding
  int32_t k;
  std::optional<std::string> s;
  double f;
};

std::vector<Row> ManyRows() {
  // Many equal keys, texts that share their first 8 bytes and differ in
  // case, Null, a negative zero beside zero.
  static const char* const kTexts[] = {"ABCDEFGHb", "abcdefghA", "abcdefgh", "ABCDEFGH", "abcdefghb",
                                       "a",         "",          "abcdefgH", "ABCDEFGHa"};
  std::vector<Row> rows;
  // Worked row: i = 1 gives k = 7919 % 500 - 250 = 169, s = kTexts[7] = "abcdefgH" and f = (31 -
  // 100) * 0.5 = -34.5; i = 0 gives k = -250, a Null s and f = -0.0.
  for (int32_t i = 0; i < 3000; ++i) {
    std::optional<std::string> s;
    if (i % 97 != 0) s = kTexts[(i * 7) % std::size(kTexts)];
    rows.push_back({i, (i * 7919) % 500 - 250, s, i % 50 == 0 ? -0.0 : ((i * 31) % 200 - 100) * 0.5});
  }
  std::shuffle(rows.begin(), rows.end(), std::mt19937(5));
  // n is renumbered after the shuffle, so it is the order of adding and also the row's index in
  // the vector.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].n = static_cast<int32_t>(i);
  return rows;
}

TOwned<TADMemTable> ManyRowsTable(const std::vector<Row>& rows, const std::string& indexFieldNames) {
  auto table = TOwned<TADMemTable>(new TADMemTable(nullptr));
  table->FieldDefs().Add("K", ftInteger);
  table->FieldDefs().Add("S", ftString, 10);
  table->FieldDefs().Add("F", ftFloat);
  table->FieldDefs().Add("N", ftInteger);
  table->SetIndexFieldNames(indexFieldNames);
  table->CreateDataSet();
  for (const Row& row : rows)
    table->AppendRecord(
        {Variant(row.k), row.s ? Variant(*row.s) : Variant::Null(), Variant(row.f), Variant(row.n)});
  return table;
}

// Negative, zero or positive as the index orders the rows (ties excluded).
using RowOrder = std::function<int(const Row&, const Row&)>;

int CompareTexts(const std::optional<std::string>& a, const std::optional<std::string>& b, bool ignoreCase) {
  // Null sorts before any text and equals another Null, the ascending index's place for Null.
  if (!a || !b) return !a && !b ? 0 : (!a ? -1 : 1);
  return ignoreCase ? CompareText(*a, *b) : a->compare(*b);
}

std::vector<int32_t> ModelOrder(std::vector<Row> rows, const RowOrder& order) {
  // stable_sort keeps equal rows in vector order, that is n order, as the table keeps equal keys
  // in adding order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return order(a, b) < 0; });
  std::vector<int32_t> numbers;
  for (const Row& row : rows) numbers.push_back(row.n);
  return numbers;
}

TEST(TADMemTable, ManyRowsFollowTheIndexAndAreFoundByKey) {
  const std::vector<Row> rows = ManyRows();
  const auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  const auto text = [](const Variant& v) { return v.IsNull() ? std::nullopt : std::optional(v.AsString()); };
  struct Case {
    const char* index;
    RowOrder order;
    // A row's first index field against a search value, in index order.
    std::function<int(const Row&, const Variant&)> keyOrder;
    std::vector<Variant> probes;
  };
  // keyOrder is negated for a descending field so it follows index order; probes such as 250 and
  // -251 lie beyond the keys held, and for "F:D" the model treats -0.0 and 0.0 as one key.
  const Case cases[] = {
      {"K",
       [&](const Row& a, const Row& b) { return sign(a.k, b.k); },
       [&](const Row& r, const Variant& v) { return sign(static_cast<double>(r.k), v.AsFloat()); },
       {Variant(-250), Variant(0), Variant(249), Variant(250), Variant(7.0), Variant(int64_t{3}),
        Variant(1.5)}},
      {"K:D;N",
       [&](const Row& a, const Row& b) { return sign(b.k, a.k) ? sign(b.k, a.k) : sign(a.n, b.n); },
       [&](const Row& r, const Variant& v) { return -sign(int64_t{r.k}, v.AsInt64()); },
       {Variant(-250), Variant(17), Variant(-251), Variant(300)}},
      {"S",
       [](const Row& a, const Row& b) { return CompareTexts(a.s, b.s, false); },
       [&](const Row& r, const Variant& v) { return CompareTexts(r.s, text(v), false); },
       {Variant("abcdefgh"), Variant("ABCDEFGHa"), Variant("abcdefghZ"), Variant(""), Variant::Null(),
        Variant(u"abcdefgh"), Variant("zz")}},
      {"S:N",
       [](const Row& a, const Row& b) { return CompareTexts(a.s, b.s, true); },
       [&](const Row& r, const Variant& v) { return CompareTexts(r.s, text(v), true); },
       {Variant("ABCDEFGHB"), Variant("abcdefgh"), Variant("abcdefgh_"), Variant(u"Abcdefgha"),
        Variant("A")}},
      {"F:D",
       [&](const Row& a, const Row& b) { return sign(b.f, a.f); },
       [&](const Row& r, const Variant& v) { return sign(v.AsFloat(), r.f); },
       {Variant(0.0), Variant(-0.0), Variant(49.5), Variant(-50), Variant(0.25), Variant(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto table = ManyRowsTable(rows, c.index);
    const std::vector<int32_t> model = ModelOrder(rows, c.order);
    ASSERT_EQ(model, Order(*table));
    const auto count = static_cast<int32_t>(model.size());
    for (const Variant& probe : c.probes) {
      SCOPED_TRACE(VarToStr(probe));
      // first comes from a linear scan of the model, not from the table's search.
      int32_t first = 0;  // the first row at or after the probe
      while (first < count &&
             c.keyOrder(rows[static_cast<size_t>(model[static_cast<size_t>(first)])], probe) < 0)
        ++first;
      const bool present =
          first < count &&
          c.keyOrder(rows[static_cast<size_t>(model[static_cast<size_t>(first)])], probe) == 0;
      // Record 2 is made current first, so a failed FindKey can be seen leaving it there.
      table->SetRecNo(2);
      EXPECT_EQ(present, table->FindKey({probe}));
      EXPECT_EQ(present ? first + 1 : 2, table->RecNo());
      table->First();
      table->FindNearest({probe});
      // When no row is at or after the probe, first equals count and FindNearest must give the
      // last record.
      EXPECT_EQ(std::min(first, count - 1) + 1, table->RecNo());
      EXPECT_EQ(model[static_cast<size_t>(table->RecNo() - 1)], table->FieldByName("N").AsInteger());
    }
  }
}

// The bulk appender places records as Append and Post do, converts values as
// the fields do, and leaves the change log alone.
TEST(TADMemTable, BulkAppendedRowsAreThoseAppendRecordGives) {
  const std::vector<Row> rows = ManyRows();
  for (const char* index : {"", "K", "S:N", "F:D;K"}) {
    SCOPED_TRACE(index);
    auto appended = ManyRowsTable(rows, index);
    // The bulk table starts empty with the same index and is filled in the same row order that the
    // other table got from AppendRecord.
    auto bulk = ManyRowsTable({}, index);
    {
      TADMemTable::TBulkAppender appender(*bulk);
      for (const Row& row : rows) {
        appender.BeginRecord();
        appender.SetValue(bulk->FieldByName("K"), Variant(row.k));
        // A Null S is left unset, relying on an untouched field being Null.
        if (row.s) appender.SetValue(bulk->FieldByName("S"), Variant(*row.s));
        appender.SetValue(bulk->FieldByName("F"), Variant(row.f));
        appender.SetValue(bulk->FieldByName("N"), Variant(row.n));
        appender.EndRecord();
      }
    }
    // First is needed because the appender leaves the active record as it was.
    bulk->First();
    EXPECT_EQ(Order(*appended), Order(*bulk));
    EXPECT_EQ(0, bulk->ChangeCount());
    bulk->SetRecNo(100);
    appended->SetRecNo(100);
    for (int32_t i = 0; i < bulk->FieldCount(); ++i)
      EXPECT_TRUE(appended->Fields()[i].GetValue() == bulk->Fields()[i].GetValue()) << i;
  }

  auto table = ManyRowsTable({}, "K");
  {
    TADMemTable::TBulkAppender appender(*table);
    appender.BeginRecord();
    // S holds 10 characters, so the text is cut to "a text lon"; "12" converts to the integer 12;
    // N is never set and stays Null.
    appender.SetValue(table->FieldByName("S"), Variant("a text longer than ten"));
    appender.SetValue(table->FieldByName("K"), Variant("12"));
    appender.EndRecord();
    appender.BeginRecord();  // dropped: its value does not convert
    appender.SetValue(table->FieldByName("N"), Variant(5));
    // 2^40 does not fit ftInteger, so SetValue raises; the record is never ended, and the appender
    // drops it when it goes out of scope, leaving one record.
    EXPECT_THROW(appender.SetValue(table->FieldByName("K"), Variant(int64_t{1} << 40)), EDatabaseError);
  }
  table->First();
  EXPECT_EQ(1, table->RecordCount());
  EXPECT_EQ("a text lon", table->FieldByName("S").AsString());
  EXPECT_TRUE(Variant(12) == table->FieldByName("K").GetValue());
  EXPECT_TRUE(table->FieldByName("N").IsNull());
  table->Edit();  // the table goes on as any other
  table->FieldByName("N").SetAsInteger(1);
  table->Post();
  // The Edit is logged, so only the bulk-added rows bypass the log.
  EXPECT_EQ(1, table->ChangeCount());
}

TEST(TADMemTable, ManyRowsStayInOrderThroughEditsDeletesRangesAndCancel) {
  std::vector<Row> rows = ManyRows();
  auto table = ManyRowsTable(rows, "K");
  // After the commit, CancelUpdates at the end rolls back only the loop's changes, which brings
  // back the original key order.
  table->CommitUpdates();
  const auto byKey = [](const Row& a, const Row& b) { return a.k < b.k ? -1 : (b.k < a.k ? 1 : 0); };
  const std::vector<int32_t> original = ModelOrder(rows, byKey);
  table->SetRecNo(1500);
  // The bookmark of record 1500 must still find that record after 300 moves and deletes around it.
  const TBookmark mark = table->GetBookmark();
  const int32_t marked = table->FieldByName("N").AsInteger();

  // Records picked at random get a new key or are deleted.
  std::mt19937 random(9);
  for (int32_t step = 0; step < 300; ++step) {
    table->SetRecNo(static_cast<int32_t>(random() % static_cast<uint32_t>(table->RecordCount())) + 1);
    Row& row = rows[static_cast<size_t>(table->FieldByName("N").AsInteger())];
    // Every third step deletes a record, but never the marked one; the model marks a deleted row
    // with n = -1.
    if (step % 3 == 0 && row.n != marked) {
      table->Delete();
      row.n = -1;
    } else {
      // New keys span -300 to 299, past the original -250 to 249, so records also move to both
      // ends; after Post the edited record stays current.
      row.k = static_cast<int32_t>(random() % 600) - 300;
      table->Edit();
      table->FieldByName("K").SetAsInteger(row.k);
      table->Post();
      EXPECT_EQ(row.n, table->FieldByName("N").AsInteger());
    }
  }
  std::vector<Row> kept;
  // kept stays in n order, so the model orders edited and unedited records alike among equal keys.
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept), [](const Row& r) { return r.n >= 0; });
  const std::vector<int32_t> model = ModelOrder(kept, byKey);
  // Equal keys keep the order of adding, also for an edited record.
  EXPECT_EQ(model, Order(*table));
  table->GotoBookmark(mark);
  EXPECT_EQ(marked, table->FieldByName("N").AsInteger());

  table->SetRange({Variant(-100)}, {Variant(100)});
  const auto inRange =
      std::count_if(kept.begin(), kept.end(), [](const Row& r) { return r.k >= -100 && r.k <= 100; });
  EXPECT_EQ(inRange, table->RecordCount());
  table->Last();
  // RecNo counts within the range, so the last record's RecNo equals the number of model rows with
  // keys from -100 to 100.
  EXPECT_EQ(inRange, table->RecNo());
  table->CancelRange();

  table->CancelUpdates();
  EXPECT_EQ(original, Order(*table));
}

}  // namespace
}  // namespace qx
