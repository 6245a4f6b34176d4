// Applying the events other stations send: a collection keeps its items and
// data version in step with the server by what each event says happened.
//
// Accepting an event takes its data version and passes it on to the
// stations that follow this one; failing it tells the tasks waiting for a
// version that they will not get it. The sender and the event's data are
// taken as the synchronizer hands them over: a networked synchronizer must
// authenticate the sender before it does.
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "platform/processes/TickCount.h"
#include "reference/LockList.h"
#include "reference/RefBlobs.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/referent.h"

namespace qx {

using refErrors::LogChannel;
using refErrors::LogHandled;
using refErrors::ReportDaemonError;

namespace {

// Error 347 is reported when an item change arrives with the data version the collection already
// has; its format arguments are the collection name, the received version and the current one.
TErrorDescriptor versionAlreadyThere = {347,
                                        false,
                                        false,
                                        false,
                                        false,
                                        {0},
                                        "Collection %s: data version %d received, but version is %d already",
                                        0};

// The pause between attempts at the record lock before a blob fetch; with a 1000 ms RPC wait
// time-out, for example, that allows about 50 attempts.
constexpr int32_t kBlobLockPollMs = 20;

bool IsLocalStation(const std::string& station) {
  return SameText(station, ReferentSettings().localStationName);
}

// Used once an event has been applied: the version is stored first, then the event goes on to the
// following stations.
void Accept(TReferentCollection& collection, TRefEventUserInfo& event) {
  collection.SetDataVersion(event.DataVersion);
  collection.ForwardEvent(event);
}

// Inside a handler, the waiters get the exception being handled.
void Fail(TReferentCollection& collection) {
  collection.SignalVersionWaiters(false, true);
}

// Types whose change a deferred collection takes by reading its data again.
bool RereadsDeferred(uint8_t type) {
  // A collection with a deferred store takes these six types by rereading up to the event's
  // version; blob, other-change, NOP and destroyed events still go through the switch.
  switch (type) {
    case seCollectionLoaded:
    case seCollectionRunProc:
    case seCollectionModified:
    case seItemModifiedWithProps:
    case seItemModified:
    case seItemDeleted:
      return true;
    default:
      return false;
  }
}

// With OneItemIdent 7, an event for item 9 is excluded and one for item 7 is not; kNoIdent
// excludes nothing.
bool OneItemExcludes(const TReferentCollection& collection, int32_t ident) {
  return collection.OneItemIdent != kNoIdent && collection.OneItemIdent != ident;
}

// The new data version of an item change that went through.
void TakeItemChange(TReferentCollection& collection, TRefEventUserInfo& event, const std::string& station) {
  // When the versions are equal, say both 12, error 347 is reported and the version is set to 11
  // and then to 12, so the final set is a change from 11 rather than a repeat of 12.
  const TRefDataVersion current = collection.GetDataVersion();
  LogChannel(21, "%s - data version changed from %d to %d",
             {collection.Name(), static_cast<int64_t>(current), static_cast<int64_t>(event.DataVersion)});
  if (current == event.DataVersion) {
    ProcessErrorDescriptor(versionAlreadyThere, {collection.Name(), static_cast<int64_t>(event.DataVersion),
                                                 static_cast<int64_t>(current)});
    collection.SetDataVersion(event.DataVersion - 1);
  }
  collection.SetDataVersion(event.DataVersion);
  // Only plain seItemModified events are forwarded as received; for a with-props event, a server
  // with a synchronizer sends a fresh seItemModifiedWithProps built from the item as now held,
  // naming the original station.
  if (event.EventType == seItemModified) {
    collection.ForwardEvent(event);
  } else if (ReferentSettings().serverRole && collection.Synchronizer()) {
    collection.SendItemModifiedEvent(event.ItemIdent, seItemModifiedWithProps,
                                     collection.ItemByIdentRef(event.ItemIdent), 0, "", station);
  }
}

// Handles three cases: an item marked rifSent (echo), a known item (reread), and an unknown ident
// (read as new). Success takes the version through TakeItemChange. A failed reread of a known item
// that was not outdated before marks it outdated and reports the event processed, without taking
// the version. Any other failure fails the waiters.
void ApplyItemModified(TReferentCollection& collection, const std::string& station,
                       TRefEventUserInfo& event) {
  const int32_t ident = event.ItemIdent;
  const bool withProps = event.EventType == seItemModifiedWithProps;
  const auto& payload = event.Payload();
  TReferentItem* item = collection.FindItemWait(ident, true);
  const Ref<IReferentItem> hold(item);
  bool ok = true;
  // Holds the flag as it was before this event, so a second failure on an already outdated item
  // fails the waiters instead of only marking it again.
  bool wasOutdated = false;
  // In the echo path, ok stays true, so the version still advances; rifSent is cleared only when
  // the sender is this station.
  if (item && item->HasFlag(rifSent) && !withProps) {
    // The echo of this station's own change is not read again.
    LogChannel(21, "Item %s(id=%d) isSended in collection %s", {item->GetText(), ident, collection.Name()});
    collection.NotifyBefore(ident, item, 0, 0, noServerWrite, nkItemModified);
    if (IsLocalStation(station)) item->SetFlag(rifSent, false);
  } else if (item) {
    wasOutdated = item->HasFlag(rifOutdated);
    // An item that cannot be modified now is marked outdated and reported as error 417; ok stays
    // true, so the version is still taken.
    if (item->CanModify()) {
      LogChannel(21, "%s process seItemModified* %s(%d)%s", {collection.Name(), item->GetText(), ident, ""});
      ok = withProps ? item->RereadFromMem(payload.data(), static_cast<int32_t>(payload.size()))
                     : item->RereadInternal(false);
      if (IsLocalStation(station)) item->SetFlag(rifSent, false);
    } else {
      item->SetFlag(rifOutdated, true);
      ProcessFormatError(417,
                         "Update notification received in collection %s, while item %s(%s) was being updated",
                         {collection.GetCollectionName(), item->GetText(), IntToStr(item->GetIdent())});
      collection.NotifyBefore(ident, item, 0, 0, noServerWrite, nkItemModified);
    }
  } else {
    LogChannel(21, "New Item %d in collection %s", {ident, collection.Name()});
    // A collection with an empty name returns here without taking the version, forwarding or
    // signalling waiters.
    if (collection.Name().empty()) return;
    // For an ident the collection excludes, nothing is read; ok stays true and the version is
    // still taken.
    if (!OneItemExcludes(collection, ident))
      ok = withProps ? collection.ReadItemFromMem(ident, payload.data(), static_cast<int32_t>(payload.size()))
                     : collection.ReadNewItemFromServer(ident);
  }
  if (ok) return TakeItemChange(collection, event, station);
  if (!wasOutdated && item && collection.Synchronizer()) {
    item->SetFlag(rifOutdated, true);
    collection.Synchronizer()->EventProcessed(event);
    return;
  }
  Fail(collection);
}

void ApplyItemDeleted(TReferentCollection& collection, const std::string& station, TRefEventUserInfo& event) {
  const int32_t ident = event.ItemIdent;
  // Waiters are signalled before the item is examined. An unknown item is notified as deleted with
  // a null item, and the event is accepted. A modifiable item is deleted through CheckDelete with
  // the event's version and station; an exception there is logged and fails the waiters. An item
  // that cannot be modified is marked outdated and reported as 416, and the event is forwarded
  // without setting the version.
  TReferentItem* item = collection.FindItemWait(ident, true);
  collection.SignalVersionWaiters(true, false);
  if (!item) {
    collection.NotifyBefore(ident, nullptr, 0, 0, noServerWrite, nkItemDeleted);
    return Accept(collection, event);
  }
  const Ref<IReferentItem> hold(item);
  if (item->CanModify()) {
    try {
      collection.CheckDelete(*item, noRemoteEvent, false, event.DataVersion, true, station);
    } catch (...) {
      LogHandled("CheckDelete %s(%s)");
      Fail(collection);
    }
    return;
  }
  item->SetFlag(rifOutdated, true);
  ProcessFormatError(416,
                     "Deletion notification received in collection %s, while item %s(%s) was being updated",
                     {collection.GetCollectionName(), item->GetText(), IntToStr(item->GetIdent())});
  collection.NotifyBefore(ident, item, 0, 0, noServerWrite, nkItemDeleted);
  collection.ForwardEvent(event);
}

// Takes a record lock for `ident` in the station's lock list, waiting while
// another station holds it, at most the RPC wait time-out. True when this
// call took it.
bool LockForBlobFetch(TReferentCollection& collection, const std::string& station, int32_t ident) {
  TLockList* locks = collection.GetLockList(station);
  const uint32_t start = ReferentTickCount();
  // AddRecordLock returns true once the lock question is settled, with acquired telling whether
  // this call took the lock. Until then the loop sleeps and retries, and throws after the
  // time-out.
  for (bool acquired = false;;) {
    if (locks->AddRecordLock(ident, acquired)) return acquired;
    if (TimeoutPassed(start, ReferentTickCount(), ReferentSettings().rpcWaitTimeoutMs))
      throw EBaseReferentException(Format("Record lock of item %d for %s timed out", {ident, station}));
    collection.SafeSleep(kBlobLockPollMs);
  }
}

// The server keeps a copy of a blob another station changed.
void FetchChangedBlob(TReferentCollection& collection, const std::string& station, TRefEventUserInfo& event) {
  // The payload is the blob's name, and names the collection does not list are ignored. The lock
  // is released on both paths, but only when this call took it. Any exception, the time-out
  // included, is reported and swallowed, so the caller still accepts the event.
  const std::string blobName = event.GetPayloadText();
  int32_t index = 0;
  if (!collection.BlobNames().Find(blobName, index)) return;
  const int32_t ident = event.ItemIdent;
  try {
    const bool acquired = LockForBlobFetch(collection, station, ident);
    try {
      if (TReferentItem* item = collection.ItemByIdentRef(ident)) {
        const Ref<IReferentItem> hold(item);
        item->PutBlobFromServer(blobName, station, event.DataVersion);
      }
    } catch (...) {
      if (acquired) collection.GetLockList(station)->UnlockRecord(ident);
      throw;
    }
    if (acquired) collection.GetLockList(station)->UnlockRecord(ident);
  } catch (...) {
    ReportDaemonError("InternalProcessEvent: seItemBlobModified");
  }
}

// False when the other-change processing raised.
bool ApplyOtherModified(TReferentCollection& collection, const std::string& station, TRefEventUserInfo& event,
                        TReferentItem& item) {
  // The steps run in order: before-notify, OtherModified, version set, after-notify. If any step
  // raises, the waiters are failed and the caller skips Accept.
  const int32_t ident = event.ItemIdent;
  try {
    collection.NotifyBefore(ident, &item, 0, 0, noRemoteEvent, nkOtherChange);
    item.OtherModified(station);
    collection.SetDataVersion(event.DataVersion);
    collection.NotifyAfter(ident, &item, 0, 0, noRemoteEvent, nkOtherChange);
    return true;
  } catch (...) {
    ReportDaemonError("InternalProcessEvent: seItemOtherModified");
    Fail(collection);
    return false;
  }
}

void ApplyBlobOrOtherChange(TReferentCollection& collection, const std::string& station,
                            TRefEventUserInfo& event) {
  // An excluded ident only takes the version and is not forwarded. serverCopy needs the server
  // role, a remote source, a known item and a sender other than this station. Once the server has
  // fetched the blob or applied the change, foreign is cleared so listeners get no further
  // notification. Otherwise another station's blob change sets the changed blob names and notifies
  // nkBlobChanged, and any other change notifies nkOtherChange. A change sent by this station only
  // accepts the event.
  const int32_t ident = event.ItemIdent;
  if (OneItemExcludes(collection, ident)) return collection.SetDataVersion(event.DataVersion);
  const bool blob = event.EventType == seItemBlobModified;
  TReferentItem* item = collection.ItemByIdentRef(ident);
  const Ref<IReferentItem> hold(item);
  bool foreign = item && !IsLocalStation(station);
  const bool serverCopy = ReferentSettings().serverRole && collection.IsRemoteSource() && foreign;
  bool failed = false;
  if (blob && serverCopy && (collection.DataProvider() || collection.SaveLoadIntf() || BlobSaveLoadIntf())) {
    FetchChangedBlob(collection, station, event);
    foreign = false;
  } else if (!blob && serverCopy && collection.DataProvider()) {
    failed = !ApplyOtherModified(collection, station, event, *item);
    foreign = false;
  }
  if (foreign && blob) {
    SetChangedBlobNames({event.GetPayloadText()});
    collection.NotifyAfter(ident, item, 0, 0, noRemoteEvent, nkBlobChanged);
  } else if (foreign) {
    collection.NotifyAfter(ident, item, 0, 0, noRemoteEvent, nkOtherChange);
  }
  if (!failed) Accept(collection, event);
}

}  // namespace

void TReferentCollection::InternalProcessEvent(const std::string& station, TRefEventUserInfo& event) {
  // A remote-source collection with version 0 ignores events while its synchronizer is
  // disconnected.
  if (GetDataVersion() == 0 && IsRemoteSource() && !synchronizer_->IsConnected()) return;
  const uint8_t type = event.EventType;
  if (deferredStore_ && RereadsDeferred(type)) {
    RereadDeffered(static_cast<int32_t>(event.DataVersion), 0, false);
    return;
  }
  // Types without a case do nothing: no version change and no forwarding.
  switch (type) {
    case seCollectionLoaded:
      // This handler neither accepts the event nor fails the waiters for this type.
      LoadFromServer(true, "process seCollectionLoaded");
      break;
    case seCollectionDestroied:
      // A destroyed collection only notifies its listeners; the version is left unchanged.
      NotifyAfter(kNoIdent, nullptr, 0, 0, noRemoteEvent, nkCollectionDestroyed);
      break;
    case seCollectionRunProc:
      try {
        const auto& payload = event.Payload();
        RunProc(station, event.ProcNumber, true, static_cast<int32_t>(payload.size()), payload.data(),
                event.ItemIdent);
        Accept(*this, event);
      } catch (...) {
        LogHandled("seCollectionRunProc %s(%s)");
        Fail(*this);
      }
      break;
    case seCollectionModified:
      LoadFromServer(true, "process seCollectionModified");
      break;
    case seItemModifiedWithProps:
    case seItemModified:
      ApplyItemModified(*this, station, event);
      break;
    case seItemDeleted:
      ApplyItemDeleted(*this, station, event);
      break;
    case seItemBlobModified:
    case seItemOtherModified:
      ApplyBlobOrOtherChange(*this, station, event);
      break;
    case seNOP:
      Accept(*this, event);
      break;
    default:
      break;
  }
}

bool TReferentCollection::ReadNewItemFromServer(int32_t ident) {
  // A collection that is not a remote source, or has a deferred store, returns true without
  // reading, so the caller still takes the version.
  if (!IsRemoteSource() || deferredStore_) return true;
  try {
    // After the record is read, the item is looked up by ident, and a missing item counts as
    // failure. The insert is notified only for a loaded collection, and the item joins the
    // secondary orders. Exceptions are reported as 421 and give false.
    if (!synchronizer_->RefReadRecord(ident, ReferentSettings().localStationName, 0, 0, 0)) return false;
    TReferentItem* item = ItemByIdentRef(ident);
    if (!item) return false;
    if (Loaded()) NotifyAfter(ident, item, 0, 0, noRemoteEvent, nkItemInserted);
    AddToSecondaryOrders(*item);
    return true;
  } catch (...) {
    const refErrors::HandledFailure failure = refErrors::HandledException();
    ProcessFormatError(421, "RPC function RefReadRecord: %s(%s)", {failure.className, failure.message});
    return false;
  }
}

bool TReferentCollection::ReadItemFromMem(int32_t ident, const void* data, int32_t length) {
  if (!IsRemoteSource()) return true;
  try {
    const bool loaded = Loaded();
    // For a loaded collection, listeners hear of the insert before the item exists (null item),
    // and the new item is flagged rifNew.
    if (loaded) NotifyBefore(ident, nullptr, 0, 0, noRemoteEvent, nkItemInserted);
    auto* item = static_cast<TReferentItem*>(AddNew(ident));
    if (loaded) item->SetFlag(rifNew, true);
    if (!item->RereadFromMem(data, length)) {
      // An item that could not read itself must not pass for the server's.
      // No other task holds it: only its reading may have let other tasks
      // run, and the reader held it in RPC mode meanwhile (from
      // LoadingCanModify to LoadingException).
      if (item->Collection() == this) FreeItem(*item);
      return false;
    }
    // The item is looked up again by ident after the read, and a missing item gives false.
    item = ItemByIdentRef(ident);
    if (!item) return false;
    if (loaded) NotifyAfter(ident, item, 0, 0, noRemoteEvent, nkItemInserted);
    AddToSecondaryOrders(*item);
    return true;
  } catch (...) {
    const refErrors::HandledFailure failure = refErrors::HandledException();
    ProcessFormatError(421, "Exception %s(%s) during execution of RPC function RefReadRecord",
                       {failure.className, failure.message});
    return false;
  }
}

}  // namespace qx
