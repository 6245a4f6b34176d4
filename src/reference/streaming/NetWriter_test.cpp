/*
 * Checks TNetWriter, which writes an object's registered properties as a run of names (the struc)
 * and a run of values in the same order (the data), either into two streams or framed together
 * into one output. Fixture classes register their fields and properties through TClassDef, and the
 * writer walks those registrations under a mask that picks properties by name. Most tests write
 * through TwoStreams or SingleOutput and compare the bytes with expectations built from the
 * streaming test helpers. The groups cover plain properties, collections and sorted collections
 * whose items differ in shape, slices, filters and time limits, defined properties, components,
 * the self-describing form, export mode and method properties.
 */
#include "NetWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "reference/streaming/comprw.h"
#include "reference/streaming/testing/StreamBytes.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

using namespace qx::testing;

// ---------------------------------------------------------------------------
// Fixture classes

class TFont : public TPersistent {
  QX_DECLARE_CLASS()
  TFont() = default;
  std::string name;
  // The registered Default of 10 matches this initializer, so with WriteDefaults off an untouched
  // size is left out; once the name is cleared too, the whole font drops out of the struc.
  int32_t size = 10;
};

// Registers Name with no default and Size with default 10; Factory<> lets a reader build a TFont
// without arguments.
const TClassInfo& TFont::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFont>("TFont", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TFont::name)
                                   .Field("Size", &TFont::size, {.Default = 10}));
  return info;
}

enum class TShade : uint8_t { Light, Dark };

// The function-local static builds the enumeration once; its two identifiers are the only values
// the self-describing form can name, so any other stored integer throws there.
const TTypeInfo& ShadeType() {
  static const TTypeInfo info = TTypeInfo::Enumeration("TShade", {"shLight", "shDark"});
  return info;
}

// The main fixture object: two plain values with registered defaults, a string and a borrowed
// pointer to a nested object.
class TSample : public TPersistent {
  QX_DECLARE_CLASS()
  TSample() = default;
  ~TSample() override = default;
  int32_t code = 0;
  std::string name;
  bool flag = false;
  // Borrowed, not owned: the fixture points it at its own font member, and tests set it to nullptr
  // to get the nil form.
  TFont* font = nullptr;
};

// Code and Flag carry a default of 0, so WriteDefaults off drops them at that value; Name and Font
// have no registered default.
const TClassInfo& TSample::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TSample>("TSample", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Code", &TSample::code, {.Default = 0})
                                   .Field("Name", &TSample::name)
                                   .Field("Flag", &TSample::flag, {.Default = 0})
                                   .Field("Font", &TSample::font));
  return info;
}

// One property of each special rule.
class TOddities : public TPersistent {
  QX_DECLARE_CLASS()
  TOddities() = default;
  // Registered as a TDateTime, so 1.5 counts days; the writer stores it as 1.5 × 24 × 3600 × 1000
  // = 129600000 milliseconds.
  double when = 1.5;
  int32_t shade = 7;  // outside TShade
  // Its Stored spec is Never, so a normal write skips it, while ExportMode writes it.
  int32_t hidden = 3;
  int32_t readOnly = 4;
  bool fail = false;
  // With fail set this getter throws, which lets a test check that the writer's error names the
  // property; SetFailing exists so the property has a setter and is not left out as read-only.
  int32_t Failing() const {
    if (fail) throw Exception("broken getter");
    return 1;
  }
  void SetFailing(int32_t) {}
  // Registered with a getter and no setter, so the writer treats the property as read-only and
  // leaves it out.
  int32_t ReadOnly() const { return readOnly; }
};

const TClassInfo& TOddities::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TOddities>("TOddities", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("When", TypeInfoTDateTime(), &TOddities::when)
                                   .Field("Shade", ShadeType(), &TOddities::shade)
                                   .Field("Hidden", &TOddities::hidden, {.Stored = TStoredSpec::Never()})
                                   .Property("ReadOnly", &TOddities::ReadOnly)
                                   .Property("Failing", &TOddities::Failing, &TOddities::SetFailing));
  return info;
}

// ---------------------------------------------------------------------------
// Helpers

// The struc part and the data part of a two-stream write.
std::pair<std::string, std::string> TwoStreams(TObject& object, std::string_view mask = "*",
                                               const std::function<void(TNetWriter&)>& configure = {}) {
  // Two separate memory streams: the names go to struc and the values to data.
  TCustomMemoryStream struc, data;
  {
    // The inner scope ends the writer before the streams are read, so anything it completes on
    // destruction is already in the returned bytes.
    TNetWriter writer(struc, mask, data);
    // configure runs before WriteRootObject, where options such as WriteDefaults, ExportMode,
    // SkipCount or a filter must already be in place.
    if (configure) configure(writer);
    writer.WriteRootObject(object);
  }
  return {Bytes(struc), Bytes(data)};
}

// Gives each framing test one TSample with every property set: Code 5, Name "ab", Flag true, and
// Font pointing at a font named "X" with the default size 10.
struct NetWriterSample : ::testing::Test {
  NetWriterSample() {
    sample.code = 5;
    sample.name = "ab";
    sample.flag = true;
    sample.font = &font;
    font.name = "X";
  }
  // Declared before sample, so sample is destroyed first and sample.font never points at a
  // destroyed font.
  TFont font;
  TSample sample;
};

// ---------------------------------------------------------------------------
// Framing and properties

TEST_F(NetWriterSample, SingleOutputPutsNamesBeforeValues) {
  // The nested font's properties join the parent's run as dotted names, and a single end mark
  // closes the root.
  const std::string struc =
      N("TSample") + N("Code") + N("Name") + N("Flag") + N("Font.Name") + N("Font.Size") + E(1);
  // Values follow the names one for one: Code 5, Name "ab", the true flag, font name "X" and size
  // 10.
  const std::string data = std::string("\x02\x05", 2) + Str("ab") + "\x09" + Str("X") + "\x02\x0A";
  // Both layouts hold the same names and values; Framed joins the two parts the way a single
  // output lays them out.
  EXPECT_EQ(Framed(struc, data), SingleOutput(sample));
  EXPECT_EQ(std::make_pair(struc, data), TwoStreams(sample));
}

