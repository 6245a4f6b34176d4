// Hooks the UDB engine calls at fixed points of a database's life: after a
// successful open, after a close, before a record range is deleted, before a
// pending record is posted, and to get and set the tape path. All of them do
// nothing here; they mark where a host may watch the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

class TODatabase;

class TUDBNotify {
 public:
  static void AfterOpen(TODatabase&) {}
  static void AfterClose(TODatabase&) {}
  static void BeforeDelete(TODatabase&, int32_t /*table*/, int32_t /*first*/, int32_t /*count*/) {}
  static void BeforePost(TODatabase&, int32_t /*table*/) {}
  // The tape path is kept by no one: getting it yields empty text.
  static std::string GetTapePath(const TODatabase&) { return {}; }
  static void SetTapePath(TODatabase&, std::string_view) {}
};

}  // namespace qx
