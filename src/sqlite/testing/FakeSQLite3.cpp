// A stand-in for an SQLite library with only two entry points, for the tests
// of loading and of the checks made before a connection opens. Its version is
// older than the encrypting driver accepts; its thread-safety mode is read
// from FAKE_SQLITE3_THREADSAFE (0 when unset).
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) const char* sqlite3_libversion() {
  return "3.30.1";
}

__attribute__((visibility("default"))) int sqlite3_threadsafe() {
  const char* mode = std::getenv("FAKE_SQLITE3_THREADSAFE");
  return mode ? std::atoi(mode) : 0;
}

}  // extern "C"
