#include "NetReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/classes/Assert.h"
#include "foundation/collections/SortColl.h"
#include "platform/files/MemoryStreams.h"
#include "platform/files/Streams.h"
#include "platform/testing/TempDir.h"
#include "reference/streaming/testing/StreamBytes.h"
#include "reference/streaming/NetWriter.h"
#include "reference/streaming/comprw.h"

namespace qx {
namespace {

using namespace qx::testing;

// ---------------------------------------------------------------------------
// Fixture classes

class TFont : public TPersistent {
  QX_DECLARE_CLASS()
  TFont() = default;
  std::string name;
  int32_t size = 10;
};

const TClassInfo& TFont::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFont>("TFont", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TFont::name)
                                   .Field("Size", &TFont::size));
  return info;
}

const TTypeInfo& ShadeType() {
  static const TTypeInfo info = TTypeInfo::Enumeration("TShade", {"shLight", "shDark", "shDeep"});
  return info;
}

const TTypeInfo& ShadesType() {
  static const TTypeInfo info = TTypeInfo::Set("TShades", ShadeType());
  return info;
}

// One property of each kind the struc form carries.
class TKinds : public TPersistent {
  QX_DECLARE_CLASS()
  TKinds() = default;
  int32_t count = 0;
  int32_t shade = 0;
  bool flag = false;
  char letter = ' ';
  std::string text;
  std::u16string wide;
  double ratio = 0;
  double when = 0;
  int64_t big = 0;
  int32_t shades = 0;
  Variant any;
  TFont fontStorage;
  TFont* font = &fontStorage;
};

const TClassInfo& TKinds::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TKinds>("TKinds", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Count", &TKinds::count)
                                   .Field("Shade", ShadeType(), &TKinds::shade)
                                   .Field("Flag", &TKinds::flag)
                                   .Field("Letter", &TKinds::letter)
                                   .Field("Text", &TKinds::text)
                                   .Field("Wide", &TKinds::wide)
                                   .Field("Ratio", &TKinds::ratio)
                                   .Field("When", TypeInfoTDateTime(), &TKinds::when)
                                   .Field("Big", &TKinds::big)
                                   .Field("Shades", ShadesType(), &TKinds::shades)
                                   .Field("Any", &TKinds::any)
                                   .Field("Font", &TKinds::font));
  return info;
}

// Keeps a string list and a defined property.
class TMemo : public TPersistent {
  QX_DECLARE_CLASS()
  TMemo() : lines(new TStringList) {}
  TOwned<TStringList> lines;
  std::string note;
  std::string blob;
  TStringList* Lines() const { return lines.get(); }
  void DefineProperties(TFiler& filer) override {
    filer.DefineProperty(
        "Note", [this](TReader& reader) { note = reader.ReadString(); },
        [this](TWriter& writer) { writer.WriteString(note); }, !note.empty());
    filer.DefineBinaryProperty(
        "Blob",
        [this](TStream& stream) {
          blob.resize(static_cast<size_t>(stream.GetSize() - stream.GetPosition()));
          stream.Read(blob.data(), static_cast<int32_t>(blob.size()));
        },
        [this](TStream& stream) { stream.WriteBuffer(blob.data(), static_cast<int32_t>(blob.size())); },
        !blob.empty());
  }
};

const TClassInfo& TMemo::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TMemo>("TMemo", TPersistent::StaticClassInfo()).Factory<>().Property("Lines", &TMemo::Lines));
  return info;
}

// ---------------------------------------------------------------------------
// Helpers

// Reads a single-output stream into `object`; false when it holds none.
bool ReadInto(const std::string& bytes, TPersistent& object) {
  TStringStream input(bytes);
  TNetReader reader(input);
  return reader.ReadRootObject(object);
}

// A stream with the names of TKinds given and their values.
std::string KindsStream(const std::string& names, const std::string& values) {
  return Framed(N("TKinds") + names + E(1), values);
}

// ---------------------------------------------------------------------------
// Framing and properties

TEST(TNetReader, ReadsBackEveryKindTheWriterWrites) {
  TKinds source;
  source.count = -70000;
  source.shade = 2;
  source.flag = true;
  source.letter = 'q';
  source.text = std::string(300, 'x');
  source.wide = u"\u00e4\u4e2d";
  source.ratio = 2.25;
  source.when = 45000.5;
  source.big = int64_t{1} << 40;
  source.shades = 5;
  source.any = Variant(std::string("v"));
  source.font->name = "Mono";
  source.font->size = 12;

  TKinds target;
  ASSERT_TRUE(ReadInto(SingleOutput(source), target));
  EXPECT_EQ(source.count, target.count);
  EXPECT_EQ(source.shade, target.shade);
  EXPECT_TRUE(target.flag);
  EXPECT_EQ('q', target.letter);
  EXPECT_EQ(source.text, target.text);
  EXPECT_EQ(source.wide, target.wide);
  EXPECT_EQ(2.25, target.ratio);
  EXPECT_EQ(45000.5, target.when);
  EXPECT_EQ(source.big, target.big);
  EXPECT_EQ(5, target.shades);
  EXPECT_EQ("v", target.any.AsString());
  EXPECT_EQ("Mono", target.font->name);
  EXPECT_EQ(12, target.font->size);
}

