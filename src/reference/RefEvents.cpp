// Event records, item property lookup, the generated-properties notifier
// and the naming and tracing routines of the reference framework.
#include "reference/RefEvents.h"

#include <algorithm>
#include <cstring>

#include "foundation/tasks/Tasks.h"
#include "foundation/errors/errors.h"
#include "platform/text/Format.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "reference/RefSync.h"
#include "reference/streaming/comprw.h"
#include "reference/streaming/custprop.h"
#include "reference/referent.h"

namespace qx {

namespace {

// Largest length a one-byte prefix can hold. Cut trims names to it so that the length byte
// WriteToStream writes matches the text it writes.
constexpr size_t kShortStringMax = 255;

std::string Cut(std::string text) {
  if (text.size() > kShortStringMax) text.resize(kShortStringMax);
  return text;
}

// Writes the low byte first whatever the host order: an int32_t 0x01020304 goes out as 04 03 02
// 01. A negative value keeps its two's-complement bytes, because only the low sizeof(T) bytes of
// the widened value are taken.
template <class T>
void WriteLE(TStream& stream, T value) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  stream.WriteBuffer(bytes, sizeof(T));
}

// Reads a whole value, or leaves `value` 0 and answers false when the stream
// ends first.
template <class T>
bool ReadOptionalLE(TStream& stream, T& value) {
  uint8_t bytes[sizeof(T)];
  value = 0;
  // A partial read counts as the end of the stream, the same as no bytes at all.
  if (stream.Read(bytes, sizeof(T)) != static_cast<int32_t>(sizeof(T))) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  value = static_cast<T>(v);
  return true;
}

// Used for fields every record has. Unlike ReadOptionalLE, it does not zero `value` first and does
// not report a short stream.
template <class T>
void ReadLE(TStream& stream, T& value) {
  uint8_t bytes[sizeof(T)];
  stream.ReadBuffer(bytes, sizeof(T));
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  value = static_cast<T>(v);
}

// Null hooks mean the default naming in ClassCaption, CollectionCaption and StationText. They are
// plain globals, set without a lock.
TClassCaptionHook classCaptionHook = nullptr;
TClassCaptionHook collectionCaptionHook = nullptr;
TStationTextHook stationTextHook = nullptr;

std::mutex notifierLock;
// Created by Instance and deleted by FreeInstance, both under notifierLock.
TGeneratedPropsNotifier* notifier = nullptr;

// An empty set of kinds accepts every property.
bool KindAccepted(const TPropInfo& prop, TTypeKinds kinds) {
  return kinds.Empty() || kinds.Contains(prop.PropType->Kind());
}

// The first of `props` named `name`, refused for a kind outside `kinds`.
const TPropInfo* FirstNamed(const std::vector<const TPropInfo*>& props, const std::string& name,
                            TTypeKinds kinds, bool& found) {
  // `found` turns true once the name matches, even when the kind is then refused, so the caller
  // can tell a refused name from an absent one.
  found = false;
  for (const TPropInfo* prop : props) {
    if (!prop || !SameText(prop->Name, name)) continue;
    found = true;
    return KindAccepted(*prop, kinds) ? prop : nullptr;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TRefEventUserInfo

const TClassInfo& TRefEventUserInfo::StaticClassInfo() {
  // The two factories match the two constructors, so Create can build a descendant event class
  // from its class info with either argument list.
  static const TClassInfo info(TClassDef<TRefEventUserInfo>("TRefEventUserInfo", TObject::StaticClassInfo())
                                   .Factory<TReferentCollection*>()
                                   .Factory<TReferentCollection*, uint8_t, std::string, int32_t, int32_t>());
  return info;
}

TRefEventUserInfo::TRefEventUserInfo(TReferentCollection* collection) {
  // A null collection leaves the name and data version at their defaults.
  if (!collection) return;
  CollectionName = Cut(collection->Name());
  DataVersion = collection->GetDataVersion();
}

TRefEventUserInfo::TRefEventUserInfo(TReferentCollection* collection, uint8_t eventType,
                                     std::string senderName, int32_t itemIdent, int32_t childIdent)
    : TRefEventUserInfo(collection) {
  // The delegated constructor has already filled the collection name and data version.
  SenderName = Cut(std::move(senderName));
  EventType = eventType;
  ItemIdent = itemIdent;
  ChildIdent = childIdent;
}

TRefEventUserInfo* TRefEventUserInfo::Create(const TClassInfo& eventClass, TReferentCollection* collection) {
  // The cast holds only when eventClass describes TRefEventUserInfo or a descendant of it.
  return static_cast<TRefEventUserInfo*>(eventClass.Create<TReferentCollection*>(collection));
}

TRefEventUserInfo* TRefEventUserInfo::Create(const TClassInfo& eventClass, TReferentCollection* collection,
                                             uint8_t eventType, const std::string& senderName,
                                             int32_t itemIdent, int32_t childIdent) {
  return static_cast<TRefEventUserInfo*>(
      eventClass.Create<TReferentCollection*, uint8_t, std::string, int32_t, int32_t>(
          collection, eventType, senderName, itemIdent, childIdent));
}

TRefEventUserInfo* TRefEventUserInfo::CreateBlobModified(const TClassInfo& eventClass,
                                                         TReferentCollection* collection,
                                                         const std::string& senderName, int32_t itemIdent,
                                                         const std::string& text) {
  // Built through the one-argument factory, so ChildIdent and ProcNumber keep their defaults.
  TRefEventUserInfo* event = Create(eventClass, collection);
  event->SenderName = Cut(senderName);
  event->EventType = seItemBlobModified;
  event->ItemIdent = itemIdent;
  // The text becomes the payload without a terminating zero.
  event->SetPayload(text.data(), static_cast<int32_t>(text.size()));
  return event;
}

TRefEventUserInfo* TRefEventUserInfo::CreateRunProc(const TClassInfo& eventClass,
                                                    TReferentCollection* collection, int16_t procNumber,
                                                    const std::string& senderName, int32_t itemIdent,
                                                    const void* data, int32_t size) {
  // ChildIdent is 0 because run-proc events carry a payload instead of a child ident.
  TRefEventUserInfo* event = Create(eventClass, collection, seCollectionRunProc, senderName, itemIdent, 0);
  event->ProcNumber = procNumber;
  event->SetPayload(data, size);
  return event;
}

void TRefEventUserInfo::WriteItemPayload(TObject& item, TStream& stream) {
  NetWriteObject(item, nullptr, stream, "*");
}

// Events of these three types carry a child ident instead of a payload, both when written and when
// read.
bool EventCarriesChildIdent(uint8_t eventType) {
  return eventType == seItemChildAdded || eventType == seItemChildDeleted ||
         eventType == sePriorityOrderChanged;
}

// Reads a length byte, the sender name, EventType and DataVersion, then optional parts: ItemIdent,
// ProcNumber for run-proc events, and then either ChildIdent or an int32 size followed by that
// many payload bytes. A record that ends early leaves the missing fields 0.
void TRefEventUserInfo::ReadFromStream(TStream& stream) {
  uint8_t length = 0;
  stream.ReadBuffer(&length, 1);
  SenderName.assign(length, '\0');
  if (length) stream.ReadBuffer(SenderName.data(), length);
  ReadLE(stream, EventType);
  ReadLE(stream, DataVersion);
  // Cleared before the optional parts so that a reused event does not keep values from an earlier
  // record.
  ProcNumber = 0;
  ChildIdent = 0;
  payload_.clear();
  if (!ReadOptionalLE(stream, ItemIdent)) return;
  if (EventType == seCollectionRunProc && !ReadOptionalLE(stream, ProcNumber)) return;
  // Returns even when ChildIdent is absent, since these types never carry a payload.
  if (EventCarriesChildIdent(EventType)) {
    ReadOptionalLE(stream, ChildIdent);
    return;
  }
  int32_t size = 0;
  // A size below 1 means no payload, the same as an absent size.
  if (!ReadOptionalLE(stream, size) || size < 1) return;
  // A size beyond what is left is a cut record: nothing is allocated for it.
  if (size > stream.GetSize() - stream.GetPosition()) return;
  payload_.resize(static_cast<size_t>(size));
  stream.ReadBuffer(payload_.data(), size);
}

void TRefEventUserInfo::WriteToStream(TStream& stream) const {
  // The cap also cuts a SenderName that was set directly rather than through Cut, so the prefix
  // never wraps around: a 300-character name is written as its first 255 characters.
  const uint8_t length = static_cast<uint8_t>(std::min(SenderName.size(), kShortStringMax));
  stream.WriteBuffer(&length, 1);
  if (length) stream.WriteBuffer(SenderName.data(), length);
  WriteLE(stream, EventType);
  WriteLE(stream, DataVersion);
  WriteLE(stream, ItemIdent);
  if (EventType == seCollectionRunProc) WriteLE(stream, ProcNumber);
  if (EventCarriesChildIdent(EventType)) {
    // A zero ChildIdent is left out; the reader leaves ChildIdent 0 when it is missing, so the
    // value survives the round trip.
    if (ChildIdent != 0) WriteLE(stream, ChildIdent);
    return;
  }
  // No size is written for an empty payload, and the reader then finds the end and leaves the
  // payload empty.
  if (payload_.empty()) return;
  WriteLE(stream, static_cast<int32_t>(payload_.size()));
  stream.WriteBuffer(payload_.data(), static_cast<int32_t>(payload_.size()));
}

void TRefEventUserInfo::SetPayload(const void* data, int32_t size) {
  // A size of zero or less clears the payload without reading `data`, which may then be null.
  if (size <= 0) return payload_.clear();
  const auto* bytes = static_cast<const uint8_t*>(data);
  payload_.assign(bytes, bytes + size);
}

void TRefEventUserInfo::SetItemPayload(TObject& item) {
  // The item is written into memory first, and its bytes are then copied into the payload.
  TCustomMemoryStream stream;
  WriteItemPayload(item, stream);
  SetPayload(stream.Memory(), static_cast<int32_t>(stream.GetSize()));
}

// ---------------------------------------------------------------------------
// Property lookup

const TPropInfo* FindPropertyByName(const TClassInfo* classInfo, const std::string& name, TTypeKinds kinds,
                                    int32_t option1, int32_t option2) {
  // Checks the class's own FindProperty first. Only for TReferentItem descendants does it then
  // search the class-type properties, and after them the generated ones.
  if (!classInfo) return nullptr;
  if (const TPropInfo* prop = classInfo->FindProperty(name); prop && KindAccepted(*prop, kinds)) return prop;
  if (!classInfo->InheritsFrom(TReferentItem::StaticClassInfo())) return nullptr;
  std::vector<const TPropInfo*> props;
  enumClassTypeProps(classInfo, props, 0, 0);
  bool found = false;
  const TPropInfo* result = FirstNamed(props, name, kinds, found);
  props.clear();
  GetGeneratedProps(*classInfo, props, 0, option1 != 0, option2 != 0);
  // A generated property of that name overrides the class-type result, even when its kind is
  // refused. If the class-type "Color" is accepted but the generated "Color" is of a refused kind,
  // the answer is null.
  if (const TPropInfo* generated = FirstNamed(props, name, kinds, found); found) result = generated;
  return result;
}

const TPropInfo* FindItemProperty(const TObject* item, const std::string& name, TTypeKinds kinds,
                                  int32_t option1, int32_t option2) {
  // Looks up by the item's runtime class.
  return item ? FindPropertyByName(&item->ClassType(), name, kinds, option1, option2) : nullptr;
}

// ---------------------------------------------------------------------------
// Naming and tracing

void SetClassCaptionHook(TClassCaptionHook hook) {
  classCaptionHook = hook;
}
void SetCollectionCaptionHook(TClassCaptionHook hook) {
  collectionCaptionHook = hook;
}
void SetStationTextHook(TStationTextHook hook) {
  stationTextHook = hook;
}

std::string ClassCaption(const TClassInfo* classInfo) {
  if (!classInfo) return {};
  // A hook replaces the class name entirely.
  return classCaptionHook ? classCaptionHook(*classInfo) : classInfo->Name();
}

std::string CollectionCaption(const TClassInfo* classInfo) {
  if (!classInfo) return {};
  // Without a hook the caption is the class name plus "s", so "TOrder" gives "TOrders".
  return collectionCaptionHook ? collectionCaptionHook(*classInfo) : classInfo->Name() + "s";
}

std::string StationText(const std::string& station) {
  // An empty answer from the hook falls back to "unknown", the same as having no hook.
  if (stationTextHook) {
    std::string text = stationTextHook(station);
    if (!text.empty()) return text;
  }
  return "unknown";
}

void TaskTrace(int32_t channel, std::string_view format, ArrayOfConst args) {
  // The caller's format is expanded first and then inserted as a single argument after the task's
  // name and handle.
  const int32_t task = GetTaskHandle();
  ProcessFormatError(channel, "Task \"%S\" (%D): %S", {GetTaskName(task), task, Format(format, args)});
}

// Returns the number of bytes written, counting the terminator when it fits. "abc" with size 10
// gives 4, with size 3 gives 3 and no terminator, and with size 2 copies "ab" and gives 2. Empty
// text writes a terminator but returns 0.
int32_t CopyToBuffer(std::string_view text, char* buffer, int32_t size) {
  if (size <= 0 || !buffer) return 0;
  if (text.empty()) {
    buffer[0] = '\0';
    return 0;
  }
  const int32_t count = std::min(static_cast<int32_t>(text.size()), size);
  std::memcpy(buffer, text.data(), static_cast<size_t>(count));
  if (count >= size) return count;
  buffer[count] = '\0';
  return count + 1;
}

// ---------------------------------------------------------------------------
// TGeneratedPropsNotifier

TGeneratedPropsNotifier& TGeneratedPropsNotifier::Instance() {
  std::lock_guard lock(notifierLock);
  // Created on first use under notifierLock.
  if (!notifier) notifier = new TGeneratedPropsNotifier();
  return *notifier;
}

void TGeneratedPropsNotifier::FreeInstance() {
  std::lock_guard lock(notifierLock);
  // The pointer is cleared before the delete, so a later Instance call builds a new notifier.
  delete std::exchange(notifier, nullptr);
}

TGeneratedPropsNotifier::TGeneratedPropsNotifier() {
  // A handler left behind by an earlier notifier would call a freed object.
  if (IReferenceManager* manager = ReferenceManager())
    for (int32_t i = 0; i < manager->Count(); ++i)
      if (TReferentCollection* collection = manager->Collection(i)) collection->RemoveNotifyProcs(this);
  // Each row holds a source collection number in column 0 and a dependent collection number in
  // column 1. kindA_ feeds nkGeneratedSourceA and kindB_ feeds nkGeneratedSourceB.
  kindA_.reset(new TIntValuesList(2));
  kindB_.reset(new TIntValuesList(2));
}

TGeneratedPropsNotifier::~TGeneratedPropsNotifier() {
  // Unregisters Handler from every collection, not only the listened ones, so that no callback
  // reaches the freed notifier.
  if (IReferenceManager* manager = ReferenceManager())
    for (int32_t i = 0; i < manager->Count(); ++i)
      if (TReferentCollection* collection = manager->Collection(i)) collection->RemoveNotifyProcs(this);
}

void TGeneratedPropsNotifier::AddDependency(int32_t dependent, int32_t sourceA, int32_t sourceB) {
  std::lock_guard lock(lock_);
  // A source number with no collection adds no row, so dependent 5 with sources 3 and 0, where 0
  // names no collection, gets only a kindA_ row.
  if (TReferentCollection* a = CollectionByNumber(sourceA)) {
    kindA_->AddValues({sourceA, dependent});
    Listen(*a);
  }
  if (TReferentCollection* b = CollectionByNumber(sourceB)) {
    kindB_->AddValues({sourceB, dependent});
    Listen(*b);
  }
}

void TGeneratedPropsNotifier::RemoveDependent(int32_t dependent) {
  std::lock_guard lock(lock_);
  // Rows are walked from the last to the first so that removing a row does not shift the rows
  // still to be visited.
  for (TIntValuesList* list : {kindA_.get(), kindB_.get()})
    for (int32_t row = list->Count(); row-- > 0;)
      if (list->GetValue(1, row) == dependent) list->RemoveValues({list->GetValue(0, row), dependent});
}

bool TGeneratedPropsNotifier::HasDependency(int32_t kind, int32_t source, int32_t dependent) const {
  std::lock_guard lock(lock_);
  // Any kind other than nkGeneratedSourceA is looked up in kindB_.
  return (kind == nkGeneratedSourceA ? kindA_ : kindB_)->HasValues({source, dependent});
}

void TGeneratedPropsNotifier::Listen(TReferentCollection& collection) {
  // listened_ keeps Handler from being registered twice on one collection. It is called from
  // AddDependency with lock_ held.
  if (std::find(listened_.begin(), listened_.end(), collection.Number()) != listened_.end()) return;
  collection.AddNotifyProc(1, Handler, this);
  listened_.push_back(collection.Number());
}

// The caller must hold lock_.
std::vector<int32_t> TGeneratedPropsNotifier::Dependents(const TIntValuesList& list, int32_t source) const {
  std::vector<int32_t> dependents;
  for (int32_t row = 0; row < list.Count(); ++row)
    if (list.GetValue(0, row) == source) dependents.push_back(list.GetValue(1, row));
  return dependents;
}

void TGeneratedPropsNotifier::Handler(TReferentCollection& collection, int32_t /*ident*/,
                                      TReferentItem* /*item*/, int32_t /*a*/, int32_t /*b*/, int32_t origin,
                                      int32_t kind, void* owner) {
  // Only origins 0 and 1 are passed on, and only for inserts, changes, deletes and loads.
  if (origin >= 2) return;
  if (kind != nkItemInserted && kind != nkItemModified && kind != nkItemDeleted && kind != nkCollectionLoaded)
    return;
  auto& self = *static_cast<TGeneratedPropsNotifier*>(owner);
  // The dependents are copied under the lock and notified after it is released, so that handlers
  // reached through NotifyAfter run while lock_ is not held.
  std::vector<int32_t> forA, forB;
  {
    std::lock_guard lock(self.lock_);
    forA = self.Dependents(*self.kindA_, collection.Number());
    forB = self.Dependents(*self.kindB_, collection.Number());
  }
  // Each dependent receives the source's origin. Dependent numbers that no longer name a
  // collection are skipped.
  for (int32_t number : forA)
    if (TReferentCollection* dependent = CollectionByNumber(number))
      dependent->NotifyAfter(kNoIdent, nullptr, 0, 0, origin, nkGeneratedSourceA);
  for (int32_t number : forB)
    if (TReferentCollection* dependent = CollectionByNumber(number))
      dependent->NotifyAfter(kNoIdent, nullptr, 0, 0, origin, nkGeneratedSourceB);
}

}  // namespace qx
