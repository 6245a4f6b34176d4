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
class TOTable;

// How an edit of a table's records ended, for a layer that keeps something
// beside the records (the side file's long values): posted (a single edit
// or append stored, the record now at the position given; in a packet, the
// record handed to the packet, which a packet append keeps even when
// storing a full batch failed), the packet posted, dropped by Cancel (a
// single edit or append, or a packet append's current record), failed (a
// post or packet post that failed: what it stored is for the engine's
// recovery to settle), or the table destroyed with the edit open.
enum class TUdbEditEnd { kPosted, kPacketPosted, kCancelled, kFailed, kClosed };
// Called by every table, in its thread, at each end above: with the table's
// lock still held, so that the records it reads are as the end left them,
// except for kClosed, called by a table being destroyed, which must not be
// read. It must not raise. Null: none.
using TUdbEditEndHook = void (*)(TOTable& table, TUdbEditEnd end, int32_t position);
void SetUdbEditEndHook(TUdbEditEndHook hook);
// Calls the hook set, if any.
void NotifyUdbEditEnd(TOTable& table, TUdbEditEnd end, int32_t position = -1);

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