TEST(TNetReader, DateTimeMillisecondsOnlyForTDateTime) {
  TKinds target;
  const std::string ms = "\x04" + Int32LE(129600000);
  ASSERT_TRUE(ReadInto(KindsStream(N("When") + N("Ratio"), ms + ms), target));
  EXPECT_EQ(1.5, target.when);
  EXPECT_EQ(129600000.0, target.ratio);
}

TEST(TNetReader, UnknownNamesAreSkipped) {
  TKinds target;
  const std::string names = N("Missing.Size") + N("Font.Size") + N("Gone") + N("Count.Size") + N("Count");
  const std::string values = std::string("\x02\x07", 2) + "\x02\x0C" + "\x01" + Str("a") + std::string(1, '\0') +
                             "\x02\x01" + "\x02\x09";
  ASSERT_TRUE(ReadInto(KindsStream(names, values), target));
  EXPECT_EQ(12, target.font->size);
  EXPECT_EQ(9, target.count);
}

TEST(TNetReader, AlternativeValueForms) {
  TKinds target;
  const std::string names = N("Shade") + N("Flag") + N("Letter") + N("Shades") + N("Any") + N("Font");
  const std::string values = "\x07" + N("shDark") + "\x02\x01" + "\x02\x41" + "\x0B" + N("shLight") +
                             N("shDeep") + std::string(1, '\0') + "\x02\xFB" + "\x0D";
  ASSERT_TRUE(ReadInto(KindsStream(names, values), target));
  EXPECT_EQ(1, target.shade);
  EXPECT_TRUE(target.flag);
  EXPECT_EQ('A', target.letter);
  EXPECT_EQ(5, target.shades);
  EXPECT_EQ(varSmallint, target.any.VarType());
  EXPECT_EQ(-5, target.any.AsInteger());
  EXPECT_EQ(nullptr, target.font);
}

TEST(TNetReader, DefinedPropertiesAreClaimedByName) {
  TMemo source;
  source.lines->Add("a");
  source.lines->Add("b");
  source.note = "n";
  source.blob = "xyz";
  TMemo target;
  target.lines->Add("old");
  ASSERT_TRUE(ReadInto(SingleOutput(source), target));
  EXPECT_EQ(2, target.lines->Count());
  EXPECT_EQ("b", target.lines->Strings(1));
  EXPECT_EQ("n", target.note);
  EXPECT_EQ("xyz", target.blob);
  // A binary value must be one, and must fit in the stream.
  const std::string memo = N("TMemo") + N("Blob") + E(1);
  EXPECT_THROW(ReadInto(Framed(memo, Str("x")), target), EReadError);
  EXPECT_THROW(ReadInto(Framed(memo, "\x0A" + Int32LE(100) + "xyz"), target), EReadError);
}

TEST(TNetReader, ListValueIsASelfDescribingObject) {
  TKinds target;
  const std::string object = "\x01" + N("Name") + Str("S") + N("Nope") + "\x02\x01" + N("Size") + "\x02\x0E" +
                             std::string(1, '\0');
  ASSERT_TRUE(ReadInto(KindsStream(N("Font") + N("Count"), object + "\x02\x04"), target));
  EXPECT_EQ("S", target.font->name);
  EXPECT_EQ(14, target.font->size);
  EXPECT_EQ(4, target.count);
}

TEST(TNetReader, VariantEmptyAndNull) {
  TKinds target;
  target.any = Variant(1);
  ASSERT_TRUE(ReadInto(KindsStream(N("Any"), "\x0D"), target));
  EXPECT_TRUE(target.any.IsEmpty());
  ASSERT_TRUE(ReadInto(KindsStream(N("Any"), std::string(1, '\0')), target));
  EXPECT_TRUE(target.any.IsNull());
}

TEST(TNetReader, BadValuesNameTheProperty) {
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"Shade", "\x07" + N("shPale"), R"(Error reading property "Shade" of TKinds: "Invalid enum value shPale")"},
      {"Count", "\x07" + N("clRed"), R"(Error reading property "Count" of TKinds: "Invalid integer ident clRed")"},
      {"Any", "\x0A" + Int32LE(0), R"(Error reading property "Any" of TKinds: "Stream read error")"},
      {"Font.Size", Str("x"), R"(Error reading property "Size" of TFont: "Invalid property value")"},
  };
  for (const Case& c : cases) {
    TKinds target;
    try {
      ReadInto(KindsStream(N(c.name), c.value), target);
      ADD_FAILURE() << c.name;
    } catch (const eCompRWException& e) {
      EXPECT_EQ(c.message, e.Message());
    }
  }
}

