// Sessions and database objects of the embedded database pack.
//
// A session is a named registry of database objects; the default session
// (named "Default") always exists, further sessions are made by their
// users, with a name of their own or an automatic one. A database object
// belongs to one session and names one database file; tables and queries
// find it through the session by its database name (ASCII case ignored).
//
// A database object connects one SQLite connection through the file shim of
// ABSFile.h. The file keeps its settings in a hidden table: the password as
// a salted digest (ABSPassword.h), the cipher algorithm's identifier, pages
// per extent and the connection limit; the page size is SQLite's own.
// Nothing is encrypted: the cipher setting is kept and reported only.
// Single-user mode holds the file exclusively while connected (another
// connection is refused after a short wait); multi-user mode shares it and
// waits for a busy file up to kBusyTimeoutMs.
//
// Thread-safety: sessions and their lists of database objects may be used
// from any thread. A database object may be shared between threads when its
// users serialise its transactions; its connection is SQLite's serialised
// one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Classes.h"
#include "platform/data/DB.h"
#include "sqlite/SQLite3Connection.h"

namespace qx::absdb {

// Every error the pack raises itself.
QX_DECLARE_EXCEPTION(EABSException, EDatabaseError);

inline constexpr int kBusyTimeoutMs = 10000;
// How long opening waits for a file that another connection holds.
inline constexpr int kOpenBusyTimeoutMs = 1000;
// The hidden table of a file's settings.
inline constexpr std::string_view kSettingsTableName = "$ABSSettings";

// The cipher algorithms the pack names, by identifier; the first is none.
const std::vector<std::string_view>& CryptoAlgorithmIdentifiers();

// The settings a file keeps.
struct TABSDatabaseSettings {
  std::string Password;
  std::string CryptoAlgorithm = "None";
  int32_t PageSize = 4096;
  int32_t PageCountInExtent = 16;
  int32_t MaxConnections = 500;
};

// The connection of a database object; its errors are EABSException.
class TABSConnection final : public TSQLite3Connection {
 public:
  TABSConnection();
  ~TABSConnection() override { CloseQuietly(); }
  [[noreturn]] void RaiseError(std::string message) const override;

  // Runs the statement to its end.
  void Run(const std::string& sql);
  // Steps: true on a row, false at the end; a failure raises.
  bool StepRow(TSQLite3Statement& statement) const;

 private:
  bool ChecksTransactionThread() const override { return false; }
};

class TABSDatabase;

class TABSSession : public TComponent {
  QX_DECLARE_CLASS()

  explicit TABSSession(TComponent* owner);

  const std::string& SessionName() const { return sessionName_; }
  // Raises EABSException "Session name '%s' is already in use" when another
  // session has it (ASCII case ignored).
  void SetSessionName(const std::string& name);
  bool AutoSessionName() const { return autoSessionName_; }
  // On: the session takes a name of its own, unique in the process.
  void SetAutoSessionName(bool value);

  int32_t DatabaseCount() const;
  // REQUIRES: 0 <= index < DatabaseCount().
  TABSDatabase* Databases(int32_t index) const;
  // The database object of that database name, ASCII case ignored; null
  // when none.
  TABSDatabase* FindDatabase(std::string_view databaseName) const;

 protected:
  // Leaves the registry; the session's database objects stay, sessionless.
  void BeforeDestruction() override;

 private:
  friend class TABSDatabase;
  std::string sessionName_;
  bool autoSessionName_ = false;
  std::vector<TABSDatabase*> databases_;
};

// The default session, made on first use and kept for the process's life.
TABSSession& DefaultSession();
// The session of that name (ASCII case ignored; "" is the default one), or
// null.
TABSSession* FindSession(std::string_view sessionName);

class TABSDatabase : public TComponent {
  QX_DECLARE_CLASS()

  // Joins the default session.
  explicit TABSDatabase(TComponent* owner);

