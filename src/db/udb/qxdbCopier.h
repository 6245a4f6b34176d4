// The table copier: runs a copy script between two databases seen through
// IqxDatabase/IqxTable, with one of five tasks (view, copy, move, remove,
// verify). It walks source records in destination-key order when the keys
// differ, filters them by the script's conditions, fills its variables,
// positions or appends destination records, converts fields, keeps table
// versions and reports everything through one message event.
//
// A copier run belongs to one thread. The reporting state shared by runs
// (progress nesting, exceptions already reported) is process-wide and
// guarded by a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/qxDataBaseIntf.h"
#include "db/udb/qxdbCopyScript.h"
#include "platform/text/VarRec.h"

namespace qx {

class IqxDatabase;
class IqxTable;
class TDataSet;
class TField;

// kind 0 copier message (code 71-82), 1 exception, 2 started, 3 finished,
// 4 failed, 5 table progress, 6 overall progress.
using TCopierMessageEvent =
    std::function<void(int32_t kind, const std::string& text, int32_t code, ArrayOfConst args)>;
using TCopierDataSetEvent = std::function<void(TDataSet& source, TDataSet* destination)>;
using TCopierFieldEvent = std::function<void(TField& source, TField& destination)>;
using TCopierFilterEvent = std::function<void(const std::string& tableName, TDataSet& source, bool& accept)>;

// Mode 0 appends into an emptied destination; 1 edits the record of the
// same key, else appends; 2 skips records whose key exists; 3 is 0 with
// fields paired by position.
enum TCopierMode : uint8_t { cmAppend, cmUpdate, cmSkipExisting, cmAppendByPosition };

class TCopier {
 public:
  TCopier() = default;
  virtual ~TCopier() = default;
  TCopier(const TCopier&) = delete;
  TCopier& operator=(const TCopier&) = delete;

  TCopyScript& Script() { return script_; }

  // The whole job; see the task table. Exceptions outside a table's work
  // are reported as a failed run and passed on.
  virtual void Run(IqxDatabase* source, IqxDatabase* destination, TCopyTask task, TCopierMessageEvent onMessage,
                   bool allTables);

  TCopierMode mode = cmAppend;
  std::string sourceSuffix;
  bool stopOnError = false;
  TCopierDataSetEvent OnTableStart, OnTableEnd, OnBeforeRecord, OnAfterRecord;
  TCopierFieldEvent OnBeforeField, OnAfterField;
  TCopierFilterEvent OnFilterRecord;

 protected:
  virtual void CopyTable(const std::string& name, IqxTable* source, IqxTable* destination, TCopyTask task,
                         int32_t tableIndex, bool clearDestination);
  virtual bool FieldNamesEqual(const std::string& a, const std::string& b) const;
  virtual bool NeedReserve(const std::string& tableName) const;
  virtual void CopyTextField(TField& source, TField& destination);
  virtual void CopyBlobField(TField& source, TField& destination);

  // Sends copier message `code` once per run per filled text. Codes 71 to
  // 82 have their own template; any other code takes the text arguments,
  // joined with ", ", as its template.
  void Message(int32_t code, ArrayOfConst args);

 private:
  struct FieldPair {
    TField* source;
    TField* destination;
  };

  void RunPass(IqxDatabase* source, IqxDatabase* destination, TCopyTask runTask, TCopyTask defaultTask);
  std::vector<FieldPair> PairFields(TDataSet& source, TDataSet& destination);
  void CopyRecord(TDataSet& source, TDataSet& destination, const std::vector<FieldPair>& pairs);
  void CopyFieldPair(TField& source, TField& destination);
  void CopySameType(TField& source, TField& destination);
  void ConvertField(TField& source, TField& destination);
  bool VerifyRecord(IqxTable& source, IqxTable& destination, const std::vector<FieldPair>& pairs);
  bool CompareRecord(const std::vector<FieldPair>& pairs);
  void OverallProgress();
  // Reports the exception being handled; in a copy pass the table's copy
  // counts as unfinished.
  void ReportException(const std::string& context);
  void MarkCopyUnfinished();

  TCopyScript script_;
  TCopierMessageEvent onMessage_;
  std::set<std::string> reportedMessages_;
  // Tables whose copy pass did not finish cleanly (refused, without source
  // or destination, or with a reported exception, down to one field): a
  // Move keeps their source.
  std::set<std::string> unfinishedCopies_;
  std::string copyingTable_;  // the table of the copy pass in progress
  int32_t overallTotal_ = 0;
  int32_t overallDone_ = 0;
};

// Copies tables between two open databases with a script of one "Copy"
// line a name.
class TQXDBCopierPlus : public TQXDBCopier {
 public:
  static void CopyTables(IqxDatabase* source, IqxDatabase* destination, const TStringList& tableNames);

 protected:
  TQXDBCopierPlus() = default;
  ~TQXDBCopierPlus() = default;
};

// Reports the exception being handled once per process (unless every
// exception is to be reported) with kind 1 and the context; rethrows what
// is not an Exception.
void ReportCopierException(const std::string& context, const TCopierMessageEvent& onMessage);
// Kind 2 starts, 3 finishes, 4 fails a (possibly nested) run; only the
// outermost start and end reach the event.
void ReportCopierProgress(int32_t kind, ArrayOfConst args, const TCopierMessageEvent& onMessage);
void SetReportEveryCopierException(bool value);

}  // namespace qx
