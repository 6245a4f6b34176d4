/*
 * Tests the mask by following the writer's descent through sub-masks and item masks, then the
 * error records, the per-thread and process settings, and the write and read entry points. It ends
 * with a golden stream that holds one property of every streamed kind, built byte by byte. The
 * small persistent classes declared here give the writer and reader published properties to walk.
 * The testing helpers build the expected stream bytes or read them back.
 */
#include "comprw.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/collections/SortColl.h"
#include "platform/classes/Assert.h"
#include "platform/classes/Classes.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/Variant.h"
#include "reference/streaming/NetWriter.h"
#include "reference/streaming/testing/StreamBytes.h"

namespace qx {
namespace {

// Whether property `name` is written by a writer given `maskText`, after
// entering the nested properties of `path` ("{}" for a collection's items).
// A null mask accepts everything.
bool Written(const char* maskText, const std::vector<std::string>& path, const char* name,
             const char* className = "") {
  // Each path step replaces the mask with its item mask or sub-mask, as the writer does on
  // entering that property. Once the mask is null, everything below is accepted.
  std::unique_ptr<TMask> mask = WriterMask(maskText);
  for (const std::string& step : path) {
    if (!mask) break;
    mask = step == "{}" ? mask->ItemMask() : mask->SubMask(step);
  }
  // className is empty by default, so class-qualified entries matter only in the class test.
  return !mask || mask->Matches(name, className);
}

TEST(TMask, SelectsWhatTheWriterWrites) {
  struct Case {
    const char* mask;
    std::vector<std::string> path;
    const char* name;
    bool written;
  };
  // Some traces. "!NAME" into Font gives an inverted sub-mask without entries, which becomes null,
  // so Size is written. "NAME,*" into Font or {} has no FONT or ITEMS entry, which leaves an empty
  // non-inverted mask that accepts nothing. "ITEMS" into {} finds the whole entry ITEMS, which
  // gives null. "NAME.X" into NameX finds no entry beginning with NAMEX.
  const Case cases[] = {
      {"NAME,CODE", {}, "Name", true},
      {"NAME,CODE", {}, "Code", true},
      {"NAME,CODE", {}, "Label", false},
      {"!NAME", {}, "Name", false},
      {"!NAME", {}, "Code", true},
      {"!NAME", {"Font"}, "Size", true},
      {"!", {}, "Name", true},
      {"*", {"Items"}, "Name", true},
      // Items of a sort collection: the brace form and ITEMS.NAME alike.
      {"{NAME}", {}, "Name", false},
      {"{NAME}", {"{}"}, "Name", true},
      {"{NAME}", {"{}"}, "Code", false},
      {"ITEMS.NAME", {}, "Name", false},
      {"ITEMS.NAME", {"{}"}, "Name", true},
      {"ITEMS.NAME", {"{}"}, "Code", false},
      {"ITEMS", {"{}"}, "Code", true},
      // Nested persistent objects.
      {"FONT.NAME", {}, "Font", true},
      {"FONT.NAME", {}, "Code", false},
      {"FONT.NAME", {"Font"}, "Name", true},
      {"FONT.NAME", {"Font"}, "Size", false},
      {"font . name", {"Font"}, "Name", true},
      {"FONT", {"Font"}, "Size", true},
      {"FONT.(SIZE,NAME)", {"Font"}, "Name", true},
      {"FONT.(SIZE,NAME)", {"Font"}, "Color", false},
      {"FONT.NAME.FIRST", {"Font", "Name"}, "First", true},
      {"FONT.NAME.FIRST", {"Font", "Name"}, "Last", false},
      {"FONT.*", {"Font"}, "Size", true},
      {"!FONT.NAME", {"Font"}, "Name", false},
      {"!FONT.NAME", {"Font"}, "Size", true},
      // "*" beside a name: everything at the top, nothing below it.
      {"NAME,*", {}, "Anything", true},
      {"NAME,*", {"Font"}, "Size", false},
      {"NAME,*", {"{}"}, "Name", false},
      // Prefix wildcards.
      {"AB*", {}, "ABC", true},
      {"AB*", {}, "abd", true},
      {"AB*", {}, "AB", false},
      {"AB*", {}, "XAB", false},
      {"AA,AB*,AC", {}, "ABZ", true},
      // A longer name is another property.
      {"NAMEX", {}, "Name", false},
      {"NAME.X", {"NameX"}, "X", false},
      {"", {}, "Name", false},
  };
  // More traces. "{NAME}" at the top fails for Name because the only entry is {NAME} itself. "!"
  // is an inverted mask with no entries, so it accepts Name. "" parses to an empty mask that
  // accepts nothing. "*" is null from the start, so the Items step is skipped.
  for (const Case& c : cases)
    EXPECT_EQ(c.written, Written(c.mask, c.path, c.name)) << c.mask << " / " << c.name;
}

TEST(TMask, ClassFormsNameTheClassOfTheObject) {
  // Name alone fails, so Matches tries "TFont:Name", which the case-insensitive list finds. For
  // TLabel it does not.
  EXPECT_TRUE(Written("TFONT:NAME", {}, "Name", "TFont"));
  EXPECT_FALSE(Written("TFONT:NAME", {}, "Name", "TLabel"));
  // X(A,B) inside a property: the class joins the sub-mask's class names.
  std::unique_ptr<TMask> mask = WriterMask("FONT.TFONT(NAME,SIZE)");
  std::unique_ptr<TMask> font = mask->SubMask("Font");
  ASSERT_NE(nullptr, font);
  EXPECT_EQ(std::vector<std::string>{"TFONT"}, font->ClassNames());
  EXPECT_TRUE(font->Matches("Size"));
  EXPECT_FALSE(font->Matches("Color"));
  // With class names, a sub-mask of "*" accepts all rather than vanishing.
  std::unique_ptr<TMask> all = WriterMask("FONT.TFONT(*)")->SubMask("Font");
  ASSERT_NE(nullptr, all);
  // Match-all also resets the inverted flag, and Contains then accepts any name.
  EXPECT_TRUE(all->MatchAll());
}

TEST(TMask, EntriesAreUpperCasedTrimmedAndUnique) {
  TMask mask;
  // Traced: name and Name become a single NAME, code becomes CODE, the empty piece is skipped, and
  // "{ a , b }" becomes {A,B}. The merge then adds only TYPE. {A,B} sorts last because "{" comes
  // after the letters.
  mask.Parse(" name , Name,code,,{ a , b }");
  mask.MergeParse("!CODE,TYPE");
  ASSERT_EQ(4, mask.Count());
  EXPECT_EQ("CODE", mask.Entry(0));
  EXPECT_EQ("NAME", mask.Entry(1));
  EXPECT_EQ("TYPE", mask.Entry(2));
  EXPECT_EQ("{A,B}", mask.Entry(3));
  EXPECT_FALSE(mask.Inverted());  // a merged text's "!" is lost
}

TEST(TMask, UnclosedFormsRaiseWhenTheWriteReachesThem) {
  struct Case {
    const char* mask;
    std::vector<std::string> path;
    const char* message;
  };
  const Case cases[] = {
      {"NAME.(A", {"Name"}, "Illegal select string NAME.(A"},
      {"{A", {"{}"}, "Illegal select string {A"},
      {"NAME.X(A", {"Name"}, "Illegal select string X(A"},
  };
  for (const Case& c : cases) {
    // Parsing never checks the forms. Only SubMask and ItemMask raise, when the path step enters
    // the property.
    EXPECT_NO_THROW(Written(c.mask, {}, "Name")) << c.mask;  // the top level is fine
    try {
      // The path step into Name or {} reaches the unclosed entry, so the descent raises before
      // Matches is called.
      Written(c.mask, c.path, "A");
      ADD_FAILURE() << c.mask;
    } catch (const eCompRWException& e) {
      EXPECT_EQ(c.message, e.Message());
    }
  }
  // An entry ending in ".": the tokeniser keeps it whole.
  TMask mask;
  mask.Parse("NAME.");
  // The rest after "NAME." is empty, so AddSubEntry raises 336.
  EXPECT_THROW(mask.SubMask("NAME"), eCompRWException);
}

TEST(CompRWErrors, RecordsWithTheRaiseFlagRaiseTheOthersDoNothing) {
  // Records 322 and 337 have the raise flag off, so these calls return even with their arguments.
  EXPECT_NO_THROW(CompRWError(kCompRWBadEnum, {"TShade", 9, "TSwatch", "Shade"}));
  EXPECT_NO_THROW(CompRWError(kCompRWCannotCreateItem, {5, "Colours", "boom"}));
  try {
    // Record 340 raises, and its message is the format text filled with the three arguments in
    // order.
    CompRWError(kCompRWPropertyReading, {"Code", "TSwatch", "bad"});
    ADD_FAILURE();
  } catch (const eCompRWException& e) {
    EXPECT_STREQ("eCompRWException", e.ClassName());
    EXPECT_EQ("Error reading property \"Code\" of TSwatch: \"bad\"", e.Message());
  }
  EXPECT_THROW(CompRWError(kCompRWMixedItemClasses, {}), eCompRWException);
}

TEST(CompRWSettings, NextWriteMaskBelongsToItsThread) {
  SetNextWriteMask("NAME");
  std::string seenElsewhere = "unset";
  // The new thread reads its own thread_local copy, which is still empty.
  std::thread([&seenElsewhere] { seenElsewhere = NextWriteMask(); }).join();
  EXPECT_EQ("", seenElsewhere);
  EXPECT_EQ("NAME", NextWriteMask());
  ClearNextWriteMask();
  EXPECT_EQ("", NextWriteMask());
}

TEST(CompRWSettings, ShutDownEmptiesTheSelfDescribingClassesAndTheMask) {
  // True before any call, which is the atomic's initial value.
  EXPECT_TRUE(DateTimeAsMilliseconds());
  {
    const UnitEntry units[] = {comprwUnit};
    // Leaving this block ends the runner, which runs comprw's finaliser: the class list is emptied
    // and this thread's mask is cleared.
    UnitRunner runner(units);
    AddSelfDescribingClass(TCollection::StaticClassInfo());
    SetNextWriteMask("CODE");
    EXPECT_TRUE(IsSelfDescribingClass(TCollection::StaticClassInfo()));
    // Only the exact class record that was added counts, so a base class is not self-describing.
    EXPECT_FALSE(IsSelfDescribingClass(TPersistent::StaticClassInfo()));
  }
  EXPECT_FALSE(IsSelfDescribingClass(TCollection::StaticClassInfo()));
  EXPECT_EQ("", NextWriteMask());
}

// ---------------------------------------------------------------------------
// Entry points

class TPen : public TPersistent {
  QX_DECLARE_CLASS()
  TPen() = default;
  std::string name;
  int32_t width = 0;
};

const TClassInfo& TPen::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TPen>("TPen", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TPen::name)
                                   .Field("Width", &TPen::width));
  return info;
}

