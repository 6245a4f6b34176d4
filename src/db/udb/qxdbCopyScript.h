// The copy script: which tables the table copier processes, with which
// task, which source records it takes (conditions) and which values it
// remembers for later tables (assignments).
//
// One table a line: `Table [Task] (cond, ...) {var = f1 + f2, ...}`. A
// condition is `[NOT ]f1 + f2 = value`, the value an integer (one field
// only) or a variable an earlier line assigned. Variables are sets of
// integer tuples; the copier fills them from the records it processes.
// Syntax errors raise EParseError and leave the script empty.
//
// Not thread-safe: a script belongs to one copier run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/collections/SortColl.h"
#include "platform/classes/Exceptions.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"

namespace qx {

class TDataSet;
class TField;

// A condition or assignment holds at most this many fields.
inline constexpr int32_t kMaxConditionValues = 100;

class EParseError : public Exception {
 public:
  // The message is the code's template, filled with `text` and the line
  // number (lineIndex + 1), translated, after "UDB copy script: ".
  EParseError(int32_t code, int32_t lineIndex, std::string text);
  const char* ClassName() const override { return "EParseError"; }

  int32_t Code() const { return code_; }
  int32_t LineIndex() const { return lineIndex_; }
  const std::string& Text() const { return text_; }

 private:
  int32_t code_;
  int32_t lineIndex_;
  std::string text_;
};

enum TCopyTask : int32_t { ctView, ctCopy, ctMove, ctRemove, ctVerify };

struct TScriptTable {
  std::string name;  // upper-cased
  TCopyTask task = ctCopy;
  bool hasTask = false;
  int32_t lineIndex = 0;
};

// A variable: a named set of integer tuples of one width. The anonymous
// variable of a constant condition holds that one integer.
class TTermItem {
 public:
  TTermItem(std::string name, int32_t width);
  const std::string& Name() const { return name_; }
  // The tuples, those collected so far included.
  TIntValuesList& Values() const {
    if (!collected_.empty()) MergeCollected();
    return *values_;
  }
  int32_t Width() const { return values_->Width(); }
  // Adds a tuple (cut or padded to the width). Tuples collected between two
  // reads of the values are merged in at once at the next read, so that
  // filling a variable from a whole table costs n log n.
  void Collect(std::span<const int32_t> tuple);

 private:
  void MergeCollected() const;

  std::string name_;
  TOwned<TIntValuesList> values_;
  mutable std::vector<int32_t> collected_;  // whole tuples of the width
};

// A condition or assignment of one table line; `fields` are bound to the
// source dataset's fields by BindForTable.
struct TBoundItem {
  std::string tableName;
  std::vector<std::string> fieldNames;
  std::vector<TField*> fields;
  TTermItem* variable = nullptr;
  bool negated = false;
  int32_t lineIndex = 0;
};

// Kept sorted by table name (ASCII case ignored), equal names in insertion
// order.
using TBoundCollection = std::vector<std::unique_ptr<TBoundItem>>;

// A variable the embedding application supplies, with the variable's values
// already in it: entered again after every reset, and with a table name also
// a condition of that table's line `lineIndex` over `fieldNames`.
class TPredefinedVariable : public TObject {
 public:
  TPredefinedVariable(std::unique_ptr<TTermItem> variable, std::string tableName,
                      std::vector<std::string> fieldNames, int32_t lineIndex, bool negated);

  TTermItem& Variable() const { return *variable_; }
  const std::string& TableName() const { return tableName_; }
  const std::vector<std::string>& FieldNames() const { return fieldNames_; }
  int32_t LineIndex() const { return lineIndex_; }
  bool Negated() const { return negated_; }

 protected:
  ~TPredefinedVariable() override = default;

 private:
  std::unique_ptr<TTermItem> variable_;
  std::string tableName_;
  std::vector<std::string> fieldNames_;
  int32_t lineIndex_;
  bool negated_;
};

// Releases one item of a list ClearList empties (see there).
void ReleaseListItem(TObject* item, bool ownsItems);

// Empties `list`, releasing its items from the last to the first. With
// `ownsItems`, an object that counts its own references (an item of a
// reference collection) is left alone: its count and its collection decide
// when it goes. Without, every item is released.
template <class T>
void ClearList(std::vector<T*>& list, bool ownsItems) {
  while (!list.empty()) {
    T* item = list.back();
    list.pop_back();
    ReleaseListItem(item, ownsItems);
  }
}

class TCopyScript {
 public:
  TCopyScript() = default;
  // Frees the predefined variables (ClearList, owning).
  ~TCopyScript();
  TCopyScript(const TCopyScript&) = delete;
  TCopyScript& operator=(const TCopyScript&) = delete;

  const TStringList& Lines() const { return lines_; }
  std::string Text() const { return lines_.Text(); }
  // Replaces the script and parses every line; a parse error empties the
  // script and passes the EParseError on.
  void SetText(const std::string& text);
  // Drops everything parsed and collected and parses the lines again.
  void Reset();

  const std::vector<TScriptTable>& Tables() const { return tables_; }
  const TBoundCollection& Conditions() const { return conditions_; }
  const TBoundCollection& Assignments() const { return assignments_; }
  // The variable of that name (ASCII case ignored), or null.
  TTermItem* FindVariable(const std::string& name) const;

  // Enters a predefined variable now and after every reset. The script
  // frees `entry` with itself, unless the entry counts its own references.
  void AddPredefined(TPredefinedVariable* entry);
  void AddPredefined(std::unique_ptr<TTermItem> variable, const std::string& tableName,
                     std::vector<std::string> fieldNames, int32_t lineIndex, bool negated);

  // The items of `collection` for the table's line, their fields bound to
  // `source`'s fields. A missing field raises Exception "<error>. Table
  // <name> skiped." (translated).
  static void BindForTable(const TBoundCollection& collection, const std::string& tableName, TDataSet& source,
                           int32_t lineIndex, std::vector<TBoundItem*>& bound);
  // Whether the source's current record passes every bound condition.
  static bool ConditionsMatch(const std::vector<TBoundItem*>& conditions);
  // Adds the tuple of the item's fields' values to its variable.
  static void ApplyAssignment(const TBoundItem& item);

 private:
  void Clear();
  void ParseLine(const std::string& line, int32_t lineIndex);
  void ParseCondition(const std::string& tableName, const std::string& text, int32_t lineIndex);
  void ParseAssignment(const std::string& tableName, const std::string& text, int32_t lineIndex);
  TTermItem* AddVariable(std::string name, int32_t width);
  void InsertVariable(TTermItem* variable);
  void EnterPredefined();
  void EnterPredefinedCondition(const TPredefinedVariable& entry);

  TStringList lines_;
  std::vector<TScriptTable> tables_;
  std::vector<TTermItem*> variables_;  // sorted by name; the parsed and the predefined
  std::vector<std::unique_ptr<TTermItem>> parsedVariables_;
  std::vector<TPredefinedVariable*> predefined_;
  TBoundCollection conditions_;
  TBoundCollection assignments_;
};

// Appends the line "<table> <task>", then "(<conditions>)" and
// "{<assignments>}" when given. Assignments need conditions (assertion).
void addScriptTable(TStringList& lines, const std::string& tableName, const std::string& task,
                    const std::string& assignments, const std::string& conditions);

}  // namespace qx
