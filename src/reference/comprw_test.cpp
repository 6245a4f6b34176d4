/*
 * Tests the property mask that decides what a component writer writes, and also the error records,
 * the per-thread next write mask and the unit's shut-down. Written walks a mask down a path of
 * sub-masks and item masks, as a writer does when it enters nested properties. Each case therefore
 * states whether a property at that depth is written. Together the cases fix the mask grammar:
 * comma lists, a leading "!", dotted and parenthesised nesting, braces or ITEMS for a collection's
 * items, class prefixes and prefix wildcards, all matched regardless of case and spaces.
 */
#include "comprw.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Classes.h"

namespace qx {
namespace {

// Whether property `name` is written by a writer given `maskText`, after
// entering the nested properties of `path` ("{}" for a collection's items).
// A null mask accepts everything.
bool Written(const char* maskText, const std::vector<std::string>& path, const char* name,
             const char* className = "") {
  // WriterMask may give null, and Written treats null as accepting everything at every depth.
  std::unique_ptr<TMask> mask = WriterMask(maskText);
  for (const std::string& step : path) {
    // Once a level has no mask, nothing below it is restricted either, so the remaining steps are
    // skipped.
    if (!mask) break;
    // "{}" steps into a collection's items; any other step names a nested property.
    mask = step == "{}" ? mask->ItemMask() : mask->SubMask(step);
  }
  return !mask || mask->Matches(name, className);
}

TEST(TMask, SelectsWhatTheWriterWrites) {
  struct Case {
    const char* mask;
    std::vector<std::string> path;
    const char* name;
    bool written;
  };
  // Examples: "NAME,CODE" writes Name but not Label. "FONT.NAME" writes the Font property itself
  // at the top and only Name inside it. "AB*" takes ABC and abd but not AB itself, so the star
  // needs at least one more character.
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
  for (const Case& c : cases)
    EXPECT_EQ(c.written, Written(c.mask, c.path, c.name)) << c.mask << " / " << c.name;
}

TEST(TMask, ClassFormsNameTheClassOfTheObject) {
  EXPECT_TRUE(Written("TFONT:NAME", {}, "Name", "TFont"));
  // The class form restricts by the object's class, so the same property of a TLabel is not
  // written.
  EXPECT_FALSE(Written("TFONT:NAME", {}, "Name", "TLabel"));
  // X(A,B) inside a property: the class joins the sub-mask's class names.
  std::unique_ptr<TMask> mask = WriterMask("FONT.TFONT(NAME,SIZE)");
  std::unique_ptr<TMask> font = mask->SubMask("Font");
  ASSERT_NE(nullptr, font);
  // Class names are kept upper-cased, as the mask text spelt them.
  EXPECT_EQ(std::vector<std::string>{"TFONT"}, font->ClassNames());
  EXPECT_TRUE(font->Matches("Size"));
  EXPECT_FALSE(font->Matches("Color"));
  // With class names, a sub-mask of "*" accepts all rather than vanishing.
  std::unique_ptr<TMask> all = WriterMask("FONT.TFONT(*)")->SubMask("Font");
  ASSERT_NE(nullptr, all);
  EXPECT_TRUE(all->MatchAll());
}

TEST(TMask, EntriesAreUpperCasedTrimmedAndUnique) {
  TMask mask;
  // Spaces are trimmed and case folded. The empty entry between the two commas is dropped, and
  // "Name" merges with "name". Braces keep their inner list as one entry.
  mask.Parse(" name , Name,code,,{ a , b }");
  mask.MergeParse("!CODE,TYPE");
  // There are four entries: CODE, NAME, TYPE and the brace entry. The merged CODE adds nothing,
  // and the order checked below is ascending text order.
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
    // Parsing an unclosed form does not raise by itself; only stepping into it does, so the
    // top-level check must pass.
    EXPECT_NO_THROW(Written(c.mask, {}, "Name")) << c.mask;  // the top level is fine
    try {
      Written(c.mask, c.path, "A");
      ADD_FAILURE() << c.mask;
    } catch (const eCompRWException& e) {
      // The quoted text differs by form: the whole entry for NAME.(A and {A, but only X(A for
      // NAME.X(A.
      EXPECT_EQ(c.message, e.Message());
    }
  }
  // An entry ending in ".": the tokeniser keeps it whole.
  TMask mask;
  mask.Parse("NAME.");
  // Entering the property that such an entry names raises as well.
  EXPECT_THROW(mask.SubMask("NAME"), eCompRWException);
}

TEST(CompRWErrors, RecordsWithTheRaiseFlagRaiseTheOthersDoNothing) {
  // These two codes only record, so neither call may raise.
  EXPECT_NO_THROW(CompRWError(kCompRWBadEnum, {"TShade", 9, "TSwatch", "Shade"}));
  EXPECT_NO_THROW(CompRWError(kCompRWCannotCreateItem, {5, "Colours", "boom"}));
  try {
    // A reading error raises eCompRWException, with the three values placed in order: property,
    // class, then the text.
    CompRWError(kCompRWPropertyReading, {"Code", "TSwatch", "bad"});
    ADD_FAILURE();
  } catch (const eCompRWException& e) {
    EXPECT_STREQ("eCompRWException", e.ClassName());
    EXPECT_EQ("Error reading property \"Code\" of TSwatch: \"bad\"", e.Message());
  }
  // Mixed item classes raise even with no values to format.
  EXPECT_THROW(CompRWError(kCompRWMixedItemClasses, {}), eCompRWException);
}

TEST(CompRWSettings, NextWriteMaskBelongsToItsThread) {
  SetNextWriteMask("NAME");
  std::string seenElsewhere = "unset";
  // A fresh thread sees an empty mask, so the mask set above belongs to this thread alone.
  std::thread([&seenElsewhere] { seenElsewhere = NextWriteMask(); }).join();
  EXPECT_EQ("", seenElsewhere);
  EXPECT_EQ("NAME", NextWriteMask());
  ClearNextWriteMask();
  EXPECT_EQ("", NextWriteMask());
}

TEST(CompRWSettings, ShutDownEmptiesTheSelfDescribingClassesAndTheMask) {
  // Dates are written as milliseconds unless something changes that.
  EXPECT_TRUE(DateTimeAsMilliseconds());
  {
    const UnitEntry units[] = {comprwUnit};
    // The runner starts the unit here. The checks after the block expect its end to have cleared
    // the class registry and this thread's next write mask.
    UnitRunner runner(units);
    AddSelfDescribingClass(TCollection::StaticClassInfo());
    SetNextWriteMask("CODE");
    EXPECT_TRUE(IsSelfDescribingClass(TCollection::StaticClassInfo()));
    EXPECT_FALSE(IsSelfDescribingClass(TPersistent::StaticClassInfo()));
  }
  EXPECT_FALSE(IsSelfDescribingClass(TCollection::StaticClassInfo()));
  EXPECT_EQ("", NextWriteMask());
}

}  // namespace
}  // namespace qx