class TStroke : public TCollectionItem {
  QX_DECLARE_CLASS()
  explicit TStroke(TCollection* collection) : TCollectionItem(collection) {}
  int32_t length = 0;
};

const TClassInfo& TStroke::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TStroke>("TStroke", TCollectionItem::StaticClassInfo())
                                   .Factory<TCollection*>()
                                   .Field("Length", &TStroke::length));
  return info;
}

// A plain value, a nested object and a collection.
class TSketch : public TPersistent {
  QX_DECLARE_CLASS()
  TSketch() : strokes(new TCollection(TStroke::StaticClassInfo())) {}
  std::string name;
  TPen penStorage;
  // pen points at the member storage, so the Pen property is a nested object.
  TPen* pen = &penStorage;
  TOwned<TCollection> strokes;
  TCollection* Strokes() const { return strokes.get(); }

  void AddStroke(int32_t length) { static_cast<TStroke*>(strokes->Add())->length = length; }
  int32_t Stroke(int32_t index) const { return static_cast<TStroke*>(strokes->Items(index))->length; }
};

const TClassInfo& TSketch::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TSketch>("TSketch", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TSketch::name)
                                   .Field("Pen", &TSketch::pen)
                                   .Property("Strokes", &TSketch::Strokes));
  return info;
}

