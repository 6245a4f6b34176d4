/*
 * Tests TStringList through its public behaviour: how sorting interacts with each duplicates
 * policy and with case sensitivity, name=value lookup and editing, the line-break and comma-quoted
 * text forms, index and assignment errors, and writing the list as a streamed property and reading
 * it back. Each test builds its own lists and compares their entries through testing::StringsOf,
 * so the tests share no state and may run in any order.
 */
#include "StringList.h"

#include <gtest/gtest.h>

#include "Filer.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/Lists.h"

namespace qx {
namespace {

TEST(TStringList, SortedWithEachDuplicatesPolicy) {
  // Runs the same setup under each policy, and the switch then checks how adding "B" to the sorted
  // {"a","b"} differs. Comparison ignores case by default, so "B" equals "b".
  for (const TDuplicates mode : {dupIgnore, dupAccept, dupError}) {
    TStringList list;
    list.SetDuplicates(mode);
    list.Add("b");
    list.Add("a");
    // Sorting after the adds reorders the existing entries, so "b","a" becomes "a","b".
    list.SetSorted(true);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), testing::StringsOf(list));
    // Any non-null pointer works as the marker; the test only compares it to see which slot
    // received the object.
    TObject* marker = reinterpret_cast<TObject*>(&list);
    switch (mode) {
      case dupIgnore:
        // With dupIgnore the call returns the index of the equal entry that is already there and
        // stores nothing, so slot 1 keeps a null object and the count stays 2.
        EXPECT_EQ(1, list.AddObject("B", marker));
        EXPECT_EQ(nullptr, list.Objects(1));
        EXPECT_EQ(2, list.Count());
        break;
      case dupAccept:
        EXPECT_EQ(1, list.AddObject("B", marker));  // before the equal one
        EXPECT_EQ(marker, list.Objects(1));
        EXPECT_EQ(3, list.Count());
        break;
      case dupError:
        try {
          // Add raises instead of returning an index; reaching ADD_FAILURE means no exception
          // came.
          list.Add("B");
          ADD_FAILURE();
        } catch (const EStringListError& e) {
          EXPECT_EQ("String list does not allow duplicates", e.Message());
        }
        break;
    }
  }
}

TEST(TStringList, CaseSensitivityDecidesComparison) {
  TStringList list;
  list.Add("Beta");
  list.Add("alpha");
  // The default comparison ignores case, so "BETA" finds "Beta" at index 0.
  EXPECT_EQ(0, list.IndexOf("BETA"));
  list.SetCaseSensitive(true);
  EXPECT_EQ(-1, list.IndexOf("BETA"));
  list.SetSorted(true);
  EXPECT_EQ((std::vector<std::string>{"Beta", "alpha"}), testing::StringsOf(list));  // byte order
  // Turning case sensitivity off on a sorted list re-sorts it under the new comparison.
  list.SetCaseSensitive(false);
  EXPECT_EQ((std::vector<std::string>{"alpha", "Beta"}), testing::StringsOf(list));
  // A sorted list refuses positional inserts and overwrites.
  EXPECT_THROW(list.Insert(0, "x"), EStringListError);
  EXPECT_THROW(list.Put(0, "x"), EStringListError);
}

TEST(TStringList, NameValuePairs) {
  TStringList list;
  // The Key line shows that only the first separator splits name from value; the plain line has no
  // separator and so has no name.
  list.SetText("Path=C:\\x\r\nEmpty=\r\nplain\r\nKey=a=b\r\n");
  // Names match regardless of case, so "path" finds "Path".
  EXPECT_EQ("C:\\x", list.Values("path"));
  EXPECT_EQ("a=b", list.Values("Key"));
  EXPECT_EQ("", list.Names(2));
  EXPECT_EQ(-1, list.IndexOfName("plain"));
  EXPECT_EQ(1, list.IndexOfName("Empty"));
  list.SetValue("Key", "c");
  list.SetValue("New", "1");
  // Setting an empty value deletes the entry instead of keeping "Empty=", as the expected list
  // shows.
  list.SetValue("Empty", "");
  EXPECT_EQ((std::vector<std::string>{"Path=C:\\x", "plain", "Key=c", "New=1"}), testing::StringsOf(list));
  list.SetNameValueSeparator(':');
  // With ':' as the separator, the name is everything before the first colon, "Path=C".
  EXPECT_EQ("\\x", list.Values("Path=C"));
}