TEST_F(NetWriterSample, WriteDefaultsOffLeavesOutDefaultValues) {
  // Code 0 now equals its default, and an empty font name plus the default size leave the font
  // with nothing to write, so Code and both font names drop out.
  sample.code = 0;
  font.name.clear();
  const auto [struc, data] = TwoStreams(sample, "*", [](TNetWriter& w) { w.WriteDefaults = false; });
  EXPECT_EQ(N("TSample") + N("Name") + N("Flag") + E(1), struc);
  EXPECT_EQ(Str("ab") + "\x09", data);
}

TEST_F(NetWriterSample, NilObjectIsANameAndVaNil) {
  // With only Font selected and the pointer nil, the struc still names Font and the data holds one
  // marker byte for nil.
  sample.font = nullptr;
  const auto [struc, data] = TwoStreams(sample, "FONT");
  EXPECT_EQ(N("TSample") + N("Font") + E(1), struc);
  EXPECT_EQ("\x0D", data);
}

// Mask entries match names regardless of case: a dotted entry picks one nested property, a bare
// object name picks all of its properties, a leading "!" removes one name from the full set, and,
// as the last case shows, "*" after another entry adds the top-level properties without descending
// into Font.
TEST_F(NetWriterSample, MaskSelectsTopAndNestedProperties) {
  struct Case {
    const char* mask;
    std::string struc;
  };
  const Case cases[] = {
      {"FONT.NAME", N("Font.Name")},
      {"FONT", N("Font.Name") + N("Font.Size")},
      {"!NAME", N("Code") + N("Flag") + N("Font.Name") + N("Font.Size")},
      {"NAME,*", N("Code") + N("Name") + N("Flag")},
  };
  // The mask is streamed after a failed comparison so the failing case can be told apart.
  for (const Case& c : cases)
    EXPECT_EQ(N("TSample") + c.struc + E(1), TwoStreams(sample, c.mask).first) << c.mask;
}

// An empty mask selects nothing: the single output still holds the class name and end mark, but
// its leading StrucSize field is 0.
TEST_F(NetWriterSample, EmptyMaskLeavesStrucSizeZero) {
  EXPECT_EQ(Int32LE(0) + N("TSample") + E(1), SingleOutput(sample, ""));
}

// The constructor asserts unless the output stands at its end: with three bytes written and the
// position moved back to 1 it throws EAssertionFailed.
TEST(TNetWriter, StrucSizeNeedsTheWriterAtTheStreamEnd) {
  TCustomMemoryStream output;
  output.WriteBuffer("abc", 3);
  output.SetPosition(1);
  EXPECT_THROW(TNetWriter(output, "*"), EAssertionFailed);
  // At the end, what stood before stays and StrucSize counts from the writer.
  output.Seek(0, TSeekOrigin::soEnd);
  TSample sample;
  {
    TNetWriter writer(output, "CODE");
    writer.WriteRootObject(sample);
  }
  // The three earlier bytes stay in front, and what follows them is exactly what a writer starting
  // on an empty stream would frame.
  EXPECT_EQ("abc" + Framed(N("TSample") + N("Code") + E(1), std::string("\x02\x00", 2)), Bytes(output));
}

// Masking out Failing keeps its getter from being called, so the normal rules can be checked
// without the exception.
TEST(TNetWriter, PropertyRules) {
  TOddities odd;
  // 1.5 days in milliseconds; the bad enumeration value as its integer; the
  // unstored property and the read-only one left out.
  const auto [struc, data] = TwoStreams(odd, "!FAILING");
  // Hidden is never stored and ReadOnly has no setter, so only When and Shade get names.
  EXPECT_EQ(N("TOddities") + N("When") + N("Shade") + E(1), struc);
  // When goes out as 129600000 milliseconds and the out-of-range shade 7 as a plain integer, where
  // the self-describing form throws instead.
  EXPECT_EQ("\x04" + Int32LE(129600000) + "\x02\x07", data);
  // Export mode writes what is not stored.
  EXPECT_EQ(N("TOddities") + N("Hidden") + E(1),
            TwoStreams(odd, "HIDDEN", [](TNetWriter& w) { w.ExportMode = true; }).first);
}

// The exception from the getter surfaces as eCompRWException whose text names the class and the
// property being written.
TEST(TNetWriter, FailureInsideAPropertyNamesIt) {
  TOddities odd;
  odd.fail = true;
  try {
    TwoStreams(odd, "FAILING");
    FAIL();
  } catch (const eCompRWException& e) {
    EXPECT_STREQ("Property TOddities.Failing writing", e.what());
  }
}

// ---------------------------------------------------------------------------
// Collections

class TLine : public TCollectionItem {
  QX_DECLARE_CLASS()
  explicit TLine(TCollection* collection) : TCollectionItem(collection) {}
  std::string text;
};

// Factory<TCollection*> matches the constructor, since an item is created together with the
// collection it belongs to.
const TClassInfo& TLine::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TLine>("TLine", TCollectionItem::StaticClassInfo())
                                   .Factory<TCollection*>()
                                   .Field("Text", &TLine::text));
  return info;
}

class TDrawing : public TPersistent {
  QX_DECLARE_CLASS()
  TDrawing() : lines(new TCollection(TLine::StaticClassInfo())) {}
  TOwned<TCollection> lines;
  TCollection* Lines() const { return lines.get(); }
};

const TClassInfo& TDrawing::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TDrawing>("TDrawing", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Property("Lines", &TDrawing::Lines));
  return info;
}

// An empty collection is named once with its two level marks; with two items the single Text name
// between those marks serves both items, while each item's value stays in the data.
TEST(TNetWriter, CollectionItemsShareOneRunOfNames) {
  TDrawing drawing;
  EXPECT_EQ(std::make_pair(N("TDrawing") + N("Lines") + E(2) + E(2) + E(1), std::string("\x0E\x00", 2)),
            TwoStreams(drawing));
  // The cast reaches the field of the TLine that Add builds from the collection's item class.
  static_cast<TLine*>(drawing.lines->Add())->text = "p";
  static_cast<TLine*>(drawing.lines->Add())->text = "q";
  EXPECT_EQ(std::make_pair(N("TDrawing") + N("Lines") + E(2) + N("Text") + E(2) + E(1),
                           "\x0E\x01" + Str("p") + "\x01" + Str("q") + std::string(1, '\0')),
            TwoStreams(drawing));
  // An item mask without entries writes no item.
  EXPECT_EQ(N("TDrawing") + N("Lines") + E(2) + E(2) + E(1), TwoStreams(drawing, "LINES.{}").first);
}

