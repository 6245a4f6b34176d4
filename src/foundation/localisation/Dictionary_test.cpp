/*
 * Tests TDictionary: trimmed, byte-sorted keys, lookups, the legacy form written and read byte for
 * byte, short and truncated legacy images, refused saves, and the XLIFF and "Data" forms with
 * their charsets and errors. Dictionaries come from NewDictionary, files go into a per-test
 * temporary folder, and results are read through Header, shown as
 * langName|layoutID|toCharset|fromCharset, and Entries, shown as key=translation pairs joined by
 * "|" in index order. The fixture also collects the texts reported through the error framework, by
 * code.
 */
#include "Dictionary.h"

#include <gtest/gtest.h>

#include "foundation/errors/errors.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/Files.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/Fifo.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "standins/halvex32/Halvex32Control.h"
#include "testing/LanguageFiles.h"

namespace qx {
namespace {

using testing::Entries;
using testing::MessageOf;
using testing::Header;
using testing::NewDictionary;
using Dictionary = testing::OwnedDictionary;

// "Открыть" and "Русский" in UTF-8 and in code page 1251.
constexpr const char* kOpenUtf8 = "\xD0\x9E\xD1\x82\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82\xD1\x8C";
constexpr const char* kOpen1251 = "\xCE\xF2\xEA\xF0\xFB\xF2\xFC";
constexpr const char* kRussianUtf8 = "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9";
constexpr const char* kRussian1251 = "\xD0\xF3\xF1\xF1\xEA\xE8\xE9";

// The example of the legacy form: "English", layout 00000409, both charsets
// 204, the one entry a -> b.
constexpr std::string_view kExampleImage = "English\n \n00000409\n \n204\n \n204\na\nb\n";
// The file SaveToFile must write for kExampleImage, compared whole in the legacy test: four
// signature bytes plus the image's 35.
constexpr unsigned char kExampleFile[] = {0x04, 0x4C, 0x4E, 0x47, 0xBA, 0x91, 0x98, 0x93, 0x96, 0x8C,
                                          0x97, 0xF5, 0xDF, 0xF5, 0xCF, 0xCF, 0xCF, 0xCF, 0xCF, 0xCB,
                                          0xCF, 0xC6, 0xF5, 0xDF, 0xF5, 0xCD, 0xCF, 0xCB, 0xF5, 0xDF,
                                          0xF5, 0xCD, 0xCF, 0xCB, 0xF5, 0x9E, 0xF5, 0x9D, 0xF5};

class DictionaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadErrorsLibrary(); }
  void SetUp() override { testing::Halvex32Control().Reset(); }

  // The texts the dictionaries reported with `code`, one per line.
  std::string Reports(int32_t code) {
    // Each record with a matching code adds its text and a newline, so searching for "text\n"
    // matches a whole report.
    testing::Halvex32Control hx;
    std::string out;
    for (int32_t i = 0; i < hx.RecordCount(); ++i) {
      std::string text;
      if (hx.Record(i, &text).code == code) out += text + "\n";
    }
    return out;
  }

  testing::ScopedTempDir dir_;
};

// " key\r\t" is trimmed to "key" at index 0; "key" then replaces its translation at the same
// index.
TEST_F(DictionaryTest, KeysAreTrimmedAndSortedByteWise) {
  Dictionary d = NewDictionary();
  EXPECT_EQ(0, d->AddTranslate(" key\r\t", "first", true));
  EXPECT_EQ(0, d->AddTranslate("key", "second", true)) << "the same entry";
  // Inserted at index 0, since "a" sorts before "key".
  EXPECT_EQ(0, d->AddTranslate("a", "x", true));
  // Also index 0: byte order puts 'B' (0x42) before 'a' (0x61).
  EXPECT_EQ(0, d->AddTranslate("B", "y", true));
  EXPECT_EQ("B=y|a=x|key=second", Entries(*d));
  int32_t index = -1;
  EXPECT_TRUE(d->Find("  key ", index));
  EXPECT_EQ(2, index);
  // Case-sensitive, so "b" is not "B"; it would go between "a" and "key", at 2.
  EXPECT_FALSE(d->Find("b", index));
  EXPECT_EQ(2, index) << "where b would go";

  // The refused key adds nothing either way, so the count stays 3.
  EXPECT_EQ(-1, d->AddTranslate("a\nb", "z", false));
  EXPECT_EQ("TDictionary.AddTranslate: EOL symbols are not allowed (a\nb)",
            MessageOf<Exception>([&] { d->AddTranslate("a\nb", "z", true); }));
  EXPECT_EQ(3, d->Count());
}

