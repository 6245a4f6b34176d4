// The language manager and the translate routine.
//
// At start-up the unit loads every language file lying beside the program
// under the program's name with another extension (one `TDictionary` per
// language, the default ".ENG" first) into the process's one manager.
// `TranslateText` then translates user-visible texts line by line with the
// current dictionary; a line without a translation comes back unchanged.
// The manager can also collect the lines it found no translation for and
// write them, merged with the Russian dictionary, into a ".RUS" file.
//
// Thread-safety: the manager takes no lock. It is filled during start-up,
// before any other thread runs, and only read afterwards; translating on
// several threads is safe unless CollectUntranslated is set, whose writes to
// Untranslated the callers must then serialise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Dictionary.h"
#include "platform/classes/TypInfo.h"
#include "platform/processes/Units.h"

namespace qx {

// Replaces the code-page conversion of the texts of XML language files:
// receives the charset, the layout and the decoded text, leaves the 8-bit
// text in `result`.
using TConvertTextEvent =
    std::function<void(int32_t charset, int32_t layout, const std::u16string& text, std::string& result)>;
using TAllowedEvent = std::function<void(int32_t value, bool& answer)>;
using TAllowedPairEvent = std::function<void(int32_t value1, int32_t value2, bool& answer)>;

// The dictionaries of the languages found, index 0 the default language's.
// Owns its dictionaries and Untranslated.
class TDictList {
 public:
  TDictList();
  TDictList(const TDictList&) = delete;
  TDictList& operator=(const TDictList&) = delete;
  virtual ~TDictList();

  // The default language: its file is loaded first and sits at index 0.
  std::string Ext = ".ENG";
  std::string LangName = "English";
  // Written as fromCharset into saved new translations.
  int32_t Charset = kRussianCharset;
  // The lines that found no translation, each with an empty translation.
  TDictionary& Untranslated() { return *untranslated_; }
  // The index of the dictionary that translates.
  int32_t Current = 0;
  TAllowedEvent OnAllowed;
  TAllowedPairEvent OnAllowedPair;
  TConvertTextEvent OnConvertText;
  // When set, Translate records every miss in Untranslated.
  bool CollectUntranslated = false;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // REQUIRES: 0 <= index < Count().
  TDictionary& Items(int32_t index) const { return *items_[static_cast<size_t>(index)]; }
  // Frees every dictionary; Current goes back to 0.
  void Clear();

  // True when the hook is not set, else what it leaves in its answer
  // (which starts as true).
  virtual bool Allowed(int32_t value);
  virtual bool AllowedPair(int32_t value1, int32_t value2);

  // Fills the list from the files beside `programPath` named like the
  // program with an extension (matched without regard to case, the first of
  // two names differing only in case counting), in sorted order, except
  // ".EXE", ".DLL", ".DPR", ".DOF", ".CFG", ".RES", ".INI", ".TXT", ".VMP"
  // and ".STK"; the default language's file is loaded first. A file that
  // fails to load, or loads no language name, is dropped. Without a default
  // language's dictionary at index 0, an empty English one is put there.
  void LoadDictionaries(const std::string& programPath);

  // One line with the current dictionary: its translation, or the line
  // itself (also when the list is empty).
  void Translate(std::string_view text, std::string& result);

  // Writes Untranslated merged with the ".RUS" dictionary (known
  // translations winning) over that dictionary's file; without one, merged
  // with dictionary 0 into `programPath` with the extension ".RUS". Does
  // nothing when the list is empty. Create and write errors pass out.
  void SaveNewTranslations(const std::string& programPath);

 private:
  using Owned = std::unique_ptr<TDictionary, TObjectDeleter>;
  std::vector<Owned> items_;
  Owned untranslated_;
};

// The process's manager, made by the unit's start-up; null before it and
// after its shut-down.
TDictList* DictList();

// `text` translated line by line with the current dictionary of `manager`:
// lines are separated by CR LF only, keep their order and count, and a line
// without a translation stays as it is. Without a manager the text comes
// back unchanged.
std::string TranslateText(TDictList* manager, std::string_view text);
// The same with the process's manager.
std::string TranslateText(std::string_view text);

// SaveNewTranslations of the process's manager beside the running program;
// nothing without a manager.
void SaveNewTranslations();

// The unit's entry. Start-up (counted; only the first does work): has the
// error library ignore code 7, makes the manager and loads the dictionaries
// beside the program. Shut-down (by the last): frees the manager.
extern const UnitEntry LocalizeUnit;

}  // namespace qx