TEST(TNetReader, StrucSizeZeroHoldsNoObject) {
  TKinds target;
  EXPECT_FALSE(ReadInto(Int32LE(0) + N("TKinds") + E(1) + "\x02\x05", target));
  EXPECT_EQ(0, target.count);
  TStringStream input(Int32LE(-3));
  EXPECT_FALSE(TNetReader(input).HoldsObject());
}

TEST(TNetReader, ClassNameAndTwoStreams) {
  TStringStream struc(N("TKinds") + N("Count") + E(1)), data("\x02\x03");
  TNetReader reader(struc, data);
  EXPECT_EQ("TKinds", reader.ReadClassName());
  TKinds target;
  reader.ReadProperties(&target);
  EXPECT_EQ(3, target.count);
}

TEST(TNetReader, SignatureMustBeTPF0) {
  TStringStream good("TPF0"), bad("TPF1");
  EXPECT_NO_THROW(TNetReader(good, good).ReadSignature());
  try {
    TNetReader(bad, bad).ReadSignature();
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ("Invalid stream format", e.Message());
  }
}

TEST(TNetReader, CorruptStreamsRaise) {
  const std::string deepLists(100000, '\x01');
  const std::string cases[] = {
      Int32LE(50) + N("TKinds"),                      // StrucSize beyond the stream
      KindsStream(N("Count"), "\x04\x01"),            // value cut short
      KindsStream(N("Text"), "\x0C" + Int32LE(1 << 30)),  // length beyond the stream
      Framed(N("TKinds") + std::string(1, '\x40'), ""),   // name beyond the struc part
      KindsStream(N("Gone"), deepLists),              // lists nested without end
  };
  for (const std::string& bytes : cases) {
    TKinds target;
    // Read errors inside a known property arrive wrapped with its name.
    try {
      ReadInto(bytes, target);
      ADD_FAILURE() << ::testing::PrintToString(bytes);
    } catch (const Exception& e) {
      EXPECT_NE(std::string::npos, e.Message().find("Stream read error")) << e.Message();
    }
  }
  // A property list ending on another level is a broken stream.
  TKinds target;
  EXPECT_THROW(ReadInto(Framed(N("TKinds") + N("Count") + E(2), "\x02\x01"), target), EAssertionFailed);
}

// A stream whose unknown property "Gone" holds `depth` collections, each the
// one item of the one around it, followed by Count 5.
std::string NestedCollections(int depth) {
  std::string struc, data;
  for (int level = depth + 1; level >= 2; --level) {
    const bool innermost = level == depth + 1;
    struc = E(level) + (innermost ? "" : N("X") + struc) + E(level);
    data = "\x0E" + (innermost ? "" : "\x01" + data) + std::string(1, '\0');
  }
  return KindsStream(N("Gone") + struc + N("Count"), data + "\x02\x05");
}

TEST(TNetReader, NestingEndsAtLevel255) {
  TKinds target;
  ASSERT_TRUE(ReadInto(NestedCollections(254), target));
  EXPECT_EQ(5, target.count);
  EXPECT_THROW(ReadInto(NestedCollections(255), target), EReadError);
}

// ---------------------------------------------------------------------------
// Collections

class TLine : public TCollectionItem {
  QX_DECLARE_CLASS()
  explicit TLine(TCollection* collection) : TCollectionItem(collection) {}
  std::string text;
  int32_t width = 0;
};

const TClassInfo& TLine::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TLine>("TLine", TCollectionItem::StaticClassInfo())
                                   .Factory<TCollection*>()
                                   .Field("Text", &TLine::text)
                                   .Field("Width", &TLine::width));
  return info;
}

class TRow : public TIntegerID {
  QX_DECLARE_CLASS()
  // Every row has a nested collection of rows, empty at first.
  explicit TRow(int32_t ident) : TIntegerID(ident), sub(new TSortCollection) { sub->SetItemClass(&StaticClassInfo()); }
  std::string name;
  TOwned<TSortCollection> sub;
  TSortCollection* Sub() const { return sub.get(); }
};

const TClassInfo& TRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TRow>("TRow", TIntegerID::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TRow::name)
                                   .Property("Sub", &TRow::Sub));
  return info;
}

TOwned<TSortCollection> NewRows() {
  TOwned<TSortCollection> rows(new TSortCollection);
  rows->SetItemClass(&TRow::StaticClassInfo());
  return rows;
}

// A collection, a sort collection and a value after them.
class TShelf : public TPersistent {
  QX_DECLARE_CLASS()
  TShelf() : lines(new TCollection(TLine::StaticClassInfo())), rows(NewRows()) {}
  TOwned<TCollection> lines;
  TOwned<TSortCollection> rows;
  int32_t tail = 0;
  TCollection* Lines() const { return lines.get(); }
  TSortCollection* Rows() const { return rows.get(); }
  TLine& Line(int32_t index) const { return *static_cast<TLine*>(lines->Items(index)); }
};

const TClassInfo& TShelf::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TShelf>("TShelf", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Property("Lines", &TShelf::Lines)
                                   .Property("Rows", &TShelf::Rows)
                                   .Field("Tail", &TShelf::tail));
  return info;
}

