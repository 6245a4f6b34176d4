// Unit `SQLite3Wrap`: the connection object over the plain SQLite library.
// Commit and a thread-checked rollback are refused on any thread but the one
// that began the transaction.
#pragma once

#include "platform/classes/Exceptions.h"
#include "sqlite/SQLite3Connection.h"

namespace qx::SQLite3Wrap {

QX_DECLARE_EXCEPTION(ESQLite3Error, Exception);

class TSQLite3Database final : public TSQLite3Connection {
 public:
  // `handle`: an existing connection to adopt, or null.
  explicit TSQLite3Database(sqlite3* handle = nullptr);
  ~TSQLite3Database() override { CloseQuietly(); }

  [[noreturn]] void RaiseError(std::string message) const override;

 private:
  bool ChecksTransactionThread() const override { return true; }
};

}  // namespace qx::SQLite3Wrap
