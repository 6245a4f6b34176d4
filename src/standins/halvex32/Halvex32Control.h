// Test support: the test-only entry points of the error-library stand-in,
// reached through the module that the binding loaded. Header-only; used by
// tests only.
#pragma once

#include <stdexcept>
#include <string>

#include "foundation/errors/errorsLib.h"
#include "platform/processes/DynamicLibrary.h"

namespace qx::testing {

class Halvex32Control {
 public:
  // REQUIRES: the stand-in is loaded (LoadErrorsLibrary succeeded).
  Halvex32Control() : module_(ErrorsLibraryHandle()) {
    if (!module_) throw std::logic_error("the error library is not loaded");
  }

  // Forgets what was recorded and every code setting of the library.
  void Reset() { Entry<void (*)()>("HxTestReset")(); }
  // -1: the library's own answer; 0 or 1: the raise flag it gives.
  void SetRaiseAnswer(int32_t answer) { Entry<void (*)(int32_t)>("HxTestSetRaiseAnswer")(answer); }
  int32_t RecordCount() { return Entry<int32_t (*)()>("HxTestRecordCount")(); }
  // The block of report `index` as handed over, and the library's text.
  tNewErrorInfo Record(int32_t index, std::string* text = nullptr) {
    tNewErrorInfo block{};
    char buffer[8192] = {};
    if (!Entry<bool (*)(int32_t, tNewErrorInfo*, char*, int32_t)>("HxTestRecord")(index, &block, buffer,
                                                                                  sizeof buffer))
      throw std::out_of_range("no such record");
    if (text) *text = buffer;
    return block;
  }
  tNewErrorInfo LastRecord(std::string* text = nullptr) { return Record(RecordCount() - 1, text); }
  // State-changing calls, one per line.
  std::string Trace() { return Entry<const char* (*)()>("HxTestTrace")(); }
  std::string Log() { return Entry<const char* (*)()>("HxTestLog")(); }
  bool IgnoresStackOf(const std::string& className) {
    return Entry<bool (*)(const char*)>("HxTestIgnoresStackOf")(className.c_str());
  }
  int32_t ProtocolDepth() { return Entry<int32_t (*)()>("HxTestProtocolDepth")(); }

 private:
  template <class Fn>
  Fn Entry(const char* name) {
    if (void* entry = GetProcAddress(module_, name)) return reinterpret_cast<Fn>(entry);
    throw std::logic_error(std::string("the error library has no ") + name);
  }

  HMODULE module_;
};

}  // namespace qx::testing
