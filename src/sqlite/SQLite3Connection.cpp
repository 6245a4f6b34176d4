/*
 * Implements the shared connection and statement objects over whatever binding the derived
 * database passes in. OpenWith drives every open: it closes any previous handle, notes whether the
 * file is new, opens under a UTF-8 name, and then hands over to the flavour's AfterOpen. Every
 * failing SQLite result goes through Check, which builds the message and raises through the
 * flavour's RaiseError. Statements add themselves to the connection's locked list once prepared
 * and leave it when deleted, so Close can free any still alive, newest first, before it closes the
 * handle.
 */
#include "sqlite/SQLite3Connection.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/files/Paths.h"
#include "sqlite/SQLite3Utils.h"

namespace qx {

namespace {

// SQLITE_AUTH, the 23 the header names. Check maps it to the password message without reading
// SQLite's own text.
constexpr int kAuthorizationDenied = SQLITE_AUTH;

// A file the open will create, or one created but never written.
bool IsNewFile(const std::string& fileName) {
  struct stat info {};
  return stat(ToSystemPath(fileName).c_str(), &info) != 0 || info.st_size == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSQLite3Connection

TSQLite3Connection::TSQLite3Connection(const TSQLite3Binding& library, sqlite3* handle)
    : library_(library), handle_(handle), adopted_(handle != nullptr) {}

TSQLite3Connection::~TSQLite3Connection() {
  // An adopted handle belongs to someone else, so it may still be set here. An owned handle still
  // open means the flavour's destructor did not close it.
  QX_ASSERT(handle_ == nullptr || adopted_, "a connection is destroyed open");
}

template <class OpenFn>
void TSQLite3Connection::OpenWith(const std::string& fileName, OpenFn open) {
  // Closing first means a reopen on the same object frees the old statements and handle.
  Close();
  // Checked before the open, which would create the file. A missing path gives true, an existing
  // empty file gives true, and a file with content gives false.
  const bool newFile = IsNewFile(fileName);
  const std::string name = UTF8FromAnsi(fileName);
  // The message gets the caller's ANSI name. AfterOpen runs only when Check returned; after a
  // failure, handle_ keeps whatever the open stored until the next Close.
  Check(open(name.c_str()), fileName);
  AfterOpen(newFile);
}

void TSQLite3Connection::Open(const std::string& fileName) {
  // The library's open writes the new handle straight into handle_.
  OpenWith(fileName, [this](const char* name) { return library_.sqlite3_open(name, &handle_); });
}

void TSQLite3Connection::OpenV2(const std::string& fileName, int flags) {
  OpenWith(fileName, [this, flags](const char* name) {
    // A null VFS name selects the default VFS.
    return library_.sqlite3_open_v2(name, &handle_, flags, static_cast<const char*>(nullptr));
  });
}

void TSQLite3Connection::AfterOpen(bool) {}

void TSQLite3Connection::Close() {
  CloseHandle(true);
}

void TSQLite3Connection::CloseHandle(bool rollBack) {
  if (!handle_) return;
  // The rollback skips the thread check, so a close on any thread ends the transaction. If the
  // rollback raises, nothing below runs and the handle stays open; CloseQuietly then retries
  // without the rollback.
  if (rollBack && InTransaction()) Rollback(false);
  for (;;) {
    TSQLite3Statement* last;
    {
      // The lock is held only to read the last entry, and it is released before the delete,
      // because the statement's destructor takes this same mutex to remove itself. Each delete
      // shrinks the list, so the loop ends.
      std::lock_guard guard(statementsLock_);
      if (statements_.empty()) break;
      last = statements_.back();
    }
    delete last;  // leaves the list itself
  }
  // handle_ is cleared either way, so a second Close returns at the top.
  if (!adopted_) library_.sqlite3_close(handle_);
  handle_ = nullptr;
}

void TSQLite3Connection::CloseQuietly() noexcept {
  try {
    Close();
  } catch (...) {
    // A connection that cannot roll back is closed all the same: SQLite
    // rolls the open transaction back when the handle closes.
    try {
      // Skips the rollback that just failed.
      CloseHandle(false);
    } catch (...) {
    }
  }
}

void TSQLite3Connection::Check(int code, std::string_view text) const {
  if (code == SQLITE_OK) return;
  // Raises before the extended code and message are read, so the password text carries nothing
  // from SQLite.
  if (code == kAuthorizationDenied) RaiseError("Invalid database password");
  const int extended = library_.sqlite3_extended_errcode(handle_);
  // Both the extended code and the message come from the handle's latest failure. The message is
  // converted to ANSI and passed through the flavour's ErrorMessage. For example, result 26 with
  // extended code 26 on "select a from t" gives "SQLite3 error: 26 (26), <message>. select a from
  // t".
  const std::string message = ErrorMessage(code, AnsiFromUTF8(library_.sqlite3_errmsg(handle_), -1));
  RaiseError(Format("SQLite3 error: %d (%d), %s. %s", {code, extended, message, std::string(text)}));
}

// The base version keeps SQLite's message as it is; a flavour may replace it for a given code.
std::string TSQLite3Connection::ErrorMessage(int, std::string message) const {
  return message;
}

void TSQLite3Connection::CheckConnected() const {
  if (!handle_) RaiseError("SQLite3 error: database is not connected.");
}

void TSQLite3Connection::Execute(const std::string& sql) {
  CheckConnected();
  const std::string text = UTF8FromAnsi(sql);
  using Callback = int (*)(void*, int, char**, char**);
  // There is no row callback and no error out-parameter: a failure is read back from the handle by
  // Check, which reports the caller's ANSI text.
  Check(library_.sqlite3_exec(handle_, text.c_str(), static_cast<Callback>(nullptr), nullptr,
                              static_cast<char**>(nullptr)),
        sql);
}

bool TSQLite3Connection::InTransaction() const {
  // SQLite turns autocommit off (0) while a transaction is open. Without a handle there is no
  // transaction.
  return handle_ && library_.sqlite3_get_autocommit(handle_) == 0;
}

void TSQLite3Connection::BeginTransaction() {
  if (InTransaction()) RaiseError("Transaction is already opened.");
  Execute("BEGIN TRANSACTION;");
  // Recorded only after BEGIN succeeded; Commit and Rollback compare against it.
  transactionThread_ = std::this_thread::get_id();
}

void TSQLite3Connection::RequireTransaction(bool checkThread, const char* otherThreadText) const {
  if (!InTransaction()) RaiseError("No transaction is open");
  // The thread is compared only when the caller asks for it and the flavour opts in.
  if (checkThread && ChecksTransactionThread() && transactionThread_ != std::this_thread::get_id())
    RaiseError(otherThreadText);
}

void TSQLite3Connection::Commit() {
  RequireTransaction(true, "Can not commit another thread transaction");
  Execute("COMMIT;");
}

void TSQLite3Connection::Rollback(bool checkThread) {
  RequireTransaction(checkThread, "Can not rollback another thread transaction");
  Execute("ROLLBACK;");
}

TSQLite3Statement* TSQLite3Connection::Prepare(const std::string& sql) {
  // The constructor raises before adding itself to the list when preparation fails, so a failed
  // Prepare leaves nothing registered.
  return new TSQLite3Statement(*this, sql);
}

size_t TSQLite3Connection::StatementCount() const {
  std::lock_guard guard(statementsLock_);
  return statements_.size();
}

// ---------------------------------------------------------------------------
// TSQLite3Statement

TSQLite3Statement::TSQLite3Statement(TSQLite3Connection& database, const std::string& sql)
    : database_(database) {
  // Checked first, so prepare never receives a null handle.
  database.CheckConnected();
  const std::string text = UTF8FromAnsi(sql);
  database.Check(database.library_.sqlite3_prepare_v2(database.handle_, text.c_str(), -1, &handle_,
                                                      static_cast<const char**>(nullptr)),
                 sql);
  std::lock_guard guard(database.statementsLock_);
  // Added to the list only after a successful prepare; from then on Close may delete this
  // statement.
  database.statements_.push_back(this);
}

TSQLite3Statement::~TSQLite3Statement() {
  {
    std::lock_guard guard(database_.statementsLock_);
    auto& list = database_.statements_;
    // Remove-erase does nothing if the statement is not in the list.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  // Finalised after leaving the list, with the lock already released.
  database_.library_.sqlite3_finalize(handle_);
}

// A bind's result goes through Check; the description is made only for a
// failure, as binding is on every statement's hot path.
namespace {

template <class Describe>
void CheckBind(const TSQLite3Connection& database, int result, Describe describe) {
  if (result != SQLITE_OK) [[unlikely]]
    database.Check(result, describe());
}

}  // namespace

void TSQLite3Statement::BindBlob(int index, const void* data, int size) {
  // SQLITE_TRANSIENT makes SQLite copy the data, so the caller's buffer may be freed once the call
  // returns.
  CheckBind(database_, database_.library_.sqlite3_bind_blob(handle_, index, data, size, SQLITE_TRANSIENT),
            [&] { return Format("BindBlob %d (%d b)", {index, size}); });
}

void TSQLite3Statement::BindDouble(int index, double value) {
  CheckBind(database_, database_.library_.sqlite3_bind_double(handle_, index, value),
            [&] { return Format("BindDouble %d (%g)", {index, value}); });
}

void TSQLite3Statement::BindInt(int index, int32_t value) {
  CheckBind(database_, database_.library_.sqlite3_bind_int(handle_, index, value),
            [&] { return Format("BindInt %d (%d)", {index, value}); });
}

void TSQLite3Statement::BindInt64(int index, int64_t value) {
  CheckBind(database_,
            database_.library_.sqlite3_bind_int64(handle_, index, static_cast<sqlite3_int64>(value)),
            [&] { return Format("BindInt64 %d (%d)", {index, value}); });
}

void TSQLite3Statement::BindNull(int index) {
  CheckBind(database_, database_.library_.sqlite3_bind_null(handle_, index),
            [&] { return Format("BindNull %d", {index}); });
}

void TSQLite3Statement::BindText(int index, std::string_view text) {
  // A UTF-8 code page's text is bound as it is (SQLite copies it).
  std::string converted;
  std::string_view utf8 = text;
  // Only a non-UTF-8 code page needs conversion. `converted` owns the bytes `utf8` then points
  // into, and it lives past the bind call.
  if (!AnsiIsUTF8()) {
    converted = UTF8FromAnsi(text);
    utf8 = converted;
  }
  // The size is passed explicitly, so the text need not end in a nul. The failure description
  // shows the UTF-8 form that was bound.
  CheckBind(database_,
            database_.library_.sqlite3_bind_text(handle_, index, utf8.data(), static_cast<int>(utf8.size()),
                                                 SQLITE_TRANSIENT),
            [&] { return Format("BindText %d (%s)", {index, std::string(utf8)}); });
}

int TSQLite3Statement::ColumnCount() const {
  return database_.library_.sqlite3_column_count(handle_);
}

int TSQLite3Statement::ColumnType(int index) const {
  return database_.library_.sqlite3_column_type(handle_, index);
}

int32_t TSQLite3Statement::ColumnInt(int index) const {
  return database_.library_.sqlite3_column_int(handle_, index);
}

int64_t TSQLite3Statement::ColumnInt64(int index) const {
  return database_.library_.sqlite3_column_int64(handle_, index);
}

double TSQLite3Statement::ColumnDouble(int index) const {
  return database_.library_.sqlite3_column_double(handle_, index);
}

const void* TSQLite3Statement::ColumnBlob(int index) const {
  return database_.library_.sqlite3_column_blob(handle_, index);
}

int TSQLite3Statement::ColumnBytes(int index) const {
  return database_.library_.sqlite3_column_bytes(handle_, index);
}

std::string TSQLite3Statement::ColumnName(int index) const {
  // A length of -1 reads the name up to its nul.
  return AnsiFromUTF8(database_.library_.sqlite3_column_name(handle_, index), -1);
}

std::string TSQLite3Statement::ColumnText(int index) const {
  // The text first: asking for it may convert the value, which changes its size.
  const auto* text = reinterpret_cast<const char*>(database_.library_.sqlite3_column_text(handle_, index));
  return AnsiFromUTF8(text, ColumnBytes(index));
}

// Returns SQLite's result unchecked; NextRow is the form that checks it.
int TSQLite3Statement::Step() {
  return database_.library_.sqlite3_step(handle_);
}

bool TSQLite3Statement::NextRow() {
  const int result = Step();
  if (result == SQLITE_ROW) [[likely]]
    return true;
  if (result == SQLITE_DONE) return false;
  // sqlite3_sql can give null, which is reported as an empty statement text.
  const char* sql = database_.library_.sqlite3_sql(handle_);
  database_.Check(result, AnsiFromUTF8(sql ? sql : "", -1));
  return false;  // Check raises for every result but SQLITE_OK, which a step never gives
}

int TSQLite3Statement::Reset() {
  // Returns the result unchecked, leaving it to the caller to decide what a non-OK reset means.
  return database_.library_.sqlite3_reset(handle_);
}

}  // namespace qx
