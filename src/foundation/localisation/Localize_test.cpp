/*
 * Tests the language manager: which files beside a program become dictionaries and in what order,
 * the default English dictionary, line-by-line translation and the collecting of misses, saving
 * new translations into the Russian file, the answer hooks, and the unit's counted start-up and
 * shut-down of the process's manager. A last test covers the shared alternative-language switch
 * and the dictionaries of the DataLang unit. Each fixture test works in a fresh temporary folder
 * holding a file named prog, so every language file is prog with one more extension; legacy files
 * are written through Legacy.
 */
#include "Localize.h"

#include <gtest/gtest.h>

#include "DataLang.h"
#include "foundation/errors/errors.h"
#include "platform/files/Files.h"
#include "platform/files/Paths.h"
#include "platform/testing/TempDir.h"
#include "standins/halvex32/Halvex32Control.h"
#include "testing/LanguageFiles.h"

namespace qx {
namespace {

using testing::Entries;
using testing::Header;

// "Ext langName" of every dictionary, joined by "|".
std::string Languages(const TDictList& list) {
  std::string out;
  for (int32_t i = 0; i < list.Count(); ++i)
    out += (i ? "|" : "") + list.Items(i).Ext() + " " + list.Items(i).langName;
  return out;
}

class LocalizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadErrorsLibrary(); }

  // Writes a legacy language file from its plain image and returns its path, which tests compare
  // or load again.
  std::string Legacy(const std::string& name, const std::string& image) {
    return dir_.WriteFile(name, testing::LegacyLanguageFile(image));
  }

  testing::ScopedTempDir dir_;
  // Declared after dir_, so the folder exists when the program file is written into it.
  const std::string program_ = dir_.WriteFile("prog", "the program");
};

TEST_F(LocalizeTest, TranslateTextLineByLine) {
  TDictList manager;
  // No language file lies beside prog, so the list holds only the empty default English
  // dictionary, which the test then fills directly.
  manager.LoadDictionaries(program_);
  TDictionary& english = manager.Items(0);
  english.AddTranslate("a", "A", true);
  english.AddTranslate("b", "B", true);
  english.AddTranslate("a\rb", "CR", true);
  english.AddTranslate("blank", "", true);
  // Lines split on CR LF alone. A trailing break leaves an empty last line. A lone LF or CR stays
  // inside its line, so "a\rb" finds its own entry. An entry with an empty translation counts as a
  // miss. " a " is found as "a", while the unknown " c " keeps its spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "A"},
      {"a\r\na", "A\r\nA"},
      {"a\r\n\r\nb", "A\r\n\r\nB"},
      {"a\r\n", "A\r\n"},
      {"\r\n", "\r\n"},
      {" a ", "A"},
      {" c ", " c "},
      {"a\nb", "a\nb"},
      {"a\rb\r\nb", "CR\r\nB"},
      {"blank\r\nc", "blank\r\nc"},
  };
  for (const auto& [text, translated] : cases) {
    EXPECT_EQ(translated, TranslateText(&manager, text)) << text;
    EXPECT_EQ(text, TranslateText(nullptr, text)) << "no manager";
  }
  EXPECT_EQ(0, manager.Untranslated().Count()) << "nothing collected unless asked";
}

TEST_F(LocalizeTest, CollectsMissesWhenAsked) {
  TDictList manager;
  manager.LoadDictionaries(program_);
  manager.Items(0).AddTranslate("a", "A", true);
  manager.CollectUntranslated = true;
  // Splitting gives the four lines "a", " c ", "d\ne" and "c"; only "a" is found, and the three
  // misses come back exactly as they were.
  EXPECT_EQ("A\r\n c \r\nd\ne\r\nc", TranslateText(&manager, "a\r\n c \r\nd\ne\r\nc"));
  EXPECT_EQ("c=", Entries(manager.Untranslated())) << "once, trimmed; a line with LF is not recorded";
}