TOwned<TSketch> FilledSketch() {
  TOwned<TSketch> sketch(new TSketch);
  sketch->name = "tree";
  sketch->pen->name = "ink";
  sketch->pen->width = 3;
  sketch->AddStroke(5);
  sketch->AddStroke(8);
  return sketch;
}

void ExpectFilled(const TSketch& sketch) {
  EXPECT_EQ("tree", sketch.name);
  EXPECT_EQ("ink", sketch.pen->name);
  EXPECT_EQ(3, sketch.pen->width);
  ASSERT_EQ(2, sketch.strokes->Count());
  EXPECT_EQ(5, sketch.Stroke(0));
  EXPECT_EQ(8, sketch.Stroke(1));
}

TEST(CompRWEntryPoints, RoundTripThroughAString) {
  const TOwned<TSketch> source = FilledSketch();
  const std::string text = NetObjectToString(*source);
  EXPECT_EQ(testing::SingleOutput(*source), text);
  TSketch target;
  target.AddStroke(99);
  // The stroke 99 added beforehand is gone after the read, since ExpectFilled requires exactly the
  // two strokes 5 and 8.
  EXPECT_EQ(&target, NetObjectFromString(&target, text));
  ExpectFilled(target);
}

TEST(CompRWEntryPoints, RoundTripThroughTwoStreams) {
  const TOwned<TSketch> source = FilledSketch();
  TStringStream struc, data;
  NetWriteObject(*source, &struc, data, "*");
  // rfind with a position of 0 finds only a match at the start, so the structure stream must begin
  // with the class name.
  EXPECT_EQ(0u, struc.DataString().rfind(testing::N("TSketch"), 0)) << "no StrucSize before the names";
  // Both streams are rewound, because writing left them at their ends.
  struc.SetPosition(0);
  data.SetPosition(0);
  TSketch target;
  EXPECT_EQ(&target, NetReadObject(&target, &struc, data));
  ExpectFilled(target);
}