// An object without published properties.
class TNote : public TPersistent {
  QX_DECLARE_CLASS()
  TNote() = default;
};

const TClassInfo& TNote::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TNote>("TNote", TPersistent::StaticClassInfo()).Factory<>());
  return info;
}

// A sorted-collection item identified by an integer; Sub and Note are read-only object properties,
// and Tail follows them in registration order.
class TRow : public TIntegerID {
  QX_DECLARE_CLASS()
  explicit TRow(int32_t ident) : TIntegerID(ident) {}
  std::string name;
  TOwned<TSortCollection> sub;
  TOwned<TNote> note;
  int32_t tail = 0;
  // Raw pointers to the owned objects, nil while the TOwned holders are empty.
  TSortCollection* Sub() const { return sub.get(); }
  TNote* Note() const { return note.get(); }
};

// Factory<int32_t> matches the constructor, which takes the ident.
const TClassInfo& TRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TRow>("TRow", TIntegerID::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TRow::name)
                                   .Property("Sub", &TRow::Sub)
                                   .Property("Note", &TRow::Note)
                                   .Field("Tail", &TRow::tail));
  return info;
}

// Adds nothing to TRow but registers as a class of its own, which is enough for the writer to
// refuse a sorted collection mixing it with TRow.
class TOtherRow : public TRow {
  QX_DECLARE_CLASS()
  explicit TOtherRow(int32_t ident) : TRow(ident) {}
};

const TClassInfo& TOtherRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TOtherRow>("TOtherRow", TRow::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// Builds a sorted collection of TRow items from ident/name pairs through AddNew; an empty list
// still gives a collection with its item class set.
TOwned<TSortCollection> Rows(std::initializer_list<std::pair<int32_t, const char*>> rows) {
  TOwned<TSortCollection> collection(new TSortCollection);
  collection->SetItemClass(&TRow::StaticClassInfo());
  for (const auto& [ident, name] : rows) static_cast<TRow*>(collection->AddNew(ident))->name = name;
  return collection;
}

// An unchecked index into the collection, cast to TRow.
TRow& RowAt(TSortCollection& rows, int32_t index) {
  return *static_cast<TRow*>(rows.GetItem(index));
}

// The two-byte form the expected data also uses for Code 5 and Size 10; the ident goes into one
// signed char, so only -128 to 127 fit.
std::string Ident(int8_t ident) {
  return std::string{'\x02', static_cast<char>(ident)};
}

// The item mask {NAME} applies to each row; the struc holds no name for the idents, which stand
// before each row's values in the data.
TEST(TNetWriter, SortCollectionWritesIdentsAndSharedNames) {
  auto rows = Rows({{1, "a"}, {2, "b"}});
  const std::string itemData = "\x01" + Str("a");
  // Two items share one Name in the struc; the data repeats marker and value per item and ends
  // with one zero byte.
  EXPECT_EQ(std::make_pair(
                N("TSortCollection") + E(1) + N("Name") + E(1),
                "\x0E" + Ident(1) + "\x01" + Str("a") + Ident(2) + "\x01" + Str("b") + std::string(1, '\0')),
            TwoStreams(*rows, "{NAME}"));
  // An empty mask: the framing only.
  EXPECT_EQ(std::make_pair(N("TSortCollection") + E(1) + E(1), std::string("\x0E\x00", 2)),
            TwoStreams(*rows, ""));
}

// Item 1's Sub is empty, so no TRow names exist below it yet; item 2's Sub holds row 7, and a
// second Name/Sub run is inserted between Sub's level marks.
TEST(TNetWriter, LaterItemInsertsNamesOfANestedCollection) {
  auto rows = Rows({{1, "a"}, {2, "b"}});
  RowAt(*rows, 0).sub = Rows({});
  RowAt(*rows, 1).sub = Rows({{7, "x"}});
  // Name and Sub are selected at every level, so row 7's nil Sub is written as well.
  const auto [struc, data] = TwoStreams(*rows, "{NAME,SUB}");
  EXPECT_EQ(N("TSortCollection") + E(1) + N("Name") + N("Sub") + E(2) + N("Name") + N("Sub") + E(2) + E(1),
            struc);
  const std::string end(1, '\0');
  // The nested rows use the list of TRow built under the outer item mask.
  EXPECT_EQ("\x0E" + Ident(1) + "\x01" + Str("a") + "\x0E" + end +                                     //
                Ident(2) + "\x01" + Str("b") + "\x0E" + Ident(7) + "\x01" + Str("x") + "\x0D" + end +  //
                end,
            data);
  // In a single output the names are inserted into the output itself.
  EXPECT_EQ(Framed(struc, data), SingleOutput(*rows, "{NAME,SUB}"));
}

// A sorted collection with a published property of its own.
class TCaptionedRows : public TSortCollection {
  QX_DECLARE_CLASS()
  TCaptionedRows() { SetItemClass(&TRow::StaticClassInfo()); }
  std::string caption;
};

const TClassInfo& TCaptionedRows::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCaptionedRows>("TCaptionedRows", TSortCollection::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Caption", &TCaptionedRows::caption));
  return info;
}

// An item whose object properties may each be nil, empty or filled: a
// platform collection, a flattened object and nested sorted collections
// without and with names of their own.
class TShapedRow : public TIntegerID {
  // Each object property can be nil, empty or filled per row, which lets one collection hold items
  // of different shapes.
  QX_DECLARE_CLASS()
  explicit TShapedRow(int32_t ident) : TIntegerID(ident) {}
  TOwned<TCollection> lines;
  TOwned<TFont> font;
  TOwned<TSortCollection> sub;
  TOwned<TCaptionedRows> kids;
  int32_t tail = 0;
  TCollection* Lines() const { return lines.get(); }
  TFont* Font() const { return font.get(); }
  TSortCollection* Sub() const { return sub.get(); }
  TCaptionedRows* Kids() const { return kids.get(); }
};

const TClassInfo& TShapedRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TShapedRow>("TShapedRow", TIntegerID::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Property("Lines", &TShapedRow::Lines)
                                   .Property("Font", &TShapedRow::Font)
                                   .Property("Sub", &TShapedRow::Sub)
                                   .Property("Kids", &TShapedRow::Kids)
                                   .Field("Tail", &TShapedRow::tail));
  return info;
}

