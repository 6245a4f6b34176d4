// The copier between two of the embedded database pack's files: it carries
// the data of a source file into the structure of a destination file (a
// structure upgrade). The source is copied to a new temporary file beside
// the destination; that copy takes the destination's database settings,
// tables, columns and column types, its table "UPDATEVERSIONS" is emptied,
// and it is then renamed over the destination, so that a crash at any
// moment leaves either the old or the new destination. Files whose indexes
// differ are not copied. All database work goes through the driver
// TqxdbABS.
//
// Settings lists hold the databases' passwords: they are never logged, and
// no message carries their contents.
//
// Thread-safety: copies of different destinations may run at once; the
// files involved must not be open elsewhere.
#pragma once

#include <functional>
#include <string>

#include "db/qxDataBaseIntf.h"

namespace qx {

class TQXDBCopier4ABS final : public TQXDBCopier {
 public:
  static const TQXDBCopier4ABS* Class();

  const char* ClassName() const override { return "TQXDBCopier4ABS"; }

  // Upgrades whole files only: a table list that is given answers False at
  // once and touches nothing. True when the destination now holds the
  // upgraded copy of the source. False, with the destination unchanged,
  // when the two files' indexes differ or aligning the columns or clearing
  // the versions failed (that failure is swallowed). Raises, with the
  // destination unchanged and no temporary file left, when copying or
  // deleting files, opening either database, applying the settings or
  // reading and creating the tables fails.
  bool Copy(const std::string& sourceFile, const std::string& sourcePassword, const TStringList* tables,
            const std::string& destinationPassword, const std::string& destinationFile) const override;

  // Gives the database object db (of the pack's default session) the
  // settings of `newSettings` (name=value lines as qxDataBaseInfo writes
  // them) when its password, cipher algorithm, page size, pages per extent
  // or connection limit differ from `current`'s (case-sensitive). The
  // object is disconnected for the change and connected again afterwards,
  // also when the change fails. Raises Exception when db is not open or the
  // pack refuses the settings, EConvertError for a number that is not one,
  // and fails an assertion for a missing list.
  static void ChangeDataBaseSettingsIfNeeded(const std::string& db, const TStringList* current,
                                             const TStringList* newSettings);

  // Tests only: called with the temporary file's name once the upgraded
  // copy is complete and closed, just before it replaces the destination.
  // An empty hook (the default) does nothing.
  static void SetBeforeReplaceHookForTesting(std::function<void(const std::string&)> hook);

 private:
  TQXDBCopier4ABS() = default;
  ~TQXDBCopier4ABS() = default;
};

}  // namespace qx