TEST_F(LocalizeTest, LoadDictionariesChoosesTheFilesBesideTheProgram) {
  Legacy("prog.ENG", "English\n \n00000409\n \n204\n \n204\nHello\nHi\n");
  dir_.WriteFile("prog.rus",
                 "<?xml version=\"1.0\"?><Data toCharset=\"85\" langName=\"Russian\"><e from=\"Hello\" "
                 "to=\"Privet\"/></Data>");
  Legacy("prog.INI", "Ini\nk\nv\n");     // a dictionary, but never one
  Legacy("prog.exe", "Exe\nk\nv\n");     // as is a program
  Legacy("prog.Rus", "Second\nk\nv\n");  // the same language in another case: prog.Rus sorts first
  dir_.WriteFile("prog.LOG", "a log, no dictionary");
  dir_.WriteFile("prog.DE", "<?xml version=\"1.0\"?><Data langName=\"x\" layoutID=\"zz\"/>");  // fails
  Legacy("prog.tar.ES", "Nested\nk\nv\n");  // not named like the program
  Legacy("other.FR", "Other\nk\nv\n");
  Legacy("prog.AAA", "First\nk\nv\n");
  std::filesystem::create_directory(dir_ / "prog.DIR");

  TDictList manager;
  // Sorted by byte, "prog.Rus" comes before "prog.exe" and "prog.rus", so it is the one that holds
  // .RUS; the directory, prog.tar.ES and other.FR never enter. Going backwards, .EXE and .INI are
  // erased and .ENG swaps places with .AAA, leaving .ENG, .DE, .AAA, .LOG, .RUS. Since .DE and
  // .LOG load no language, three remain.
  manager.LoadDictionaries(program_);
  EXPECT_EQ(".ENG English|.AAA First|.RUS Second", Languages(manager));
  EXPECT_EQ(dir_ / "prog.Rus", manager.Items(2).FileName);
  std::string hello;
  // Current is 0, so the English file's entry answers.
  manager.Translate("Hello", hello);
  EXPECT_EQ("Hi", hello);
}

TEST_F(LocalizeTest, DefaultEnglishWithoutALoadableEnglishFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    const char* languages;
  };
  // The cases are: no file at all; an English file that fails to load beside a Russian one, so
  // English is put in front; an English file with an empty language name, which is dropped; and
  // prog.ENGLISH, which is expected to report .ENG and so take index 0 with no default added.
  const Case cases[] = {
      {{}, ".ENG English"},
      {{{"prog.ENG", "<?xml version=\"1.0\"?><Data langName=\"x\" layoutID=\"zz\"/>"},
        {"prog.RUS", testing::LegacyLanguageFile("Russian\nk\nv\n")}},
       ".ENG English|.RUS Russian"},
      {{{"prog.eng", testing::LegacyLanguageFile("\nk\nv\n")}}, ".ENG English"},
      {{{"prog.ENGLISH", testing::LegacyLanguageFile("Long\nk\nv\n")}}, ".ENG Long"},
  };
  for (const Case& c : cases) {
    testing::ScopedTempDir dir;
    const std::string program = dir.WriteFile("prog", "");
    for (const auto& [name, content] : c.files) dir.WriteFile(name, content);
    TDictList manager;
    manager.LoadDictionaries(program);
    EXPECT_EQ(c.languages, Languages(manager));
    const TDictionary& first = manager.Items(0);
    // Only an inserted default has no file name; it must carry the layout 00000409 and no entries.
    if (first.FileName.empty()) {
      EXPECT_EQ("00000409", first.layoutID());
      EXPECT_EQ(0, first.Count());
    }
  }
}

TEST_F(LocalizeTest, SaveNewTranslationsWithoutARussianDictionary) {
  Legacy("prog.ENG", "English\n \n00000409\n \n204\n \n204\nknown\nKnown\n");
  TDictList manager;
  manager.LoadDictionaries(program_);
  manager.CollectUntranslated = true;
  // The second "known" is found again; only "new" is recorded.
  TranslateText(&manager, "known\r\nnew\r\nknown");
  // With no .RUS dictionary, the merge takes dictionary 0's entries and layout, the name Russian,
  // and kRussianCharset as both charsets, since Charset is left at its default; it is written to
  // prog.RUS.
  manager.SaveNewTranslations(program_);

  const testing::OwnedDictionary saved = testing::NewDictionary();
  saved->LoadFromFile(dir_ / "prog.RUS");
  EXPECT_EQ("Russian|00000409|204|204", Header(*saved));
  // Entries come back in key order: "known" from the English file and "new" with an empty
  // translation.
  EXPECT_EQ("known=Known|new=", Entries(*saved));
  EXPECT_EQ(1, manager.Items(0).Count()) << "the loaded dictionaries stay as they are";
}

TEST_F(LocalizeTest, SaveNewTranslationsOverTheRussianDictionary) {
  Legacy("prog.ENG", "English\nen\nEn\n");
  const std::string russian =
      Legacy("prog.rus", "Russkij\n \n00000419\n \n1251\n \n866\nknown\nZnakomo\nempty\n\n");
  TDictList manager;
  manager.LoadDictionaries(program_);
  manager.CollectUntranslated = true;
  manager.Charset = 1252;
  // Current is 0, the English dictionary, so all three lines miss and are recorded, even though
  // the Russian file knows "known".
  TranslateText(&manager, "known\r\nnew\r\nempty");
  // The Russian dictionary is found by its .RUS extension, so its own file prog.rus is rewritten.
  // Its name, layout and toCharset are kept, fromCharset becomes the manager's 1252, and its
  // "known" translation overrides the recorded empty one.
  manager.SaveNewTranslations(program_);

  const testing::OwnedDictionary saved = testing::NewDictionary();
  saved->LoadFromFile(russian);
  EXPECT_EQ("Russkij|00000419|1251|1252", Header(*saved));
  EXPECT_EQ("empty=|known=Znakomo|new=", Entries(*saved));
  // Nothing is written under the upper-case name built from the program path.
  EXPECT_FALSE(FileExists(dir_ / "prog.RUS"));
}