// Knows only the value after the collections.
class TTailOnly : public TPersistent {
  QX_DECLARE_CLASS()
  TTailOnly() = default;
  int32_t tail = 0;
};

const TClassInfo& TTailOnly::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TTailOnly>("TTailOnly", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Tail", &TTailOnly::tail));
  return info;
}

void AddLine(TShelf& shelf, const char* text, int32_t width) {
  auto* line = static_cast<TLine*>(shelf.lines->Add());
  line->text = text;
  line->width = width;
}

// Rows 1 (with an empty nested collection) and 2 (with a filled one): the
// second row's nested names sit in the middle of the struc part.
void AddRows(TShelf& shelf) {
  auto* first = static_cast<TRow*>(shelf.rows->AddNew(1));
  first->name = "a";
  first->sub = NewRows();
  auto* second = static_cast<TRow*>(shelf.rows->AddNew(2));
  second->name = "b";
  second->sub = NewRows();
  static_cast<TRow*>(second->sub->AddNew(7))->name = "c";
}

TEST(TNetReader, CollectionItemsReplaceTheOldOnes) {
  TShelf source;
  AddLine(source, "p", 1);
  AddLine(source, "q", 2);
  source.tail = 3;
  TShelf target;
  AddLine(target, "old", 9);
  AddLine(target, "old", 9);
  AddLine(target, "old", 9);
  ASSERT_TRUE(ReadInto(SingleOutput(source), target));
  ASSERT_EQ(2, target.lines->Count());
  EXPECT_EQ("p", target.Line(0).text);
  EXPECT_EQ(2, target.Line(1).width);
  EXPECT_EQ(3, target.tail);
}

TEST(TNetReader, EmptyCollectionConsumesItsItemLevel) {
  TShelf source;
  source.tail = 4;
  TShelf target;
  AddLine(target, "old", 9);
  ASSERT_TRUE(ReadInto(SingleOutput(source), target));
  EXPECT_EQ(0, target.lines->Count());
  EXPECT_EQ(4, target.tail);
}

TEST(TNetReader, SkippedCollectionsKeepTheStrucInStep) {
  struct Case {
    const char* name;
    bool lines, rows;
  };
  const Case cases[] = {{"empty", false, false}, {"lines", true, false}, {"rows", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    TShelf source;
    if (c.lines) AddLine(source, "p", 1), AddLine(source, "q", 2);
    if (c.rows) AddRows(source);
    source.tail = 5;
    const std::string bytes = SingleOutput(source);
    TTailOnly unknowing;
    ASSERT_TRUE(ReadInto(bytes, unknowing)) << c.name;
    EXPECT_EQ(5, unknowing.tail) << c.name;
    // The sort collection is passed over by a reader that knows it too.
    TShelf knowing;
    ASSERT_TRUE(ReadInto(bytes, knowing)) << c.name;
    EXPECT_EQ(5, knowing.tail) << c.name;
    EXPECT_EQ(c.lines ? 2 : 0, knowing.lines->Count()) << c.name;
  }
}

// Every truncation and many single-byte changes of a real stream end in one
// of the reader's errors or read through; none may crash or throw another
// kind of exception.
TEST(TNetReader, DamagedStreamsEndInReadErrors) {
  TShelf source;
  AddLine(source, "p", 1);
  AddRows(source);
  source.tail = 5;
  const std::string bytes = SingleOutput(source);
  const auto readDamaged = [](const std::string& damaged) {
    TShelf target;
    try {
      ReadInto(damaged, target);
    } catch (const EReadError&) {
    } catch (const eCompRWException&) {
    } catch (const EAssertionFailed&) {
    }
  };
  for (size_t length = 0; length < bytes.size(); ++length) readDamaged(bytes.substr(0, length));
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (const char value : {'\x00', '\x01', '\x0E', '\x7F', '\xFF'}) {
      std::string damaged = bytes;
      damaged[at] = value;
      readDamaged(damaged);
    }
  }
}

// ---------------------------------------------------------------------------
// Sorted collections

// Rows that record what the reader tells them.
class TWatchedRows : public TSortCollection {
  QX_DECLARE_CLASS()
  TWatchedRows() { SetItemClass(&TRow::StaticClassInfo()); }
  bool checkChanges = false;
  bool swallowFailures = false;
  std::vector<int32_t> deleted;
  std::vector<std::string> loaded;  // "<ident> new|old changed|same"
  std::vector<int32_t> failed;
  int32_t endReadCount = -1;
  bool readingSeen = false;

  void DeleteIdent(int32_t ident) override {
    deleted.push_back(ident);
    TSortCollection::DeleteIdent(ident);
  }
  bool CheckChangesOnLoad(TReader*) override { return checkChanges; }
  void ItemLoaded(TIdentItem* item, bool changed, bool isNew) override {
    readingSeen = Reading();
    loaded.push_back(std::to_string(item->GetIdent()) + (isNew ? " new" : " old") + (changed ? " changed" : " same"));
  }
  void LoadingException(TIdentItem* item, bool, bool& reRaise) override {
    failed.push_back(item->GetIdent());
    reRaise = !swallowFailures;
  }
  void EndRead(TReader* reader, int32_t deletedCount) override {
    endReadCount = deletedCount;
    TSortCollection::EndRead(reader, deletedCount);
  }
};