TEST_F(DictionaryTest, LookupTranslation) {
  Dictionary d = NewDictionary();
  d->AddTranslate("found", "translated", true);
  d->AddTranslate("empty", "", true);
  struct Case {
    const char* text;
    bool found;
    const char* result;
  };
  const Case cases[] = {
      {"found", true, "translated"}, {" found ", true, "translated"}, {"Found", false, "Found"},
      {"empty", false, "empty"},     {"missing", false, "missing"},
  };
  for (const Case& c : cases) {
    // Starting from "stale" proves result is overwritten whether the text is found or not; "Found"
    // misses because case matters, and "empty" misses because its translation is empty.
    std::string result = "stale";
    EXPECT_EQ(c.found, LookupTranslation(*d, c.text, result)) << c.text;
    EXPECT_EQ(c.result, result) << c.text;
  }
}

TEST_F(DictionaryTest, LegacyExampleIsWrittenAndReadByteForByte) {
  Dictionary d = NewDictionary();
  d->langName = "English";
  d->SetLayoutID("00000409");
  d->AddTranslate("a", "b", true);
  TStringStream image;
  d->SaveToStream(image);
  EXPECT_EQ(kExampleImage, image.DataString());
  // 8 for "English\n", 9 for the layout field, 4 for each charset field, 2 for each of the three
  // marks and 2 each for "a" and "b": 35.
  EXPECT_EQ(35u, image.DataString().size());

  // Saved under the program's own path, the file takes the dictionary's
  // extension beside the program.
  d->SetExt(".ENG");
  // No extension in the name, so the dictionary's ".ENG" is added.
  d->SaveToFile(dir_ / "prog");
  const std::string file = dir_ / "prog.ENG";
  EXPECT_EQ(file, d->FileName);
  EXPECT_EQ(std::string(std::begin(kExampleFile), std::end(kExampleFile)), *ReadWholeFile(file));

  Dictionary read = NewDictionary();
  // The signature selects the legacy form, which is also reported with code 99.
  read->LoadFromFile(file);
  EXPECT_EQ("English|00000409|204|204", Header(*read));
  EXPECT_EQ("a=b", Entries(*read));
  EXPECT_EQ(".ENG", read->Ext());
  EXPECT_EQ(file, read->FileName);
  EXPECT_NE(std::string::npos, Reports(99).find("Localize: Old format\n"));
}

TEST_F(DictionaryTest, LegacyImagesWithFullAndShortHeaders) {
  struct Case {
    std::string_view image;
    const char* header;
    const char* entries;
  };
  const Case cases[] = {
      {"Deutsch\n \n00000407\n \n0\n \n1251\nk\nv\n", "Deutsch|00000407|0|1251", "k=v"},
      // Fewer header pairs: the first pair that is not one is an entry.
      {"Old\nk\nv\n", "Old||204|204", "k=v"},
      {"Old\n \n0000041999\nk\nv\n", "Old|00000419|204|204", "k=v"},
      {"Old\n \nL\n \n12\nk\nv\n", "Old|L|12|204", "k=v"},
      // A number that is not one leaves its field alone.
      {"Old\n \nL\n \nxyz\n \n$10\nk\nv\n", "Old|L|204|16", "k=v"},
      // After three header pairs, or once an entry came, a single space is a
      // blank key; blank keys are skipped.
      {"Old\n \nL\n \n1\n \n2\n \n3\nk\nv\n", "Old|L|1|2", "k=v"},
      {"Old\nk\nv\n \n9\n", "Old||204|204", "k=v"},
      {"Old\n\t\nv\n k \nw\n", "Old||204|204", "k=w"},
      // A field without its LF ends reading; the last pair is dropped.
      {"Old\nk\nv\nlast\nno end", "Old||204|204", "k=v"},
      {"Old\nk", "Old||204|204", ""},
      {"no end", "kept||204|204", ""},
  };
  // Each case starts from langName "kept", so an image without an LF-ended field can be seen to
  // leave it.
  for (const Case& c : cases) {
    Dictionary d = NewDictionary();
    d->langName = "kept";
    TStringStream image{std::string(c.image)};
    d->LoadFromStream(image);
    EXPECT_EQ(c.header, Header(*d)) << c.image;
    EXPECT_EQ(c.entries, Entries(*d)) << c.image;
  }
}

