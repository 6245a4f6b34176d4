#include "qxDataBaseABSCopier.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "db/abs/qxDataBaseABS.h"
#include "platform/classes/Assert.h"
#include "platform/files/Files.h"
#include "platform/files/OSError.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "standins/absdb/ABSSession.h"
#include "standins/absdb/ABSTable.h"
#include "standins/absdb/ABSTypes.h"

namespace qx {

using absdb::QuoteIdentifier;
using absdb::TABSTable;

namespace {

std::mutex hookLock;
std::function<void(const std::string&)> beforeReplaceHook;

void RunBeforeReplaceHook(const std::string& temporaryFile) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard guard(hookLock);
    hook = beforeReplaceHook;
  }
  if (hook) hook(temporaryFile);
}

const TqxdbABS& Driver() {
  return *TqxdbABS::Class();
}

struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareText(a, b) < 0; }
};

// Names compared as the pack compares table and column names.
using NameSet = std::map<std::string, std::string, NameLess>;  // name -> its spelling in the file

NameSet TableNames(const std::string& db) {
  TStringList names;
  Driver().getTableList(db, "", names);
  NameSet set;
  for (int32_t i = 0; i < names.Count(); ++i) set.emplace(names.Strings(i), names.Strings(i));
  return set;
}

void Execute(const std::string& db, const std::string& sql) {
  TStringList lines;
  lines.SetText(sql);
  Driver().executeQueryText(db, lines, {});
}

// The table of db through the driver, as the pack's table object.
TABSTable& TableOf(IDataSetLink& link) {
  auto* table = dynamic_cast<TABSTable*>(link.DataSet());
  QX_ASSERT(table != nullptr, "TQXDBCopier4ABS: not a table of the pack");
  return *table;
}

// What the alignment compares of one table.
struct TableShape {
  std::vector<std::pair<std::string, std::string>> fields;  // name, type text
  std::string indexText;                                    // a line "name=fields" per index
};

TableShape ShapeOf(const std::string& db, const std::string& tableName) {
  Ref<IDataSetLink> link = Driver().openTable(db, tableName);
  TABSTable& table = TableOf(*link);
  table.Open();
  TableShape shape;
  for (const absdb::TABSAdvFieldDef& def : table.AdvFieldDefs())
    shape.fields.emplace_back(def.Name, absdb::TypeText(def.DataType, def.Size));
  TStringList lines;
  for (int32_t i = 0; i < table.IndexDefs().Count(); ++i)
    lines.Add(table.IndexDefs().Items(i).Name + "=" + table.IndexDefs().Items(i).Fields);
  shape.indexText = lines.Text();
  return shape;
}

using Shapes = std::map<std::string, TableShape, NameLess>;

Shapes ShapesOf(const std::string& db) {
  Shapes shapes;
  for (const auto& [name, spelling] : TableNames(db)) shapes.emplace(spelling, ShapeOf(db, spelling));
  return shapes;
}

// Equal when the same tables have indexes and each such table's index lines
// are equal, ASCII case ignored.
bool IndexesEqual(const Shapes& a, const Shapes& b) {
  std::map<std::string, std::string, NameLess> indexedA, indexedB;
  for (const auto& [name, shape] : a)
    if (!shape.indexText.empty()) indexedA.emplace(name, shape.indexText);
  for (const auto& [name, shape] : b)
    if (!shape.indexText.empty()) indexedB.emplace(name, shape.indexText);
  if (indexedA.size() != indexedB.size()) return false;
  for (const auto& [name, text] : indexedA) {
    const auto other = indexedB.find(name);
    if (other == indexedB.end() || !SameText(text, other->second)) return false;
  }
  return true;
}

const std::string* TypeOfField(const TableShape& shape, const std::string& field) {
  for (const auto& [name, type] : shape.fields)
    if (SameText(name, field)) return &type;
  return nullptr;
}

// Gives table `table` of the copy the destination's columns and types.
void AlignColumns(const std::string& copy, const std::string& table, const TableShape& ours,
                  const TableShape& theirs) {
  const std::string quotedTable = QuoteIdentifier(table);
  for (const auto& field : ours.fields)
    if (!TypeOfField(theirs, field.first))
      Execute(copy, "ALTER TABLE " + quotedTable + " DROP COLUMN " + QuoteIdentifier(field.first));
  for (const auto& [field, type] : theirs.fields) {
    const std::string* ourType = TypeOfField(ours, field);
    if (!ourType)
      Execute(copy,
              "ALTER TABLE " + quotedTable + " ADD (" + QuoteIdentifier(field) + " " + Trim(type) + ")");
    else if (Trim(*ourType) != Trim(type))
      Execute(copy, "ALTER TABLE " + quotedTable + " MODIFY (" + QuoteIdentifier(field) + " " + type + ")");
  }
}

// Gives the copy the destination's tables: the missing ones made from the
// destination's structure, the extra ones dropped.
void MatchTables(const std::string& copy, const std::string& destination) {
  const NameSet ours = TableNames(copy), theirs = TableNames(destination);
  for (const auto& [name, spelling] : theirs)
    if (!ours.count(name)) {
      Ref<IDataSetLink> link = Driver().openTable(destination, spelling);
      Execute(copy, TableOf(*link).StructureSQL());
    }
  for (const auto& [name, spelling] : ours)
    if (!theirs.count(name)) Execute(copy, "DROP TABLE " + QuoteIdentifier(spelling));
}

// The copy's settings made the destination's. The lists hold both
// passwords and live only here.
void MatchSettings(const std::string& copy, const std::string& destination) {
  TStringList ours, theirs;
  Driver().qxDataBaseInfo(copy, ours);
  Driver().qxDataBaseInfo(destination, theirs);
  TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded(copy, &ours, &theirs);
}