TEST(CompRWEntryPoints, NextWriteMaskServesOneStarWrite) {
  const TOwned<TSketch> source = FilledSketch();
  // NAME limits the next "*" write to Name, so the pen and the strokes keep masked's defaults. The
  // mask is then gone, and the second write is whole.
  SetNextWriteMask("NAME");
  TSketch masked;
  NetObjectFromString(&masked, NetObjectToString(*source));
  EXPECT_EQ("tree", masked.name);
  EXPECT_EQ("", masked.pen->name);
  EXPECT_EQ(0, masked.strokes->Count());
  EXPECT_EQ("", NextWriteMask());
  TSketch whole;
  NetObjectFromString(&whole, NetObjectToString(*source));
  ExpectFilled(whole);

  // An explicit mask wins over the next-write mask, which is dropped anyway.
  SetNextWriteMask("NAME");
  TCustomMemoryStream stream;
  // The explicit mask is used as given, and the guard still clears the next-write mask.
  NetWriteObject(*source, nullptr, stream, "PEN.WIDTH");
  EXPECT_EQ("", NextWriteMask());
  TSketch penOnly;
  NetObjectFromString(&penOnly, testing::Bytes(stream));
  EXPECT_EQ("", penOnly.name);
  EXPECT_EQ(3, penOnly.pen->width);

  // A write that fails drops it too.
  SetNextWriteMask("PEN.");
  EXPECT_THROW(NetObjectToString(*source), eCompRWException);
  EXPECT_EQ("", NextWriteMask());
}

TEST(CompRWEntryPoints, StrucSizeBelowOneReadsNothing) {
  for (const int32_t strucSize : {0, -1}) {
    // A little-endian StrucSize of 0 or -1 comes before bytes that would otherwise read as a class
    // name.
    const std::string text = testing::Int32LE(strucSize) + testing::N("TSketch") + "junk";
    TSketch target;
    // With a target and without one, the result is null and nothing is read into the target.
    EXPECT_EQ(nullptr, NetObjectFromString(&target, text));
    EXPECT_EQ("", target.name);
    EXPECT_EQ(nullptr, NetObjectFromString(nullptr, text));
  }
}