TEST_F(DictionaryTest, TruncatedLegacyFileLoadsItsCompletePairs) {
  const std::string image = "Name\n \n00000409\n \n204\n \n204\na\n1\nb\n2\nc\n3\n";
  const std::string full = testing::LegacyLanguageFile(image);
  // Every prefix of the file is tried: below four bytes there is no form; longer prefixes decode a
  // partial image whose unfinished pair is dropped.
  for (size_t size = 0; size <= full.size(); ++size) {
    const std::string file = dir_.WriteFile("prog.ENG", full.substr(0, size));
    Dictionary d = NewDictionary();
    d->LoadFromFile(file);
    const std::string entries = Entries(*d);
    // find returning 0 means the loaded entries are a prefix of the full list, the empty list
    // included.
    EXPECT_EQ(0u, std::string("a=1|b=2|c=3").find(entries)) << size;
    EXPECT_EQ(size == full.size(), entries == "a=1|b=2|c=3") << size;
  }
}

TEST_F(DictionaryTest, SavingRefusesWhatWouldNotReadBack) {
  const std::string old = dir_.WriteFile("prog.ENG", "old");
  Dictionary d = NewDictionary();
  d->langName = "English";
  d->SetExt(".ENG");
  d->AddTranslate("k", "two\nlines", true);
  EXPECT_EQ("TDictionary.SaveToStream: EOL symbols are not allowed (two\nlines)",
            MessageOf<Exception>([&] { d->SaveToFile(dir_ / "prog"); }));
  // The LF check raised before the file was created, so the old content survives.
  EXPECT_EQ("old", *ReadWholeFile(old));
  // FileName is set only after a successful save.
  EXPECT_EQ("", d->FileName);

  // Without an extension the file would be the program itself.
  Dictionary none = NewDictionary();
  none->langName = "English";
  const std::string program = dir_.WriteFile("prog", "the program");
  EXPECT_EQ("TDictionary.SaveToFile: no language extension for " + program,
            MessageOf<Exception>([&] { none->SaveToFile(program); }));
  EXPECT_EQ("the program", *ReadWholeFile(program));
}

TEST_F(DictionaryTest, SavingOverAFileOfTheSameLanguageKeepsItsName) {
  const std::string file = dir_.WriteFile("prog.rus", testing::LegacyLanguageFile("Russian\nk\nv\n"));
  Dictionary d = NewDictionary();
  d->LoadFromFile(file);
  EXPECT_EQ(".RUS", d->Ext());
  d->AddTranslate("n", "w", true);
  // ".rus" matches ".RUS" ignoring case, so the lower-case name is kept and written over.
  d->SaveToFile(d->FileName);
  EXPECT_EQ(file, d->FileName);
  // No second file with the upper-case extension appears beside it.
  EXPECT_FALSE(FileExists(dir_ / "prog.RUS"));
  Dictionary read = NewDictionary();
  read->LoadFromFile(file);
  EXPECT_EQ("k=v|n=w", Entries(*read));
}

// A FIFO in a dictionary's place is refused at once (the start-up's loader
// then skips it as a file that does not load) rather than waited on.
TEST_F(DictionaryTest, AFifoIsRefusedWithoutWaiting) {
  const testing::FifoInPlace fifo(dir_ / "fifo.ENG");
  Dictionary d = NewDictionary();
  EXPECT_THROW(d->LoadFromFile(fifo.path()), EFOpenError);
  EXPECT_FALSE(fifo.WasWaitedOn());
}

