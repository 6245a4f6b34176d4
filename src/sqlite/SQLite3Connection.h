// What the two wrapper units (`SQLite3Wrap`, plain library; `CSQLite3Wrap`,
// encrypting library) share: the connection object that owns one SQLite
// connection and the statements prepared on it, and the statement object.
// Each unit's `TSQLite3Database` derives from `TSQLite3Connection` and states
// where it differs: its exception class, its binding, whether commit and
// rollback check the thread that began the transaction, and what an open does
// after the library's open (the encrypting one keys the connection).
//
// Texts handed to SQLite are the process's ANSI texts, converted to UTF-8;
// texts from SQLite are converted back.
//
// Thread-safety: the statement list is locked, so statements may be freed on
// any thread; everything else relies on the caller's serialisation (the
// drivers hold the database's BaseLock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sqlite/SQLite3Binding.h"

namespace qx {

class TSQLite3Statement;

class TSQLite3Connection {
 public:
  TSQLite3Connection(const TSQLite3Connection&) = delete;
  TSQLite3Connection& operator=(const TSQLite3Connection&) = delete;
  // REQUIRES: closed; each flavour's destructor closes with CloseQuietly.
  virtual ~TSQLite3Connection();

  const TSQLite3Binding& Library() const { return library_; }
  sqlite3* Handle() const { return handle_; }
  bool Adopted() const { return adopted_; }
  // Whether the connection holds an open transaction, as SQLite itself
  // tells (it may end one by itself: a ROLLBACK statement, an I/O error,
  // a full disk).
  bool InTransaction() const;

  // Closes, then opens the file (sqlite3_open / sqlite3_open_v2 with `flags`
  // and the default VFS). A failure raises through Check with the file name;
  // the half-open handle is kept until the next Close.
  void Open(const std::string& fileName);
  void OpenV2(const std::string& fileName, int flags);
  // Nothing without a handle. Otherwise rolls an open transaction back
  // without thread check, frees every statement from the last prepared to
  // the first, and closes the handle unless it was adopted (the result of
  // sqlite3_close is not examined).
  void Close();
  // Close for destructors: a failing rollback is dropped.
  void CloseQuietly() noexcept;

  // Result 0 returns; 23 raises "Invalid database password"; any other
  // raises "SQLite3 error: %d (%d), %s. %s" (code, extended code, SQLite's
  // message, `text`). Every raise is of the unit's ESQLite3Error.
  void Check(int code, std::string_view text) const;
  // Raises "SQLite3 error: database is not connected." without a handle.
  void CheckConnected() const;
  void Execute(const std::string& sql);

  // "Transaction is already opened." when one is open (it stays open).
  void BeginTransaction();
  // "No transaction is open" without one; for a flavour that checks the
  // thread, "Can not commit another thread transaction" on a thread other
  // than the one that began it (the transaction stays open).
  void Commit();
  // As Commit, with "Can not rollback another thread transaction" when
  // `checkThread` and the flavour checks the thread.
  void Rollback(bool checkThread = true);

  // A new statement on this connection. The caller owns it (delete) until
  // the connection closes, which frees it: it must not be used after that.
  TSQLite3Statement* Prepare(const std::string& sql);
  size_t StatementCount() const;

  [[noreturn]] virtual void RaiseError(std::string message) const = 0;

 protected:
  // `handle`: an existing connection to adopt (never closed by this object),
  // or null.
  TSQLite3Connection(const TSQLite3Binding& library, sqlite3* handle);

  virtual bool ChecksTransactionThread() const = 0;
  // SQLite's message for a failure with result `code`, as Check reports it.
  virtual std::string ErrorMessage(int code, std::string message) const;
  // Runs after a successful library open; `newFile` tells whether the file
  // was missing or empty before it.
  virtual void AfterOpen(bool newFile);

 private:
  friend class TSQLite3Statement;
  template <class OpenFn>
  void OpenWith(const std::string& fileName, OpenFn open);
  void RequireTransaction(bool checkThread, const char* otherThreadText) const;
  // Close, rolling an open transaction back first when `rollBack`.
  void CloseHandle(bool rollBack);

  const TSQLite3Binding& library_;
  sqlite3* handle_;
  const bool adopted_;
  std::thread::id transactionThread_;
  mutable std::mutex statementsLock_;
  std::vector<TSQLite3Statement*> statements_;
};

// One prepared statement. Column indexes count from 0, parameter indexes
// from 1. Binders raise through the connection's Check with a description of
// the call; readers check nothing.
class TSQLite3Statement final {
 public:
  // REQUIRES: the connection is open (CheckConnected raises otherwise).
  TSQLite3Statement(TSQLite3Connection& database, const std::string& sql);
  TSQLite3Statement(const TSQLite3Statement&) = delete;
  TSQLite3Statement& operator=(const TSQLite3Statement&) = delete;
  // Leaves the connection's list and finalises the statement.
  ~TSQLite3Statement();

  sqlite3_stmt* Handle() const { return handle_; }
  TSQLite3Connection& Database() const { return database_; }

  void BindBlob(int index, const void* data, int size);
  void BindDouble(int index, double value);
  void BindInt(int index, int32_t value);
  void BindInt64(int index, int64_t value);
  void BindNull(int index);
  void BindText(int index, std::string_view text);

  int ColumnCount() const;
  int ColumnType(int index) const;
  int32_t ColumnInt(int index) const;
  int64_t ColumnInt64(int index) const;
  double ColumnDouble(int index) const;
  const void* ColumnBlob(int index) const;
  int ColumnBytes(int index) const;
  std::string ColumnName(int index) const;
  std::string ColumnText(int index) const;
  int Step();
  // Steps once: true when a row is ready, false after the last row. Any
  // other result (a function's error, BUSY, CORRUPT, INTERRUPT, NOMEM) is
  // no end of the rows: it raises through the connection's Check with the
  // statement's text.
  bool NextRow();
  int Reset();

 private:
  TSQLite3Connection& database_;
  sqlite3_stmt* handle_ = nullptr;
};

}  // namespace qx
