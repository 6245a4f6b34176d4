// The small types that the reference-collection framework's units share:
// data versions, the kinds of synchronizer events and transaction actions,
// notification kinds and origins, item state flags, the "no ident" marker
// and the framework's exception class.
#pragma once

#include <cstdint>
#include <string>

#include "platform/classes/Exceptions.h"

namespace qx {

// The framework's own exception. A refusal that the error library let
// return raises it with the refusal's code, so the refused change never
// happens; other raises carry code 0.
class EBaseReferentException : public Exception {
 public:
  using Exception::Exception;
  EBaseReferentException(int32_t code, std::string message) : Exception(std::move(message)), code_(code) {}
  const char* ClassName() const override { return "EBaseReferentException"; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_ = 0;
};

// Raised directly by the framework where no error code applies (the blob
// part cache, reading a property as a blob).
QX_DECLARE_EXCEPTION(EReferentError, Exception);

// A collection's data version: unsigned, and after $FFFFFFFF comes 1.
using TRefDataVersion = uint32_t;

// No item: the ident of events and notifications that concern the whole
// collection, and of the OneItem mode when it is off.
inline constexpr int32_t kNoIdent = INT32_MIN;

// What an event record tells the other stations (one byte in the byte form).
enum TSynchroEventType : uint8_t {
  seCollectionLoaded,
  seCollectionDestroied,
  seCollectionRunProc,
  seCollectionModified,
  seCollectionReserved0,
  seCollectionReserved1,
  seCollectionReserved2,
  seItemModifiedWithProps,
  seItemModified,
  seItemDeleted,
  seItemChildAdded,
  seItemChildDeleted,
  seItemChildsChanged,
  seItemBlobModified,
  seItemOtherModified,
  sePriorityOrderChanged,
  seUserEvent,
  seNOP,
};
inline constexpr int kSynchroEventTypeCount = seNOP + 1;
// "seItemModified" and so on; "" outside the values.
std::string SynchroEventTypeName(int32_t type);

// What a transaction action did (one byte).
enum TOperationType : uint8_t {
  otAny,
  otNone,
  otRefWriteRecord,
  otRefDeleteRecord,
  otReserved1,
  otReserved2,
  otMoveBeforePriorityItem,
  otRefLocalDeleteRecord,
  otXMLImportItem,
};
// "otRefWriteRecord" and so on; "" outside the values.
std::string OperationTypeName(int32_t operation);

// Kinds of the collections' before and after notifications.
enum TRefNotifyKind : uint8_t {
  nkItemInserted = 0,
  nkItemModified = 1,
  nkItemDeleted = 2,
  nkItemFreed = 3,
  nkBlobChanged = 4,
  nkOtherChange = 5,
  nkItemUnlocked = 6,
  nkCollectionLoaded = 12,
  nkCollectionDestroyed = 13,
  nkGeneratedSourceA = 16,
  nkGeneratedSourceB = 17,
  nkMasterChanged = 19,
  nkMasterChangedOther = 20,
};

// Where a change came from, as the notifications pass it on: this station,
// an event of the server, a record the server writes for a station, a
// remote station's deletion.
enum TRefNotifyOrigin : uint8_t {
  noLocal = 0,
  noRemoteEvent = 1,
  noServerWrite = 2,
  noRemoteDelete = 3,
};

// Load kinds (BeginLoading, EndLoading, notification kind 12).
enum TRefLoadKind : uint8_t { lkLocal = 0, lkServer = 1, lkLocalFailed = 3 };

// Source modes of a collection.
enum TRefSourceMode : uint8_t { smLocal = 0, smRemote = 1, smRemote2 = 2, smRemoteWithLocalData = 3 };

// Flags of a blob part: the first, the last, and "the blob ends after this
// part". A blob written in one piece is one part with all three.
enum TBlobPartFlag : uint8_t { bpfFirst = 1, bpfLast = 2, bpfTruncate = 4, bpfWhole = 7 };
// Blobs move in parts of at most this many bytes, so that no link has to
// hold a large blob in one piece.
inline constexpr int32_t kBlobPartSize = 524288;

// State flags of a reference item.
enum TReferentItemFlag : uint16_t {
  rifLocked = 0x0001,
  rifOutdated = 0x0002,
  rifEditing = 0x0004,
  rifNew = 0x0008,
  rifRPCMode = 0x0010,
  rifSent = 0x0020,
  rifGUIDSettable = 0x0040,
  rifAssigning = 0x0080,
  rifFreePending = 0x0100,
};

}  // namespace qx
