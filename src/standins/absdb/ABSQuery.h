// The pack's query: SQL text with named parameters (":NAME") run on a
// database object. ExecSQL runs every statement of the text (separated by
// ";") and counts the rows they changed; opening the query runs the text
// and shows the rows of its last statement, read-only.
//
// The text is SQLite's SQL, with three statements of the pack's own, which
// the query turns into SQLite's:
//   ALTER TABLE t ADD (c type)       a new column
//   ALTER TABLE t MODIFY (c type)    another declared type for a column
//   CREATE [UNIQUE] INDEX i ON t ... an index named i in table t
//
// Thread-safety: a query belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/DBParams.h"
#include "standins/absdb/ABSTable.h"

namespace qx::absdb {

// The statements of an SQL text, split at ";" outside quotes and comments,
// trimmed, empty ones dropped.
std::vector<std::string> SplitStatements(std::string_view sql);

class TABSQuery : public TABSDataSet {
  QX_DECLARE_CLASS()

  explicit TABSQuery(TComponent* owner);

  const std::string& SQL() const { return sql_; }
  // Sets the text and makes its parameters: one per placeholder, in text
  // order, untyped and empty; placeholders of one name share their value
  // (DBParams.h). REQUIRES: closed.
  void SetSQL(std::string text);
  TParams& Params() { return *params_; }
  // Raises EDatabaseError "Parameter '%s' not found".
  TParam& ParamByName(std::string_view name) { return params_->ParamByName(name); }

  // Runs every statement; an error ends the run with the statements before
  // it done.
  void ExecSQL();
  // The rows the last ExecSQL inserted, changed or deleted.
  int32_t RowsAffected() const { return rowsAffected_; }

 protected:
  void InternalOpen() override;
  bool CanModify() const override { return false; }

 private:
  // The statement as SQLite runs it; the pack's MODIFY runs here and gives "".
  std::string Translate(TABSConnection& connection, const std::string& statement);
  // Prepares a translated statement with the parameters bound; null for one
  // that was done in translating.
  std::unique_ptr<TSQLite3Statement> Prepare(TABSConnection& connection, const std::string& statement);
  void Run(TABSConnection& connection, const std::string& statement);

  std::string sql_;
  TOwned<TParams> params_;
  int32_t rowsAffected_ = 0;
};

}  // namespace qx::absdb