TEST(CompRWEntryPoints, ClassesTheReaderDoesNotMakeRaise335) {
  // The stream names TSketch, a TPersistent with a factory.
  const std::string stream = NetObjectToString(*FilledSketch());
  auto messageOf = [&stream](TObject* object) {
    try {
      NetObjectFromString(object, stream);
    } catch (const eCompRWException& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  // Registered, TSketch is refused because it is not a component, a sorted collection or an ident
  // item. Unregistered, it is refused because GetClass finds nothing. Both give 335.
  RegisterClass(TSketch::StaticClassInfo());
  EXPECT_EQ("Can not create object of type TSketch", messageOf(nullptr));
  UnRegisterClass(TSketch::StaticClassInfo());
  EXPECT_EQ("Can not create object of type TSketch", messageOf(nullptr));
}

// ---------------------------------------------------------------------------
// A stream of every kind, worked out byte by byte

using namespace qx::testing;

// Its address is published as the method Pressed of TEverything, so OnPress is written as that
// name and read back to this address.
void Pressed() {}

const TTypeInfo& ToneType() {
  // The ordinals are 0, 1 and 2, so a tone of 2 is tnDeep.
  static const TTypeInfo info = TTypeInfo::Enumeration("TTone", {"tnLight", "tnDark", "tnDeep"});
  return info;
}

const TTypeInfo& TonesType() {
  // The int32_t field holds one bit per ordinal of TTone, so 0b101 is {tnLight, tnDeep}.
  static const TTypeInfo info = TTypeInfo::Set("TTones", ToneType());
  return info;
}

class TTypeface : public TPersistent {
  QX_DECLARE_CLASS()
  TTypeface() = default;
  std::string name;
  int32_t size = 0;
};

const TClassInfo& TTypeface::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TTypeface>("TTypeface", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TTypeface::name)
                                   .Field("Size", &TTypeface::size));
  return info;
}

// An ident item with an int32_t factory, so that a sorted collection can create its items by ident
// when reading.
class TEntry : public TIntegerID {
  QX_DECLARE_CLASS()
  explicit TEntry(int32_t ident) : TIntegerID(ident) {}
  std::string name;
};

const TClassInfo& TEntry::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TEntry>("TEntry", TIntegerID::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TEntry::name));
  return info;
}

// A component (so that its method has a class to be named in) with one
// property of every kind the stream carries.
class TEverything : public TComponent {
  QX_DECLARE_CLASS()
  explicit TEverything(TComponent* owner)
      : TComponent(owner), strings(new TStringList), values(new TIntValuesList(1)), entries(new TSortCollection) {
    // Items read into entries are created as TEntry with their ident.
    entries->SetItemClass(&TEntry::StaticClassInfo());
  }
  int32_t count = 0;
  int32_t tone = 0;
  bool flag = false;
  char letter = ' ';
  std::string shortText;
  std::string longText;
  std::u16string wide;
  double ratio = 0;
  double when = 0;
  int64_t big = 0;
  int32_t tones = 0;
  Variant any;
  TMethod onPress;
  TTypeface typefaceStorage;
  // typeface points at the member storage, so Font is a nested object whose properties appear as
  // Font.Name and Font.Size.
  TTypeface* typeface = &typefaceStorage;
  TOwned<TStringList> strings;
  TOwned<TIntValuesList> values;
  TOwned<TSortCollection> entries;
  TStringList* Strings() const { return strings.get(); }
  TIntValuesList* Values() const { return values.get(); }
  TSortCollection* Entries() const { return entries.get(); }
};

