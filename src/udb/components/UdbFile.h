// The component for one UDB file: it embeds the engine's `TODatabase`,
// opens it (asking a process-wide hook whether to try again after a wrong
// password), and is found by its alias, which `TUdbTable` components name.
//
// Every `TUdbFile` that exists is in a process-wide list, which the alias
// lookups search; the list and the wrong-password hook lock themselves, so
// files may be created, renamed and looked up from several threads. One
// component is still used by one thread at a time. Files left at the end
// of the process are freed then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "udb/storage/UdbDatabase.h"
#include "UdbError.h"
#include "platform/classes/Classes.h"

namespace qx {

class TUdbTable;
class TUdbFile;

// The open modes in the order of the engine's modes 66, 64, 34 and 18.
enum TOpenMode : uint8_t { omShare, omReadOnly, omDenyWrite, omExclusive };

using TUdbFileEvent = std::function<void(TUdbFile&)>;
// Asked after an open failed with a wrong password: true to try again (the
// hook may have set another password).
using TUdbWrongPasswordHook = std::function<bool(TUdbFile&)>;

// The warning an alias clash raises while a designer loads a form: shown,
// not raised. The console build writes it to standard error; a host may
// show it otherwise.
using TUdbWarningSink = std::function<void(const std::string& caption, const std::string& text)>;
void SetUdbWarningSink(TUdbWarningSink sink);

class TUdbFile : public TComponent {
  QX_DECLARE_CLASS()

  // The database reaches its file, and the long-value layer its side file,
  // through `env`, which must outlive the component.
  explicit TUdbFile(TComponent* owner, FileEnv* env = FileEnv::Default());

  bool Active() const { return database_.IsOpen(); }
  // Opens (BeforeOpen first; retried while the password is wrong and the
  // hook says so) or closes (every attached table first, the last first).
  // While loading from a stream the value is only remembered. Raises
  // EUdbError for a failing code.
  void SetActive(bool active);
  const std::string& Alias() const { return alias_; }
  // Raises EUdbError2 "Alias <A> already exist: OWNER.NAME" when another
  // file has the alias, letter case aside.
  void SetAlias(const std::string& alias);
  const std::string& FileName() const { return database_.FileName(); }
  void SetFileName(const std::string& name);
  std::string TapePath() const { return database_.GetTapePath(); }
  void SetTapePath(const std::string& path);
  // The index of the database's mode in omShare..omExclusive; 4 for none.
  TOpenMode Mode() const;
  void SetMode(TOpenMode mode);
  // "**PLAINFMT**" switches to the null coder; any other text is the
  // scrambler's password.
  void SetPassword(const std::string& password);

  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  int32_t GetTableCount() const { return database_.TableCount(); }
  // Raises code 13 with the table part "N " and the index for a bad index.
  void GetTableInfo(int32_t index, std::string& name, uint16_t& pageSize, uint8_t& keyFieldCount) const;

  TODatabase& Database() { return database_; }
  // Raises EUdbError for a non-zero code, with this file's name. Code 4
  // asks the wrong-password hook first: when it answers true nothing is
  // raised and the answer is true (the caller tries again).
  bool Check(int32_t code, std::string_view table = {}, std::string_view field = {});

  TUdbFileEvent BeforeOpen;
  TUdbFileEvent BeforeClose;

  // The tables using this file (not owned): TUdbTable attaches and
  // detaches itself.
  void AttachTable(TUdbTable* table);
  void DetachTable(TUdbTable* table);

  void Loaded() override;

 protected:
  void BeforeDestruction() override;

 private:
  TODatabase database_;
  std::string alias_;
  std::vector<TUdbTable*> tables_;
  bool streamedActive_ = false;
};

// The first file whose alias equals `alias`, ASCII case ignored; null for
// none or an empty alias.
TUdbFile* FindUdbFile(std::string_view alias);

// The wrong-password hook of the process; the default answers false.
void SetUdbWrongPasswordHook(TUdbWrongPasswordHook hook);

// Frees every file that still exists (the end of the process does it).
void FreeAllUdbFiles();

}  // namespace qx