TEST(TStringList, TextUsesCrLfAndReadsEveryLineEnd) {
  TStringList list;
  // CR LF, LF and a lone CR all end a line, and a last line with no ending still counts.
  list.SetText("a\r\nb\nc\rd");
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), testing::StringsOf(list));
  // Text writes CR LF after every entry, the last one included.
  EXPECT_EQ("a\r\nb\r\nc\r\nd\r\n", list.Text());
  // The two leading blank lines stay as empty entries; the trailing line end adds no entry.
  list.SetText("\r\n\r\nx\n");
  EXPECT_EQ((std::vector<std::string>{"", "", "x"}), testing::StringsOf(list));
  list.SetText("");
  EXPECT_EQ(0, list.Count());
}

TEST(TStringList, CommaTextQuotesEntriesWithBlanksCommasAndQuotes) {
  const struct {
    std::vector<std::string> entries;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a,b"},
      {{"a b", "c,d", "say \"hi\"", "tab\tx", ""}, "\"a b\",\"c,d\",\"say \"\"hi\"\"\",\"tab\tx\","},
  };
  // Entries with a blank, comma, quote or tab are quoted and their quotes doubled; an empty entry
  // writes as nothing, unless it is the only entry, which gives a pair of quotes.
  for (const auto& c : cases) {
    TStringList list;
    for (const auto& entry : c.entries) list.Add(entry);
    EXPECT_EQ(c.text, list.CommaText());
  }
}

TEST(TStringList, IndexErrorsObjectsAndAssign) {
  TStringList list;
  list.Add("a");
  // Reading past the end raises, and the message carries the bad index.
  try {
    list.Strings(1);
    ADD_FAILURE();
  } catch (const EStringListError& e) {
    EXPECT_EQ("List index out of bounds (1)", e.Message());
  }
  // TOwned releases the object with Free() when the test ends; the lists only hold its pointer.
  TOwned<TStringList> owner(new TStringList);
  list.AddObject("b", owner.get());
  EXPECT_EQ(1, list.IndexOfObject(owner.get()));
  TStringList copy;
  // Assign copies the object pointers along with the strings. Equals depends on order: after
  // Move(1, 0) the same entries no longer compare equal.
  copy.Assign(&list);
  EXPECT_TRUE(copy.Equals(list));
  EXPECT_EQ(owner.get(), copy.Objects(1));
  copy.Move(1, 0);
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), testing::StringsOf(copy));
  EXPECT_FALSE(copy.Equals(list));
  try {
    // Assigning from null raises EConvertError, not EStringListError.
    copy.Assign(nullptr);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ("Cannot assign a nil to a TStringList", e.Message());
  }
}

TEST(TStringList, StreamsItsStringsAsADefinedProperty) {
  TStringStream stream;
  TStringList list;
  list.SetText("one\r\ntwo\r\n");
  TWriter writer(stream);
  list.DefineProperties(writer);
  // The writer buffers its output, so it must flush before DataString can show the bytes.
  writer.FlushBuffer();
  EXPECT_EQ(std::string("\x07Strings\x01\x06\x03one\x06\x03two\x00", 20), stream.DataString());

  stream.SetPosition(8);
  TReader reader(stream);
  // The lowercase name shows that the property name matches regardless of case.
  reader.SetPropName("strings");
  TStringList read;
  read.DefineProperties(reader);
  EXPECT_TRUE(read.Equals(list));
  // Reading the property clears the pending property name.
  EXPECT_EQ("", reader.PropName());
}

}  // namespace
}  // namespace qx