const TClassInfo& TWatchedRows::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TWatchedRows>("TWatchedRows", TSortCollection::StaticClassInfo()).Factory<>());
  return info;
}

TRow& RowOf(const TSortCollection& rows, int32_t index) { return *static_cast<TRow*>(rows.GetItem(index)); }

void AddNamedRows(TSortCollection& rows, std::initializer_list<std::pair<int32_t, const char*>> entries) {
  for (const auto& [ident, name] : entries) static_cast<TRow*>(rows.AddNew(ident))->name = name;
}

std::vector<int32_t> IdentsOf(const TSortCollection& rows) {
  std::vector<int32_t> idents;
  for (int32_t i = 0; i < rows.Count(); ++i) idents.push_back(rows.GetItem(i)->GetIdent());
  return idents;
}

// Rows 1, 3 and 5 of a written collection.
std::string RowsOneThreeFive() {
  TOwned<TSortCollection> source = NewRows();
  AddNamedRows(*source, {{1, "one"}, {3, "three"}, {5, "five"}});
  return SingleOutput(*source);
}

TEST(TNetReader, SortCollectionMergesByIdent) {
  TOwned<TWatchedRows> rows(new TWatchedRows);
  rows->SetDuplicates(dupIgnore);
  AddNamedRows(*rows, {{1, "a"}, {2, "b"}, {3, "c"}});
  TRow* const first = &RowOf(*rows, 0);
  NetObjectFromString(rows.get(), RowsOneThreeFive());
  EXPECT_EQ((std::vector<int32_t>{1, 3, 5}), IdentsOf(*rows));
  EXPECT_EQ(first, &RowOf(*rows, 0));  // updated in place
  EXPECT_EQ("one", RowOf(*rows, 0).name);
  EXPECT_EQ("three", RowOf(*rows, 1).name);
  EXPECT_EQ("five", RowOf(*rows, 2).name);
  EXPECT_EQ(std::vector<int32_t>{2}, rows->deleted);
  EXPECT_EQ(1, rows->endReadCount);
  EXPECT_EQ((std::vector<std::string>{"1 old changed", "3 old changed", "5 new changed"}), rows->loaded);
  EXPECT_TRUE(rows->readingSeen);
  EXPECT_FALSE(rows->Reading());
}

TEST(TNetReader, SortCollectionAcceptingDuplicatesIsEmptiedFirst) {
  TOwned<TWatchedRows> rows(new TWatchedRows);
  AddNamedRows(*rows, {{1, "a"}, {1, "b"}, {2, "c"}});
  NetObjectFromString(rows.get(), RowsOneThreeFive());
  EXPECT_EQ((std::vector<int32_t>{1, 3, 5}), IdentsOf(*rows));
  EXPECT_TRUE(rows->deleted.empty());
  EXPECT_EQ(0, rows->endReadCount);
}

TEST(TNetReader, ChangeCheckTellsUnchangedItems) {
  TOwned<TWatchedRows> rows(new TWatchedRows);
  rows->SetDuplicates(dupIgnore);
  rows->checkChanges = true;
  AddNamedRows(*rows, {{1, "one"}, {3, "old"}});
  NetObjectFromString(rows.get(), RowsOneThreeFive());
  EXPECT_EQ((std::vector<std::string>{"1 old same", "3 old changed", "5 new changed"}), rows->loaded);
}

// A row whose name setter refuses one value.
class TPickyRow : public TRow {
  QX_DECLARE_CLASS()
  explicit TPickyRow(int32_t ident) : TRow(ident) {}
  std::string Name() const { return name; }
  void SetName(const std::string& value) {
    if (value == "three") throw Exception("no threes");
    name = value;
  }
};

const TClassInfo& TPickyRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TPickyRow>("TPickyRow", TRow::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Property("Name", &TPickyRow::Name, &TPickyRow::SetName));
  return info;
}

TEST(TNetReader, FailingItemIsTheCollectionsToDecide) {
  for (const bool swallow : {true, false}) {
    TOwned<TWatchedRows> rows(new TWatchedRows);
    rows->SetItemClass(&TPickyRow::StaticClassInfo());
    rows->swallowFailures = swallow;
    if (swallow) {
      NetObjectFromString(rows.get(), RowsOneThreeFive());
      EXPECT_EQ((std::vector<int32_t>{1, 3, 5}), IdentsOf(*rows));
      EXPECT_EQ("five", RowOf(*rows, 2).name);  // reading went on after the failure
    } else {
      EXPECT_THROW(NetObjectFromString(rows.get(), RowsOneThreeFive()), eCompRWException);
    }
    EXPECT_EQ(std::vector<int32_t>{3}, rows->failed);
    EXPECT_FALSE(rows->Reading());
    EXPECT_EQ(0, rows->endReadCount);  // also after a failure
  }
}

