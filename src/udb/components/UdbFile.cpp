/*
 * Keeps the component for one database file and a process-wide registry of every such component.
 * Each TUdbFile adds itself to the registry when constructed and removes itself in
 * BeforeDestruction, after closing its database and deactivating each attached table. Alias
 * lookups, alias-clash checks and FreeAll walk that list. Opening loops through Check, which lets
 * the registry's wrong-password hook ask for another attempt. One mutex guards the list, the hook
 * and the warning sink, and callbacks are copied out so that they run with the lock released.
 */
#include "UdbFile.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>

#include "udb/storage/UdbCodes.h"
#include "UdbTableComponent.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// A TOpenMode value is an index into this array. Mode() searches it for the database's mode, so a
// mode not listed yields 4.
constexpr std::array<uint16_t, 4> kModes = {udbModeShare, udbModeReadOnly, udbModeDenyWrite, udbModeExclusive};
constexpr size_t kMaxAlias = 255;

// Every TUdbFile that exists, the wrong-password hook and the warning sink,
// behind one lock. Files still in the list when the process ends are freed.
class UdbFileRegistry {
 public:
  // Runs at static destruction and frees the files still registered, whose own teardown calls
  // Remove on this same object.
  ~UdbFileRegistry() { FreeAll(); }

  void Add(TUdbFile* file) {
    const std::lock_guard lock(mutex_);
    files_.push_back(file);
  }
  void Remove(TUdbFile* file) {
    const std::lock_guard lock(mutex_);
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
  }
  // `except` lets SetAlias skip the caller itself, so a case-only rename such as "MAIN" to "Main"
  // does not clash with its own old alias.
  TUdbFile* Find(std::string_view alias, const TUdbFile* except = nullptr) {
    if (alias.empty()) return nullptr;
    const std::lock_guard lock(mutex_);
    for (TUdbFile* file : files_)
      if (file != except && SameText(file->Alias(), alias)) return file;
    return nullptr;
  }
  // The lock is dropped before Free because Free reaches Remove, which takes the same
  // non-recursive mutex. Holding it here would deadlock.
  void FreeAll() {
    for (;;) {
      TUdbFile* last = nullptr;
      {
        const std::lock_guard lock(mutex_);
        if (files_.empty()) return;
        last = files_.back();
      }
      last->Free();  // leaves the list
    }
  }
  void SetHook(TUdbWrongPasswordHook hook) {
    const std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The hook is returned as a copy, so Check calls it without the lock, and a hook that installs
  // another hook does not deadlock.
  TUdbWrongPasswordHook Hook() {
    const std::lock_guard lock(mutex_);
    return hook_;
  }
  void SetSink(TUdbWarningSink sink) {
    const std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  TUdbWarningSink Sink() {
    const std::lock_guard lock(mutex_);
    return sink_;
  }

 private:
  std::mutex mutex_;
  std::vector<TUdbFile*> files_;
  TUdbWrongPasswordHook hook_;
  TUdbWarningSink sink_;
};

UdbFileRegistry& Registry() {
  // Made after the class information it outlives none of, so that the
  // files it frees at the end still find it.
  (void)TUdbFile::StaticClassInfo();
  static UdbFileRegistry registry;
  return registry;
}

// With no sink installed, the warning goes to standard error as "caption: text".
void ShowWarning(const std::string& caption, const std::string& text) {
  if (const TUdbWarningSink sink = Registry().Sink()) {
    sink(caption, text);
    return;
  }
  std::cerr << caption << ": " << text << '\n';
}

// The names are in the same order as the TOpenMode values and kModes.
const TTypeInfo& OpenModeType() {
  static const TTypeInfo info =
      TTypeInfo::Enumeration("TOpenMode", {"omShare", "omReadOnly", "omDenyWrite", "omExclusive"});
  return info;
}

}  // namespace

const TClassInfo& TUdbFile::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TUdbFile>("TUdbFile", TComponent::StaticClassInfo())
          .Factory<TComponent*>()
          .Property("Active", &TUdbFile::Active, &TUdbFile::SetActive, {.Default = false})
          .Property("Alias", &TUdbFile::Alias, &TUdbFile::SetAlias)
          .Property("FileName", &TUdbFile::FileName, &TUdbFile::SetFileName)
          .Property("TapePath", &TUdbFile::TapePath, &TUdbFile::SetTapePath)
          .Property("Mode", OpenModeType(), &TUdbFile::Mode, &TUdbFile::SetMode, {.Default = omShare}));
  return info;
}

TUdbFile::TUdbFile(TComponent* owner, FileEnv* env) : TComponent(owner), database_(env) {
  // The lambda captures `this`, so the database must not call it after the component is gone.
  database_.SetBeforeClose([this] {
    if (BeforeClose) BeforeClose(*this);
  });
  Registry().Add(this);
}