// Steps 3 to 11 of an upgrade on the two open databases: true when the copy
// now has the destination's structure.
bool Upgrade(const std::string& copy, const std::string& destination) {
  MatchSettings(copy, destination);
  MatchTables(copy, destination);
  const Shapes ours = ShapesOf(copy), theirs = ShapesOf(destination);
  if (!IndexesEqual(ours, theirs)) return false;
  try {
    for (const auto& [table, shape] : ours) {
      const auto other = theirs.find(table);
      if (other != theirs.end()) AlignColumns(copy, table, shape, other->second);
    }
    if (TableNames(copy).count("UPDATEVERSIONS"))
      Execute(copy, "DELETE FROM " + QuoteIdentifier("UPDATEVERSIONS"));
  } catch (const Exception&) {
    return false;
  }
  return true;
}

// The temporary copy of the source: a file of a new, unique name in the
// destination's folder (so that the rename stays on one file system and
// never meets a file of someone else's). Removed when it goes, unless it
// was put in the destination's place.
class TemporaryCopy {
 public:
  TemporaryCopy(const std::string& source, const std::string& destination)
      : path_(CreateUniqueFile(ChangeFileExt(destination, "") + ".", ".tmp")) {
    if (path_.empty()) RaiseOSError(errno);
    if (!CopyFile(source, path_, false)) {
      const int error = errno;
      unlink(path_.c_str());
      RaiseOSError(error);
    }
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;
  ~TemporaryCopy() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  const std::string& Path() const { return path_; }

  void ReplaceDestination(const std::string& destination) {
    if (!ReplaceFile(path_, destination)) RaiseOSError(errno);
    path_.clear();
  }

  // Deletes the file when it is still there.
  void Remove() {
    if (path_.empty()) return;
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) RaiseOSError(errno);
    path_.clear();
  }

 private:
  std::string path_;
};

// A database opened through the driver under its file name, closed when it
// goes (an explicit Close raises what closing raises).
class OpenedDatabase {
 public:
  OpenedDatabase(const std::string& fileName, const std::string& password) : db_(fileName) {
    try {
      Driver().openDataBase(fileName, password, db_);
    } catch (...) {
      // A failed open keeps its transaction manager; no one will use it.
      TQXDBIntf::removeTransactionManager(db_);
      throw;
    }
  }
  OpenedDatabase(const OpenedDatabase&) = delete;
  OpenedDatabase& operator=(const OpenedDatabase&) = delete;
  ~OpenedDatabase() {
    if (open_) {
      try {
        Driver().closeDataBase(db_);
      } catch (...) {
        // Unwinding from another failure, which is the one to report.
      }
    }
  }

  const std::string& Name() const { return db_; }

  void Close() {
    open_ = false;
    Driver().closeDataBase(db_);
  }

 private:
  const std::string db_;
  bool open_ = true;
};

// The named settings, in the order they are compared.
constexpr const char* kSettingNames[] = {"password", "crypto_algorithm", "page_size", "page_count_in_extent",
                                         "max_connections"};

bool SameSettings(const TStringList& a, const TStringList& b) {
  for (const char* name : kSettingNames)
    if (a.Values(name) != b.Values(name)) return false;
  return true;
}

absdb::TABSDatabaseSettings SettingsFrom(const TStringList& list) {
  absdb::TABSDatabaseSettings settings;
  settings.Password = list.Values("password");
  settings.CryptoAlgorithm = list.Values("crypto_algorithm");
  settings.PageSize = StrToInt(list.Values("page_size"));
  settings.PageCountInExtent = StrToInt(list.Values("page_count_in_extent"));
  settings.MaxConnections = StrToInt(list.Values("max_connections"));
  return settings;
}

}  // namespace

const TQXDBCopier4ABS* TQXDBCopier4ABS::Class() {
  static const TQXDBCopier4ABS copier;
  return &copier;
}

void TQXDBCopier4ABS::SetBeforeReplaceHookForTesting(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(hookLock);
  beforeReplaceHook = std::move(hook);
}

bool TQXDBCopier4ABS::Copy(const std::string& sourceFile, const std::string& sourcePassword,
                           const TStringList* tables, const std::string& destinationPassword,
                           const std::string& destinationFile) const {
  if (tables) return false;
  TemporaryCopy temporary(sourceFile, destinationFile);
  bool upgraded = false;
  {
    OpenedDatabase copy(temporary.Path(), sourcePassword);
    OpenedDatabase destination(destinationFile, destinationPassword);
    upgraded = Upgrade(copy.Name(), destination.Name());
    destination.Close();
    copy.Close();
  }
  if (upgraded) {
    RunBeforeReplaceHook(temporary.Path());
    temporary.ReplaceDestination(destinationFile);
  }
  temporary.Remove();
  return upgraded;
}

void TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded(const std::string& db, const TStringList* current,
                                                     const TStringList* newSettings) {
  absdb::TABSDatabase* database = TqxdbABS::FindDatabase(db);
  if (!database)
    throw Exception("TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: unable to find database (%S)", {db});
  QX_ASSERT(current != nullptr, "TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: argument ACurParam is nil");
  QX_ASSERT(newSettings != nullptr,
            "TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: argument ANewParam is nil");
  if (SameSettings(*current, *newSettings)) return;

  database->Close();
  std::string errorText;
  bool changed = false;
  try {
    changed = database->ChangeDatabaseSettings(SettingsFrom(*newSettings), errorText);
  } catch (...) {
    database->Open();
    throw;
  }
  database->Open();
  if (!changed)
    throw Exception("TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: unable ChangeDatabaseSettings (%S): %S",
                    {db, errorText});
}

}  // namespace qx