TEST_F(DictionaryTest, FilesOfNoKnownFormLoadNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"missing.ENG", ""},
      {"short.ENG", std::string("\x04LN")},
      {"text.ENG", "English\nk\nv\n"},
      {"plain.ENG", " <?xml version='1.0'?><Data langName='x'/>"},
  };
  for (const auto& [name, content] : cases) {
    // An empty content means the file is not written, giving the missing case.
    const std::string path = content.empty() ? dir_ / name : dir_.WriteFile(name, content);
    Dictionary d = NewDictionary();
    d->langName = "kept";
    d->LoadFromFile(path);
    // Nothing loaded: the header is as before and FileName stays empty, yet each attempt is
    // reported.
    EXPECT_EQ("kept||204|204", Header(*d)) << name;
    EXPECT_EQ("", d->FileName) << name;
    EXPECT_NE(std::string::npos, Reports(7).find("Localize: TDictionary.LoadFromFile " + path + "\n"))
        << name;
  }
  EXPECT_NE(std::string::npos, Reports(7).find("Localize: File " + (dir_ / "missing.ENG") + " not exist\n"));
}

// XML forms.

std::string Xliff(const std::string& fileAttributes) {
  // The root is named in upper case, accepted as XLIFF; the body holds a unit without target, one
  // with an empty target, and a note that is not a unit.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<XLIFF version=\"1.2\">\n"
         "  <file " +
         fileAttributes +
         " target-language=\"Russian\">\n"
         "    <body>\n"
         "      <trans-unit id=\"1\"><source>Open</source><target>" +
         kOpenUtf8 +
         "</target></trans-unit>\n"
         "      <trans-unit id=\"2\"><source> Close </source></trans-unit>\n"
         "      <trans-unit id=\"3\"><source>Save</source><target></target></trans-unit>\n"
         "      <note><source>Not a unit</source><target>x</target></note>\n"
         "    </body>\n"
         "  </file>\n"
         "</XLIFF>\n";
}

TEST_F(DictionaryTest, XliffWithAndWithoutCharset) {
  struct Case {
    std::string fileAttributes;
    const char* header;
    std::string open;
  };
  const Case cases[] = {
      {"orvellng:charset=\"204\" orvellng:kbdname=\"0000041999\"", "Russian|00000419|204|204", kOpen1251},
      // Without a charset the translations keep the file's bytes.
      {"", "Russian||85|204", kOpenUtf8},
  };
  for (const Case& c : cases) {
    // The first case converts the UTF-8 target to 1251 and cuts the ten-digit layout to eight; the
    // second keeps charset 85 and the bytes as written.
    const std::string file = dir_.WriteFile("prog.rus", Xliff(c.fileAttributes));
    Dictionary d = NewDictionary();
    d->LoadFromFile(file);
    EXPECT_EQ(c.header, Header(*d)) << c.fileAttributes;
    // A unit without a translation maps to its source as written.
    EXPECT_EQ("Close= Close |Open=" + c.open + "|Save=Save", Entries(*d)) << c.fileAttributes;
    // Ext comes from the file's extension in upper case.
    EXPECT_EQ(".RUS", d->Ext());
    EXPECT_EQ(file, d->FileName);
  }
  EXPECT_NE(std::string::npos, Reports(7).find("Localize: xml format\n"));
}

TEST_F(DictionaryTest, XliffWithoutFileOrBody) {
  const std::pair<std::string, bool> cases[] = {
      {"<xliff><other/></xliff>", false},
      {"<xliff><file target-language=\"L\"/></xliff>", true},
      {"<Data langName=\"x\"/>", false},
  };
  for (const auto& [xml, isXliff] : cases) {
    const std::string file = dir_.WriteFile("prog.de", "<?xml version=\"1.0\"?>" + xml);
    Dictionary d = NewDictionary();
    // Called directly: Ext is taken even when the document turns out not to be XLIFF.
    EXPECT_EQ(isXliff, d->LoadFromXLIFF(file)) << xml;
    EXPECT_EQ(".DE", d->Ext());
    EXPECT_EQ(0, d->Count());
  }
}