// How one row holds its objects: -1 nil, else the number of lines or
// nested rows (a font is there from 0 on).
struct RowShape {
  // Only kids has a default, so the three-value initializers leave kids at -1, that is nil; the
  // other three must always be given.
  int lines, font, sub, kids = -1;
};

// Rows 1, 2, ... of the given shapes; `seed` varies every value.
TOwned<TSortCollection> ShapedRows(std::initializer_list<RowShape> shapes, int seed) {
  TOwned<TSortCollection> rows(new TSortCollection);
  rows->SetItemClass(&TShapedRow::StaticClassInfo());
  // Idents here run 1, 2, ... so no two rows collide whatever duplicate handling does.
  rows->SetDuplicates(dupIgnore);
  int32_t ident = 0;
  // Nested rows take idents 10, 11, ... and names from seed, so the first is "sub100" with seed
  // 100 and "sub500" with seed 500.
  const auto fill = [seed](TSortCollection& nested, int count) {
    for (int i = 0; i < count; ++i)
      static_cast<TRow*>(nested.AddNew(10 + i))->name = "sub" + std::to_string(seed + i);
  };
  for (const RowShape& shape : shapes) {
    // ident is incremented before use, so rows start at 1; tail is seed + ident, 101 for the first
    // row of seed 100.
    auto* row = static_cast<TShapedRow*>(rows->AddNew(++ident));
    row->tail = seed + ident;
    // A count of 0 builds an empty collection, -1 leaves the pointer nil, and the loop adds that
    // many lines.
    if (shape.lines >= 0) row->lines.reset(new TCollection(TLine::StaticClassInfo()));
    for (int i = 0; i < shape.lines; ++i)
      static_cast<TLine*>(row->lines->Add())->text = "line" + std::to_string(seed + i);
    // The comma operator keeps the name assignment under the same if, so a nil font is never
    // dereferenced.
    if (shape.font >= 0) row->font.reset(new TFont), row->font->name = "font" + std::to_string(seed + ident);
    // A sub of 0 or more gets an empty TRow collection, and only a positive count fills it below.
    if (shape.sub >= 0) row->sub = Rows({});
    if (shape.sub > 0) fill(*row->sub, shape.sub);
    if (shape.kids >= 0) {
      row->kids.reset(new TCaptionedRows);
      row->kids->caption = "kids" + std::to_string(seed);
    }
    if (shape.kids > 0) fill(*row->kids, shape.kids);
  }
  return rows;
}

// `source` written through the entry points and read into `target`: in
// memory, as a single output in a file, and as two files.
void ReadBackEveryWay(TSortCollection& source, const std::function<TOwned<TSortCollection>()>& target,
                      const ScopedTempDir& folder, const char* name) {
  // The source's single output is the reference that every reading must reproduce.
  const std::string expected = SingleOutput(source);
  const std::string single = folder / "single", struc = folder / "struc", data = folder / "data";
  // Way 0 goes through a string in memory, way 1 through one file with no struc stream, way 2
  // through separate struc and data files.
  for (int way = 0; way < 3; ++way) {
    // A fresh target each way, so one reading cannot leave values behind for the next.
    const TOwned<TSortCollection> read = target();
    if (way == 0) {
      NetObjectFromString(read.get(), NetObjectToString(source));
    } else if (way == 1) {
      {
        TFileStream file(single, fmCreate);
        // The inner scope closes the file before it is reopened for reading.
        NetWriteObject(source, nullptr, file, "*");
      }
      TFileStream file(single, fmOpenRead);
      NetReadObject(read.get(), nullptr, file);
    } else {
      {
        TFileStream strucFile(struc, fmCreate), dataFile(data, fmCreate);
        NetWriteObject(source, &strucFile, dataFile, "*");
      }
      TFileStream strucFile(struc, fmOpenRead), dataFile(data, fmOpenRead);
      NetReadObject(read.get(), &strucFile, dataFile);
    }
    // Writing what was read must give the source's bytes; the failure message names the case and
    // the way.
    EXPECT_EQ(expected, SingleOutput(*read)) << name << ", way " << way;
  }
}

// After an item whose nested collection was nil, a reader passes over the
// collection's level by its leading end pair: a later item's collection
// carries its own names in the data (vaCollection, then the self-describing
// form), so its level in the names starts with that end pair.
TEST(TNetWriter, OwnNamesOfANestedCollectionAfterANil) {
  // Row 1 holds nothing; row 2 has an empty TCaptionedRows under Kids, whose caption is then set
  // to "k".
  const auto rows = ShapedRows({{-1, -1, -1, -1}, {-1, -1, -1, 0}}, 0);
  static_cast<TShapedRow*>(rows->GetItem(1))->kids->caption = "k";
  const std::string end(1, '\0');
  // Row 2's kids as the data carries them: the collection with its Caption name and value inline,
  // then two zero bytes.
  const std::string kids = "\x0E\x0E\x01" + N("Caption") + Str("k") + end + end;
  // In the struc the Kids level is only a pair of marks: row 1 had nil kids and row 2's kids
  // describe themselves in the data.
  EXPECT_EQ(std::make_pair(N("TSortCollection") + E(1) + N("Kids") + E(2) + E(2) + E(1),
                           "\x0E" + Ident(1) + "\x01\x0D" + Ident(2) + "\x01" + kids + end),
            TwoStreams(*rows, "{KIDS}"));
}

