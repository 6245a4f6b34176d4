/*
 * Provides the five scalar SQL functions and the update hook that RegisterSQLFunctions and
 * InstallUpdateHook put on a connection. Each function is a row of kFunctions that computes a text
 * result, or nullopt for NULL. CallSQLFunction is instantiated once for each row and each library
 * binding; it turns that result, or any exception, into an SQLite result. CallbacksOf picks the
 * plain or cipher set of callbacks by comparing the connection's binding with CipherLibrary(). The
 * update hook gets its TSQLiteBaseInfo as SQLite's user pointer. It records every touched table
 * there and passes row changes in main to the entry's notifier.
 */
#include "db/sqlite/qxDataBaseSQLiteHooks.h"

#include <functional>

#include "foundation/errors/errors.h"
#include "foundation/helpers/makeGUID.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/SQLite3.h"

namespace qx {

namespace {

// ---------------------------------------------------------------------------
// SQL functions

// The date-time number a function's argument holds, read as text with "."
// as the decimal separator.
TDateTime DateTimeArgument(const TSQLite3Binding& library, sqlite3_value* value) {
  // A null text pointer is read as the empty string.
  const auto* text = reinterpret_cast<const char*>(library.sqlite3_value_text(value));
  return StrToFloat(text ? text : "");
}

std::string DateText(TDateTime value) {
  return FormatDateTime("yyyy-mm-dd", value);
}

std::string TimeText(TDateTime value) {
  return FormatDateTime("hh:nn:ss.zzz", value);
}

struct TSQLFunction {
  const char* name;
  int arguments;
  // The result as text; nullopt for NULL.
  std::optional<std::string> (*result)(const TSQLite3Binding& library, sqlite3_value** values);
  // Whether a NULL result is set as NULL (rather than left unset).
  bool setsNull;
};

// A row's position here is the Index its callbacks are instantiated with, so reordering rows keeps
// names and code together.
const TSQLFunction kFunctions[] = {
    {"TDateTimeToTXT", 1,
     [](const TSQLite3Binding& library, sqlite3_value** values) -> std::optional<std::string> {
       if (library.sqlite3_value_type(values[0]) == SQLITE_NULL) return std::nullopt;
       const TDateTime value = DateTimeArgument(library, values[0]);
       // The two formats joined with "T" give text such as yyyy-mm-dd followed by T and
       // hh:nn:ss.zzz.
       return DateText(value) + "T" + TimeText(value);
     },
     true},
    {"TDateOnlyToTXT", 1,
     [](const TSQLite3Binding& library, sqlite3_value** values) -> std::optional<std::string> {
       if (library.sqlite3_value_type(values[0]) == SQLITE_NULL) return std::nullopt;
       return DateText(DateTimeArgument(library, values[0]));
     },
     true},
    {"TTimeOnlyToTXT", 1,
     [](const TSQLite3Binding& library, sqlite3_value** values) -> std::optional<std::string> {
       if (library.sqlite3_value_type(values[0]) == SQLITE_NULL) return std::nullopt;
       return TimeText(DateTimeArgument(library, values[0]));
     },
     true},
    {"StrValueToBlob", 1,
     [](const TSQLite3Binding& library, sqlite3_value** values) -> std::optional<std::string> {
       // setsNull is false for this row, so a NULL argument leaves the result unset and SQLite
       // returns NULL for it.
       if (library.sqlite3_value_type(values[0]) == SQLITE_NULL) return std::nullopt;
       const auto* text = reinterpret_cast<const char*>(library.sqlite3_value_text(values[0]));
       return std::string(text ? text : "");
     },
     false},
    {"DBGenerateGUID", 0,
     [](const TSQLite3Binding&, sqlite3_value**) -> std::optional<std::string> {
       return TMakeGUID::NewGUIDString();
     },
     true},
};

// Runs function `Index` for the library `Library` gives. A callback cannot
// ask SQLite which library called it (that takes a call into the library),
// so each library has its own set of callbacks.
template <const TSQLite3Binding& (*Library)(), size_t Index>
void CallSQLFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const TSQLite3Binding& library = Library();
  const TSQLFunction& function = kFunctions[Index];
  try {
    const std::optional<std::string> result = function.result(library, values);
    if (result)
      library.sqlite3_result_text(context, result->data(), static_cast<int>(result->size()), SQLITE_TRANSIENT);
    else if (function.setsNull)
      library.sqlite3_result_null(context);
  } catch (const Exception& e) {
    // A length of -1 makes SQLite read the message up to its zero terminator.
    library.sqlite3_result_error(context, e.Message().c_str(), -1);
  } catch (const std::exception& e) {
    library.sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    library.sqlite3_result_error(context, "unknown error", -1);
  }
}

const TSQLite3Binding& PlainLibrary() {
  return SQLite3();
}
const TSQLite3Binding& CipherLibrary() {
  return CSQLite3();
}

using TFunctionCallback = void (*)(sqlite3_context*, int, sqlite3_value**);
using TCallbackSet = std::array<TFunctionCallback, std::size(kFunctions)>;

template <const TSQLite3Binding& (*Library)(), size_t... I>
constexpr TCallbackSet CallbacksFor(std::index_sequence<I...>) {
  // Expands to one CallSQLFunction instantiation per index, in kFunctions order.
  return {&CallSQLFunction<Library, I>...};
}

constexpr auto kFunctionIndexes = std::make_index_sequence<std::size(kFunctions)>();
constexpr TCallbackSet kPlainCallbacks = CallbacksFor<PlainLibrary>(kFunctionIndexes);
constexpr TCallbackSet kCipherCallbacks = CallbacksFor<CipherLibrary>(kFunctionIndexes);

const TCallbackSet& CallbacksOf(const TSQLite3Binding& library) {
  // Matching is by address; any binding other than the cipher one gets the plain callbacks.
  return &library == &CipherLibrary() ? kCipherCallbacks : kPlainCallbacks;
}

// ---------------------------------------------------------------------------
// Update hook

struct TChangeKind {
  int operation;
  uint8_t kind;
};
constexpr TChangeKind kChangeKinds[] = {{SQLITE_INSERT, 1}, {SQLITE_UPDATE, 2}, {SQLITE_DELETE, 3}};

uint8_t ChangeKindOf(int operation) {
  for (const TChangeKind& change : kChangeKinds)
    if (change.operation == operation) return change.kind;
  // Operations other than insert, update and delete are reported as kind 0.
  return 0;
}

void ReportRowChange(TSQLiteBaseInfo& entry, int operation, const char* database, const char* table,
                     sqlite3_int64 rowid) {
  // Only changes in the main schema are reported, matched without regard to case; changes in
  // attached databases are only recorded as touched.
  if (!SameText(database ? database : "", "main")) return;
  const Ref<IQXDBNotify> notifier = entry.Notifier();
  if (!notifier) return;
  static const std::vector<std::string> kKeyNames = {"rowid"};
  const int64_t key = rowid;
  // The rowid is sent as the single key value, matching the single key name "rowid".
  notifier->RowChange(table ? table : "", ChangeKindOf(operation), kKeyNames, {TVarRec(key)});
}

void UpdateHook(void* user, int operation, const char* database, const char* table, sqlite3_int64 rowid) {
  try {
    auto& entry = *static_cast<TSQLiteBaseInfo*>(user);
    // The touched table is recorded before the report, so a notifier failure cannot lose the
    // record.
    entry.addTouchedTable(database ? database : "", table ? table : "");
    ReportRowChange(entry, operation, database, table, rowid);
  } catch (...) {
    // SQLite's step cannot carry an exception: the change stands, the
    // failure to report it goes to the log.
    try {
      LogString(0, "TqxdbSQLite update hook: " + GetExceptionMessage());
    } catch (...) {
    }
  }
}

}  // namespace

void RegisterSQLFunctions(TSQLite3Connection& connection) {
  const TSQLite3Binding& library = connection.Library();
  const TCallbackSet& callbacks = CallbacksOf(library);
  using TStepCallback = void (*)(sqlite3_context*, int, sqlite3_value**);
  using TFinalCallback = void (*)(sqlite3_context*);
  // Each name is registered with the callback of the same index; passing no final callback makes
  // every function scalar.
  for (size_t i = 0; i < std::size(kFunctions); ++i)
    library.sqlite3_create_function(connection.Handle(), kFunctions[i].name, kFunctions[i].arguments, SQLITE_UTF8,
                                    nullptr, callbacks[i], static_cast<TStepCallback>(nullptr),
                                    static_cast<TFinalCallback>(nullptr));
}

void InstallUpdateHook(TSQLite3Connection& connection, TSQLiteBaseInfo* entry) {
  // The entry travels as SQLite's user pointer and comes back as the first argument of UpdateHook.
  connection.Library().sqlite3_update_hook(connection.Handle(), &UpdateHook, entry);
}

}  // namespace qx