TEST_F(DictionaryTest, DataDocumentWithByteOrderMark) {
  const std::string file = dir_.WriteFile(
      "prog.Rus", std::string("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
                      "<Data fromCharset=\"204\" toCharset=\"204\" layoutID=\"00000419\" langName=\"" +
                      kRussianUtf8 + "\">\r\n  <e from=\" Open \" to=\"" + kOpenUtf8 +
                      "\"/>\r\n  <e to=\"no key\"/>\r\n" +
                      "  <e from=\"a &amp; b\" to=\"A\"/>\r\n</Data>\r\n");
  Dictionary d = NewDictionary();
  // The byte order mark followed by "<" selects the XML form.
  d->LoadFromFile(file);
  EXPECT_EQ(std::string(kRussian1251) + "|00000419|204|204", Header(*d));
  // The entry without "from" gives the empty key, which sorts first; " Open " is trimmed, and
  // "&amp;" arrives as "&".
  EXPECT_EQ("=no key|Open=" + std::string(kOpen1251) + "|a & b=A", Entries(*d));
  EXPECT_EQ(".RUS", d->Ext());
}

TEST_F(DictionaryTest, DataDocumentDefaultsAndMissingData) {
  // Charsets default to 0 (code page 1252).
  const std::string file = dir_.WriteFile("prog.FR",
                                          "<?xml version=\"1.0\"?><Data langName=\"Fran\xC3\xA7"
                                          "ais\"><e from=\"k\" to=\"v\"/></Data>");
  Dictionary d = NewDictionary();
  d->LoadFromFile(file);
  // With charset 0 the two-byte UTF-8 letter becomes a single byte.
  EXPECT_EQ(
      "Fran\xE7"
      "ais||0|0",
      Header(*d));
  EXPECT_EQ("k=v", Entries(*d));

  const std::string other = dir_.WriteFile("prog.IT", "<?xml version=\"1.0\"?><Other langName=\"x\"/>");
  Dictionary none = NewDictionary();
  none->LoadFromFile(other);
  // A root other than "Data" reads nothing, leaving the constructor's charsets.
  EXPECT_EQ("||204|204", Header(*none));
  // FileName is set anyway, as SetSource ran before the root was checked.
  EXPECT_EQ(other, none->FileName);
}

TEST_F(DictionaryTest, BadXmlFilesRaiseAndKeepWhatCameBefore) {
  struct Case {
    std::string xml;
    std::string error;
    const char* entries;
  };
  const Case cases[] = {
      {"<Data toCharset=\"204\"><e from=\"k\" to=\"v\"/><e from=\"bad\" to=\"\xFF\"/><e from=\"z\"/></Data>",
       "Wrong charset: utf8 is needed (\xFF)", "k=v"},
      {"<Data layoutID=\"zz\"><e from=\"k\" to=\"v\"/></Data>",
       "'$00zz' is not a valid integer value", ""},
      {"<xliff><file orvellng:charset=\"204\" orvellng:kbdname=\"00000419\"><body>"
       "<trans-unit><source>k</source><target>v</target></trans-unit>"
       "<trans-unit><source>a&#10;b</source></trans-unit></body></file></xliff>",
       "TDictionary.AddTranslate: EOL symbols are not allowed (a\nb)", "k=v"},
      {"<xliff><file orvellng:charset=\"many\"/></xliff>",
       "Bad integer attribute orvellng:charset value: \"many\"", ""},
      // A parse error, whatever its text.
      {"<Data><e from=\"k\"></Data>", "", ""},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.WriteFile("prog.RUS", "<?xml version=\"1.0\"?>" + c.xml);
    Dictionary d = NewDictionary();
    // Each error passes out of LoadFromFile; a parse error's text is not compared.
    const std::string raised = MessageOf<Exception>([&] { d->LoadFromFile(file); });
    if (c.error.empty())
      EXPECT_NE("no error", raised) << c.xml;
    else
      EXPECT_EQ(c.error, raised) << c.xml;
    // Only entries added before the error remain: the bad charset stops the first document before
    // "z", and a bad layout or charset attribute stops its document before any entry.
    EXPECT_EQ(c.entries, Entries(*d)) << c.xml;
  }
}

}  // namespace
}  // namespace qx