// Closing comes first, because it deactivates every attached table through tables_. The file is
// then taken out of the registry so that lookups no longer find it.
void TUdbFile::BeforeDestruction() {
  Destroying();
  SetActive(false);
  tables_.clear();
  Registry().Remove(this);
  TComponent::BeforeDestruction();
}

// Returns false for udbOk and true only when the hook asks for a retry after a wrong password.
// Every other code throws with this file's name.
bool TUdbFile::Check(int32_t code, std::string_view table, std::string_view field) {
  if (code == udbOk) return false;
  if (code == udbWrongPassword)
    if (const TUdbWrongPasswordHook hook = Registry().Hook(); hook && hook(*this)) return true;
  throw EUdbError(code, FileName(), table, field);
}

void TUdbFile::SetActive(bool active) {
  if (ComponentState().Contains(csLoading)) {
    streamedActive_ = active;
    return;
  }
  if (active == Active()) return;
  if (active) {
    if (BeforeOpen) BeforeOpen(*this);
    // Repeats the open while Check returns true. The loop ends once Open succeeds or Check throws.
    while (Check(database_.Open())) {
    }
    return;
  }
  while (!tables_.empty()) tables_.back()->SetActive(false);
  database_.Close();
}

void TUdbFile::Loaded() {
  TComponent::Loaded();
  if (streamedActive_) SetActive(true);
}

void TUdbFile::SetAlias(const std::string& alias) {
  if (alias == alias_) return;
  // When another file already holds the alias, a designer loading a form only gets a warning and
  // keeps an empty alias, and every other case throws. For example, "Main" against an existing
  // "MAIN" named File1 on Form1 reads "Alias <Main> already exist: Form1.File1".
  if (const TUdbFile* other = Registry().Find(alias, this)) {
    std::string owner = other->Owner() ? other->Owner()->Name() + "." : std::string();
    const std::string text = "Alias <" + alias + "> already exist: " + owner + other->Name();
    const TComponentStates state = ComponentState();
    if (!(state.Contains(csDesigning) && state.Contains(csLoading))) throw EUdbError2(text);
    ShowWarning("Warning", text);
    alias_.clear();
    return;
  }
  alias_ = alias.substr(0, kMaxAlias);
}

void TUdbFile::SetFileName(const std::string& name) {
  // An unchanged name is not passed to the database.
  if (name != FileName()) Check(database_.SetFileName(name));
}

void TUdbFile::SetTapePath(const std::string& path) {
  Check(database_.SetTapePath(path));
}

// For example, a database in udbModeDenyWrite is found at index 2, which gives omDenyWrite.
TOpenMode TUdbFile::Mode() const {
  const auto found = std::find(kModes.begin(), kModes.end(), database_.Mode());
  return static_cast<TOpenMode>(found - kModes.begin());
}

void TUdbFile::SetMode(TOpenMode mode) {
  // A mode of 4 or more is ignored without an error.
  if (mode != Mode() && mode < kModes.size()) Check(database_.SetMode(kModes[mode]));
}

void TUdbFile::SetPassword(const std::string& password) {
  if (password == kUdbPlainFormatPassword) {
    UdbCoderPtr coder = std::make_unique<TUdbNullCoder>();
    Check(database_.SetCoder(coder));
    return;
  }
  Check(database_.SetPassword(password));
}

// The engine takes keyFieldCount before pageSize, the reverse of this method's order. For a bad
// index of 3, the table part of the error reads "N 3".
void TUdbFile::GetTableInfo(int32_t index, std::string& name, uint16_t& pageSize, uint8_t& keyFieldCount) const {
  if (database_.GetTableInfo(index, name, keyFieldCount, pageSize) != udbOk)
    throw EUdbError(udbTableNotFound, FileName(), "N " + std::to_string(index));
}

void TUdbFile::AttachTable(TUdbTable* table) {
  // A table attached twice is still listed once.
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) tables_.push_back(table);
}

void TUdbFile::DetachTable(TUdbTable* table) {
  tables_.erase(std::remove(tables_.begin(), tables_.end(), table), tables_.end());
}

TUdbFile* FindUdbFile(std::string_view alias) {
  return Registry().Find(alias);
}

void SetUdbWrongPasswordHook(TUdbWrongPasswordHook hook) {
  Registry().SetHook(std::move(hook));
}

void SetUdbWarningSink(TUdbWarningSink sink) {
  Registry().SetSink(std::move(sink));
}

void FreeAllUdbFiles() {
  Registry().FreeAll();
}

}  // namespace qx
