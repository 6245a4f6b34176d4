/*
 * Holds one answer under a mutex, and every check returns it while recording the handle it was
 * given and counting the calls. The message and SQL pointers a check hands out point into the
 * stored answer's strings, so they last until CheckLibSetAnswer replaces it. The other two library
 * entries return or do nothing.
 */
#include "CheckLib.h"

#include <mutex>
#include <string>

namespace {

struct TAnswer {
  int32_t result = 0;
  int32_t index = 0;
  std::string message = "passed";
  std::string sql;
};

std::mutex lock;
TAnswer answer;
sqlite3* lastHandle = nullptr;
int32_t calls = 0;

}  // namespace

extern "C" {

// The options argument is ignored; the answer does not depend on the database handle.
__attribute__((visibility("default"))) int32_t CheckDatabaseByHandle(sqlite3* db, const char*, int32_t* index,
                                                                     const char** message, const char** sql) {
  std::lock_guard guard(lock);
  lastHandle = db;
  ++calls;
  *index = answer.index;
  *message = answer.message.c_str();
  *sql = answer.sql.c_str();
  return answer.result;
}

__attribute__((visibility("default"))) int32_t CheckDataBase() {
  return 0;
}

__attribute__((visibility("default"))) void DONEDLL() {}

__attribute__((visibility("default"))) void CheckLibSetAnswer(int32_t result, int32_t index, const char* message,
                                                              const char* sql) {
  std::lock_guard guard(lock);
  // A null message or SQL is stored as an empty text, so a check never hands out a null pointer.
  answer = {result, index, message ? message : "", sql ? sql : ""};
}

__attribute__((visibility("default"))) void* CheckLibLastHandle() {
  std::lock_guard guard(lock);
  return static_cast<void*>(lastHandle);
}

__attribute__((visibility("default"))) int32_t CheckLibCalls() {
  std::lock_guard guard(lock);
  return calls;
}

}  // extern "C"