TEST_F(LocalizeTest, SaveNewTranslationsWithNothingLoadedDoesNothing) {
  TDictList manager;
  // Never loaded, the list is empty, so the save returns at once.
  manager.SaveNewTranslations(program_);
  EXPECT_FALSE(FileExists(dir_ / "prog.RUS"));
}

TEST_F(LocalizeTest, HooksAnswerWhenSet) {
  TDictList manager;
  // With no hook set, both calls answer true.
  EXPECT_TRUE(manager.Allowed(1));
  EXPECT_TRUE(manager.AllowedPair(1, 2));
  manager.OnAllowed = [](int32_t value, bool& answer) { answer = value > 5; };
  manager.OnAllowedPair = [](int32_t a, int32_t b, bool& answer) { answer = a == b; };
  EXPECT_FALSE(manager.Allowed(1));
  EXPECT_TRUE(manager.Allowed(6));
  EXPECT_FALSE(manager.AllowedPair(1, 2));
  EXPECT_TRUE(manager.AllowedPair(2, 2));
}

// The unit's start-up and shut-down, with the process's manager.
TEST_F(LocalizeTest, UnitMakesTheManagerAndIgnoresCode7) {
  testing::Halvex32Control hx;
  hx.Reset();
  EXPECT_EQ(nullptr, DictList());
  // Before start-up there is no manager, so the text comes back unchanged.
  EXPECT_EQ("a\r\nb", TranslateText("a\r\nb"));
  {
    // The entry appears twice, so the start count reaches two; only the first call makes the
    // manager and asks to ignore code 7.
    const UnitEntry units[] = {LocalizeUnit, LocalizeUnit};
    UnitRunner runner(units);
    ASSERT_NE(nullptr, DictList());
    EXPECT_NE(std::string::npos, hx.Trace().find("IgnoreError(7)\n"));
    EXPECT_EQ(".ENG", DictList()->Items(0).Ext());

    // The conversion hook of the process's manager takes over the code
    // pages of the XML forms.
    DictList()->OnConvertText = [](int32_t charset, int32_t layout, const std::u16string& text,
                                   std::string& result) {
      result = std::to_string(charset) + "/" + std::to_string(layout) + "/" + std::to_string(text.size());
    };
    // This dictionary is made apart from the manager, yet its XML loading still goes through the
    // process manager's hook.
    const testing::OwnedDictionary d = testing::NewDictionary();
    d->LoadFromFile(dir_.WriteFile("x.RUS",
                                   "<?xml version=\"1.0\"?><Data toCharset=\"204\" layoutID=\"00000419\">"
                                   "<e from=\"\xD0\x9E\" to=\"ab\"/></Data>"));
    // Each side of the entry shows charset/layout/length as the hook saw it. The key has 0, 0 and
    // one unit. The translation has the file's toCharset 204, the layout 00000419 read as the
    // number 1049, and two units for "ab".
    EXPECT_EQ("0/0/1=204/1049/2", Entries(*d));
    // Both shut-downs run here; only the second, which brings the count to zero, frees the
    // manager.
    runner.Finalize();
  }
  EXPECT_EQ(nullptr, DictList());
  EXPECT_EQ("a", TranslateText("a"));
}

TEST(DataLang, SwitchAndDictionaries) {
  // Made outside the unit, to show that the switch is shared with the unit's own manager.
  tAltLanguageManager other;
  {
    const UnitEntry units[] = {DataLangUnit};
    UnitRunner runner(units);
    ASSERT_NE(nullptr, AltLanguageManager());
    EXPECT_FALSE(AltLanguageManager()->GetAltLanguage());
    AltLanguageManager()->SetAltLanguage(true);
    EXPECT_TRUE(other.GetAltLanguage()) << "one switch for every instance";
    // Switched back, so the shared setting does not outlast the test.
    other.SetAltLanguage(false);
    for (int i : {0, 1}) {
      ASSERT_NE(nullptr, DataLangDictionary(i));
      EXPECT_EQ(0, DataLangDictionary(i)->Count());
    }
  }
  // Leaving the block ends the runner, which shuts the unit down; afterwards both accessors are
  // null.
  EXPECT_EQ(nullptr, AltLanguageManager());
  EXPECT_EQ(nullptr, DataLangDictionary(0));
}

}  // namespace
}  // namespace qx