// New items that go between present ones: the merge ends as one item at a
// time would leave it, with every hook in stream order; a read that fails
// half way leaves no item it has not reached.
TEST(TNetReader, NewItemsBetweenPresentOnes) {
  TOwned<TSortCollection> source = NewRows();
  source->SetDuplicates(dupAccept);
  // The second 3 goes before the first: the stream holds "three", then "again".
  AddNamedRows(*source, {{1, "one"}, {3, "again"}, {3, "three"}, {4, "four"}, {5, "five"}, {7, "seven"}});
  const std::string stream = SingleOutput(*source);
  for (const bool failing : {false, true}) {
    TOwned<TWatchedRows> rows(new TWatchedRows);
    rows->SetDuplicates(dupIgnore);
    if (failing) rows->SetItemClass(&TPickyRow::StaticClassInfo());
    AddNamedRows(*rows, {{2, "b"}, {4, "d"}, {9, "i"}});
    TRow* const four = &RowOf(*rows, 1);
    if (failing) {
      EXPECT_THROW(NetObjectFromString(rows.get(), stream), eCompRWException);
      EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 9}), IdentsOf(*rows));
      EXPECT_EQ((std::vector<std::string>{"1 new changed"}), rows->loaded);
      continue;
    }
    NetObjectFromString(rows.get(), stream);
    EXPECT_EQ((std::vector<int32_t>{1, 3, 4, 5, 7}), IdentsOf(*rows));
    EXPECT_EQ(four, &RowOf(*rows, 2));
    EXPECT_EQ("four", four->name);
    EXPECT_EQ("three", RowOf(*rows, 1).name);  // the second 3 was refused
    EXPECT_EQ((std::vector<std::string>{"1 new changed", "3 new changed", "4 old changed", "5 new changed",
                                        "7 new changed"}),
              rows->loaded);
    EXPECT_EQ((std::vector<int32_t>{9, 2}), rows->deleted);
    EXPECT_EQ(2, rows->endReadCount);
  }
}

// A row of another kind, which a collection's own AddNew makes.
class TOddRow : public TRow {
  QX_DECLARE_CLASS()
  explicit TOddRow(int32_t ident) : TRow(ident) {}
};

const TClassInfo& TOddRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TOddRow>("TOddRow", TRow::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// Rows whose own AddNew notes what it is asked, refuses ident 15 and makes
// the rows of idents 3, 7, 11, ... TOddRows. The class declares no class
// information of its own: it counts as a TSortCollection.
class TPickyRows : public TSortCollection {
 public:
  TPickyRows() { SetItemClass(&TRow::StaticClassInfo()); }
  std::vector<int32_t> asked;
  TIdentItem* AddNew(int32_t ident) override {
    asked.push_back(ident);
    if (ident == 15) return nullptr;
    if (ident % 4 != 3) return TSortCollection::AddNew(ident);
    auto* row = new TOddRow(ident);
    if (SortedInsert(static_cast<TObject*>(row)) >= 0) return row;
    row->Free();
    return nullptr;
  }
};

// The same, with its class information.
class TDeclaredPickyRows : public TPickyRows {
  QX_DECLARE_CLASS()
  TDeclaredPickyRows() = default;
};

const TClassInfo& TDeclaredPickyRows::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TDeclaredPickyRows>("TDeclaredPickyRows", TSortCollection::StaticClassInfo()).Factory<>());
  return info;
}

// Rows with their class information and TSortCollection's AddNew.
class TDeclaredRows : public TSortCollection {
  QX_DECLARE_CLASS()
  TDeclaredRows() { SetItemClass(&TRow::StaticClassInfo()); }
};

const TClassInfo& TDeclaredRows::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TDeclaredRows>("TDeclaredRows", TSortCollection::StaticClassInfo()).Factory<>());
  return info;
}

// Rows `first` to `last`, each named by its ident, written.
std::string NamedRows(int32_t first, int32_t last) {
  TOwned<TSortCollection> source = NewRows();
  for (int32_t ident = first; ident <= last; ++ident)
    static_cast<TRow*>(source->AddNew(ident))->name = "row " + std::to_string(ident);
  return SingleOutput(*source);
}

