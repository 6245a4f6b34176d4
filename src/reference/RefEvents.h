// The event record a collection sends other stations about one change, with
// its byte form; the lookup of an item property by name (published, custom
// and generated properties); the notifier that passes changes of a
// collection on to the collections whose generated properties depend on it;
// and the unit's naming and tracing routines.
//
// Thread-safety: an event record belongs to one thread at a time. The hooks
// are set by a host before collections are used. The notifier locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/collections/SortColl.h"
#include "platform/text/Sets.h"
#include "platform/files/Streams.h"
#include "platform/classes/TypInfo.h"
#include "platform/text/VarRec.h"
#include "reference/refTypes.h"

namespace qx {

class TReferentCollection;
class TReferentItem;

// One change told to other stations. Event classes register the
// constructors `Factory<TReferentCollection*>()` and
// `Factory<TReferentCollection*, uint8_t, std::string, int32_t, int32_t>()`;
// the synchronizer names the class the collections use (GetEventClass).
//
// Byte form (little-endian): sender name (length byte and characters),
// event type (1), data version (4), item ident (4); the procedure number (2)
// for seCollectionRunProc only; the child ident (4) for seItemChildAdded,
// seItemChildDeleted and sePriorityOrderChanged when it is not 0; the payload
// size (4) and payload when there is a payload. Records of the three child
// types never carry a payload.
class TRefEventUserInfo : public TObject {
  QX_DECLARE_CLASS()

  // The collection's name (cut to 255) and data version; no collection
  // leaves both empty.
  explicit TRefEventUserInfo(TReferentCollection* collection);
  TRefEventUserInfo(TReferentCollection* collection, uint8_t eventType, std::string senderName,
                    int32_t itemIdent, int32_t childIdent);

  // An event of `eventClass` through its constructors.
  static TRefEventUserInfo* Create(const TClassInfo& eventClass, TReferentCollection* collection);
  static TRefEventUserInfo* Create(const TClassInfo& eventClass, TReferentCollection* collection,
                                   uint8_t eventType, const std::string& senderName, int32_t itemIdent,
                                   int32_t childIdent);
  // seItemBlobModified carrying `text`.
  static TRefEventUserInfo* CreateBlobModified(const TClassInfo& eventClass, TReferentCollection* collection,
                                               const std::string& senderName, int32_t itemIdent,
                                               const std::string& text);
  // seCollectionRunProc with the procedure's data.
  static TRefEventUserInfo* CreateRunProc(const TClassInfo& eventClass, TReferentCollection* collection,
                                          int16_t procNumber, const std::string& senderName,
                                          int32_t itemIdent, const void* data, int32_t size);

  // Slots, in order.
  // The item in the single-output component stream form with the mask "*".
  virtual void WriteItemPayload(TObject& item, TStream& stream);
  // The byte form. A stream that ends after the data version leaves the
  // later fields 0 and the payload empty; a payload size below 1, or above
  // the bytes left, gives no payload. The name, type and version must be
  // there (EReadError otherwise).
  virtual void ReadFromStream(TStream& stream);
  virtual void WriteToStream(TStream& stream) const;

  // Replaces the payload with `size` bytes of `data` (0 or less: none).
  void SetPayload(const void* data, int32_t size);
  const std::vector<uint8_t>& Payload() const { return payload_; }
  std::string GetPayloadText() const { return std::string(payload_.begin(), payload_.end()); }
  void SetItemPayload(TObject& item);

  std::string SenderName;
  uint8_t EventType = seCollectionLoaded;
  TRefDataVersion DataVersion = 0;
  int32_t ItemIdent = 0;
  int32_t ChildIdent = 0;
  int16_t ProcNumber = 0;
  std::string CollectionName;

 protected:
  ~TRefEventUserInfo() override = default;

 private:
  std::vector<uint8_t> payload_;
};

// Whether records of this type carry a child ident (and never a payload).
bool EventCarriesChildIdent(uint8_t eventType);

using TTypeKinds = TSet<TTypeKind>;

// The property `name` of `classInfo`: the published one whose kind is in
// `kinds` (any kind for an empty set); for reference item classes, failing
// that, the custom properties (options 0 and 0) and then the generated ones
// (with option1 and option2), the first of each of that name (ASCII case
// ignored), refused when its kind is not in a non-empty `kinds`. Null when
// there is none; null for no class.
const TPropInfo* FindPropertyByName(const TClassInfo* classInfo, const std::string& name, TTypeKinds kinds,
                                    int32_t option1 = 0, int32_t option2 = 0);
const TPropInfo* FindItemProperty(const TObject* item, const std::string& name, TTypeKinds kinds,
                                  int32_t option1 = 0, int32_t option2 = 0);

// Hooks a host may set; null: the defaults below.
using TClassCaptionHook = std::string (*)(const TClassInfo& classInfo);
using TStationTextHook = std::string (*)(const std::string& station);
void SetClassCaptionHook(TClassCaptionHook hook);
void SetCollectionCaptionHook(TClassCaptionHook hook);
void SetStationTextHook(TStationTextHook hook);

// The hook's caption, else the class name; "" for no class.
std::string ClassCaption(const TClassInfo* classInfo);
// The hook's caption, else the class name and "s"; "" for no class.
std::string CollectionCaption(const TClassInfo* classInfo);
// "unknown", or the hook's non-empty answer.
std::string StationText(const std::string& station);
// Records 'Task "<name>" (<number>): <text>' on log channel `channel` (21 or
// 24), the text formatted from `format` and `args`.
void TaskTrace(int32_t channel, std::string_view format, ArrayOfConst args);
// Copies min(length, size) characters of `text` and, when that is below
// `size`, a terminating zero (counted). Returns the count; an empty text
// writes only the zero and counts 0.
int32_t CopyToBuffer(std::string_view text, char* buffer, int32_t size);

// Passes changes of source collections on to the collections whose generated
// properties depend on them (notification kinds 16 and 17).
class TGeneratedPropsNotifier {
 public:
  // The process-wide notifier, made on first use and freed at shut-down.
  static TGeneratedPropsNotifier& Instance();
  static void FreeInstance();

  TGeneratedPropsNotifier();
  TGeneratedPropsNotifier(const TGeneratedPropsNotifier&) = delete;
  TGeneratedPropsNotifier& operator=(const TGeneratedPropsNotifier&) = delete;
  ~TGeneratedPropsNotifier();

  // The pair (source, dependent) joins the kind-16 list for `sourceA` and
  // the kind-17 list for `sourceB`, each when that collection exists.
  void AddDependency(int32_t dependent, int32_t sourceA, int32_t sourceB);
  void RemoveDependent(int32_t dependent);
  bool HasDependency(int32_t kind, int32_t source, int32_t dependent) const;

 private:
  static void Handler(TReferentCollection& collection, int32_t ident, TReferentItem* item, int32_t a,
                      int32_t b, int32_t origin, int32_t kind, void* owner);
  void Listen(TReferentCollection& collection);
  // The dependents of `source` in a list, in sorted order.
  std::vector<int32_t> Dependents(const TIntValuesList& list, int32_t source) const;

  mutable std::recursive_mutex lock_;
  TOwned<TIntValuesList> kindA_;
  TOwned<TIntValuesList> kindB_;
  std::vector<int32_t> listened_;
};

}  // namespace qx
