/*
 * Copies, moves, verifies, lists or removes the records of one database's tables into or against
 * another database, table by table, as a table script directs. Run reads the table list and
 * reports start and end, and RunPass applies each table's task. CopyTable pairs the fields, binds
 * the script's conditions and assignments, and walks the source records in source order or in
 * destination-key order while BatchLock holds the UDB tables' locks. For each record it copies
 * fields (CopyRecord, CopySameType or ConvertField), checks them (VerifyRecord, CompareRecord) or
 * gathers the record for removal. Start, finish and exception reports share one mutex-guarded
 * state across all copiers, and each copier drops repeated messages within a run.
 */
#include "qxdbCopier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>

#include "foundation/errors/errors.h"
#include "foundation/helpers/VarRecUt.h"
#include "foundation/localisation/Localize.h"
#include "platform/data/DB.h"
#include "platform/files/Streams.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "udb/components/UdbTableComponent.h"
#include "udb/dataset/UdbDataTable.h"

namespace qx {

namespace {

// Codes 71 to 82 index kTemplates by code minus 71, so the templates must stay in code order; code
// 78 has a template but no name here.
constexpr int32_t kMsgTypeMismatch = 71, kMsgSizeMismatch = 72, kMsgToInteger = 73, kMsgToComp = 74,
                  kMsgToDouble = 75, kMsgToDate = 76, kMsgSortField = 77, kMsgTaskNotAllowed = 79,
                  kMsgRecordMissing = 80, kMsgRecordCount = 81, kMsgNoFieldData = 82;
// Converts between day numbers and large-integer millisecond counts: day 2 is 172800000 ms.
constexpr int64_t kMsPerDay = 86400000;
// The error framework's code of a blob that could not be copied.
constexpr int32_t kBlobReadError = 4155;

// The placeholders are filled by Format from a message's arguments, in order, after the template
// is translated.
const char* const kTemplates[] = {
    "Type mismatch: Table '%s': Fields %s -> %s.",
    "Size mismatch: Table '%s': Fields %s -> %s.",
    "Invalid to Integer: Table '%s': Fields %s -> %s.",
    "Invalid to Comp: Table '%s': Fields %s -> %s.",
    "Invalid to Double: Table '%s': Fields %s -> %s.",
    "Invalid to Date: Table '%s': Fields %s -> %s.",
    "Sort field '%s' not found in source table '%s'.",
    "Sort key missing: Table '%s'.",
    "Task %d is not allowed in the context of Task %d.",
    "Whole record missing (table: %s, recno: %d)",
    "Different record count (table: %s)",
    "No field data copied (table: %s, field: %s)",
};

// The reporting state every run shares.
struct SharedReporting {
  // Guards every field below. It is released before any callback runs, so a handler may report
  // again without waiting on it.
  std::mutex lock;
  // A template appended to the Started, Finished and Failed words; each Run sets it.
  std::string progressContext;
  // Exception texts already reported. This file never clears it, so a text is reported once per
  // process unless reportEvery is set.
  std::set<std::string> reportedExceptions;
  bool reportEvery = false;
  // Depth of nested runs. Only the outermost start reports Started, and Finished or Failed is
  // reported only when the depth returns to zero.
  int32_t nesting = 0;
};

// A function-local static, built once on first use and shared by every copier.
SharedReporting& Shared() {
  static SharedReporting shared;
  return shared;
}

// Whether a table's own task may run inside a run of the given task: a Move run accepts View,
// Copy, Move and Remove tables but not Verify ones. A value outside the listed tasks gives false.
bool TaskAllowed(TCopyTask run, TCopyTask table) {
  switch (run) {
    case ctView: return table == ctView;
    case ctCopy:
    case ctMove: return table != ctVerify;
    case ctRemove: return table == ctView || table == ctRemove;
    case ctVerify: return table == ctVerify;
  }
  return false;
}

bool Copies(TCopyTask task) {
  return task == ctCopy || task == ctMove;
}

// Verify writes nothing, but it needs a destination to compare against.
bool NeedsDestination(TCopyTask task) {
  return task == ctCopy || task == ctMove || task == ctVerify;
}

// The next change counter: the largest positive value is followed by 1.
void IncreaseVersion(IqxTable& table) {
  try {
    const int32_t version = table.GetVersion();
    table.SetVersion(version == std::numeric_limits<int32_t>::max() ? 1 : version + 1);
  } catch (const Exception&) {
    // A version that cannot be kept does not undo the copied data.
  }
}

bool IsIntegerType(TFieldType type) {
  return type == ftSmallint || type == ftInteger;
}

// The integer a field of an integer type holds: a number outside it is
// refused, never wrapped.
bool FitsIntegerField(TFieldType type, int64_t value) {
  // Smallint takes -32768..32767 and every other type takes the 32-bit range, so 40000 is refused
  // for Smallint and accepted for Integer.
  return type == ftSmallint ? value >= INT16_MIN && value <= INT16_MAX
                            : value >= INT32_MIN && value <= INT32_MAX;
}

// `value` rounded half to even, when a 64-bit integer holds it.
std::optional<int64_t> RoundedInt64(double value) {
  // 2^63 is exact as a double; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  // Under the default rounding mode this rounds 2.5 to 2 and 3.5 to 4.
  const double rounded = std::nearbyint(value);
  // The negated test refuses NaN too, because every comparison with NaN is false; -2^63 passes and
  // 2^63 is refused.
  if (!(rounded >= -kLimit && rounded < kLimit)) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

// A day number a date field can hold (its stored form is 32-bit).
bool FitsDateField(double days) {
  // Checks the whole-day part, truncated toward zero, so -0.5 counts as day 0.
  return std::trunc(days) >= INT32_MIN && std::trunc(days) <= INT32_MAX;
}

// Two upper-case digits per byte, high half first: byte 0x3C gives "3C", and empty input gives
// empty text.
std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// Accepts either letter case and gives -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hexadecimal digits as bytes; a pair that is not one raises.
std::string BytesOfHex(const std::string& text) {
  std::string bytes;
  // The loop needs a full pair, so an odd trailing digit is dropped without error: "ABC" gives the
  // single byte 0xAB.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) throw EConvertError(Format("'%s' is not a valid hexadecimal value", {text}));
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

// The text as a date: a number of days. The platform has no date-text
// reader, so a date text counts as not a date.
std::optional<double> DateOfText(const std::string& text) {
  return TryStrToFloat(text);
}

// The argument kinds that the fallback template in Message joins as text.
bool IsTextArgument(const TVarRec& arg) {
  return arg.VType == vtString || arg.VType == vtAnsiString || arg.VType == vtPChar;
}

// Holds the locks of the UDB tables a copy works on over batches of
// records, so that reading a record's page or looking for another process's
// changes does not take and release a lock each time; between batches the
// tables are free for other processes. Other datasets are left alone. The
// copier's events run while the locks are held: a handler that changes one
// of these tables must do it through the copier's own datasets, not through
// another handle of the file, which would wait for the lock forever.
class BatchLock {
 public:
  // Records handled under one hold of the locks before they are released.
  static constexpr int32_t kRecords = 1024;
  // A walk by record numbers gathered beforehand (a key order, records to
  // remove) holds the locks to its end: another process's insert or delete
  // would make those numbers name other records.
  static constexpr int32_t kWholeTable = INT32_MAX;

  // Keeps only the datasets that are UDB tables with a table behind them. A null entry, such as a
  // missing destination, casts to null and is skipped.
  BatchLock(std::initializer_list<TDataSet*> datasets, int32_t batchRecords) : batchRecords_(batchRecords) {
    for (TDataSet* dataset : datasets)
      if (auto* udb = dynamic_cast<TUdbDataTable*>(dataset); udb && udb->UdbTable())
        tables_.push_back(udb->UdbTable());
  }
  // Not copyable, so a table's lock is never released twice.
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;
  // Releases locks still held when a walk leaves early by exception; an unlock failure is dropped
  // here.
  ~BatchLock() {
    try {
      Release();
    } catch (const Exception&) {
      // Leaving on another failure: that one is reported.
    }
  }

  // Before a record: takes the locks at the start of a batch.
  void Enter() {
    // A batch already open makes this a no-op, so calling it before every record is cheap.
    if (held_ > 0 || tables_.empty()) return;
    for (TUdbTable* table : tables_) {
      // Counts each lock as it is taken, so if a Lock call raises, Release unlocks only the tables
      // actually locked.
      table->Lock();
      ++held_;
    }
  }
  // After a record: releases the locks at the end of a batch.
  void Leave() {
    // With the default limit, the 1024th Leave ends the batch. With kWholeTable the count never
    // realistically reaches the limit, so only an explicit Release frees the tables.
    if (++records_ >= batchRecords_) Release();
  }
  // Unlocks in the reverse order of locking and restarts the record count. Calling it with nothing
  // held does nothing.
  void Release() {
    records_ = 0;
    while (held_ > 0) tables_[static_cast<size_t>(--held_)]->Unlock();
  }

 private:
  // Not owned: the datasets keep these tables alive.
  std::vector<TUdbTable*> tables_;
  const int32_t batchRecords_;
  int32_t held_ = 0;
  int32_t records_ = 0;
};

}  // namespace

// When set, an exception text already reported is reported again.
void SetReportEveryCopierException(bool value) {
  std::lock_guard guard(Shared().lock);
  Shared().reportEvery = value;
}

// Must be called from inside a catch handler: the bare throw rethrows the current exception, and
// with none active the program terminates. An exception that is not an Exception propagates out of
// this call.
void ReportCopierException(const std::string& context, const TCopierMessageEvent& onMessage) {
  std::string message;
  try {
    throw;
  } catch (const Exception& e) {
    message = e.Message();
  }
  // Without a callback the text is not recorded either, so it can still be reported later.
  if (!onMessage) return;
  {
    std::lock_guard guard(Shared().lock);
    // A repeated text fails the insert and is dropped. In report-every mode the set is left
    // untouched.
    if (!Shared().reportEvery && !Shared().reportedExceptions.insert(message).second) return;
  }
  SaveExceptionErrorInfo(0, false);  // the error framework keeps its details
  // Kind 1 is an exception report, with the context as its only argument.
  onMessage(1, message, 0, {context});
}

// Kind 2 is a start and kind 3 or 4 an end; any other kind changes nothing and reports nothing.
void ReportCopierProgress(int32_t kind, ArrayOfConst args, const TCopierMessageEvent& onMessage) {
  std::string word;
  {
    std::lock_guard guard(Shared().lock);
    SharedReporting& shared = Shared();
    if (kind == 2) {
      // Treats a negative depth as zero before counting this start.
      shared.nesting = std::max(shared.nesting, 0) + 1;
      if (shared.nesting == 1) word = "Started ";
    } else if (kind == 3 || kind == 4) {
      // The depth never drops below zero: an end at depth zero stays at zero and is still
      // reported.
      shared.nesting = std::max(shared.nesting - 1, 0);
      if (shared.nesting == 0) word = kind == 3 ? "Finished " : "Failed ";
    }
    // An outermost start gives "Started [%s -> %s]", filled from the first two arguments; a nested
    // start leaves the word empty and reports nothing.
    word = word.empty() ? word : word + shared.progressContext;
  }
  if (onMessage && !word.empty()) onMessage(kind, TranslateText(word), 0, args);
}

// Kind-0 messages are reported once per run, keyed on their formatted text, and the callback
// receives the template and the arguments unformatted.
void TCopier::Message(int32_t code, ArrayOfConst args) {
  if (!onMessage_) return;
  std::string format;
  // A code outside 71..82 gets a template made from its text arguments joined by ", ", with other
  // arguments left out: {"a", 5, "b"} gives "a, b".
  if (code >= kMsgTypeMismatch && code <= kMsgNoFieldData) {
    format = TranslateText(kTemplates[code - kMsgTypeMismatch]);
  } else {
    // Another code brings its own template: the text arguments, joined.
    for (const TVarRec& arg : args)
      if (IsTextArgument(arg)) format += (format.empty() ? "" : ", ") + VarRecToStr(arg);
  }
  // Because the key is the formatted text, the same code with different arguments is reported each
  // time.
  if (reportedMessages_.insert(Format(format, args)).second) onMessage_(0, format, code, args);
}

void TCopier::OverallProgress() {
  // Kind 6 carries the tables done and the tables planned.
  if (onMessage_) onMessage_(6, TranslateText("Overall progress"), 0, {overallDone_, overallTotal_});
}

void TCopier::Run(IqxDatabase* source, IqxDatabase* destination, TCopyTask task, TCopierMessageEvent onMessage,
                  bool allTables) {
  // View and Remove touch only the source, so they run without a destination.
  const bool readsOnly = task == ctView || task == ctRemove;
  // Returns without any report when a needed database is missing.
  if (!source || (!destination && !readsOnly)) return;
  const std::string sourceName = source->FileName();
  const std::string destinationName = destination ? destination->FileName() : std::string();
  {
    std::lock_guard guard(Shared().lock);
    // A template: the start, finish and failure reports carry the two file
    // names as their first arguments, so that a translation can place them.
    Shared().progressContext = "[%s -> %s]";
  }
  // The callback and both per-run sets are replaced, so repeats are judged within this run only.
  onMessage_ = std::move(onMessage);
  reportedMessages_.clear();
  unfinishedCopies_.clear();

  // Sum of the source tables' record counts, for the start report only; -1 if any table fails to
  // open or count, and 0 for tasks that only read.
  int32_t total = 0;
  if (!readsOnly) {
    try {
      if (!source->Active()) source->SetActive(true);
      for (int32_t i = 0; i < source->TableCount(); ++i) {
        TDataSet* table = source->GetTable(i)->DataSet();
        table->Open();
        total += table->RecordCount();
      }
    } catch (const Exception&) {
      total = -1;
    }
  }
  // The start report's arguments are the two file names and the total.
  ReportCopierProgress(2, {sourceName, destinationName, total}, onMessage_);
  try {
    if (!source->Active()) source->SetActive(true);
    if (destination && !destination->Active()) destination->SetActive(true);
    // With an empty script, lists one table per line. With a source suffix, the list is the source
    // tables whose names end in it (any letter case), suffix cut off: suffix "_old" turns
    // "Cust_old" into "Cust", while a name equal to the suffix is skipped. Otherwise the list is
    // every source table for the listed cases, else the destination's tables.
    if (Trim(script_.Text()).empty()) {
      TStringList lines;
      auto addTablesOf = [&lines](IqxDatabase& database, const std::string& suffix) {
        for (int32_t i = 0; i < database.TableCount(); ++i) {
          const std::string name = database.GetTable(i)->DataSet()->Name();
          if (suffix.empty()) {
            lines.Add(name);
          } else if (name.size() > suffix.size() && SameText(name.substr(name.size() - suffix.size()), suffix)) {
            lines.Add(name.substr(0, name.size() - suffix.size()));
          }
        }
      };
      if (!sourceSuffix.empty())
        addTablesOf(*source, sourceSuffix);
      else if (allTables || task == ctView || task == ctRemove || task == ctVerify)
        addTablesOf(*source, "");
      else if (destination)
        addTablesOf(*destination, "");
      script_.SetText(lines.Text());
    }
    // A move visits each table twice, once to copy and once to remove, so 5 tables give a total of
    // 10.
    overallTotal_ = static_cast<int32_t>(script_.Tables().size()) * (task == ctMove ? 2 : 1);
    overallDone_ = 0;
    OverallProgress();
    switch (task) {
      case ctCopy: RunPass(source, destination, task, ctCopy); break;
      case ctMove:
        RunPass(source, destination, task, ctCopy);
        script_.Reset();
        // The removal pass skips every table whose copy was recorded as unfinished in the first
        // pass.
        RunPass(source, destination, task, ctRemove);
        break;
      case ctVerify: RunPass(source, destination, task, ctVerify); break;
      case ctView:
        script_.Reset();
        RunPass(source, destination, task, ctView);
        break;
      case ctRemove:
        script_.Reset();
        RunPass(source, destination, task, ctRemove);
        break;
    }
    // Any exception is reported as a failure (kind 4) and then rethrown to the caller.
    ReportCopierProgress(3, {sourceName, destinationName}, onMessage_);
  } catch (...) {
    ReportCopierProgress(4, {sourceName, destinationName}, onMessage_);
    throw;
  }
}

void TCopier::RunPass(IqxDatabase* source, IqxDatabase* destination, TCopyTask runTask, TCopyTask defaultTask) {
  // A copy of the list. CopyTable looks the entry up again by index to get its script line.
  const std::vector<TScriptTable> tables = script_.Tables();
  for (size_t i = 0; i < tables.size(); ++i) {
    const TScriptTable& table = tables[i];
    // A task written on the script line overrides the pass's default.
    const TCopyTask task = table.hasTask ? table.task : defaultTask;
    // Only copy passes name the current table, so marking a copy unfinished in any other pass does
    // nothing.
    copyingTable_ = defaultTask == ctCopy ? table.name : std::string();
    try {
      // A refused table is recorded as unfinished, reported with code 79, and still counted as
      // done.
      if (!TaskAllowed(runTask, task)) {
        MarkCopyUnfinished();
        Message(kMsgTaskNotAllowed, {static_cast<int32_t>(task), static_cast<int32_t>(runTask)});
      } else if (task == ctRemove && runTask == ctMove && defaultTask == ctRemove &&
                 unfinishedCopies_.count(table.name)) {
        // The copy of this table failed, was refused or found no
        // destination: removing its source would lose the data.
      } else {
        IqxTable* sourceTable = source->FindTable(table.name + sourceSuffix);
        IqxTable* destinationTable =
            task == ctView || task == ctRemove || !destination ? nullptr : destination->FindTable(table.name);
        // A copy with a missing table is recorded as unfinished; CopyTable then returns without
        // touching anything.
        if (Copies(task) && (!sourceTable || !destinationTable)) MarkCopyUnfinished();
        CopyTable(table.name, sourceTable, destinationTable, task, static_cast<int32_t>(i),
                  defaultTask != ctVerify);
      }
      // Counted only when the table completes; a table that raised is reported but not counted.
      ++overallDone_;
      OverallProgress();
    } catch (const Exception&) {
      ReportException("Process table " + table.name);
      // With stopOnError the failure ends the pass; otherwise the next table runs.
      if (stopOnError) throw;
    }
  }
  // Cleared so that failures reported after the pass mark no table.
  copyingTable_.clear();
}

void TCopier::MarkCopyUnfinished() {
  if (!copyingTable_.empty()) unfinishedCopies_.insert(copyingTable_);
}

void TCopier::ReportException(const std::string& context) {
  MarkCopyUnfinished();
  ReportCopierException(context, onMessage_);
}

// Field names pair regardless of letter case.
bool TCopier::FieldNamesEqual(const std::string& a, const std::string& b) const {
  return SameText(a, b);
}

// True for every table, so CopyTable always reserves destination room.
bool TCopier::NeedReserve(const std::string&) const {
  return true;
}

// Gives each source field a pair whose destination is the field at the same position
// (cmAppendByPosition) or the first one with an equal name, or null when there is none. A field
// whose pairing raises is reported and left out.
std::vector<TCopier::FieldPair> TCopier::PairFields(TDataSet& source, TDataSet& destination) {
  std::vector<FieldPair> pairs;
  for (int32_t i = 0; i < source.FieldCount(); ++i) {
    TField& field = source.Fields()[i];
    try {
      TField* paired = nullptr;
      if (mode == cmAppendByPosition) {
        if (i < destination.FieldCount()) paired = &destination.Fields()[i];
      } else {
        for (int32_t j = 0; j < destination.FieldCount() && !paired; ++j)
          if (FieldNamesEqual(field.FieldName(), destination.Fields()[j].FieldName()))
            paired = &destination.Fields()[j];
      }
      pairs.push_back({&field, paired});
    } catch (const Exception&) {
      ReportException("link field " + field.FieldName());
    }
  }
  return pairs;
}

void TCopier::CopyTable(const std::string& name, IqxTable* source, IqxTable* destination, TCopyTask task,
                        int32_t tableIndex, bool clearDestination) {
  // Nothing is opened or reported when a needed table is missing.
  if (!source || (!destination && NeedsDestination(task))) return;
  TDataSet& src = *source->DataSet();
  TDataSet* dst = destination ? destination->DataSet() : nullptr;
  src.Open();
  if (dst) dst->Open();

  std::vector<FieldPair> pairs;
  // Pairs are needed only when a destination is written or compared.
  if (NeedsDestination(task)) pairs = PairFields(src, *dst);

  std::vector<TBoundItem*> conditions, assignments;
  // at() raises if the index is out of range; the entry's script line selects which conditions and
  // assignments apply.
  const int32_t lineIndex = script_.Tables().at(tableIndex).lineIndex;
  TCopyScript::BindForTable(script_.Conditions(), name, src, lineIndex, conditions);
  TCopyScript::BindForTable(script_.Assignments(), name, src, lineIndex, assignments);

  // Destination preparation and key fields.
  const bool byKey = mode == cmUpdate || mode == cmSkipExisting;
  std::vector<TField*> keyFields;
  if (NeedsDestination(task)) {
    // Update and SkipExisting find each record by the destination key. Other modes empty the
    // destination first, except in a verify pass, and then append.
    if (!byKey) {
      if (clearDestination) destination->EmptyTable();
      if (task != ctVerify && NeedReserve(name)) destination->Reserve(src.RecordCount());
    } else {
      for (int32_t j = 0; j < destination->KeyFieldCount(); ++j) {
        TField* sourceKey = source->KeyField(j);
        // A destination key with no source counterpart is reported with code 77, and a null keeps
        // its position in the list.
        if (!sourceKey) Message(kMsgSortField, {destination->KeyField(j)->FieldName(), name});
        keyFields.push_back(sourceKey);
      }
      if (NeedReserve(name)) destination->Reserve(src.RecordCount());
    }
  }

  // Destination-key order of the source, when the keys differ.
  int32_t n = 0;
  bool sameKeys = true;
  if (Copies(task)) {
    // Compares only as many key fields as the shorter key has: source key (Id) against destination
    // key (Id, Date) gives n=1 and, if the names match, source order.
    n = std::min(source->KeyFieldCount(), destination->KeyFieldCount());
    for (int32_t j = 0; j < n && sameKeys; ++j)
      sameKeys = SameText(source->KeyField(j)->FieldName(), destination->KeyField(j)->FieldName());
  }
  // A UDB source gathers the records to remove and deletes them all in one
  // pass at the end; another source deletes each run of records as soon as
  // it ends.
  auto* udbSource = task == ctRemove ? dynamic_cast<TUdbDataTable*>(source) : nullptr;
  // A walk in gathered key order, or one that gathers records to remove, holds the locks for the
  // whole table; other walks release them every 1024 records.
  BatchLock batch({&src, dst}, !sameKeys || udbSource ? BatchLock::kWholeTable : BatchLock::kRecords);
  TOwned<TIntValuesList> order;
  if (!sameKeys) {
    // Each row holds n key values followed by the record number, which the walk reads from the
    // last column.
    order.reset(new TIntValuesList(n + 1));
    std::vector<TField*> orderFields;
    for (int32_t j = 0; j < n; ++j)
      orderFields.push_back(src.FindField(destination->KeyField(j)->FieldName()));
    // Gathered first and sorted once: a sorted insert per record would
    // cost n^2.
    std::vector<int32_t> tuples;
    tuples.reserve(static_cast<size_t>(src.RecordCount()) * static_cast<size_t>(n + 1));
    // Keys 7 and 3 at record 12 add the values 7, 3, 12 to the list.
    for (src.First(); !src.Eof(); src.Next()) {
      batch.Enter();
      for (int32_t j = 0; j < n; ++j) tuples.push_back(FieldAsInteger(orderFields[j]));
      tuples.push_back(src.RecNo());
      batch.Leave();
    }
    order->AddManyValues(tuples);
  }

  const int32_t tableTotal = src.RecordCount();
  int32_t visited = 0;
  // Kind 5 is table progress (name, records visited, total), sent once with 0 before the walk.
  if (onMessage_) onMessage_(5, name, 0, {visited, tableTotal});
  if (OnTableStart) OnTableStart(src, dst);
  // A count mismatch is reported with code 81, but every record is still checked.
  if (task == ctVerify && src.RecordCount() != dst->RecordCount()) Message(kMsgRecordCount, {src.Name()});

  // copied means some record was handled; skipped means a condition, the filter or an existing key
  // in SkipExisting mode passed one over. Both drive the version updates at the end.
  bool copied = false, skipped = false;
  std::vector<TUdbTable::Run> gathered;
  // The list is emptied before deleting, so the failure path's second call cannot delete the same
  // runs again.
  const auto deleteGathered = [&] {
    if (gathered.empty()) return;
    std::vector<TUdbTable::Run> runs;
    runs.swap(gathered);
    udbSource->DeleteRuns(runs);
  };
  int32_t runStart = 0, runLength = 0;
  auto deleteRun = [&] {
    if (runLength == 0) return;
    // Positions on the run's first record, then deletes the whole run. PositionOn takes the
    // zero-based index, as the gathered runs do.
    src.SetRecNo(runStart);
    if (auto* udb = dynamic_cast<TUdbDataTable*>(&src)) udb->PositionOn(runStart - 1);
    // The source stays open: the conditions and assignments are bound to
    // its fields.
    source->DeleteRecords(runLength);
    runLength = 0;
  };

  // Plain appends are posted as a packet, which is closed on both the normal and the failure path.
  const bool packet = Copies(task) && !byKey;
  if (packet) destination->PacketAppend();
  try {
    int32_t orderRow = 0;
    // Order mode ends after the last gathered row; otherwise the walk ends at the source's Eof.
    const auto atEnd = [&] { return order ? orderRow >= order->Count() : src.Eof(); };
    if (order) {
      // An empty order leaves atEnd true, so the loop body never runs.
      if (order->Count() > 0) src.SetRecNo(order->GetValue(order->Width() - 1, 0));
    } else {
      src.First();
    }
    while (!atEnd()) {
      batch.Enter();
      // The script's conditions decide first, and the filter event may override them.
      bool accept = TCopyScript::ConditionsMatch(conditions);
      if (OnFilterRecord) OnFilterRecord(name, src, accept);
      bool handled = accept;
      if (!accept) skipped = true;
      if (handled && Copies(task)) {
        bool append = true;
        // A destination without key fields always appends.
        if (byKey && !keyFields.empty()) {
          std::vector<int32_t> keys;
          for (TField* field : keyFields) keys.push_back(FieldAsInteger(field));
          // In Update mode the found record is edited. In SkipExisting mode it is left alone and
          // counted as skipped, with no assignments applied.
          if (destination->FindKey(keys)) {
            if (mode == cmUpdate) {
              dst->Edit();
              append = false;
            } else {
              skipped = true;
              handled = false;
            }
          }
        }
        if (handled && append) dst->Append();
      }
      if (handled) {
        // Assignments run before the record is copied, verified or removed.
        for (TBoundItem* assignment : assignments) TCopyScript::ApplyAssignment(*assignment);
        copied = true;
        if (task == ctRemove && udbSource) {
          // Zero-based. Consecutive records extend the last run: records 4, 5, 6 and 9 give runs
          // {4,3} and {9,1}.
          const int32_t record = src.RecNo() - 1;
          if (!gathered.empty() && gathered.back().first + gathered.back().count == record)
            ++gathered.back().count;
          else
            gathered.push_back({record, 1});
        } else if (task == ctRemove) {
          // A gap deletes the pending run first, which shifts later record numbers down by its
          // length. With run 3..4 pending, record 7 deletes it, becomes 5, and starts a new run
          // there.
          const int32_t recNo = src.RecNo();
          if (runLength > 0 && recNo != runStart + runLength) {
            const int32_t removed = runLength;
            deleteRun();
            src.SetRecNo(recNo - removed);
            runStart = recNo - removed;
          } else if (runLength == 0) {
            runStart = recNo;
          }
          ++runLength;
        } else if (task != ctView) {
          if (OnBeforeRecord) OnBeforeRecord(src, dst);
          if (task == ctVerify) {
            VerifyRecord(*source, *destination, pairs);
          } else {
            CopyRecord(src, *dst, pairs);
          }
          if (OnAfterRecord) OnAfterRecord(src, dst);
          if (Copies(task)) {
            try {
              // A failed post cancels the append or edit so the destination leaves its edit state
              // before the error propagates.
              dst->Post();
            } catch (...) {
              dst->Cancel();
              throw;
            }
          }
        }
      }
      ++visited;
      if (onMessage_) onMessage_(5, name, 0, {visited, tableTotal});
      // Order mode moves by the next row's record number; the locks are released only after the
      // move, so the count includes it.
      if (order) {
        if (++orderRow < order->Count()) src.SetRecNo(order->GetValue(order->Width() - 1, orderRow));
      } else {
        src.Next();
      }
      batch.Leave();
    }
    // Pending runs and gathered runs are deleted while the locks are still held, and then the
    // locks are released.
    deleteRun();
    deleteGathered();
    batch.Release();
  } catch (...) {
    // The packet is posted even on failure, so the records appended before the failure are kept.
    if (packet) destination->PacketPost();
    // The records removed before the failure stay removed, as with a
    // source that deletes each run as it ends; the lock is still held.
    deleteGathered();
    throw;
  }
  if (packet) destination->PacketPost();

  // A removal bumps the source's version if any record was removed. A by-key copy bumps the
  // destination's version if any record was handled.
  if (task == ctRemove) {
    if (copied) IncreaseVersion(*source);
  } else if (NeedsDestination(task)) {
    if (byKey) {
      if (copied) IncreaseVersion(*destination);
    } else {
      // Compared as unsigned, so a negative version ranks above every positive one. After taking
      // the source's version, a destination that skipped records is bumped one past it.
      if (static_cast<uint32_t>(destination->GetVersion()) < static_cast<uint32_t>(source->GetVersion()))
        destination->SetVersion(source->GetVersion());
      if (skipped) IncreaseVersion(*destination);
    }
  }
  if (OnTableEnd) OnTableEnd(src, dst);
}

// ---------------------------------------------------------------------------
// Field transfer

void TCopier::CopyRecord(TDataSet&, TDataSet&, const std::vector<FieldPair>& pairs) {
  // Unpaired fields are skipped. A failing field is reported and the rest of the record continues
  // unless stopOnError is set.
  for (const FieldPair& pair : pairs) {
    if (!pair.destination) continue;
    try {
      CopyFieldPair(*pair.source, *pair.destination);
    } catch (const Exception&) {
      ReportException(Format("Copy field %s to %s", {pair.source->FieldName(), pair.destination->FieldName()}));
      if (stopOnError) throw;
    }
  }
}

void TCopier::CopyFieldPair(TField& source, TField& destination) {
  if (OnBeforeField) OnBeforeField(source, destination);
  // Equal type and size copy directly; anything else goes to ConvertField, which also reports the
  // mismatch.
  if (source.DataType() == destination.DataType() && source.DataSize() == destination.DataSize())
    CopySameType(source, destination);
  else
    ConvertField(source, destination);
  if (OnAfterField) OnAfterField(source, destination);
}

void TCopier::CopyTextField(TField& source, TField& destination) {
  // Falls back to the text value when the dataset does not take the field as it is.
  if (!destination.DataSet().CopyFieldValue(destination, source)) destination.SetAsString(source.AsString());
}

void TCopier::CopyBlobField(TField& source, TField& destination) {
  TDataSet& target = destination.DataSet();
  // The stream copy applies only to an appended record whose two fields are blobs; an edited
  // record (Update mode) copies the blob through its text.
  if (source.IsBlob() && destination.IsBlob() && target.State() == dsInsert) {
    try {
      std::unique_ptr<TStream> writer = target.CreateBlobStream(destination, bmWrite);
      std::unique_ptr<TStream> reader = source.DataSet().CreateBlobStream(source, bmRead);
      if (auto* table = dynamic_cast<IqxTable*>(&target))
        table->AllocateBlob(*writer, static_cast<int32_t>(reader->GetSize()));
      writer->CopyFrom(*reader, 0);
    } catch (const Exception& e) {
      constexpr const char* kBlobReadFailed = "Exception on blob read %s.%s: %s";
      const std::string table = source.DataSet().Name(), message = e.Message();
      // With stopOnError a new Exception naming the table and field is raised. Otherwise the copy
      // is recorded as unfinished, the error is logged under code 4155, and the record goes on.
      if (stopOnError) throw Exception(Format(kBlobReadFailed, {table, source.FieldName(), message}));
      MarkCopyUnfinished();
      ProcessFormatError(kBlobReadError, kBlobReadFailed, {table, source.FieldName(), message});
    }
    return;
  }
  destination.SetAsString(source.AsString());
}

void TCopier::CopySameType(TField& source, TField& destination) {
  // A destination that takes the source's value as it is spares the copy
  // its Variant; texts go through CopyTextField, which a copier may change.
  if (source.DataType() != ftString && source.DataType() != ftBlob &&
      destination.DataSet().CopyFieldValue(destination, source))
    return;
  // A type not listed below is copied only if CopyFieldValue took it above; otherwise code 82 is
  // reported and the field is left as it is.
  switch (source.DataType()) {
    case ftString: CopyTextField(source, destination); break;
    case ftSmallint:
    case ftInteger: destination.SetAsInteger(source.AsInteger()); break;
    case ftFloat:
    case ftCurrency: destination.SetAsFloat(source.AsFloat()); break;
    case ftBCD: destination.SetValue(source.GetValue()); break;
    case ftDate:
    case ftDateTime: destination.SetAsDateTime(source.AsDateTime()); break;
    case ftBytes: destination.SetAsString(source.AsString()); break;
    case ftBlob: CopyBlobField(source, destination); break;
    case ftWideString: destination.SetAsWideString(source.AsWideString()); break;
    case ftLargeint: destination.SetAsString(source.AsString()); break;
    default: Message(kMsgNoFieldData, {source.DataSet().Name(), source.FieldName()});
  }
}

void TCopier::ConvertField(TField& source, TField& destination) {
  const TFieldType from = source.DataType(), to = destination.DataType();
  const std::string sourceTable = source.DataSet().Name();
  // The same type with a different size reports code 72 under the destination's table name; a
  // different type reports code 71 under the source's.
  if (from == to)
    Message(kMsgSizeMismatch, {destination.DataSet().Name(), source.FieldName(), destination.FieldName()});
  else
    Message(kMsgTypeMismatch, {sourceTable, source.FieldName(), destination.FieldName()});

  std::string text;
  double number = 0;
  int64_t integer = 0;
  // When true, the text is simply handed to SetAsString; when false, the typed conversions below
  // take over.
  bool assignAsText = true;
  switch (from) {
    case ftBCD:
      number = source.AsFloat();
      text = FloatToStr(number);
      break;
    case ftDate:
    case ftDateTime: {
      // Keeps only the whole day. Day 2 gives "2" for a numeric or date target and "172800000" for
      // a large-integer target, while a string target gets the source's own text.
      const int64_t days = static_cast<int64_t>(SplitDateTime(source.AsFloat()).day);
      if (to == ftString)
        text = source.AsString();
      else if (to == ftLargeint)
        text = IntToStr(days * kMsPerDay);
      else
        text = IntToStr(days);
      assignAsText = false;
      break;
    }
    case ftBytes:
      // A string target still gets the hex text, through the typed branch; a blob target gets the
      // raw bytes; any other target gets the hex text directly.
      text = HexOf(source.AsString());
      assignAsText = to != ftString && to != ftBlob;
      break;
    // Blob text goes straight to most targets; a bytes target is cut to its size below.
    case ftBlob: text = source.AsString(); break;
    case ftLargeint: {
      // Reads the value as milliseconds, with unparsable text giving 0. A date target gets whole
      // days, truncated toward zero, and a date-time target gets fractional days: 129600000 ms
      // gives 1.5.
      const int64_t ms = TryStrToInt64(source.AsString()).value_or(0);
      if (IsIntegerType(to) || to == ftLargeint) {
        integer = source.AsLargeInt();
      } else if (to == ftDate) {
        integer = ms / kMsPerDay;
        text = IntToStr(integer);
      } else if (to == ftDateTime) {
        number = static_cast<double>(ms) / kMsPerDay;
        text = FloatToStr(number);
      } else {
        text = source.AsString();
      }
      assignAsText = false;
      break;
    }
    default:
      text = source.AsString();
      // Always reaches the typed branch, because a bytes target is excluded from the plain text
      // assignment as well.
      assignAsText = to == ftBytes;
  }

  // Bytes and blob targets never take the plain text path; they need the sized or raw handling
  // below.
  if (assignAsText && to != ftBytes && to != ftBlob) {
    destination.SetAsString(text);
    return;
  }
  const auto problem = [&](int32_t code) {
    Message(code, {sourceTable, source.FieldName(), destination.FieldName()});
  };
  switch (to) {
    case ftString: destination.SetAsString(text); break;
    case ftSmallint:
    case ftInteger: {
      // A large-integer source uses its integer value; other sources parse the text and round half
      // to even. "2.5" gives 2, and "40000" for a Smallint is reported with code 73 and stored as
      // 0.
      std::optional<int64_t> value;
      if (from == ftLargeint) {
        value = integer;
      } else if (const auto number = TryStrToFloat(text)) {
        value = RoundedInt64(*number);
      }
      if (value && FitsIntegerField(to, *value)) {
        destination.SetAsInteger(static_cast<int32_t>(*value));
      } else {
        problem(kMsgToInteger);
        destination.SetAsInteger(0);
      }
      break;
    }
    // A nonzero integer text gives true and "0" gives false.
    case ftBoolean: destination.SetAsBoolean(StrToInt64(text) != 0); break;
    case ftFloat:
      // An unparsable text is reported with code 75 and the field is left unchanged.
      if (auto value = TryStrToFloat(text))
        destination.SetAsFloat(*value);
      else
        problem(kMsgToDouble);
      break;
    case ftDate:
    case ftDateTime: {
      // A date target keeps only the day part. A day number outside the 32-bit range, or text that
      // is not a number, is reported with code 76 and leaves the field unchanged.
      std::optional<double> value;
      if (from == ftLargeint)
        value = to == ftDate ? static_cast<double>(integer) : number;
      else
        value = DateOfText(text);
      if (value && to == ftDate) value = SplitDateTime(*value).day;
      if (value && !FitsDateField(*value)) value.reset();
      if (value)
        destination.SetAsDateTime(*value);
      else
        problem(kMsgToDate);
      break;
    }
    case ftBytes: {
      // A blob source gives its first Size bytes; any other source gives the bytes its hex text
      // decodes to, and a bad pair raises to CopyRecord.
      std::string bytes = from == ftBlob ? text.substr(0, destination.Size()) : BytesOfHex(text);
      // Pads with zeros or cuts to exactly the field's size: "0A0B" into 4 bytes gives 0A 0B 00
      // 00. A negative size gives no bytes.
      bytes.resize(std::max(destination.Size(), 0), '\0');
      destination.SetAsString(bytes);
      break;
    }
    // A bytes source gives its raw bytes rather than the hex text.
    case ftBlob: destination.SetAsString(from == ftBytes ? source.AsString() : text); break;
    case ftLargeint:
      // Integer sources are written as they are. Others are parsed and rounded, so "12.5" gives
      // 12, while a value beyond the 64-bit range is reported with code 74 and stored as "0".
      if (IsIntegerType(from) || from == ftLargeint) {
        destination.SetAsString(IntToStr(from == ftLargeint ? integer : source.AsInteger()));
      } else if (const auto number = TryStrToFloat(text); number && RoundedInt64(*number)) {
        destination.SetAsString(IntToStr(*RoundedInt64(*number)));
      } else {
        problem(kMsgToComp);
        destination.SetAsString("0");
      }
      break;
    // Any other target type is reported with code 82 and left unchanged.
    default: Message(kMsgNoFieldData, {sourceTable, source.FieldName()});
  }
}

// ---------------------------------------------------------------------------
// Verification

bool TCopier::CompareRecord(const std::vector<FieldPair>& pairs) {
  // Stops at the first unequal field. A pair whose type or size differs is reported but counts as
  // equal, as does any type not listed below.
  for (const FieldPair& pair : pairs) {
    if (!pair.destination) continue;
    TField& a = *pair.source;
    TField& b = *pair.destination;
    if (OnBeforeField) OnBeforeField(a, b);
    bool equal = true;
    if (a.DataType() != b.DataType() || a.DataSize() != b.DataSize()) {
      if (a.DataType() == b.DataType())
        Message(kMsgSizeMismatch, {b.DataSet().Name(), a.FieldName(), b.FieldName()});
      else
        Message(kMsgTypeMismatch, {a.DataSet().Name(), a.FieldName(), b.FieldName()});
    } else {
      switch (a.DataType()) {
        case ftString:
        case ftDate:
        case ftDateTime:
        // These types compare by their text.
        case ftLargeint: equal = a.AsString() == b.AsString(); break;
        case ftSmallint:
        case ftInteger: equal = a.AsInteger() == b.AsInteger(); break;
        case ftBoolean: equal = a.AsBoolean() == b.AsBoolean(); break;
        // Exact double equality, with no tolerance.
        case ftFloat: equal = a.AsFloat() == b.AsFloat(); break;
        default: break;
      }
    }
    if (OnAfterField) OnAfterField(a, b);
    if (!equal) return false;
  }
  return true;
}

// Looks up the destination by its key values, read from the source fields of the same names, then
// steps forward through records with the same key until one compares equal. With no key, the whole
// destination is scanned from its first record. When none matches, code 80 is reported with the
// source record number.
bool TCopier::VerifyRecord(IqxTable& source, IqxTable& destination, const std::vector<FieldPair>& pairs) {
  TDataSet& src = *source.DataSet();
  TDataSet& dst = *destination.DataSet();
  const int32_t n = std::min(source.KeyFieldCount(), destination.KeyFieldCount());
  std::vector<int32_t> keys;
  for (int32_t j = 0; j < n; ++j) keys.push_back(FieldAsInteger(src.FindField(destination.KeyField(j)->FieldName())));
  // With no key fields there is nothing to look up, so the record counts as found.
  const bool found = n == 0 || destination.FindKey(keys);
  bool equal = false;
  if (found) {
    if (n == 0) dst.First();
    equal = CompareRecord(pairs);
    while (!equal) {
      dst.Next();
      if (dst.Eof()) break;
      bool sameKey = true;
      // Keys compare as integers; the first record with a different key ends the search.
      for (int32_t j = 0; j < n && sameKey; ++j) sameKey = FieldAsInteger(destination.KeyField(j)) == keys[j];
      if (!sameKey) break;
      equal = CompareRecord(pairs);
    }
  }
  if (!equal) Message(kMsgRecordMissing, {src.Name(), src.RecNo()});
  return equal;
}

// ---------------------------------------------------------------------------

void TQXDBCopierPlus::CopyTables(IqxDatabase* source, IqxDatabase* destination, const TStringList& tableNames) {
  // Writes one script line per name with the task "Copy", so each table is copied whatever the
  // default.
  TStringList lines;
  for (int32_t i = 0; i < tableNames.Count(); ++i) addScriptTable(lines, tableNames.Strings(i), "Copy", "", "");
  TCopier copier;
  copier.Script().SetText(lines.Text());
  // No callback is given, so nothing is reported; an exception that leaves Run reaches the caller.
  copier.Run(source, destination, ctCopy, nullptr, false);
}

}  // namespace qx