// A class with its own AddNew has it called for every new item of a
// merge, also for those that go between present ones, whether it declares
// its class information or not: an ident it refuses stays out, and the
// rows it makes its own way are of its kind.
TEST(TNetReader, EveryNewItemOfAMergeComesFromTheClassesOwnAddNew) {
  const std::string stream = NamedRows(10, 20);
  TOwned<TPickyRows> undeclared(new TPickyRows);
  TOwned<TPickyRows> declared(new TDeclaredPickyRows);
  for (TPickyRows* rows : {undeclared.get(), declared.get()}) {
    SCOPED_TRACE(rows->ClassName());
    rows->SetDuplicates(dupIgnore);
    rows->TSortCollection::AddNew(10);
    rows->TSortCollection::AddNew(20);
    NetObjectFromString(rows, stream);
    EXPECT_EQ((std::vector<int32_t>{11, 12, 13, 14, 15, 16, 17, 18, 19}), rows->asked);
    EXPECT_EQ((std::vector<int32_t>{10, 11, 12, 13, 14, 16, 17, 18, 19, 20}), IdentsOf(*rows));
    for (int32_t i = 0; i < rows->Count(); ++i) {
      const int32_t ident = rows->GetItem(i)->GetIdent();
      EXPECT_EQ(ident % 4 == 3, dynamic_cast<TOddRow*>(rows->GetItem(i)) != nullptr) << ident;
      EXPECT_EQ("row " + std::to_string(ident), RowOf(*rows, i).name);
    }
  }
}

// A stream of 2n rows merged into a collection holding every other one: the
// slots move in proportion to the rows, where adding them one by one moves
// them in proportion to the rows squared, and as much for a class with its
// class information as for TSortCollection itself.
TEST(TNetReader, AMergeMovesSlotsInProportionToItsRows) {
  constexpr int32_t kHeld = 3000;
  const std::string stream = NamedRows(0, 2 * kHeld - 1);
  const auto movesOfMerge = [&stream](TSortCollection& rows) {
    rows.SetDuplicates(dupIgnore);
    for (int32_t i = 0; i < kHeld; ++i) rows.AddNew(2 * i);
    const int64_t before = rows.SlotMoves();
    NetObjectFromString(&rows, stream);
    EXPECT_EQ(2 * kHeld, rows.Count());
    return rows.SlotMoves() - before;
  };
  const int64_t base = movesOfMerge(*NewRows());
  EXPECT_LE(base, 8 * 2 * kHeld);
  TOwned<TDeclaredRows> declared(new TDeclaredRows);
  EXPECT_EQ(base, movesOfMerge(*declared));
}

TEST(TNetReader, ItemThatCannotBeMadeRaisesItsOwnError) {
  // Mode error refuses the second item 1 of the stream.
  TOwned<TSortCollection> source = NewRows();
  AddNamedRows(*source, {{1, "a"}, {1, "b"}});
  TOwned<TSortCollection> rows = NewRows();
  rows->SetDuplicates(dupError);
  try {
    NetObjectFromString(rows.get(), SingleOutput(*source));
    ADD_FAILURE() << "no exception";
  } catch (const EListError& e) {
    // Record 337 is silent: the caller sees the failure itself.
    EXPECT_NE(std::string::npos, e.Message().find("already exists")) << e.Message();
  }
}

TEST(TNetReader, IdentItemAlone) {
  TRow source(7);
  source.name = "seven";
  const std::string stream = SingleOutput(source);
  TRow given(1);
  NetObjectFromString(&given, stream);
  EXPECT_EQ("seven", given.name);
  EXPECT_EQ(1, given.GetIdent());  // a given item keeps its ident

  RegisterClass(TRow::StaticClassInfo());
  TOwned<TObject> made(NetObjectFromString(nullptr, stream));
  UnRegisterClass(TRow::StaticClassInfo());
  auto* row = dynamic_cast<TRow*>(made.get());
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(7, row->GetIdent());
  EXPECT_EQ("seven", row->name);
}

// The writer's filter refused the item: only its frame is in the stream.
TEST(TNetReader, IdentItemRefusedByTheFilterReadsAsNothing) {
  const std::string stream = Framed(N("TRow") + E(1), std::string("\x0E\x00", 2));
  TRow given(1);
  given.name = "kept";
  EXPECT_EQ(&given, NetObjectFromString(&given, stream));
  EXPECT_EQ("kept", given.name);
  RegisterClass(TRow::StaticClassInfo());
  EXPECT_EQ(nullptr, NetObjectFromString(nullptr, stream));
  UnRegisterClass(TRow::StaticClassInfo());
}

TEST(TNetReader, NewSortCollectionFromTheRegistry) {
  RegisterClass(TWatchedRows::StaticClassInfo());
  TOwned<TWatchedRows> source(new TWatchedRows);
  AddNamedRows(*source, {{4, "four"}, {9, "nine"}});
  TOwned<TObject> made(NetObjectFromString(nullptr, SingleOutput(*source)));
  UnRegisterClass(TWatchedRows::StaticClassInfo());
  auto* rows = dynamic_cast<TWatchedRows*>(made.get());
  ASSERT_NE(nullptr, rows);
  EXPECT_EQ((std::vector<int32_t>{4, 9}), IdentsOf(*rows));
  EXPECT_EQ("nine", RowOf(*rows, 1).name);
}