  // The session's name, "" for the default session. Setting it moves the
  // object to that session; an unknown name raises EABSException "Session
  // '%s' not found". REQUIRES: not connected.
  std::string SessionName() const;
  void SetSessionName(const std::string& name);
  TABSSession* Session() const { return session_; }

  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(std::string name) { databaseName_ = std::move(name); }
  const std::string& DatabaseFileName() const { return fileName_; }
  // REQUIRES: not connected (EABSException "Cannot change this property of
  // a connected database").
  void SetDatabaseFileName(std::string fileName);
  // The password the file is opened (and created) with.
  const std::string& Password() const { return password_; }
  void SetPassword(std::string password) { password_ = std::move(password); }
  // Silent mode: errors are raised, never asked about. The pack asks
  // nothing, so the mode is kept only.
  bool SilentMode() const { return silentMode_; }
  void SetSilentMode(bool value) { silentMode_ = value; }
  bool MultiUser() const { return multiUser_; }
  // REQUIRES: not connected.
  void SetMultiUser(bool value);

  // The settings a new file gets (CreateDatabase); while connected, those of
  // the file.
  int32_t PageSize() const { return settings_.PageSize; }
  void SetPageSize(int32_t value) { settings_.PageSize = value; }
  const std::string& CryptoAlgorithm() const { return settings_.CryptoAlgorithm; }
  void SetCryptoAlgorithm(std::string value) { settings_.CryptoAlgorithm = std::move(value); }
  int32_t PageCountInExtent() const { return settings_.PageCountInExtent; }
  void SetPageCountInExtent(int32_t value) { settings_.PageCountInExtent = value; }
  int32_t MaxConnections() const { return settings_.MaxConnections; }
  void SetMaxConnections(int32_t value) { settings_.MaxConnections = value; }

  bool Connected() const;
  void SetConnected(bool value) { value ? Open() : Close(); }
  // Connects the file. Raises EABSException "Database file '%s' not found",
  // "File '%s' is not a database file", "Invalid password", or SQLite's
  // error (a file held by a single-user connection: "database is locked").
  // Nothing when connected.
  void Open();
  // Rolls an open transaction back and disconnects.
  void Close();

  // Makes the file with the password and settings above; the object stays
  // disconnected. Raises EABSException "Database file '%s' already exists",
  // and the settings' errors of ChangeDatabaseSettings.
  void CreateDatabase();
  // Gives the file new settings: true when done (the object's password is
  // then the new one); false with the reason in `errorText` when a setting
  // is invalid ("Invalid page size %d", "Unknown cipher algorithm '%s'",
  // ...) or the file cannot be changed (its password is the object's
  // password). REQUIRES: not connected.
  bool ChangeDatabaseSettings(const TABSDatabaseSettings& settings, std::string& errorText);

  // Raises "Transaction is already opened." / "No transaction is open".
  void StartTransaction();
  // `flushBuffers`: the commit reaches the disk before it returns (SQLite's
  // commits always do).
  void Commit(bool flushBuffers = true);
  void Rollback();
  bool InTransaction() const;

  // The names of the file's tables, in creation order (connects first).
  std::vector<std::string> TableNames();

  // --- For the pack's tables and queries.
  // Connects when needed.
  TABSConnection& Connection();
  // A number that grows with every change made through this object, so that
  // a table knows when to read its rows again.
  uint64_t ChangeCount() const { return changeCount_.load(std::memory_order_acquire); }
  void NoteChange() { changeCount_.fetch_add(1, std::memory_order_acq_rel); }
  // SQLite's count of commits by other connections.
  int64_t DataVersion();

 protected:
  void BeforeDestruction() override;

 private:
  friend class TABSSession;
  void CheckDisconnected() const;
  void LeaveSession();
  void JoinSession(TABSSession* session);
  void ReadSettings(TABSConnection& connection, TABSDatabaseSettings& settings) const;

  TABSSession* session_ = nullptr;
  std::string databaseName_;
  std::string fileName_;
  std::string password_;
  bool silentMode_ = false;
  bool multiUser_ = false;
  TABSDatabaseSettings settings_;
  // Guards connecting and disconnecting, which any thread may ask for.
  mutable std::recursive_mutex connectionLock_;
  std::unique_ptr<TABSConnection> connection_;
  std::atomic<uint64_t> changeCount_{0};
};

}  // namespace qx::absdb