// Every item may hold its objects in another shape than the first item: the
// collection writes, and a collection of the same shapes reads it back.
TEST(TNetWriter, ItemsOfEveryShapeWriteAndReadBack) {
  const ScopedTempDir dir;
  struct Case {
    const char* name;
    std::initializer_list<RowShape> shapes;
  };
  const Case cases[] = {
      {"lines empty, then filled", {{0, -1, -1}, {2, -1, -1}, {0, -1, -1}}},
      {"lines nil, then filled", {{-1, -1, -1}, {2, -1, -1}, {-1, -1, -1}}},
      {"lines filled, then nil", {{2, -1, -1}, {-1, -1, -1}, {1, -1, -1}}},
      {"font nil, then set", {{-1, -1, -1}, {-1, 0, -1}, {-1, -1, -1}}},
      {"font set, then nil", {{-1, 0, -1}, {-1, -1, -1}, {-1, 0, -1}}},
      {"sub nil, then filled", {{-1, -1, -1}, {-1, -1, 2}, {-1, -1, -1}}},
      {"sub filled, then nil", {{-1, -1, 1}, {-1, -1, -1}, {-1, -1, 0}}},
      {"kids nil, then filled", {{-1, -1, -1, -1}, {-1, -1, -1, 2}, {-1, -1, -1, -1}, {-1, -1, -1, 1}}},
      {"kids filled, then nil", {{-1, -1, -1, 1}, {-1, -1, -1, -1}, {-1, -1, -1, 0}}},
      {"kids nil, then empty", {{-1, -1, -1, -1}, {-1, -1, -1, 0}}},
      {"kids empty, then nil", {{-1, -1, -1, 0}, {-1, -1, -1, -1}}},
      {"all of them", {{-1, 0, -1, 2}, {1, -1, 2, -1}, {0, 0, -1, 0}, {-1, -1, 0, -1}}},
  };
  for (const Case& c : cases) {
    // Source and target share shapes but use seeds 100 and 500, so every value differs before
    // reading and a missed property shows up in the comparison.
    const auto source = ShapedRows(c.shapes, 100);
    std::string bytes;
    // ASSERT stops the test at the first case that throws, naming it.
    ASSERT_NO_THROW(bytes = SingleOutput(*source)) << c.name;
    const auto target = ShapedRows(c.shapes, 500);
    ASSERT_NO_THROW(NetObjectFromString(target.get(), bytes)) << c.name;
    // After reading, the target must write exactly the source's bytes.
    EXPECT_EQ(bytes, SingleOutput(*target)) << c.name;
    ReadBackEveryWay(*source, [&c] { return ShapedRows(c.shapes, 500); }, dir, c.name);
  }
  // The same through two streams.
  const auto source = ShapedRows({{-1, -1, -1}, {1, 0, 1}}, 100);
  const auto [struc, data] = TwoStreams(*source);
  const auto target = ShapedRows({{-1, -1, -1}, {1, 0, 1}}, 500);
  TStringStream strucStream(struc), dataStream(data);
  // The struc stream is passed by pointer and the data stream by reference, as in the file ways.
  NetReadObject(target.get(), &strucStream, dataStream);
  EXPECT_EQ(SingleOutput(*source), SingleOutput(*target));
}

// A single output in memory is put together differently from one in a file;
// both hold the same bytes, also after a write that failed half way.
TEST(TNetWriter, MemoryAndFileOutputsHoldTheSameBytes) {
  const ScopedTempDir dir;
  // Row 1 holds two lines and a font, row 2 one sub row, so the output contains nested levels of
  // several kinds.
  const auto rows = ShapedRows({{2, 0, -1}, {-1, -1, 1}}, 100);
  TOddities failing;
  failing.fail = true;
  const struct {
    TObject* object;
    bool fails;
  } cases[] = {{rows.get(), false}, {&failing, true}};
  for (const auto& c : cases) {
    TCustomMemoryStream memory;
    memory.WriteBuffer("pre", 3);
    const std::string name = dir / "output";
    {
      TFileStream file(name, fmCreate);
      file.WriteBuffer("pre", 3);
      // Each case writes once to memory and once to the file, each after the same three bytes
      // "pre".
      for (TStream* output : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
        // A new writer per output, ended with its loop pass before the next output is written.
        TNetWriter writer(*output, "*");
        if (c.fails) EXPECT_THROW(writer.WriteRootObject(*c.object), eCompRWException);
        else writer.WriteRootObject(*c.object);
      }
    }
    TFileStream file(name, fmOpenRead);
    std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
    file.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    // The file, reopened after its scope closed it, must hold the same bytes as the memory stream.
    EXPECT_EQ(Bytes(memory), bytes);
    // What was written before the failure is framed: StrucSize is filled in.
    const std::string framed =
        c.fails ? Framed(N("TOddities") + N("When") + N("Shade") + N("Failing"), "") : SingleOutput(*c.object);
    // Only the first 3 + framed.size() bytes are compared, which covers the StrucSize filled in
    // after the failure.
    EXPECT_EQ("pre" + framed, Bytes(memory).substr(0, 3 + framed.size()));
  }
}

// Each row has an ident from 1 to 4 and Tail 0, so a written item is its ident, the marker and
// Tail 0 in the two-byte form.
TEST(TNetWriter, SortCollectionSlices) {
  struct Case {
    int32_t skip, stop;
    std::vector<int8_t> written;
  };
  // As the cases show, SkipCount drops that many leading items and StopCount ends the slice at
  // that 0-based position, with 0 for no end: skip 1 and stop 3 keep idents 2 and 3, skip 4 keeps
  // none.
  const Case cases[] = {{0, 0, {1, 2, 3, 4}}, {1, 3, {2, 3}}, {4, 0, {}}, {0, 1, {1}}};
  for (const Case& c : cases) {
    auto rows = Rows({{1, ""}, {2, ""}, {3, ""}, {4, ""}});
    const auto [struc, data] = TwoStreams(*rows, "{TAIL}", [&c](TNetWriter& w) {
      w.SkipCount = c.skip;
      w.StopCount = c.stop;
    });
    std::string expected = "\x0E";
    for (int8_t ident : c.written) expected += Ident(ident) + "\x01" + Ident(0);
    EXPECT_EQ(expected + std::string(1, '\0'), data) << c.skip << " " << c.stop;
    // When no item is written Tail never gets a name, and the struc holds only the framing.
    EXPECT_EQ(N("TSortCollection") + E(1) + (c.written.empty() ? "" : N("Tail")) + E(1), struc);
  }
}

