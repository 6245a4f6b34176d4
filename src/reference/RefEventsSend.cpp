// Sending a collection's changes to other stations (the server role), and
// the collection and replication procedures that travel the same way.
//
// Events are built with the synchronizer's event class and go to the
// receivers the caller names, or to those the synchronizer gives for the
// event's type and ident. Nothing here authenticates a station: a networked
// synchronizer must do that before it hands a station to the framework.
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/referent.h"

namespace qx {

namespace {

// The receivers an event goes to while the collection updates: nobody.
constexpr const char* kNobody = "**NOBODY**";

}  // namespace

void TReferentCollection::BroadcastCollectionEvent(uint8_t eventType, const std::string& receivers,
                                                   bool flag) {
  if (!ReferentSettings().serverRole || !synchronizer_) return;
  TOwned<TRefEventUserInfo> event(TRefEventUserInfo::Create(
      synchronizer_->GetEventClass(), this, eventType, ReferentSettings().localStationName, kNoIdent, 0));
  std::string to = receivers;
  if (to.empty()) synchronizer_->GetEventReceivers(eventType, kNoIdent, to);
  synchronizer_->SendEvent(*event, to, flag);
}

void TReferentCollection::SendItemModifiedEvent(int32_t ident, uint8_t eventType, TReferentItem* item,
                                                int32_t childIdent, const std::string& receivers,
                                                const std::string& station) {
  if (!ReferentSettings().serverRole || !synchronizer_) return;
  if (eventType == seItemModifiedWithProps && item && !synchronizer_->WantsItemProps(*item))
    eventType = seItemModified;
  // Held in RPC mode so that no load or deletion changes it while it is
  // written into the event.
  const bool held = item && !item->IsInRPCMode() && item->EnterRPCMode(false, "SendItemModifiedEvent");
  try {
    TOwned<TRefEventUserInfo> event(TRefEventUserInfo::Create(synchronizer_->GetEventClass(), this, eventType,
                                                              station, ident, childIdent));
    std::string to = receivers;
    if (UpdateDepth > 0) {
      to = kNobody;
      lastBroadcastVersion_ = dataVersion_;
    } else if (to.empty()) {
      synchronizer_->GetEventReceivers(eventType, ident, to);
    }
    if (eventType == seItemModifiedWithProps && item) event->SetItemPayload(*item);
    synchronizer_->SendEvent(*event, to, false);
  } catch (...) {
    if (held) item->LeaveRPCMode();
    throw;
  }
  if (held) item->LeaveRPCMode();
}

void TReferentCollection::ForwardEvent(TRefEventUserInfo& event) {
  if (!ReferentSettings().serverRole || !synchronizer_) return;
  std::string receivers;
  synchronizer_->GetEventReceivers(event.EventType, event.ItemIdent, receivers);
  synchronizer_->SendEvent(event, receivers, false);
}

void TReferentCollection::RunCollectionProc(const std::string& station, int16_t procNumber, int32_t length,
                                            const void* data, int32_t ident) {
  RunProc(station, procNumber, false, length, data, ident);
  IncrementVersion();
  if (ReferentSettings().serverRole && synchronizer_)
    synchronizer_->SendRunProc(station, procNumber, ident, data, length);
}

void TReferentCollection::RunReplicationProc(int32_t procNumber, int32_t ident, int32_t length,
                                             const void* data) {
  if (readOnly_) return;
  if (!IsRemoteSource()) {
    RunCollectionProc(ReferentSettings().localStationName, static_cast<int16_t>(procNumber), length, data,
                      ident);
    return;
  }
  TRefDataVersion version = 0;
  if (synchronizer_->RefRunReplicationProc(procNumber, ident, length, data, version))
    WaitDataVersion(version, ReferentSettings().versionWaitTimeoutMs,
                    Format("replication procedure %d", {procNumber}));
}

}  // namespace qx