TEST(TNetReader, NestedSortCollectionsRoundTrip) {
  TShelf source;
  AddRows(source);
  source.tail = 6;
  TShelf target;
  target.rows->SetDuplicates(dupIgnore);
  AddNamedRows(*target.rows, {{2, "old"}, {8, "gone"}});
  ASSERT_TRUE(ReadInto(SingleOutput(source), target));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdentsOf(*target.rows));
  EXPECT_EQ("b", RowOf(*target.rows, 1).name);
  EXPECT_EQ(0, RowOf(*target.rows, 0).sub->Count());
  ASSERT_EQ(1, RowOf(*target.rows, 1).sub->Count());
  EXPECT_EQ("c", RowOf(*RowOf(*target.rows, 1).sub, 0).name);
  EXPECT_EQ(6, target.tail);
  EXPECT_EQ(SingleOutput(source), SingleOutput(target));
}

// A merging collection that postpones its present rows of the idents it is
// given, noting each with its place.
class TPostponingRows : public TSortCollection {
  QX_DECLARE_CLASS()
  TPostponingRows() {
    SetItemClass(&TRow::StaticClassInfo());
    SetDuplicates(dupIgnore);
  }
  std::vector<int32_t> postponing;
  std::vector<std::pair<TIdentItem*, size_t>> postponed;
  bool LoadingPostpones(TIdentItem* item, size_t place) override {
    if (std::find(postponing.begin(), postponing.end(), item->GetIdent()) == postponing.end()) return false;
    postponed.emplace_back(item, place);
    return true;
  }
};

const TClassInfo& TPostponingRows::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TPostponingRows>("TPostponingRows", TSortCollection::StaticClassInfo()).Factory<>());
  return info;
}

// A merge nested in an object passes over the present rows its collection
// postpones, and reads the rest and what follows as before; the reader then
// reads each postponed row, nested rows included, in any order, as the
// merge would have, unless the collection postpones it again.
TEST(TNetReader, PostponedItemsAreReadLaterAsTheMergeWouldHaveReadThem) {
  TShelf source;
  AddRows(source);
  static_cast<TRow*>(source.rows->AddNew(3))->name = "d";
  source.tail = 6;
  TShelf target;
  auto* rows = new TPostponingRows;
  target.rows.reset(rows);
  AddNamedRows(*rows, {{1, "x"}, {2, "y"}, {3, "z"}});
  rows->postponing = {1, 2};
  TStringStream input(SingleOutput(source));
  TNetReader reader(input);
  ASSERT_TRUE(reader.ReadRootObject(target));
  EXPECT_EQ("x", RowOf(*rows, 0).name);
  EXPECT_EQ("y", RowOf(*rows, 1).name);
  EXPECT_EQ(0, RowOf(*rows, 1).sub->Count());
  EXPECT_EQ("d", RowOf(*rows, 2).name);
  EXPECT_EQ(6, target.tail);
  ASSERT_EQ(2u, rows->postponed.size());
  // The last first, the first postponed once more.
  const auto postponed = std::exchange(rows->postponed, {});
  rows->postponing = {1};
  for (auto it = postponed.rbegin(); it != postponed.rend(); ++it)
    reader.ReadPostponedItem(*rows, *it->first, it->second);
  EXPECT_EQ("x", RowOf(*rows, 0).name);
  ASSERT_EQ(1u, rows->postponed.size());
  EXPECT_EQ(postponed[0], rows->postponed[0]);
  rows->postponing.clear();
  reader.ReadPostponedItem(*rows, *postponed[0].first, postponed[0].second);
  EXPECT_EQ(SingleOutput(source), SingleOutput(target));
}

// Streams that lend no memory view (files) are walked through their own
// positions: every item of a collection goes back to the item names.
TEST(TNetReader, TwoFileStreamsReadBackWhatWasWritten) {
  const ScopedTempDir dir;
  TShelf source;
  AddLine(source, "p", 1);
  AddLine(source, "q", 2);
  AddRows(source);
  source.tail = 7;
  {
    TFileStream struc(dir / "struc", fmCreate), data(dir / "data", fmCreate);
    NetWriteObject(source, &struc, data, "*");
  }
  TFileStream struc(dir / "struc", fmOpenRead), data(dir / "data", fmOpenRead);
  TShelf target;
  ASSERT_EQ(&target, NetReadObject(&target, &struc, data));
  EXPECT_EQ(SingleOutput(source), SingleOutput(target));
  EXPECT_EQ(2, target.lines->Count());
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdentsOf(*target.rows));
  EXPECT_EQ(7, target.tail);
}

// A crafted struc part of many end pairs of another level, re-walked by
// many items: skipping stays bounded by the stream's size.
TEST(TNetReader, EndPairsOfOtherLevelsCannotMakeSkippingQuadratic) {
  std::string pairs;
  for (int i = 0; i < 20000; ++i) pairs += E(3);
  std::string items;
  for (int i = 0; i < 20000; ++i) items += std::string("\x02\x01\x01", 3);
  const std::string stream = Framed(N("TShelf") + N("Gone") + E(2) + pairs + E(2) + E(1),
                                    std::string("\x0E", 1) + items + std::string(1, '\0'));
  TTailOnly target;
  EXPECT_THROW(ReadInto(stream, target), EReadError);
}

}  // namespace
}  // namespace qx