// Accepts items whose ident is not `rejected`, noting what it sees.
class TRecordingFilter : public TInterfacedObject, public INetWriterFilter {
 public:
  // sleepFromSecond is in milliseconds and applies to every call after the first; 0 means no
  // sleep.
  explicit TRecordingFilter(int32_t rejected, int sleepFromSecond = 0)
      : rejected_(rejected), sleepMs_(sleepFromSecond) {}
  // Records whether the writer handed over a previous filter when installing this one.
  void Chain(Ref<INetWriterFilter> previous) override { chained = previous != nullptr; }
  void Accept(TNetWriter&, TSortCollection* collection, bool& accept, TIdentItem& item) override {
    // Notes how many writers the collection reports while its items are being offered.
    if (collection) writersSeen = collection->WritersCount().load();
    if (sleepMs_ && ++calls > 1) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs_));
    // Keeps a rejection made earlier in the chain and additionally rejects the one ident.
    accept = accept && item.GetIdent() != rejected_;
  }
  bool chained = false;
  int32_t writersSeen = -1;
  int calls = 0;

 private:
  int32_t rejected_;
  int sleepMs_;
};

TEST(TNetWriter, FilterCountsAndWritersInProgress) {
  auto rows = Rows({{1, "a"}, {2, "b"}, {3, "c"}});
  TCustomMemoryStream struc, data;
  TNetWriter writer(struc, "{NAME}", data);
  Ref<TRecordingFilter> filter = MakeRef<TRecordingFilter>(2);
  writer.SetFilter(filter);
  writer.SkipCount = 1;
  writer.WriteRootObject(*rows);
  EXPECT_TRUE(filter->chained);
  // During the write the collection counts this writer; afterwards its count is back to 0.
  EXPECT_EQ(1, filter->writersSeen);
  EXPECT_EQ(0, rows->WritersCount().load());
  // Items 1 and 3 are accepted; the first is skipped.
  EXPECT_EQ(2, writer.WrittenCount());
  EXPECT_EQ("\x0E" + Ident(3) + "\x01" + Str("c") + std::string(1, '\0'), Bytes(data));
  // The writer answers for the collection's items itself.
  ISortColProvider& provider = writer;
  EXPECT_EQ(3, provider.GetCount(*rows));
  EXPECT_EQ(rows->GetItem(1), provider.GetItem(*rows, 1));
}

TEST(TNetWriter, TimeLimitStopsTheSlice) {
  auto rows = Rows({{1, ""}, {2, ""}, {3, ""}});
  TCustomMemoryStream struc, data;
  TNetWriter writer(struc, "{TAIL}", data);
  // The filter sleeps 30 ms on every call from the second on, well past the 10 ms limit.
  writer.SetFilter(MakeRef<TRecordingFilter>(0, 30));
  writer.TimeLimit = 10;
  writer.WriteRootObject(*rows);
  // Running over the limit ends the slice with StopCount set to 2 and only ident 1 in the data,
  // while WrittenCount still reports 3.
  EXPECT_EQ(2, writer.StopCount);
  EXPECT_EQ(3, writer.WrittenCount());
  EXPECT_EQ("\x0E" + Ident(1) + "\x01" + Ident(0) + std::string(1, '\0'), Bytes(data));
}

// The clock advances 4 ms at every look: the third accepted item is the
// first past the 10 ms limit, and it and every later one are left out.
TEST(TNetWriter, TimeLimitOnAFakeClock) {
  auto rows = Rows({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
  TCustomMemoryStream struc, data;
  TNetWriter writer(struc, "{NAME}", data);
  // 0xFFFFFFF0 plus four looks of 4 wraps to 0, so the limit is checked across the wrap of the
  // 32-bit count.
  uint32_t clock = 0xFFFFFFF0;  // across the wrap of the count
  // TickSource replaces the clock; each call advances it by 4.
  writer.TickSource = [&clock] { return clock += 4; };
  writer.TimeLimit = 10;
  writer.WriteRootObject(*rows);
  // The slice stops at 3 and WrittenCount reports 4, yet only idents 1 and 2 reach the data.
  EXPECT_EQ(3, writer.StopCount);
  EXPECT_EQ(4, writer.WrittenCount());
  EXPECT_EQ("\x0E" + Ident(1) + "\x01" + Str("a") + Ident(2) + "\x01" + Str("b") + std::string(1, '\0'), Bytes(data));
}

TEST(TNetWriter, SortCollectionItemsOfAnotherClassRaise) {
  auto rows = Rows({{1, "a"}});
  // Changing the item class after row 1 makes row 2 a TOtherRow, and the writer raises on the
  // mixed classes with this text.
  rows->SetItemClass(&TOtherRow::StaticClassInfo());
  rows->AddNew(2);
  try {
    TwoStreams(*rows);
    FAIL();
  } catch (const eCompRWException& e) {
    EXPECT_STREQ("tSortCollection items must be of the same type.", e.what());
  }
}

// A lone TIntegerID written as root gets the same framing as a sorted collection of one: class
// name, a closed level, then the item's Name run.
TEST(TNetWriter, IdentItemAlone) {
  TRow row(9);
  row.name = "n";
  EXPECT_EQ(std::make_pair(N("TRow") + E(1) + N("Name") + E(1),
                           "\x0E" + Ident(9) + "\x01" + Str("n") + std::string(1, '\0')),
            TwoStreams(row, "NAME"));
  // Rejected by the filter: the framing only.
  EXPECT_EQ(std::make_pair(N("TRow") + E(1), std::string("\x0E\x00", 2)),
            TwoStreams(row, "NAME", [](TNetWriter& w) { w.SetFilter(MakeRef<TRecordingFilter>(9)); }));
}

// ---------------------------------------------------------------------------
// Defined properties

class TMemo : public TPersistent {
  // Lines is a published property, while Blob exists only through DefineProperties.
  QX_DECLARE_CLASS()
  TMemo() : lines(new TStringList) {}
  TOwned<TStringList> lines;
  std::string blob;
  TStringList* Lines() const { return lines.get(); }
  // The last argument reports whether Blob has data, true only for a non-empty blob.
  void DefineProperties(TFiler& filer) override {
    filer.DefineBinaryProperty(
        "Blob", {},
        [this](TStream& stream) { stream.WriteBuffer(blob.data(), static_cast<int32_t>(blob.size())); },
        !blob.empty());
  }
};

const TClassInfo& TMemo::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TMemo>("TMemo", TPersistent::StaticClassInfo()).Factory<>().Property("Lines", &TMemo::Lines));
  return info;
}

