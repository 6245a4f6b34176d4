// Stand-in for the external database-check library the SQLite drivers load
// by path (DBCheckUtils.h). It checks nothing itself: a test tells it what
// the next checks answer and asks what it was given.
//
// Entry points, all C:
//   CheckDatabaseByHandle(db, options, out index, out message, out sql):
//     the answer set by CheckLibSetAnswer (0, "passed" at first); the texts
//     stay valid until the next CheckLibSetAnswer.
//   CheckDataBase, DONEDLL: present, as the library has them; they do
//     nothing.
// Test-only:
//   CheckLibSetAnswer(result, index, message, sql)
//   CheckLibLastHandle(): the handle of the last check; CheckLibCalls(): how
//   many checks ran.
// Thread-safety: every entry may be called from any thread.
#pragma once

#include <cstdint>

// The library's callers pass SQLite's own connection type.
struct sqlite3;

extern "C" {
using CheckDatabaseByHandleFn = int32_t (*)(sqlite3* db, const char* options, int32_t* index, const char** message,
                                            const char** sql);
using CheckLibSetAnswerFn = void (*)(int32_t result, int32_t index, const char* message, const char* sql);
using CheckLibLastHandleFn = void* (*)();
using CheckLibCallsFn = int32_t (*)();
}
