#include "Localize.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "foundation/errors/errors.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// Extensions of the program's other files, never taken as languages.
constexpr std::string_view kNotLanguages[] = {".EXE", ".DLL", ".DPR", ".DOF", ".CFG",
                                              ".RES", ".INI", ".TXT", ".VMP", ".STK"};
constexpr std::string_view kRussianExt = ".RUS";
constexpr std::string_view kLineBreak = "\r\n";

bool IsLanguageExt(std::string_view ext) {
  return std::find(std::begin(kNotLanguages), std::end(kNotLanguages), ext) == std::end(kNotLanguages);
}

struct LanguageFile {
  std::string ext;   // upper case, with its dot
  std::string path;  // the file's real name
};

// The files beside the program named like it with one more extension, the
// name compared without regard to case, in sorted order; of names that
// differ only in case the first counts.
std::vector<LanguageFile> ListLanguageFiles(const std::string& programPath) {
  namespace fs = std::filesystem;
  const std::string folder = ExtractFilePath(programPath);
  const std::string programName = ExtractFileName(programPath);
  const std::string prefix = ExtractFileName(ChangeFileExt(programPath, "")) + ".";
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name == programName ||
        !SameText(name.substr(0, prefix.size()), prefix) ||
        name.find('.', prefix.size()) != std::string::npos)
      continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  std::vector<LanguageFile> files;
  for (const std::string& name : names) {
    std::string ext = UpperCase(name.substr(prefix.size() - 1));
    const bool seen =
        std::any_of(files.begin(), files.end(), [&](const LanguageFile& f) { return f.ext == ext; });
    if (!seen) files.push_back({std::move(ext), folder + name});
  }
  return files;
}

TDictList* gManager = nullptr;
int gStartCount = 0;

void StartLocalize() {
  if (gStartCount > 0) {
    ++gStartCount;
    return;
  }
  // The dictionaries report every file they look at with code 7.
  IgnoreErrors({7});
  auto manager = std::make_unique<TDictList>();
  manager->LoadDictionaries(ProgramPath());
  gManager = manager.release();
  gStartCount = 1;
}

void FinishLocalize() {
  if (gStartCount == 0 || --gStartCount > 0) return;
  delete std::exchange(gManager, nullptr);
}

}  // namespace

TDictList::TDictList() : untranslated_(new TDictionary) {}

TDictList::~TDictList() {
  Clear();
}

void TDictList::Clear() {
  items_.clear();
  Current = 0;
}

bool TDictList::Allowed(int32_t value) {
  bool answer = true;
  if (OnAllowed) OnAllowed(value, answer);
  return answer;
}

bool TDictList::AllowedPair(int32_t value1, int32_t value2) {
  bool answer = true;
  if (OnAllowedPair) OnAllowedPair(value1, value2, answer);
  return answer;
}

void TDictList::LoadDictionaries(const std::string& programPath) {
  std::vector<LanguageFile> files = ListLanguageFiles(programPath);
  // From the last to the first: the default language's file changes place
  // with the first one, then the entry at the position is dropped when it
  // is not a language.
  for (size_t i = files.size(); i-- > 0;) {
    if (files[i].ext == Ext) std::swap(files[i], files[0]);
    if (!IsLanguageExt(files[i].ext)) files.erase(files.begin() + static_cast<ptrdiff_t>(i));
  }

  for (const LanguageFile& file : files) {
    Owned dictionary(new TDictionary);
    try {
      dictionary->LoadFromFile(file.path);
    } catch (...) {
      continue;  // a file that cannot be read is no language
    }
    if (!dictionary->langName.empty()) items_.push_back(std::move(dictionary));
  }

  if (items_.empty() || items_[0]->Ext() != Ext) {
    Owned english(new TDictionary);
    english->SetExt(Ext);
    english->langName = LangName;
    english->SetLayoutID("00000409");
    items_.insert(items_.begin(), std::move(english));
  }
}

void TDictList::Translate(std::string_view text, std::string& result) {
  if (text.empty() || Current < 0 || Current >= Count()) {
    result = text;
    return;
  }
  if (LookupTranslation(Items(Current), text, result) || !CollectUntranslated) return;
  int32_t index;
  if (!untranslated_->Find(text, index)) untranslated_->AddTranslate(text, std::string(), false);
}

void TDictList::SaveNewTranslations(const std::string& programPath) {
  if (items_.empty()) return;
  const auto russian =
      std::find_if(items_.begin(), items_.end(), [](const Owned& d) { return d->Ext() == kRussianExt; });
  const TDictionary& chosen = russian != items_.end() ? **russian : *items_[0];

  // Known translations are added last, so they win over the empty ones.
  Owned merged(new TDictionary);
  for (const TDictionary* source : {static_cast<const TDictionary*>(untranslated_.get()), &chosen})
    for (int32_t i = 0; i < source->Count(); ++i)
      merged->AddTranslate(source->Strings(i), source->GetTranslation(i), false);
  merged->SetExt(kRussianExt);
  merged->SetLayoutID(chosen.layoutID());
  merged->fromCharset = Charset;
  if (russian != items_.end()) {
    merged->langName = chosen.langName;
    merged->toCharset = chosen.toCharset;
    merged->SaveToFile(chosen.FileName);
  } else {
    merged->langName = "Russian";
    merged->toCharset = kRussianCharset;
    merged->SaveToFile(programPath);
  }
}

TDictList* DictList() {
  return gManager;
}

std::string TranslateText(TDictList* manager, std::string_view text) {
  if (!manager) return std::string(text);
  std::string result, line;
  for (;;) {
    const size_t eol = text.find(kLineBreak);
    manager->Translate(text.substr(0, eol), line);
    result += line;
    if (eol == std::string_view::npos) return result;
    result += kLineBreak;
    text.remove_prefix(eol + kLineBreak.size());
  }
}

std::string TranslateText(std::string_view text) {
  return TranslateText(gManager, text);
}

void SaveNewTranslations() {
  if (gManager) gManager->SaveNewTranslations(ProgramPath());
}

const UnitEntry LocalizeUnit = {"Localize", &StartLocalize, &FinishLocalize};

}  // namespace qx