const TClassInfo& TEverything::StaticClassInfo() {
  // The Method entry lets the writer name OnPress's code as Pressed within the root component's
  // class.
  static const TClassInfo info(TClassDef<TEverything>("TEverything", TComponent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Method("Pressed", reinterpret_cast<const void*>(&Pressed))
                                   .Field("Count", &TEverything::count)
                                   .Field("Tone", ToneType(), &TEverything::tone)
                                   .Field("Flag", &TEverything::flag)
                                   .Field("Letter", &TEverything::letter)
                                   .Field("Short", &TEverything::shortText)
                                   .Field("Long", &TEverything::longText)
                                   .Field("Wide", &TEverything::wide)
                                   .Field("Ratio", &TEverything::ratio)
                                   .Field("When", TypeInfoTDateTime(), &TEverything::when)
                                   .Field("Big", &TEverything::big)
                                   .Field("Tones", TonesType(), &TEverything::tones)
                                   .Field("Any", &TEverything::any)
                                   .Field("OnPress", TypeInfoNotifyEvent(), &TEverything::onPress)
                                   .Field("Font", &TEverything::typeface)
                                   .Property("Strings", &TEverything::Strings)
                                   .Property("Data", &TEverything::Values)
                                   .Property("Entries", &TEverything::Entries));
  return info;
}

TOwned<TEverything> FilledEverything() {
  TOwned<TEverything> all(new TEverything(nullptr));
  // The component's name is written in the record head, after the class name.
  all->SetName("All");
  // -70000 does not fit in 16 bits, so it is written as vaInt32. 0xFFFEEE90 in little-endian order
  // gives the bytes 90 EE FE FF.
  all->count = -70000;
  all->tone = 2;
  all->flag = true;
  all->letter = 'Q';
  // 255 bytes is the most a vaString can carry with its one-byte length. 300 bytes needs vaLString
  // with a four-byte length of 0x012C.
  all->shortText = std::string(255, 'a');
  all->longText = std::string(300, 'b');
  all->wide = u"wide";
  all->ratio = 0.5;
  // 1.5 days is 1.5 × 86 400 000 = 129 600 000 ms, or 0x07B98A00, written as vaInt32 because
  // DateTimeAsMilliseconds is true.
  all->when = 1.5;
  // This value needs more than 32 bits, so it is vaInt64 with the eight bytes 89 67 45 23 01 00 00
  // 00.
  all->big = 0x123456789;
  all->tones = 0b101;
  // 300 fits in 16 bits, so the variant is written as vaInt16 with the bytes 2C 01.
  all->any = Variant(int32_t{300});
  all->onPress = {reinterpret_cast<const void*>(&Pressed), all.get()};
  all->typeface->name = "X";
  all->typeface->size = 12;
  all->strings->Add("l1");
  all->strings->Add("l2");
  // The tuples are added as 3 and then 1, but the stream carries them as 1 and then 3.
  all->values->AddValues({3});
  all->values->AddValues({1});
  // AddNew takes the ident. Idents 1 and 2 appear as vaInt8 values, 02 01 and 02 02, ahead of each
  // item.
  static_cast<TEntry*>(all->entries->AddNew(1))->name = "a";
  static_cast<TEntry*>(all->entries->AddNew(2))->name = "b";
  return all;
}

std::string Everything() {
  // The structure part lists the root class and each property's name in the order of writing, with
  // nested properties as dotted paths such as Font.Name.
  const std::string struc = N("TEverything") + N("Tag") + N("Count") + N("Tone") + N("Flag") + N("Letter") +
                            N("Short") + N("Long") + N("Wide") + N("Ratio") + N("When") + N("Big") + N("Tones") +
                            N("Any") + N("OnPress") + N("Font.Name") + N("Font.Size") + N("Strings.Strings") +
                            N("Data.Data") + N("Entries") + E(2) + N("Name") + E(2) + E(1);
  const std::string z(1, '\0');
  // Each value is a type byte followed by its little-endian payload, with no names. For Ratio, 0.5
  // is 1.0 × 2^-1: the mantissa is 0x8000000000000000 and the biased exponent is 16383 - 1 =
  // 16382, or 0x3FFE.
  const std::string data =
      "TPF0" + N("TEverything") + N("All") +     // record head
      "\x02" + z +                               // Tag 0
      "\x04\x90\xEE\xFE\xFF" +                   // Count -70000, vaInt32
      "\x02\x02" +                               // Tone: the ordinal of tnDeep
      "\x09" +                                   // Flag: vaTrue
      "\x06\x01Q" +                              // Letter: a one-character string
      "\x06\xFF" + std::string(255, 'a') +       // Short: vaString up to 255 bytes
      "\x0C\x2C\x01" + z + z + std::string(300, 'b') +  // Long: vaLString
      "\x06\x04wide" +                           // Wide: as an ANSI string
      "\x05" + z + z + z + z + z + z + z + "\x80\xFE\x3F" +  // Ratio 0.5: 80-bit extended
      "\x04" + z + "\x8A\xB9\x07" +              // When 1.5 days: 129 600 000 ms
      "\x13\x89\x67\x45\x23\x01" + z + z + z +   // Big: vaInt64
      "\x02\x05" +                               // Tones {tnLight, tnDeep}: bits 0 and 2
      "\x03\x2C\x01" +                           // Any 300: vaInt16
      "\x07\x07Pressed" +                        // OnPress: the method's name in the root's class
      "\x06\x01X" + "\x02\x0C" +                 // Font.Name, Font.Size
      "\x01\x06\x02l1\x06\x02l2" + z +           // Strings: a list of strings
      "\x06\x08\x01" + z + z + z + "\x03" + z + z + z +  // Data: the tuples 1 and 3 as one string
      "\x0E" +                                   // Entries: no own values,
      "\x02\x01\x01\x06\x01" + "a" +             //   ident 1, vaList, Name
      "\x02\x02\x01\x06\x01" + "b" + z +         //   ident 2, vaList, Name; end of the items
      z;                                         // no child components
  return Framed(struc, data);
}

TEST(CompRWGolden, EveryKindRoundTripsByteForByte) {
  const TOwned<TEverything> source = FilledEverything();
  const std::string golden = Everything();
  // Byte equality pins down the writer's format exactly. The target then reads the same bytes and
  // must write them back unchanged.
  ASSERT_EQ(golden, NetObjectToString(*source));

  TOwned<TEverything> target(new TEverything(nullptr));
  NetObjectFromString(target.get(), golden);
  EXPECT_EQ(-70000, target->count);
  EXPECT_EQ(2, target->tone);
  EXPECT_EQ(std::string(300, 'b'), target->longText);
  EXPECT_EQ(u"wide", target->wide);
  EXPECT_EQ(1.5, target->when);
  EXPECT_EQ(0x123456789, target->big);
  EXPECT_EQ(reinterpret_cast<const void*>(&Pressed), target->onPress.Code);
  EXPECT_EQ(target.get(), target->onPress.Data);
  EXPECT_EQ(12, target->typeface->size);
  EXPECT_EQ(2, target->strings->Count());
  EXPECT_TRUE(target->values->HasValues({3}));
  ASSERT_EQ(2, target->entries->Count());
  EXPECT_EQ(golden, NetObjectToString(*target));
}

// Every cut of the golden stream ends in one of the reader's own errors.
TEST(CompRWGolden, EveryCutOfTheGoldenStreamRaisesCleanly) {
  const std::string golden = Everything();
  // Cuts the stream at every length from 0 up to one byte short of the whole.
  for (size_t length = 0; length < golden.size(); ++length) {
    TOwned<TEverything> target(new TEverything(nullptr));
    // Each cut gets a fresh target. Any exception other than EReadError, eCompRWException or
    // EAssertionFailed escapes the try and fails the test.
    try {
      NetObjectFromString(target.get(), golden.substr(0, length));
      // Only a cut inside StrucSize's placeholder can read as "no object".
      EXPECT_LT(length, 4u);
    } catch (const EReadError&) {
    } catch (const eCompRWException&) {
    } catch (const EAssertionFailed&) {
    }
  }
}

TEST(CompRWGolden, WriteDefaultsOffLeavesDefaultsOutOfALoneItem) {
  TOwned<TSortCollection> entries(new TSortCollection);
  entries->SetItemClass(&TEntry::StaticClassInfo());
  // A single item with ident 1 and an empty name.
  entries->AddNew(1);
  const auto written = [&entries] {
    TCustomMemoryStream output;
    TNetWriter writer(output, "*");
    // With WriteDefaults false, properties holding their default values may be left out.
    writer.WriteDefaults = false;
    writer.WriteRootObject(*entries);
    writer.Finish();
    return Bytes(output);
  };
  // The empty name is a default: left out of the one item ...
  const std::string z(1, '\0');
  // Traced data: vaCollection 0E, ident vaInt8 01, vaList 01, then 00 to end the items, with no
  // Name in the structure or in the data.
  EXPECT_EQ(Framed(N("TSortCollection") + E(1) + E(1), "\x0E\x02\x01\x01" + z), written());
  // ... but written when the items are several, so that they share names.
  entries->AddNew(2);
  // With two items, Name is in the structure, and each item carries an empty vaString, 06 00.
  EXPECT_EQ(Framed(N("TSortCollection") + E(1) + N("Name") + E(1),
                   "\x0E\x02\x01\x01\x06" + z + "\x02\x02\x01\x06" + z + z),
            written());
}

}  // namespace
}  // namespace qx
