// Unit `CSQLite3Wrap`: the connection object over the encrypting SQLite
// library (SQLCipher), and the database key every encrypted file of the
// system is keyed with.
//
// Creating a connection object checks the library's version first. Every
// open keys the connection ("pragma key") before anything reads the file; a
// file the open creates gets a salt that begins with "7DB3", so that the
// encrypted files carry the signature the encrypting driver knows them by.
// Commit and rollback never check the calling thread.
//
// The key is a setting (the encrypting driver's unit sets it at start-up);
// it is never logged, shown or put into an exception message.
//
// Thread-safety: the key may be read from any thread once set; it is set at
// start-up and cleared at shut-down only.
#pragma once

#include <string>

#include "platform/classes/Exceptions.h"
#include "platform/processes/Units.h"
#include "sqlite/SQLite3Connection.h"

namespace qx::CSQLite3Wrap {

QX_DECLARE_EXCEPTION(ESQLite3Error, Exception);

inline constexpr const char* kMinimumCipherLibraryVersion = "3.31.0.0";

// Raises Exception "[ERR] SqliteCipher: DLL version deprecated!" when the
// loaded encrypting library is older than kMinimumCipherLibraryVersion.
// Loads the library.
void CheckCipherLibraryVersion();

// Whether `key` has the key's form: 32 hexadecimal characters.
bool IsDatabaseKeyForm(std::string_view key);
// Raises ESQLite3Error "The database key is malformed." when `key` is not of
// the key's form (the text names no part of it).
void SetDatabaseKey(std::string key);
void ClearDatabaseKey();
bool HasDatabaseKey();
// `text` with every occurrence of the key replaced by "********", for
// anything that echoes statements.
std::string RedactDatabaseKey(std::string text);

class TSQLite3Database final : public TSQLite3Connection {
 public:
  // Checks the library's version first (CheckCipherLibraryVersion).
  // `handle`: an existing connection to adopt, or null.
  explicit TSQLite3Database(sqlite3* handle = nullptr);
  ~TSQLite3Database() override { CloseQuietly(); }

  // Rollback never checks the thread.
  void Rollback() { TSQLite3Connection::Rollback(false); }
  // Runs "pragma key" with the database key on the open connection, checked
  // with the text "Autorization error" (as every open does); without a key
  // set, raises ESQLite3Error "SQLite3 error: no database key is set."
  void Key();

  [[noreturn]] void RaiseError(std::string message) const override;

 private:
  bool ChecksTransactionThread() const override { return false; }
  // A file keyed with another key reads as no database at all: the message
  // names the key as a possible cause (never the key itself).
  std::string ErrorMessage(int code, std::string message) const override;
  // Keys the connection: "pragma key = '%s'" with the database key, checked
  // with the text "Autorization error"; without a key set, raises
  // ESQLite3Error "SQLite3 error: no database key is set." A new file then
  // gets its salt: "7DB3" followed by 12 random bytes.
  void AfterOpen(bool newFile) override;
};

// Shut-down clears the key.
extern const UnitEntry CSQLite3WrapUnit;

}  // namespace qx::CSQLite3Wrap