TEST(TNetWriter, DefinedPropertiesHaveTheirNamesInTheStruc) {
  TMemo memo;
  memo.lines->Add("a");
  memo.lines->Add("b");
  memo.blob = "xyz";
  // Lines is written through its own defined property, named Lines.Strings; Blob's data is a
  // length of 3 followed by its bytes.
  EXPECT_EQ(std::make_pair(N("TMemo") + N("Lines.Strings") + N("Blob") + E(1),
                           "\x01" + Str("a") + Str("b") + std::string(1, '\0') + "\x0A" + Int32LE(3) + "xyz"),
            TwoStreams(memo));
  // Export mode writes the strings as binary values.
  EXPECT_EQ("\x01\x0A" + Int32LE(1) + "a\x0A" + Int32LE(1) + "b" + std::string(1, '\0'),
            TwoStreams(memo, "LINES", [](TNetWriter& w) { w.ExportMode = true; }).second);
  // The mask selects defined properties by name too.
  EXPECT_EQ(N("TMemo") + N("Blob") + E(1), TwoStreams(memo, "BLOB").first);
  // Without data they are written only while defaults are.
  memo.lines->Clear();
  // With no lines and an empty blob both defined properties report no data.
  memo.blob.clear();
  // They are still named while WriteDefaults is on, and dropped when it is off.
  EXPECT_EQ(N("TMemo") + N("Lines.Strings") + N("Blob") + E(1), TwoStreams(memo).first);
  EXPECT_EQ(N("TMemo") + E(1), TwoStreams(memo, "*", [](TNetWriter& w) { w.WriteDefaults = false; }).first);
}

// ---------------------------------------------------------------------------
// Components

class TBox : public TComponent {
  QX_DECLARE_CLASS()
  explicit TBox(TComponent* owner) : TComponent(owner) {}
  TComponent* peer = nullptr;
  TComponent* Peer() const { return peer; }
  void SetPeer(TComponent* value) { peer = value; }
};

const TClassInfo& TBox::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TBox>("TBox", TComponent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Property("Peer", &TBox::Peer, &TBox::SetPeer));
  return info;
}

class TPanel : public TPersistent {
  QX_DECLARE_CLASS()
  TPanel() = default;
  TComponent* box = nullptr;
};

const TClassInfo& TPanel::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TPanel>("TPanel", TPersistent::StaticClassInfo()).Factory<>().Field("Box", &TPanel::box));
  return info;
}

// Root and Kid point at each other; Kid is owned by Root through the TComponent owner.
TEST(TNetWriter, ComponentTreeRefersToComponentsByName) {
  TOwned<TBox> root(new TBox(nullptr));
  root->SetName("Root");
  auto* kid = new TBox(root.get());
  kid->SetName("Kid");
  root->peer = kid;
  kid->peer = root.get();
  const auto [struc, data] = TwoStreams(*root, "PEER");
  // One Peer run per component: the root's, then the owned kid's.
  EXPECT_EQ(N("TBox") + N("Peer") + E(1) + N("Peer") + E(1), struc);
  const std::string end(1, '\0');
  // References go out as names: the root's peer is written as Kid, while Kid's reference back to
  // the root is written as Owner.
  EXPECT_EQ("TPF0" + N("TBox") + N("Root") + "\x07" + N("Kid") +  //
                N("TBox") + N("Kid") + "\x07" + N("Owner") + end + end,
            data);
  // The writing state is cleared from the root once the write is over.
  EXPECT_FALSE(root->ComponentState().Contains(csWriting));
}

TEST(TNetWriter, ComponentOutsideATreeIsAnInlineRoot) {
  TOwned<TBox> box(new TBox(nullptr));
  box->SetName("B");
  TPanel panel;
  panel.box = box.get();
  const auto [struc, data] = TwoStreams(panel);
  // The box gets its own run with Tag and Peer after the panel's Box name.
  EXPECT_EQ(N("TPanel") + N("Box") + N("Tag") + N("Peer") + E(1) + E(1), struc);
  // A component outside any tree is written inline with its class and name "B", then Tag 0 and its
  // nil Peer.
  EXPECT_EQ("TPF0\xF4" + N("TBox") + N("B") + Ident(0) + "\x0D" + std::string(1, '\0'), data);
}

// ---------------------------------------------------------------------------
// Self-describing form

const TTypeInfo& ShadesType() {
  // A set over ShadeType; its stored bits are tested against the enumeration's two identifiers.
  static const TTypeInfo info = TTypeInfo::Set("TShades", ShadeType());
  return info;
}

class TDescribed : public TPersistent {
  QX_DECLARE_CLASS()
  TDescribed() = default;
  // shDark and two bits beyond the type: the names stop at the first of them.
  uint32_t shades = 0x2 | 0x8 | 0x10;
  // 1 is the position of shDark in ShadeType.
  int32_t shade = 1;
  bool flag = true;
  TFont* font = nullptr;
};

const TClassInfo& TDescribed::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TDescribed>("TDescribed", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Shades", ShadesType(), &TDescribed::shades)
                                   .Field("Shade", ShadeType(), &TDescribed::shade)
                                   .Field("Flag", &TDescribed::flag)
                                   .Field("Font", &TDescribed::font));
  return info;
}

class THolder : public TPersistent {
  QX_DECLARE_CLASS()
  THolder() = default;
  TDescribed* inner = nullptr;
};

