/*
 * Keeps a process-wide registry of sessions, each with its list of database objects, under one
 * recursive mutex. It also opens, creates and reconfigures database files through the file shim. A
 * database object joins the default session when made and leaves it in BeforeDestruction; a
 * destroyed session sets the session pointer of its remaining databases to null. Open checks the
 * file's signature, then reads the hidden settings table and checks the password. It then takes
 * the exclusive lock in single-user mode, and only then installs the connection and notes a
 * change. CreateDatabase and ChangeDatabaseSettings check the settings with SettingsError first
 * and work through a connection of their own.
 */
#include "standins/absdb/ABSSession.h"

#include <algorithm>
#include <mutex>

#include "platform/files/Files.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "sqlite/SQLite3.h"
#include "standins/absdb/ABSFile.h"
#include "standins/absdb/ABSPassword.h"
#include "standins/absdb/ABSTypes.h"

namespace qx::absdb {

namespace {

// Guards the list of sessions and every session's list of database objects.
std::recursive_mutex& RegistryLock() {
  // Recursive because locked functions call each other: TABSSession::SetSessionName calls
  // FindSession, and TABSDatabase::SetSessionName calls LeaveSession and JoinSession while holding
  // it.
  static std::recursive_mutex lock;
  return lock;
}

std::vector<TABSSession*>& Sessions() {
  // Pointers only, never owned; each session removes itself in BeforeDestruction.
  static std::vector<TABSSession*> sessions;
  return sessions;
}

constexpr const char* kDefaultSessionName = "Default";

// The hidden table's name, quoted once for all the SQL below.
const std::string kSettingsTable = QuoteIdentifier(kSettingsTableName);

// The settings as the hidden table keeps them, by name.
std::vector<std::pair<std::string, std::string>> SettingRows(const TABSDatabaseSettings& settings,
                                                             const TABSPasswordRecord& password) {
  // The password is kept as its salt and digest; the page size is left out because SQLite keeps it
  // in the file itself.
  return {{"PasswordSalt", password.Salt},
          {"PasswordDigest", password.Digest},
          {"CryptoAlgorithm", settings.CryptoAlgorithm},
          {"PageCountInExtent", IntToStr(settings.PageCountInExtent)},
          {"MaxConnections", IntToStr(settings.MaxConnections)}};
}

// "" when the settings can be given to a file, else why not.
std::string SettingsError(const TABSDatabaseSettings& settings) {
  const int32_t size = settings.PageSize;
  // The page size must be a power of two from 512 to 65536: 4096 & 4095 is 0 and passes, while
  // 3000 & 2999 is not 0 and fails.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return Format("Invalid page size %d", {size});
  const auto& ciphers = CryptoAlgorithmIdentifiers();
  // The cipher identifier must match one of CryptoAlgorithmIdentifiers exactly, case included.
  if (std::none_of(ciphers.begin(), ciphers.end(),
                   [&settings](std::string_view id) { return id == settings.CryptoAlgorithm; }))
    return Format("Unknown cipher algorithm '%s'", {settings.CryptoAlgorithm});
  if (settings.PageCountInExtent < 1)
    return Format("Invalid page count in extent %d", {settings.PageCountInExtent});
  if (settings.MaxConnections < 1)
    return Format("Invalid maximum of connections %d", {settings.MaxConnections});
  return {};
}

void WriteSettings(TABSConnection& connection, const TABSDatabaseSettings& settings) {
  // IF NOT EXISTS lets both a new file and a changed one use this; INSERT OR REPLACE on the Name
  // key overwrites each earlier value.
  connection.Run("CREATE TABLE IF NOT EXISTS " + kSettingsTable + " (Name TEXT PRIMARY KEY, Value TEXT)");
  std::unique_ptr<TSQLite3Statement> put(
      connection.Prepare("INSERT OR REPLACE INTO " + kSettingsTable + " (Name, Value) VALUES (?, ?)"));
  for (const auto& [name, value] : SettingRows(settings, MakePasswordRecord(settings.Password))) {
    // One prepared statement serves every row: Reset precedes each rebinding.
    put->Reset();
    put->BindText(1, name);
    put->BindText(2, value);
    connection.StepRow(*put);
  }
}

void SetBusyTimeout(TABSConnection& connection, int milliseconds) {
  connection.Library().sqlite3_busy_timeout(connection.Handle(), milliseconds);
}

// Opens the file through the shim; the caller has checked that it exists.
void OpenFile(TABSConnection& connection, const std::string& fileName, int flags) {
  RegisterABSVfs();
  // The file name is passed as a URI, so SQLITE_OPEN_URI is added to the caller's flags.
  connection.OpenV2(ABSFileUri(fileName), flags | SQLITE_OPEN_URI);
  // A short wait while opening; Open raises it to kBusyTimeoutMs once the connection is set up.
  SetBusyTimeout(connection, kOpenBusyTimeoutMs);
}

}  // namespace

const std::vector<std::string_view>& CryptoAlgorithmIdentifiers() {
  // "None" comes first and is the default of TABSDatabaseSettings.
  static const std::vector<std::string_view> identifiers = {"None", "AES128", "AES256", "Blowfish"};
  return identifiers;
}

// ---------------------------------------------------------------------------
// TABSConnection

TABSConnection::TABSConnection() : TSQLite3Connection(SQLite3(), nullptr) {}

// Makes every error the connection raises an EABSException.
void TABSConnection::RaiseError(std::string message) const {
  throw EABSException(std::move(message));
}

void TABSConnection::Run(const std::string& sql) {
  std::unique_ptr<TSQLite3Statement> statement(Prepare(sql));
  // Steps to the end, discarding any rows.
  while (StepRow(*statement)) {
  }
}

bool TABSConnection::StepRow(TSQLite3Statement& statement) const {
  const int rc = statement.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than a row or the end goes to Check, with the statement's SQL text as context.
  Check(rc, Library().sqlite3_sql(statement.Handle()));
  return false;
}

// ---------------------------------------------------------------------------
// TABSSession

const TClassInfo& TABSSession::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TABSSession>("TABSSession", TComponent::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

// Every session registers itself when made; its name stays empty until one is set.
TABSSession::TABSSession(TComponent* owner) : TComponent(owner) {
  std::lock_guard guard(RegistryLock());
  Sessions().push_back(this);
}

void TABSSession::BeforeDestruction() {
  {
    std::lock_guard guard(RegistryLock());
    auto& sessions = Sessions();
    sessions.erase(std::remove(sessions.begin(), sessions.end(), this), sessions.end());
    // The databases are only detached, not destroyed; their own LeaveSession then finds no session
    // and does nothing.
    for (TABSDatabase* database : databases_) database->session_ = nullptr;
    databases_.clear();
  }
  TComponent::BeforeDestruction();
}

void TABSSession::SetSessionName(const std::string& name) {
  std::lock_guard guard(RegistryLock());
  // An empty name never clashes, and a session may take its own name again in another case.
  const TABSSession* other = name.empty() ? nullptr : FindSession(name);
  if (other && other != this) throw EABSException(Format("Session name '%s' is already in use", {name}));
  sessionName_ = name;
}

void TABSSession::SetAutoSessionName(bool value) {
  autoSessionName_ = value;
  if (!value) return;
  std::lock_guard guard(RegistryLock());
  // Takes the first free number: with ABSSession_1 and ABSSession_2 in use, the name is
  // ABSSession_3. The lock is held throughout, so sessions cannot be added or removed between the
  // search and the assignment.
  for (int32_t number = 1;; ++number) {
    const std::string name = "ABSSession_" + IntToStr(number);
    if (!FindSession(name)) {
      sessionName_ = name;
      return;
    }
  }
}

int32_t TABSSession::DatabaseCount() const {
  std::lock_guard guard(RegistryLock());
  return static_cast<int32_t>(databases_.size());
}

TABSDatabase* TABSSession::Databases(int32_t index) const {
  std::lock_guard guard(RegistryLock());
  // at() throws std::out_of_range for an index outside the list.
  return databases_.at(static_cast<size_t>(index));
}

TABSDatabase* TABSSession::FindDatabase(std::string_view databaseName) const {
  std::lock_guard guard(RegistryLock());
  for (TABSDatabase* database : databases_)
    if (!database->DatabaseName().empty() && SameText(database->DatabaseName(), databaseName))
      return database;
  return nullptr;
}

TABSSession& DefaultSession() {
  // Never freed: database objects of any life may refer to it.
  static TABSSession* session = [] {
    auto* made = new TABSSession(nullptr);
    made->SetSessionName(kDefaultSessionName);
    return made;
  }();
  return *session;
}

TABSSession* FindSession(std::string_view sessionName) {
  // "" means the default session without a search; its name "Default" also finds it here, with
  // ASCII case ignored.
  if (sessionName.empty()) return &DefaultSession();
  std::lock_guard guard(RegistryLock());
  for (TABSSession* session : Sessions())
    if (SameText(session->SessionName(), sessionName)) return session;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TABSDatabase

const TClassInfo& TABSDatabase::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TABSDatabase>("TABSDatabase", TComponent::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

TABSDatabase::TABSDatabase(TComponent* owner) : TComponent(owner) {
  JoinSession(&DefaultSession());
}

void TABSDatabase::BeforeDestruction() {
  // Disconnects before leaving the session.
  Close();
  LeaveSession();
  TComponent::BeforeDestruction();
}

void TABSDatabase::JoinSession(TABSSession* session) {
  std::lock_guard guard(RegistryLock());
  session->databases_.push_back(this);
  session_ = session;
}

void TABSDatabase::LeaveSession() {
  std::lock_guard guard(RegistryLock());
  if (!session_) return;
  auto& list = session_->databases_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  session_ = nullptr;
}

std::string TABSDatabase::SessionName() const {
  std::lock_guard guard(RegistryLock());
  // The default session is reported as "", which SetSessionName maps back to the default session.
  return session_ && session_ != &DefaultSession() ? session_->SessionName() : std::string();
}

void TABSDatabase::SetSessionName(const std::string& name) {
  CheckDisconnected();
  TABSSession* session = FindSession(name);
  if (!session) throw EABSException(Format("Session '%s' not found", {name}));
  // Leaving and joining happen under one hold of the lock, so other threads never see the object
  // outside both lists.
  std::lock_guard guard(RegistryLock());
  LeaveSession();
  JoinSession(session);
}

void TABSDatabase::CheckDisconnected() const {
  if (Connected()) throw EABSException("Cannot change this property of a connected database");
}

void TABSDatabase::SetDatabaseFileName(std::string fileName) {
  CheckDisconnected();
  fileName_ = std::move(fileName);
}

void TABSDatabase::SetMultiUser(bool value) {
  CheckDisconnected();
  multiUser_ = value;
}

void TABSDatabase::ReadSettings(TABSConnection& connection, TABSDatabaseSettings& settings) const {
  TABSPasswordRecord password;
  std::unique_ptr<TSQLite3Statement> rows(connection.Prepare("SELECT Name, Value FROM " + kSettingsTable));
  while (connection.StepRow(*rows)) {
    const std::string name = rows->ColumnText(0), value = rows->ColumnText(1);
    if (name == "PasswordSalt") password.Salt = value;
    if (name == "PasswordDigest") password.Digest = value;
    if (name == "CryptoAlgorithm") settings.CryptoAlgorithm = value;
    if (name == "PageCountInExtent") settings.PageCountInExtent = StrToIntDef(value, 0);
    if (name == "MaxConnections") settings.MaxConnections = StrToIntDef(value, 0);
  }
  // The row statement is freed before the password check can raise.
  rows.reset();
  if (!PasswordMatches(password, password_)) connection.RaiseError("Invalid password");
  std::unique_ptr<TSQLite3Statement> pageSize(connection.Prepare("PRAGMA page_size"));
  if (connection.StepRow(*pageSize)) settings.PageSize = pageSize->ColumnInt(0);
  settings.Password = password_;
}

bool TABSDatabase::Connected() const {
  std::lock_guard guard(connectionLock_);
  // A connection object may exist with a closed handle; only an open handle counts as connected.
  return connection_ && connection_->Handle();
}

void TABSDatabase::Open() {
  std::lock_guard guard(connectionLock_);
  // The lock is recursive, so Connected can lock it again here.
  if (Connected()) return;
  if (!FileExists(fileName_)) throw EABSException(Format("Database file '%s' not found", {fileName_}));
  if (!HasABSSignature(fileName_))
    throw EABSException(Format("File '%s' is not a database file", {fileName_}));
  auto connection = std::make_unique<TABSConnection>();
  OpenFile(*connection, fileName_, SQLITE_OPEN_READWRITE);
  // Settings are read into a copy, so a failure leaves settings_ unchanged and destroys the
  // half-opened connection.
  TABSDatabaseSettings settings = settings_;
  ReadSettings(*connection, settings);
  if (!multiUser_) {
    // The lock that the first write takes is kept until the connection
    // closes: an empty exclusive transaction takes it now.
    connection->Run("PRAGMA locking_mode = EXCLUSIVE");
    connection->Run("BEGIN EXCLUSIVE");
    connection->Run("COMMIT");
  }
  // Once the connection is set up, busy files are waited for up to kBusyTimeoutMs.
  SetBusyTimeout(*connection, kBusyTimeoutMs);
  settings_ = settings;
  connection_ = std::move(connection);
  // Tables see a new change count and read their rows again.
  NoteChange();
}

void TABSDatabase::Close() {
  std::lock_guard guard(connectionLock_);
  if (!connection_) return;
  connection_->Close();
  connection_.reset();
  NoteChange();
}

void TABSDatabase::CreateDatabase() {
  CheckDisconnected();
  if (FileExists(fileName_)) throw EABSException(Format("Database file '%s' already exists", {fileName_}));
  TABSDatabaseSettings settings = settings_;
  settings.Password = password_;
  // The password is put into the copy so that the check and the hidden table both see it.
  if (const std::string error = SettingsError(settings); !error.empty()) throw EABSException(error);
  TABSConnection connection;
  OpenFile(connection, fileName_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The page size is set before WriteSettings makes the first table, since SQLite applies
  // page_size only to a database that is still empty.
  connection.Run("PRAGMA page_size = " + IntToStr(settings.PageSize));
  WriteSettings(connection, settings);
  connection.Close();
}

bool TABSDatabase::ChangeDatabaseSettings(const TABSDatabaseSettings& settings, std::string& errorText) {
  CheckDisconnected();
  errorText = SettingsError(settings);
  if (!errorText.empty()) return false;
  try {
    if (!HasABSSignature(fileName_))
      throw EABSException(Format("File '%s' is not a database file", {fileName_}));
    TABSConnection connection;
    OpenFile(connection, fileName_, SQLITE_OPEN_READWRITE);
    TABSDatabaseSettings current;
    // Opening and reading with the object's current password checks it before anything is written;
    // a wrong password raises "Invalid password" and ends in the catch below.
    ReadSettings(connection, current);
    connection.BeginTransaction();
    WriteSettings(connection, settings);
    connection.Commit();
    // A new page size is applied by VACUUM rebuilding the file, after the settings' transaction
    // has committed, since VACUUM cannot run inside a transaction.
    if (current.PageSize != settings.PageSize) {
      connection.Run("PRAGMA page_size = " + IntToStr(settings.PageSize));
      connection.Run("VACUUM");
    }
    connection.Close();
  } catch (const Exception& error) {
    errorText = error.Message();
    return false;
  }
  // Only a successful change gives the object the new password and settings.
  password_ = settings.Password;
  settings_ = settings;
  return true;
}

TABSConnection& TABSDatabase::Connection() {
  std::lock_guard guard(connectionLock_);
  // Connects on first use; Open does nothing when already connected.
  Open();
  return *connection_;
}

bool TABSDatabase::InTransaction() const {
  std::lock_guard guard(connectionLock_);
  return connection_ && connection_->InTransaction();
}

void TABSDatabase::StartTransaction() {
  Connection().BeginTransaction();
}

// The flag is ignored; the commit is SQLite's own.
void TABSDatabase::Commit(bool) {
  Connection().Commit();
  NoteChange();
}

void TABSDatabase::Rollback() {
  Connection().Rollback();
  // Tables that showed the rolled-back rows read them again.
  NoteChange();
}

std::vector<std::string> TABSDatabase::TableNames() {
  TABSConnection& connection = Connection();
  // The underscore is escaped because LIKE takes "_" as a wildcard, so only names starting with
  // "sqlite_" are left out; the settings table is excluded by name, and rowid order is creation
  // order.
  std::unique_ptr<TSQLite3Statement> rows(connection.Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name <> ? ORDER BY rowid"));
  rows->BindText(1, kSettingsTableName);
  std::vector<std::string> names;
  while (connection.StepRow(*rows)) names.push_back(rows->ColumnText(0));
  return names;
}

int64_t TABSDatabase::DataVersion() {
  TABSConnection& connection = Connection();
  std::unique_ptr<TSQLite3Statement> version(connection.Prepare("PRAGMA data_version"));
  return connection.StepRow(*version) ? version->ColumnInt64(0) : 0;
}

}  // namespace qx::absdb
