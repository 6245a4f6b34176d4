/*
 * Parses a copy script into table entries, condition and assignment items, and named variables
 * holding sets of integer tuples, and lets a copier filter records and collect values with them.
 * SetText and Reset both start from Clear, which drops the parsed state and re-enters the
 * predefined variables, then call ParseLine on each line. ParseLine splits a line into its table,
 * task, parenthesised conditions and braced assignments. A copier calls BindForTable for each
 * table line, ConditionsMatch for each record, and ApplyAssignment for matching records; later
 * conditions read the collected tuples through Values().
 */
#include "qxdbCopyScript.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>

#include "foundation/localisation/Localize.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/classes/Interfaced.h"
#include "platform/text/StrUtils.h"
#include "platform/data/DB.h"
#include "udb/dataset/UdbDataTable.h"

namespace qx {

namespace {

// Templates are looked up by error code; a code with no template gets nullptr and the generic text
// that ParseErrorMessage builds.
const char* TemplateOf(int32_t code) {
  switch (code) {
    case 1: return "Invalid Table Name '%s' in line %d.";
    case 2: return "Invalid Field Name '%s' in line %d.";
    case 3: return "Unknown parameter '%s' in line %d.";
    case 5: return "Invalid variable name '%s' in line %d.";
    case 8: return "Invalid Task identifier '%s' in line %d.";
    case 9: return "Invalid Fixed Field '%s' values count in line %d";
    case 10: return "Fields '%s' count in condition and key values count mismatch in line %d";
    default: return nullptr;
  }
}

std::string ParseErrorMessage(int32_t code, int32_t lineIndex, const std::string& text) {
  std::string detail;
  if (const char* format = TemplateOf(code))
    detail = TranslateText(Format(format, {text, lineIndex + 1}));
  else
    detail = IntToStr(code) + ": in line " + IntToStr(lineIndex) + " cause: " + text;
  return TranslateText("UDB copy script: ") + detail;
}

bool IsIdentChar(char c) {
  // The cast to unsigned char keeps a negative char within the range isalnum accepts.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// From `pos`, skips blanks and takes the characters that may continue an
// identifier; `pos` ends past them.
std::string ReadIdent(const std::string& line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  // Leading blanks are skipped, so the result is empty when the next character is '(' or '{', as
  // after "Orders" in "Orders (A=5)".
  const size_t start = pos;
  while (pos < line.size() && IsIdentChar(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

// The text between `open` (searched from `from`) and the next `close` (or
// the end of the line); false when there is no `open`.
bool Enclosed(const std::string& line, size_t from, char open, char close, std::string& inner) {
  const size_t start = line.find(open, from);
  if (start == std::string::npos) return false;
  // Without a closing character, everything after `open` is taken, so "T (A=5" still yields "A=5".
  const size_t end = line.find(close, start + 1);
  inner = line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  return true;
}

// The trimmed parts of `text` between the separators.
std::vector<std::string> SplitTrimmed(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Always returns at least one part: empty text gives one empty part, and "A++B" split on '+'
  // gives A, an empty part and B.
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool ParseTask(const std::string& word, TCopyTask& task) {
  static const char* const kWords[] = {"View", "Copy", "Move", "Remove", "Verify"};
  // The index is the enum value, so the words must stay in TCopyTask order: "move" matches at 2,
  // which is ctMove.
  for (int32_t i = 0; i < 5; ++i)
    if (SameText(word, kWords[i])) {
      task = static_cast<TCopyTask>(i);
      return true;
    }
  return false;
}

bool ParseInteger(const std::string& text, int32_t& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // Only text that from_chars consumes whole is accepted: "5" and "-3" pass, while "5x", "+5" and
  // values outside int32_t fail.
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// The field names of "f1 + f2"; each must be an identifier, and there are
// at most kMaxConditionValues of them.
std::vector<std::string> ParseFields(const std::string& text, int32_t lineIndex) {
  std::vector<std::string> fields = SplitTrimmed(text, '+');
  for (const std::string& field : fields)
    if (!IsValidIdent(field)) throw EParseError(2, lineIndex, field);
  // Names are checked before the count, so a bad name reports code 2 even in an overlong list; 101
  // good names raise code 9 with the whole text.
  if (static_cast<int32_t>(fields.size()) > kMaxConditionValues) throw EParseError(9, lineIndex, text);
  return fields;
}

// Inserts after the items of the same table name (ASCII case ignored).
void InsertByTable(TBoundCollection& collection, std::unique_ptr<TBoundItem> item) {
  // upper_bound places the new item after every item with an equal name, which keeps equal names
  // in insertion order.
  const auto place = std::upper_bound(collection.begin(), collection.end(), item,
                                      [](const std::unique_ptr<TBoundItem>& a, const std::unique_ptr<TBoundItem>& b) {
                                        return CompareText(a->tableName, b->tableName) < 0;
                                      });
  collection.insert(place, std::move(item));
}

// The bound fields' values of the source's current record.
std::vector<int32_t> TupleOf(const TBoundItem& item) {
  std::vector<int32_t> values;
  values.reserve(item.fields.size());
  // Reads through the fields that BindForTable stored, so the item must be bound to the dataset
  // that is now on the record.
  for (const TField* field : item.fields) values.push_back(FieldAsInteger(field));
  return values;
}

}  // namespace

EParseError::EParseError(int32_t code, int32_t lineIndex, std::string text)
    : Exception(ParseErrorMessage(code, lineIndex, text)), code_(code), lineIndex_(lineIndex), text_(std::move(text)) {}

TTermItem::TTermItem(std::string name, int32_t width) : name_(std::move(name)), values_(new TIntValuesList(width)) {}

void TTermItem::Collect(std::span<const int32_t> tuple) {
  const auto width = static_cast<size_t>(Width());
  const size_t at = collected_.size();
  // A full slot of zeros is reserved before copying what fits: with width 2, {7} becomes 7, 0 and
  // {7, 8, 9} becomes 7, 8.
  collected_.resize(at + width, 0);
  std::copy_n(tuple.begin(), std::min(tuple.size(), width),
              collected_.begin() + static_cast<std::ptrdiff_t>(at));
}

void TTermItem::MergeCollected() const {
  std::vector<int32_t> tuples;
  // Swapping empties collected_ before the values are added, so the Values() call that started the
  // merge does not merge again.
  tuples.swap(collected_);
  // One tuple (a variable read after every record) goes straight to its place.
  if (tuples.size() == static_cast<size_t>(Width()))
    values_->AddValues(tuples);
  else
    values_->AddManyValues(tuples);
}

void TCopyScript::SetText(const std::string& text) {
  // Clear runs first so nothing from the previous script survives; the error path also empties
  // lines_, so Lines() and Tables() are empty after a failed parse.
  Clear();
  lines_.SetText(text);
  try {
    for (int32_t i = 0; i < lines_.Count(); ++i) ParseLine(lines_.Strings(i), i);
  } catch (const EParseError&) {
    lines_.Clear();
    Clear();
    throw;
  }
}

void TCopyScript::Reset() {
  // Clear frees the parsed variables and their collected tuples; predefined variables keep their
  // values, because only their entries are inserted again.
  Clear();
  for (int32_t i = 0; i < lines_.Count(); ++i) ParseLine(lines_.Strings(i), i);
}

void TCopyScript::Clear() {
  // The items that hold raw pointers to parsed variables are dropped before parsedVariables_ frees
  // those variables.
  tables_.clear();
  conditions_.clear();
  assignments_.clear();
  variables_.clear();
  parsedVariables_.clear();
  EnterPredefined();
}

TTermItem* TCopyScript::FindVariable(const std::string& name) const {
  // A linear scan of the sorted list; among equal names, the one inserted first is found, because
  // InsertVariable places later ones after it.
  for (TTermItem* variable : variables_)
    if (SameText(variable->Name(), name)) return variable;
  return nullptr;
}

void TCopyScript::InsertVariable(TTermItem* variable) {
  const auto place = std::upper_bound(variables_.begin(), variables_.end(), variable,
                                      [](const TTermItem* a, const TTermItem* b) {
                                        return CompareText(a->Name(), b->Name()) < 0;
                                      });
  variables_.insert(place, variable);
}

TTermItem* TCopyScript::AddVariable(std::string name, int32_t width) {
  // parsedVariables_ owns the variable, while variables_ keeps only the pointer for lookup.
  parsedVariables_.push_back(std::make_unique<TTermItem>(std::move(name), width));
  InsertVariable(parsedVariables_.back().get());
  return parsedVariables_.back().get();
}

TPredefinedVariable::TPredefinedVariable(std::unique_ptr<TTermItem> variable, std::string tableName,
                                         std::vector<std::string> fieldNames, int32_t lineIndex, bool negated)
    : variable_(std::move(variable)),
      tableName_(std::move(tableName)),
      fieldNames_(std::move(fieldNames)),
      lineIndex_(lineIndex),
      negated_(negated) {
  // A variable that becomes a condition needs one field name per tuple element; without a table
  // name, the field names are not checked.
  QX_ASSERT(variable_ && (tableName_.empty() || variable_->Width() == static_cast<int32_t>(fieldNames_.size())),
            "TCopyScript.AddPredefined: inconsistent predefined variable");
}

void ReleaseListItem(TObject* item, bool ownsItems) {
  // The system's counting objects are reference items, which their
  // collection frees when the last holder lets go.
  if (ownsItems && dynamic_cast<IInterface*>(item)) return;
  FreeObject(item);
}

TCopyScript::~TCopyScript() {
  // Releases entries from the last to the first; entries that count their own references are left
  // to their holders.
  ClearList(predefined_, true);
}

void TCopyScript::AddPredefined(TPredefinedVariable* entry) {
  QX_ASSERT(entry, "TCopyScript.AddPredefined: no predefined variable");
  predefined_.push_back(entry);
  // The entry is entered now and is also kept in predefined_, so every later Clear enters it
  // again.
  InsertVariable(&entry->Variable());
  if (!entry->TableName().empty()) EnterPredefinedCondition(*entry);
}

void TCopyScript::AddPredefined(std::unique_ptr<TTermItem> variable, const std::string& tableName,
                                std::vector<std::string> fieldNames, int32_t lineIndex, bool negated) {
  AddPredefined(new TPredefinedVariable(std::move(variable), tableName, std::move(fieldNames), lineIndex, negated));
}

void TCopyScript::EnterPredefinedCondition(const TPredefinedVariable& entry) {
  auto item = std::make_unique<TBoundItem>();
  item->tableName = entry.TableName();
  item->fieldNames = entry.FieldNames();
  item->variable = &entry.Variable();
  item->negated = entry.Negated();
  item->lineIndex = entry.LineIndex();
  // The condition applies only to the table line whose index equals entry.LineIndex(), because
  // BindForTable matches on both the name and the line.
  InsertByTable(conditions_, std::move(item));
}

void TCopyScript::EnterPredefined() {
  for (const TPredefinedVariable* entry : predefined_) {
    InsertVariable(&entry->Variable());
    if (!entry->TableName().empty()) EnterPredefinedCondition(*entry);
  }
}

void TCopyScript::ParseLine(const std::string& rawLine, int32_t lineIndex) {
  const std::string line = Trim(rawLine);
  // A blank line adds no table but keeps its index, so later tables keep their line numbers.
  if (line.empty()) return;
  size_t pos = 0;
  const std::string tableName = ReadIdent(line, pos);
  // When no identifier can be read, the whole trimmed line is reported instead of an empty name.
  if (!IsValidIdent(tableName)) throw EParseError(1, lineIndex, tableName.empty() ? line : tableName);

  // tables_ stores the name upper-cased, while the items below keep the name as written;
  // BindForTable compares the two ignoring case.
  TScriptTable table{UpperCase(tableName), ctCopy, false, lineIndex};
  const std::string taskWord = ReadIdent(line, pos);
  if (!taskWord.empty()) {
    // An unknown word such as "Delete" raises code 8; without a word, the task stays ctCopy and
    // hasTask stays false.
    if (!IsValidIdent(taskWord) || !ParseTask(taskWord, table.task)) throw EParseError(8, lineIndex, taskWord);
    table.hasTask = true;
  }
  tables_.push_back(table);

  std::string inner;
  // Both searches start after the task word, and "()" adds nothing. Conditions are parsed before
  // assignments, so a condition cannot use a variable assigned on its own line.
  if (Enclosed(line, pos, '(', ')', inner) && !Trim(inner).empty())
    for (const std::string& condition : SplitTrimmed(inner, ',')) ParseCondition(tableName, condition, lineIndex);
  if (Enclosed(line, pos, '{', '}', inner) && !Trim(inner).empty())
    for (const std::string& assignment : SplitTrimmed(inner, ',')) ParseAssignment(tableName, assignment, lineIndex);
}

void TCopyScript::ParseCondition(const std::string& tableName, const std::string& text, int32_t lineIndex) {
  // A condition without "=" is refused: ignoring it and the rest of the list
  // would widen a filtered Remove to every record.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) throw EParseError(3, lineIndex, text);
  auto item = std::make_unique<TBoundItem>();
  item->tableName = tableName;
  item->lineIndex = lineIndex;
  std::string fieldsText = Trim(text.substr(0, equals));
  // The prefix is the four characters "NOT " in any case: "not OrderId=Ids" is negated, while
  // "NOTE=1" stays a field name.
  if (fieldsText.size() >= 4 && SameText(fieldsText.substr(0, 4), "NOT ")) {
    item->negated = true;
    fieldsText = Trim(fieldsText.substr(4));
  }
  item->fieldNames = ParseFields(fieldsText, lineIndex);
  const std::string value = Trim(text.substr(equals + 1));
  int32_t constant = 0;
  // An integer value creates an anonymous variable of width 1 that holds it; "A+B=5" raises code
  // 9, because a constant can match only one field.
  if (ParseInteger(value, constant)) {
    if (item->fieldNames.size() != 1) throw EParseError(9, lineIndex, fieldsText);
    item->variable = AddVariable(std::string(), 1);
    const int32_t values[] = {constant};
    item->variable->Values().AddValues(values);
  } else {
    // Otherwise the value must name a variable that already exists, from an earlier line or a
    // predefined entry: code 5 when none is found, code 10 on a width mismatch.
    item->variable = IsValidIdent(value) ? FindVariable(value) : nullptr;
    if (!item->variable) throw EParseError(5, lineIndex, value);
    if (item->variable->Width() != static_cast<int32_t>(item->fieldNames.size()))
      throw EParseError(10, lineIndex, value);
  }
  InsertByTable(conditions_, std::move(item));
}

void TCopyScript::ParseAssignment(const std::string& tableName, const std::string& text, int32_t lineIndex) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) throw EParseError(3, lineIndex, text);
  auto item = std::make_unique<TBoundItem>();
  item->tableName = tableName;
  item->lineIndex = lineIndex;
  // Fields are parsed before the name, so a bad field name reports code 2 ahead of a bad variable
  // name.
  item->fieldNames = ParseFields(Trim(text.substr(equals + 1)), lineIndex);
  const std::string name = Trim(text.substr(0, equals));
  if (!IsValidIdent(name)) throw EParseError(5, lineIndex, name);
  const int32_t width = static_cast<int32_t>(item->fieldNames.size());
  // Reusing an existing variable lets several lines add tuples to one set; the width must match,
  // so "Ids=Id, Ids=A+B" raises code 10.
  item->variable = FindVariable(name);
  if (!item->variable)
    item->variable = AddVariable(name, width);
  else if (item->variable->Width() != width)
    throw EParseError(10, lineIndex, name);
  InsertByTable(assignments_, std::move(item));
}

void TCopyScript::BindForTable(const TBoundCollection& collection, const std::string& tableName, TDataSet& source,
                               int32_t lineIndex, std::vector<TBoundItem*>& bound) {
  bound.clear();
  for (const auto& item : collection) {
    // Items of the same table on another line are skipped, so a table listed twice gets only the
    // items of its own line.
    if (!SameText(item->tableName, tableName) || item->lineIndex != lineIndex) continue;
    QX_ASSERT(item->variable && !item->fieldNames.empty() &&
                  item->variable->Width() == static_cast<int32_t>(item->fieldNames.size()),
              "TCopyScript.BindForTable: inconsistent bound item");
    // Fields are bound again on every call, so the same items can serve a newly opened dataset.
    item->fields.clear();
    for (const std::string& name : item->fieldNames) {
      try {
        item->fields.push_back(&source.FieldByName(name));
      } catch (const Exception& e) {
        // A failed field lookup is rethrown with the table name appended.
        throw Exception(Format(TranslateText("%s. Table %s skiped."), {e.Message(), tableName}));
      }
    }
    bound.push_back(item.get());
  }
}

bool TCopyScript::ConditionsMatch(const std::vector<TBoundItem*>& conditions) {
  for (const TBoundItem* condition : conditions) {
    // Values() first merges the tuples collected since the last read, so assignments applied on
    // earlier tables are seen.
    const bool found = condition->variable->Values().HasValues(TupleOf(*condition));
    // A condition fails when membership equals negation: a plain condition needs the tuple
    // present, a NOT condition needs it absent. An empty list matches every record.
    if (found == condition->negated) return false;
  }
  return true;
}

void TCopyScript::ApplyAssignment(const TBoundItem& item) {
  // The tuple is only queued; it joins the set at the next Values() read.
  item.variable->Collect(TupleOf(item));
}

void addScriptTable(TStringList& lines, const std::string& tableName, const std::string& task,
                    const std::string& assignments, const std::string& conditions) {
  QX_ASSERT(assignments.empty() || !conditions.empty(),
            "copier.addScriptTable: I dont know is it possible to use variables without a condition, pls, check "
            "and fix it, if you need");
  // No space goes between the task and the brackets, giving "Items Move(Id=Ids){Ids=Id}";
  // ParseLine accepts this because it searches for the brackets.
  std::string line = tableName + " " + task;
  if (!conditions.empty()) line += "(" + conditions + ")";
  if (!assignments.empty()) line += "{" + assignments + "}";
  lines.Add(line);
}

}  // namespace qx
