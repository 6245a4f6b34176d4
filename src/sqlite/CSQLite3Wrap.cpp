#include "sqlite/CSQLite3Wrap.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "platform/text/StrUtils.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/SQLite3Utils.h"

namespace qx::CSQLite3Wrap {

namespace {

constexpr size_t kKeyLength = 32;
constexpr const char* kRedacted = "********";
// The first bytes of the salt of every file the system creates: its
// signature, "7DB3".
constexpr unsigned char kSaltSignature[] = {'7', 'D', 'B', '3'};
constexpr size_t kSaltSize = 16;

struct TKeyStore {
  std::mutex lock;
  std::string key;
};

TKeyStore& Keys() {
  // Allocated and never deleted, so the store stays usable at any point of static destruction.
  static TKeyStore* store = new TKeyStore;
  return *store;
}

// Returns a copy taken under the lock; Key and RedactDatabaseKey wipe their copy when done.
std::string CurrentKey() {
  TKeyStore& store = Keys();
  std::lock_guard guard(store.lock);
  return store.key;
}

// Clears a text that held the key before its memory goes back to the heap.
void Wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// "x'…'": the salt as the cipher_salt pragma takes it.
std::string NewSaltLiteral() {
  std::random_device random;
  std::string literal = "x'";
  for (size_t i = 0; i < kSaltSize; ++i) {
    // Of the 16 salt bytes, the first four come from the signature and the other twelve from
    // random_device, masked to 0..255.
    const unsigned value = i < std::size(kSaltSignature) ? kSaltSignature[i] : random() & 0xFF;
    literal += IntToHex(value, 2);
  }
  return literal + "'";
}

}  // namespace

void CheckCipherLibraryVersion() {
  const char* version = CSQLite3().sqlite3_libversion();
  // A result of 1 means the minimum version is newer than the loaded library's.
  if (CompareVersions(kMinimumCipherLibraryVersion, version) == 1)
    throw Exception("[ERR] SqliteCipher: DLL version deprecated!");
}

bool IsDatabaseKeyForm(std::string_view key) {
  // Hexadecimal only, so no quote can occur, which lets Key embed it in single quotes.
  return key.size() == kKeyLength && key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

void SetDatabaseKey(std::string key) {
  if (!IsDatabaseKeyForm(key)) {
    // The rejected text may still be key material, so it is wiped before the throw.
    Wipe(key);
    throw ESQLite3Error("The database key is malformed.");
  }
  TKeyStore& store = Keys();
  std::lock_guard guard(store.lock);
  Wipe(store.key);
  store.key = std::move(key);
}

void ClearDatabaseKey() {
  TKeyStore& store = Keys();
  std::lock_guard guard(store.lock);
  Wipe(store.key);
}

bool HasDatabaseKey() {
  TKeyStore& store = Keys();
  std::lock_guard guard(store.lock);
  return !store.key.empty();
}

std::string RedactDatabaseKey(std::string text) {
  std::string key = CurrentKey();
  // Skipped when empty: an empty key would match at every position.
  if (!key.empty()) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      text.replace(at, key.size(), kRedacted);
  }
  Wipe(key);
  return text;
}

TSQLite3Database::TSQLite3Database(sqlite3* handle)
    : TSQLite3Connection((CheckCipherLibraryVersion(), CSQLite3()), handle) {}

void TSQLite3Database::RaiseError(std::string message) const {
  throw ESQLite3Error(std::move(message));
}

std::string TSQLite3Database::ErrorMessage(int code, std::string message) const {
  if (code == SQLITE_NOTADB) message += ", or the database key is wrong";
  return message;
}

void TSQLite3Database::AfterOpen(bool newFile) {
  Key();
  if (newFile) Execute("PRAGMA cipher_salt = \"" + NewSaltLiteral() + "\";");
}

void TSQLite3Database::Key() {
  CheckConnected();
  std::string key = CurrentKey();
  if (key.empty()) RaiseError("SQLite3 error: no database key is set.");
  // The key was checked when it was set: it cannot end the quoted text.
  std::string statement = "pragma key = '" + key + "'";
  Wipe(key);
  using Callback = int (*)(void*, int, char**, char**);
  const int result = Library().sqlite3_exec(Handle(), statement.c_str(), static_cast<Callback>(nullptr), nullptr,
                                            static_cast<char**>(nullptr));
  Wipe(statement);
  Check(result, "Autorization error");
}

// No start-up routine; shut-down runs ClearDatabaseKey.
const UnitEntry CSQLite3WrapUnit = {"CSQLite3Wrap", nullptr, ClearDatabaseKey};

}  // namespace qx::CSQLite3Wrap