const TClassInfo& THolder::StaticClassInfo() {
  static const TClassInfo info(TClassDef<THolder>("THolder", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Inner", &THolder::inner));
  return info;
}

TEST(TNetWriter, SelfDescribingObjectsKeepTheirNamesInTheData) {
  // Registering the class makes TDescribed write its own names in the data instead of the struc.
  AddSelfDescribingClass(TDescribed::StaticClassInfo());
  TFont font;
  font.name = "F";
  TDescribed described;
  described.font = &font;
  const auto [struc, data] = TwoStreams(described);
  // With a self-describing root the struc stays empty.
  EXPECT_EQ("", struc);
  // The set lists only shDark, the enumeration is written as its identifier, and the nested font,
  // inside a self-describing object, names Name and Size in the data too.
  EXPECT_EQ(N("TDescribed") + N("Shades") + "\x0B" + N("shDark") + std::string(1, '\0') + N("Shade") +
                "\x07" + N("shDark") + N("Flag") + "\x09" + N("Font") + "\x01" + N("Name") + Str("F") +
                N("Size") + "\x02\x0A" + std::string(2, '\0'),
            data);
  // Inside a struc-form object: the name in the struc, the rest in the data.
  THolder holder;
  // Inside THolder the struc holds only Inner, and everything below Inner travels in the data.
  holder.inner = &described;
  described.font = nullptr;
  EXPECT_EQ(std::make_pair(N("THolder") + N("Inner") + E(1), "\x01" + N("Shades") + "\x0B" + N("shDark") +
                                                                 std::string(1, '\0') + N("Shade") + "\x07" +
                                                                 N("shDark") + N("Flag") + "\x09" +
                                                                 N("Font") + "\x0D" + std::string(1, '\0')),
            TwoStreams(holder));
  // A bad enumeration value has no identifier.
  described.shade = 9;
  // Shade 9 has no identifier, so the self-describing form throws eEnumException instead of
  // writing the integer.
  EXPECT_THROW(TwoStreams(described), eEnumException);
}

// ---------------------------------------------------------------------------
// Export mode

TEST(IsoDuration, DaysHoursMinutesSeconds) {
  // Days to ISO 8601 durations: 1/24 day is one hour, the 0.9 s fraction is dropped from 5.9 s,
  // and a negative span gets a leading minus.
  const std::pair<double, const char*> cases[] = {
      {0.0, "PT0H0M0S"},
      {1.0 / 24, "PT1H0M0S"},
      {2 + (3 * 3600 + 4 * 60 + 5.9) / 86400, "P2DT3H4M5S"},
      {-0.25, "-PT6H0M0S"},
  };
  for (const auto& [days, text] : cases) EXPECT_EQ(text, IsoDuration(days)) << days;
}

const TTypeInfo& IntervalType() {
  // A float type named TDTInterval, which export mode writes as a duration.
  static const TTypeInfo info = TTypeInfo::Float("TDTInterval", ftDouble);
  return info;
}

class TExported : public TPersistent {
  QX_DECLARE_CLASS()
  TExported() = default;
  // Half a day, written in export mode as PT12H0M0S.
  double span = 0.5;
  char letter = 'A';
  std::u16string wide = u"\u0436";
  Variant text = Variant(std::string("v"));
};

const TClassInfo& TExported::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TExported>("TExported", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Span", IntervalType(), &TExported::span)
                                   .Field("Letter", &TExported::letter)
                                   .Field("Wide", &TExported::wide)
                                   .Field("Text", &TExported::text));
  return info;
}

TEST(TNetWriter, ExportModeForms) {
  TExported exported;
  const std::string utf8 = "\xD0\xB6";
  // Without export mode the span is written as a float; only its first byte is compared.
  EXPECT_EQ(std::string("\x05", 1), TwoStreams(exported, "SPAN").second.substr(0, 1));  // a float
  // Export mode writes the nine-character duration with its length, the letter as the integer 65,
  // the wide string as one UTF-16 unit in two little-endian bytes, and the variant as a string.
  EXPECT_EQ("\x0A" + Int32LE(9) + "PT12H0M0S" + "\x02\x41" + "\x12" + Int32LE(1) +
                std::string("\x36\x04", 2) + Str("v"),
            TwoStreams(exported, "*", [](TNetWriter& w) { w.ExportMode = true; }).second);
  // Without export mode the letter and the wide string are strings, the wide one converted to
  // UTF-8.
  EXPECT_EQ(Str("A") + Str(utf8) + Str("v"), TwoStreams(exported, "!SPAN").second);
}

// ---------------------------------------------------------------------------
// Method properties

void Clicked() {}

class TButton : public TComponent {
  QX_DECLARE_CLASS()
  explicit TButton(TComponent* owner) : TComponent(owner) {}
  // Holds a code pointer and its data object, written by looking the code up among the registered
  // method names.
  TMethod onClick;
};

// Registers Clicked by address, which is how the writer finds a name for the event's code pointer.
const TClassInfo& TButton::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TButton>("TButton", TComponent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Method("Clicked", reinterpret_cast<const void*>(&Clicked))
                                   .Field("OnClick", TypeInfoNotifyEvent(), &TButton::onClick));
  return info;
}

TEST(TNetWriter, MethodsAreNamedInTheLookupRootsClass) {
  TOwned<TButton> button(new TButton(nullptr));
  // The event points at Clicked with the button itself as data.
  button->onClick = {reinterpret_cast<const void*>(&Clicked), button.get()};
  // The unnamed root is written with an empty name, and the event as the registered method name
  // Clicked.
  EXPECT_EQ("TPF0" + N("TButton") + N("") + "\x07" + N("Clicked") + std::string(1, '\0'),
            TwoStreams(*button, "ONCLICK").second);
  // A caller's own writer of methods.
  std::string seen;
  TwoStreams(*button, "ONCLICK", [&seen](TNetWriter& w) {
    // A caller's hook takes over writing the method property; here it only records which property
    // it was given.
    w.OnWriteMethodProperty = [&seen](TNetWriter&, const TObject&, const TPropInfo& prop, TMethod) {
      seen = prop.Name;
    };
  });
  EXPECT_EQ("OnClick", seen);
}

}  // namespace
}  // namespace qx
