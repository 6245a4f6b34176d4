// Reference items: identity (ident, GUID, use count), flags, texts and the
// property access by name. Editing, blobs and locks belong to the units
// that build them; their slots give neutral answers here.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/Guid.h"
#include "platform/text/StrUtils.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/streaming/custprop.h"
#include "reference/streaming/guidfunc.h"
#include "reference/streaming/refValid.h"
#include "reference/referent.h"

namespace qx {

namespace {

using refErrors::Refuse;

// One lock serves both registries below, and it is also what RegisterRefPropTypes holds while it
// moves the generation counter forward.
std::mutex refPropTypesLock;
// Counts the registrations of reference records: a generated property made
// before the last one may carry procedures that are no longer registered.
std::atomic<uint64_t> refPropTypesGeneration{1};
// Function-local statics, so the maps are built on first use and not during static initialisation.
std::map<const TClassInfo*, TRefPropTypes>& RefPropTypesRegistry() {
  static std::map<const TClassInfo*, TRefPropTypes> registry;
  return registry;
}
std::map<const TClassInfo*, TRefLinkInfos>& RefLinksRegistry() {
  static std::map<const TClassInfo*, TRefLinkInfos> registry;
  return registry;
}

// Holds a flag for a scope and puts back its former state.
class FlagScope {
 public:
  // The flag's state before the scope is read here and restored by the destructor. When the flag
  // was already set, it stays set after the scope ends.
  FlagScope(TReferentItem& item, TReferentItemFlag flag)
      : item_(item), flag_(flag), was_(item.HasFlag(flag)) {
    item_.SetFlag(flag_, true);
  }
  ~FlagScope() { item_.SetFlag(flag_, was_); }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  TReferentItem& item_;
  TReferentItemFlag flag_;
  bool was_;
};

// Runs a property getter; any failure is logged on channel 33 and answers
// false.
template <class Body>
bool GuardedGetter(const char* format, const std::string& name, bool withName, Body body) {
  // Only exceptions derived from Exception are logged and turned into false. Any other exception
  // passes on to the caller.
  try {
    return body();
  } catch (const Exception& e) {
    // The format for the string and double getters takes the property name as its first argument.
    // The other formats take only the exception's class and message.
    if (withName)
      ProcessFormatError(33, format, {name, e.ClassName(), e.Message()});
    else
      ProcessFormatError(33, format, {e.ClassName(), e.Message()});
  }
  // Reached only after a logged failure.
  return false;
}

}  // namespace

const TClassInfo& TReferentItem::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TReferentItem>("TReferentItem", TIntegerID::StaticClassInfo())
          .Factory<int32_t>()
          .Property("ItemIdent", &TReferentItem::GetIdent)
          .Property("SourceIdent", &TReferentItem::SourceIdentProperty,
                    &TReferentItem::SetSourceIdentProperty,
                    {.Stored = TStoredSpec::By([](const TObject& o) {
                       return static_cast<const TReferentItem&>(o).SourceIdentStored();
                     })})
          .Property("GUIDString", &TReferentItem::GUIDProperty, &TReferentItem::SetGUIDProperty));
  return info;
}

TReferentItem::TReferentItem(int32_t ident) : TIntegerID(ident) {}

// fetch_add returns the count before the increment, so one is added to give the count after it.
int32_t TReferentItem::_AddRef() noexcept {
  return useCount_.fetch_add(1) + 1;
}

// Only the release that brings the count to zero, on an item marked as free-pending, frees the
// item. The flag is cleared before Free, so nothing else acts on the pending free a second time.
int32_t TReferentItem::_Release() noexcept {
  const int32_t left = useCount_.fetch_sub(1) - 1;
  if (left == 0 && HasFlag(rifFreePending)) {
    SetFlag(rifFreePending, false);
    Free();
  }
  return left;
}

void TReferentItem::BeforeDestruction() {
  if (useCount_.load() != 0) throw EBaseReferentException("Attempt to destroy referent item in use.");
  TIntegerID::BeforeDestruction();
}

// Atomic or and and-not. A concurrent change to a different flag is never lost.
void TReferentItem::SetFlag(TReferentItemFlag flag, bool on) {
  if (on)
    flags_.fetch_or(flag);
  else
    flags_.fetch_and(static_cast<uint16_t>(~flag));
}

// Sets or clears the flag and returns whether it was set before the call, so a caller can tell
// whether it was the one that changed it.
bool TReferentItem::ExchangeFlag(TReferentItemFlag flag, bool on) {
  const uint16_t before = on ? flags_.fetch_or(flag) : flags_.fetch_and(static_cast<uint16_t>(~flag));
  return (before & flag) != 0;
}

bool TReferentItem::IsClass(const std::string& className) {
  return SameText(ClassName(), className);
}

// ---------------------------------------------------------------------------
// Property access by name

bool TReferentItem::iGetOrdProperty(const std::string& name, int32_t& value) {
  // Zeroed first, so a missing property or a failure leaves 0 rather than the caller's old value.
  value = 0;
  return GuardedGetter("TReferentItem.iGetOrdProperty %s(%s)", name, false, [&] {
    const TPropInfo* prop = FindItemProperty(this, name, {});
    // Int64 properties are accepted as well, and the cast on the next line keeps only their low 32
    // bits. The test shows 2^32+5 read as 5.
    if (!prop || !(prop->PropType->IsOrdinal() || prop->PropType->Kind() == tkInt64)) return false;
    value = static_cast<int32_t>(GetOrdProp(*this, *prop));
    return true;
  });
}

bool TReferentItem::iGetOrdProperty(const std::string& name, intptr_t& value) {
  value = 0;
  // These two pseudo-names give class pointers and exist only in this pointer-sized overload. The
  // int32 overload looks them up as ordinary properties and finds nothing.
  if (SameText(name, "*ClassType")) {
    value = reinterpret_cast<intptr_t>(&ClassType());
    return true;
  }
  if (SameText(name, "*ClassParent")) {
    value = reinterpret_cast<intptr_t>(ClassType().Parent());
    return true;
  }
  // Every other name goes through the int32 overload, so the value is sign-extended from 32 bits.
  // The test reads -3 as -3.
  int32_t narrow = 0;
  const bool found = iGetOrdProperty(name, narrow);
  value = narrow;
  return found;
}

bool TReferentItem::iGetInt64Property(const std::string& name, int64_t& value) {
  value = 0;
  return GuardedGetter("TReferentItem.iGetInt64Property %s(%s)", name, false, [&] {
    const TPropInfo* prop = FindItemProperty(this, name, {});
    if (!prop) return false;
    // A TDateTime counts days, and this answers in milliseconds, rounded: 1.5 days times 86400000
    // gives 129600000.
    if (prop->PropType == &TypeInfoTDateTime()) {
      value = std::llround(GetFloatProp(*this, *prop) * 86400000.0);
      return true;
    }
    // Only integer and int64 properties are accepted. Floats other than TDateTime answer false.
    if (prop->PropType->Kind() != tkInt64 && prop->PropType->Kind() != tkInteger) return false;
    value = GetOrdProp(*this, *prop);
    return true;
  });
}

bool TReferentItem::iGetStrProperty(const std::string& name, char* buffer, int32_t& size) {
  // size is an in-out value. On entry it is the buffer's room; on a successful return it is the
  // full text length, even when only part of the text fit.
  const int32_t room = size;
  size = 0;
  // The buffer starts as an empty string, so a missing property or a failure still leaves it
  // terminated.
  if (buffer && room > 0) buffer[0] = '\0';
  return GuardedGetter("TReferentItem.iGetStrProperty %s %s(%s)", name, true, [&] {
    std::string text;
    if (SameText(name, "*ClassName")) {
      text = ClassName();
    } else {
      const TPropInfo* prop = FindItemProperty(this, name, {tkString, tkLString, tkWString});
      if (!prop) return false;
      text = GetStrProp(*this, *prop);
    }
    // When the text fills the room exactly or is longer, no terminator is written. For "abcdef"
    // with room 3, the buffer holds "abc" and size comes back as 6.
    if (buffer && room > 0) {
      const int32_t count = std::min(static_cast<int32_t>(text.size()), room);
      std::memcpy(buffer, text.data(), static_cast<size_t>(count));
      if (count < room) buffer[count] = '\0';
    }
    size = static_cast<int32_t>(text.size());
    return true;
  });
}

bool TReferentItem::iGetDoubleProperty(const std::string& name, double& value) {
  value = 0;
  return GuardedGetter("TReferentItem.iGetDoubleProperty %s %s(%s)", name, true, [&] {
    const TPropInfo* prop = FindItemProperty(this, name, {tkFloat});
    if (!prop) return false;
    value = GetFloatProp(*this, *prop);
    return true;
  });
}

// A negative count is treated as 0. The copy never exceeds count bytes, even when the part that
// comes back is longer.
int32_t TReferentItem::ReadBlobPartTo(const std::string& blobName, bool& more, int32_t offset, int32_t count,
                                      char* target) {
  std::string part;
  int32_t position = -1;
  // Passes -1 as the position. The more flag comes back to the caller as it was set.
  GetBlobPart(0, blobName, part, position, count, offset, more);
  const int32_t length = std::min(static_cast<int32_t>(part.size()), std::max(count, 0));
  if (target && length > 0) std::memcpy(target, part.data(), static_cast<size_t>(length));
  return length;
}

int32_t TReferentItem::TextToBuffer(char* buffer, int32_t size) {
  return CopyToBuffer(GetText(), buffer, size);
}

IReferentCollection* TReferentItem::CollectionIntf() {
  return collection_;
}

int32_t TReferentItem::NameToBuffer(char* buffer, int32_t size) {
  return CopyToBuffer(GetTextOfKind(0), buffer, size);
}

int32_t TReferentItem::AltNameToBuffer(char* buffer, int32_t size) {
  return CopyToBuffer(GetTextOfKind(1), buffer, size);
}

// ---------------------------------------------------------------------------
// Identity

void TReferentItem::AssignNewGUID() {
  // No hook, or a hook that answers false for this class, leaves the GUID as it was.
  const auto hook = ReferentSettings().newGUIDHook;
  if (!hook || !hook(ClassType())) return;
  // WriteGUIDString ignores any write while rifGUIDSettable is clear, so the flag is held just for
  // this write.
  FlagScope settable(*this, rifGUIDSettable);
  WriteGUIDString(GuidToText(CreateGUID()));
}

// While HidesGUID holds, an item with ident 0 shows an empty GUID.
std::string TReferentItem::ReadGUIDString() const {
  return HidesGUID() && GetIdent() == 0 ? std::string() : guid_;
}

// The text is stored upper-cased, so "{aaa}" is kept as "{AAA}".
void TReferentItem::WriteGUIDString(const std::string& guid) {
  if (HasFlag(rifGUIDSettable)) guid_ = UpperCase(guid);
}

// True only for an item of a loaded collection whose GUID is not being set at the moment.
bool TReferentItem::HidesGUID() const {
  return collection_ && collection_->Loaded() && !HasFlag(rifGUIDSettable);
}

void TReferentItem::Assign(const TPersistent* source) {
  // The base copy runs first. Only a TReferentItem source then passes on its ident as SourceIdent
  // and its generated reference properties.
  TIntegerID::Assign(source);
  if (const auto* item = dynamic_cast<const TReferentItem*>(source)) {
    WriteSourceIdent(item->GetIdent());
    AssignRefProps(*item);
  }
}

void TReferentItem::AssignProperty(const TPersistent& source, const TPropInfo& prop) {
  // An item outside a collection copies every property. An item inside one copies only those its
  // collection lets through.
  if (!collection_ || collection_->IsPropertyAssignable(prop)) TIntegerID::AssignProperty(source, prop);
}

TSortCollection* TReferentItem::GetOwnerCollection() const {
  return collection_;
}

void TReferentItem::RemoveFromCollection() {
  // Held as any user holds it: a release by another holder meanwhile cannot
  // free the item under this call, and when that release was the last one of
  // an item whose free is pending, this hold's release frees it at the end.
  const Ref<IReferentItem> hold(this);
  // During a clear, the item leaves RPC mode and drops its collection before the base removal.
  // Otherwise the base removal comes first.
  if (collection_ && collection_->Clearing()) {
    if (IsInRPCMode()) LeaveRPCMode();
    SetCollection(nullptr);
    TIntegerID::RemoveFromCollection();
    return;
  }
  TIntegerID::RemoveFromCollection();
  if (IsInRPCMode()) LeaveRPCMode();
  SetCollection(nullptr);
}

bool TReferentItem::CanBeTransfered(TSortCollection* /*collection*/, TWriter* /*writer*/) const {
  // The order of checks: no collection allows the transfer, a provider in the hold state allows
  // it, and a synchronizer station the item refuses blocks it. Only after those may the item pause
  // for a task switch.
  TReferentCollection* collection = collection_;
  if (!collection) return true;
  if (const TDataProvider* provider = collection->DataProvider();
      provider && (provider->State & TDataProvider::kHold))
    return true;
  TRefSynchronizer* synchronizer = collection->Synchronizer();
  if (synchronizer && !CanBeTransferedTo(synchronizer->TransferStation(*this))) return false;
  // A long write lets the other tasks run when a switch is due; the item
  // waits in RPC mode meanwhile, so that nobody changes it under the writer.
  if (IsInTrustedThread() && !IsInRPCMode() && NeedSwitch()) {
    // The method is const, but entering RPC mode and holding a reference change the item. The hold
    // keeps the item alive while other tasks run during SafeIdle.
    auto& self = const_cast<TReferentItem&>(*this);
    const Ref<IReferentItem> hold(&self);
    // When the item cannot enter RPC mode, no idle is done and the transfer is still allowed.
    if (self.EnterRPCMode(false, "CanBeTransfered")) {
      try {
        collection->SafeIdle(false, "CanBeTransfered");
      } catch (...) {
        self.LeaveRPCMode();
        throw;
      }
      self.LeaveRPCMode();
    }
  }
  return true;
}

TRefSynchronizer& TReferentItem::ItemSynchronizer() const {
  // Refuse reports and then throws, so both checks stop the caller. The test expects 371 and 387
  // and their texts.
  if (!collection_) Refuse(371, "Collection not defined. Item class %s, Ident=%d", {ClassName(), GetIdent()});
  TRefSynchronizer* synchronizer = collection_->Synchronizer();
  if (!synchronizer) Refuse(387, "No synchronizer for collection %s", {collection_->Name()});
  return *synchronizer;
}

void TReferentItem::SetIdent(int32_t ident) {
  // Asking for the current ident does nothing and reports nothing.
  if (ident == GetIdent()) return;
  // An item with children keeps its ident and reports 422 with the child collection's text,
  // without throwing.
  if (std::string children; HasChildren(children)) {
    ProcessFormatError(422, "Error changing ident of %s(%s) to %d, childs exist in collection %s.",
                       {GetText(), IntToStr(GetIdent()), ident, children});
    return;
  }
  // Without a collection there is nothing to clash with, so the base class changes the ident.
  if (!collection_) return TIntegerID::SetIdent(ident);
  // A duplicate ident in the collection is reported as 413, and the change is dropped.
  if (collection_->ItemByIdent(ident)) {
    ProcessFormatError(413, "Can not change ident to %d, item with the same ident already exists.", {ident});
    return;
  }
  // Only an item still marked new may change its ident inside a collection. A stored item gets the
  // exception below.
  if (IsNew()) return TIntegerID::SetIdent(ident);
  throw EBaseReferentException("Not implemented.");
}

// ---------------------------------------------------------------------------
// Slots whose behaviour the editing and lock units give

void TReferentItem::OtherModified(const std::string&) {}

// Does nothing unless the item has a collection and that collection has a data provider.
// WriteToProvider below follows the same rule.
void TReferentItem::ReadFromProvider() {
  if (collection_ && collection_->DataProvider()) ReadItemFromProvider(*collection_->DataProvider(), this);
}

void TReferentItem::ReadFromTableProvider() {
  {
    // The scope closes before ReadFromProvider runs, so the provider's read takes place with the
    // flag restored.
    FlagScope settable(*this, rifGUIDSettable);
    WriteGUIDString("{00000000-0000-0000-0000-000000000000}");
  }
  ReadFromProvider();
}

void TReferentItem::WriteToProvider() {
  if (collection_ && collection_->DataProvider()) WriteItemToProvider(*collection_->DataProvider(), this);
}

void TReferentItem::AssignRefProps(const TReferentItem& source) {
  std::vector<const TPropInfo*> props;
  // Collects the generated properties of the source's class, with the filter on and flagged
  // records included.
  GetGeneratedProps(source.ClassType(), props, 0, false, true);
  enumClassTypeProps(&source.ClassType(), static_cast<int32_t>(props.size()), props, 0, 0);
  for (const TPropInfo* prop : props) {
    if (!prop) continue;
    // A generated property's index is the referenced item's ident: the
    // collection-level one (0) is not copied.
    const int32_t generated = GeneratedPropIndex(*prop);
    // Index 0 is the collection-level generated property. -1 marks a property that is not
    // generated, and those are skipped when NameIndex is 0.
    if (generated == 0 || (generated < 0 && prop->NameIndex == 0)) continue;
    try {
      AssignProperty(source, *prop);
    } catch (const Exception& e) {
      ProcessFormatError(360, "Server %s daemon raised error %s(%s)",
                         {"AssignRefProps", e.ClassName(), e.Message()});
    }
  }
}

void TReferentItem::AssignKeepGUID(const TPersistent* source, bool post) {
  // The flag is held for the whole call, so the GUID written back after Assign replaces whatever
  // Assign brought over.
  FlagScope settable(*this, rifGUIDSettable);
  const std::string guid = guid_;
  Assign(source);
  WriteGUIDString(guid);
  // A new item is put through Edit and Post only when the caller asks for it.
  if (post && IsNew()) {
    Edit(0);
    Post(0);
  }
  // The source stands for another item of this collection (itself, or an
  // unnamed copy of it): that item's own data comes over as well.
  auto* item = dynamic_cast<TReferentItem*>(const_cast<TPersistent*>(source));
  if (!item || item->GetIdent() == GetIdent() || !collection_ || collection_->Name().empty()) return;
  // The source must share the ident of the item that the collection holds. It must either be that
  // same object, or an object of the same class, outside any named collection, with the same text.
  TReferentItem* same = collection_->ItemByIdentRef(item->GetIdent());
  const bool unnamedCopy = &item->ClassType() == &ClassType() &&
                           (!item->Collection() || item->Collection()->Name().empty()) && same &&
                           same->GetText() == item->GetText();
  if (same == item || unnamedCopy) {
    FlagScope assigning(*this, rifAssigning);
    AssignFromItem(*item, noLocal, false, ReferentSettings().localStationName);
  }
}

void TReferentItem::Validate() {
  // Duplicates in the secondary order are checked before the item's own validation.
  if (collection_) collection_->CheckSecondaryOrderDuplicates(*this);
  ValidateItem(*this, ClassType(), StaticClassInfo());
}

// ---------------------------------------------------------------------------
// Texts

std::string TReferentItem::GetText() const {
  // Kind 0 is used, and kind 1 takes over only when kind 0 is empty. In this class kind 0 is "Item
  // <ident>", which is never empty, so the result is "Item 4" for ident 4.
  std::string text = GetTextOfKind(0);
  return text.empty() ? GetTextOfKind(1) : text;
}

std::string TReferentItem::GetTextOfKind(int32_t /*kind*/) const {
  return "Item " + IntToStr(GetIdent());
}

bool TReferentItem::HasChildren(std::string& childCollectionText) const {
  childCollectionText.clear();
  return false;
}

std::string TReferentItem::GetFullText() const {
  return GetClassCaption() + ": " + GetText();
}

std::string TReferentItem::GetClassCaption() const {
  return ClassCaption(&ClassType());
}

std::string TReferentItem::GetSecondaryKey(int32_t orderType) const {
  // Negative order types mean no secondary key. Any other type throws here, so a class with
  // secondary orders has to answer them itself.
  if (orderType < 0) return {};
  throw EBaseReferentException(
      Format("Secondary order type %d for collection %s not implemented.",
             {orderType, collection_ ? collection_->GetCollectionName() : std::string()}));
}

std::string TReferentItem::GetTextKindName(int32_t kind) const {
  return kind == 0 ? "Name" : kind == 1 ? "AltName" : "";
}

std::string TReferentItem::GetTextByKind(int32_t kind) const {
  return kind == 0 || kind == 1 ? GetTextOfKind(kind) : std::string();
}

std::string TReferentItem::GetGeneratedPropName(const TRefPropType& record) const {
  // Collection name, caret, ident and suffix: item 2 of Colours with suffix "_x" gives
  // "Colours^2_x". An item without a collection gives "^2_x".
  return (collection_ ? collection_->Name() : std::string()) + "^" + IntToStr(GetIdent()) + record.nameSuffix;
}

bool TReferentItem::CheckHook1(int32_t a, int32_t b) const {
  const TItemHook hook = ItemHook(1);
  // The hook's answer counts as true only above zero. A missing hook or a missing collection
  // answers false.
  return hook && collection_ && hook(collection_->Number(), a, b) > 0;
}

bool TReferentItem::CheckHook2(int32_t a, int32_t b) const {
  const TItemHook hook = ItemHook(2);
  return hook && collection_ && hook(collection_->Number(), a, b) > 0;
}

int32_t TReferentItem::GetLinks(TRefLinkItems& links) const {
  links.clear();
  return 0;
}

// ---------------------------------------------------------------------------
// Class-level records

void TReferentItem::RegisterRefPropTypes(const TClassInfo& itemClass, TRefPropTypes records) {
  std::lock_guard lock(refPropTypesLock);
  RefPropTypesRegistry()[&itemClass] = std::move(records);
  // Every registration moves the generation forward, so generated records made before it no longer
  // match and are made again on their next lookup.
  ++refPropTypesGeneration;
}

const TRefPropTypes* TReferentItem::RefPropTypes(const TClassInfo& itemClass) {
  std::lock_guard lock(refPropTypesLock);
  const auto found = RefPropTypesRegistry().find(&itemClass);
  return found == RefPropTypesRegistry().end() ? nullptr : &found->second;
}

void TReferentItem::RegisterRefLinks(const TClassInfo& itemClass, TRefLinkInfos links) {
  std::lock_guard lock(refPropTypesLock);
  RefLinksRegistry()[&itemClass] = std::move(links);
}

TRefLinkInfos TReferentItem::RefLinks(const TClassInfo& itemClass) {
  std::lock_guard lock(refPropTypesLock);
  const auto found = RefLinksRegistry().find(&itemClass);
  // Returns a copy made under the lock. A class without links gets an empty list.
  return found == RefLinksRegistry().end() ? TRefLinkInfos{} : found->second;
}

// ---------------------------------------------------------------------------
// References to an item

bool TReferentItem::CollectReferencing(TStringList& list, TReferenceFilter filter, void* filterData) const {
  const int32_t limit = ReferentSettings().referenceListLimit;
  // A limit of zero or less means no limit. Both loops stop as soon as the list reaches a positive
  // limit.
  const auto full = [&] { return limit > 0 && list.Count() >= limit; };
  // A caller's filter decides alone. Without one, objects that are not items pass, and items pass
  // only when CountsAsReference says so.
  const auto passes = [&](TObject& object) {
    if (filter) return filter(object, filterData);
    const auto* item = dynamic_cast<const TReferentItem*>(&object);
    return !item || item->CountsAsReference();
  };
  for (const TRefLinkInfo& link : RefLinks(GetItemClass())) {
    if (full()) break;
    TReferentCollection* referring = CollectionByNumber(link.collectionNumber);
    // The referring collection is skipped when it does not exist, has no item class, or this item
    // refuses to be referenced.
    if (!referring || !referring->ItemClass() || !CanBeReferencedFrom(true)) continue;
    // The collection stays locked during the scan, and the catch below unlocks it before
    // rethrowing.
    referring->Lock();
    try {
      for (int32_t i = 0; i < referring->Count() && !full(); ++i) {
        auto& other = *static_cast<TReferentItem*>(referring->GetItem(i));
        // A link naming a property the class does not have is skipped.
        const TPropInfo* prop = FindItemProperty(&other, link.propertyName, {});
        // The first item without an ordinal property of that name ends the scan of this
        // collection, so such a link adds nothing. The test registers one named "Missing".
        if (!prop || !prop->PropType->IsOrdinal()) break;
        if (!passes(other) || GetOrdProp(other, *prop) != GetIdent()) continue;
        TObject* object = other.GetReferencingObject(&other);
        // Each referring object appears once, however many links or items lead to it.
        if (!object || !passes(*object) || list.IndexOfObject(object) >= 0) continue;
        list.AddObject(link.propertyName, object);
      }
    } catch (...) {
      referring->Unlock();
      throw;
    }
    referring->Unlock();
  }
  // The hook walks the list from the end, so removing an entry does not move the entries still to
  // be visited.
  if (const auto hook = ReferentSettings().referenceFilterHook) {
    for (int32_t i = list.Count() - 1; i >= 0; --i) {
      bool keep = true;
      hook(*list.Objects(i), list.Strings(i), keep);
      if (!keep) list.Delete(i);
    }
  }
  return list.Count() > 0;
}

// ---------------------------------------------------------------------------
// Generated reference properties

namespace {

// The generated property records, made on first use and kept for the life
// of the process (callers hold their addresses), keyed by class name and
// property name without regard to case; and the interned type cells. A
// record once handed out is never written again: callers read it without
// the lock. When what a record says changes, a new one takes its key and the
// old one is kept, still answering as before.
struct GeneratedProps {
  // One slot per key, holding the record made last together with the values it was made from. A
  // later lookup compares against these values to decide whether to reuse it.
  struct Slot {
    std::unique_ptr<TPropInfo> info;
    const TTypeInfo* type = nullptr;
    int32_t index = 0;
    int16_t number = 0;
    uint64_t generation = 0;
  };
  std::mutex lock;
  std::map<std::string, Slot> byKey;                 // upper-case keys
  std::vector<std::unique_ptr<TPropInfo>> replaced;  // records a caller may still hold
  std::map<const TPropInfo*, int32_t> indexes;       // the referenced ident
  std::vector<const TTypeInfo*> typeCells;
};

GeneratedProps& Generated() {
  // Allocated and never deleted, so the records stay valid even for users that run during static
  // destruction.
  static GeneratedProps* props = new GeneratedProps();  // outlives every user
  return *props;
}

const TTypeInfo* InternType(GeneratedProps& props, const TTypeInfo* type) {
  QX_ASSERT(type != nullptr, "standart\\referent");
  // A linear search. The vector keeps each distinct type pointer once.
  for (const TTypeInfo* cell : props.typeCells)
    if (cell == type) return cell;
  props.typeCells.push_back(type);
  return type;
}

// The record for `name` of `itemClass`: the one made before when it says
// the same, else a new one. REQUIRES: `props.lock` is held.
const TPropInfo* GeneratedProp(GeneratedProps& props, const TClassInfo& itemClass, const TRefPropType& record,
                               const std::string& name, int32_t index, uint64_t generation) {
  const TTypeInfo* type = InternType(props, record.typeInfo);
  // Names are cut to 255 characters. The key below uses the full name, but the reuse check
  // compares the cut one.
  const std::string propName = name.substr(0, 255);
  // The key joins the class name and the property name, upper-cased, so lookups that differ only
  // in case share one slot.
  GeneratedProps::Slot& slot = props.byKey[UpperCase(itemClass.Name() + name)];
  // The record is reused only when type, index, collection number, generation and name all match.
  // The test checks that a repeated lookup returns the same pointers.
  if (slot.info && slot.type == type && slot.index == index && slot.number == record.collectionNumber &&
      slot.generation == generation && slot.info->Name == propName)
    return slot.info.get();
  TPropAccessor<int64_t> access;
  // The accessors capture the record's procedures and this property's index. Every generated
  // property of one record calls the same read and write with a different index.
  access.get = [read = record.read, index](const TObject& object) { return read(object, index); };
  access.set = [write = record.write, index](TObject& object, int64_t value) { write(object, index, value); };
  TPropOptions options;
  // The property is stored only for an item that belongs to a collection. The test's loose item is
  // not stored.
  options.Stored = TStoredSpec::By([](const TObject& object) {
    const auto* item = dynamic_cast<const TReferentItem*>(&object);
    return item && item->Collection();
  });
  auto fresh = std::make_unique<TPropInfo>(propName, *type, access, options);
  // NameIndex carries the source collection's number. AssignRefProps reads it for properties that
  // are not generated.
  fresh->NameIndex = record.collectionNumber;
  // The old record moves to replaced instead of being destroyed, because another thread may still
  // read through it.
  if (slot.info) props.replaced.push_back(std::move(slot.info));
  slot = {std::move(fresh), type, index, record.collectionNumber, generation};
  // Indexes of replaced records stay in the map, so GeneratedPropIndex still answers for them.
  props.indexes[slot.info.get()] = index;
  return slot.info.get();
}

}  // namespace

int32_t GeneratedPropIndex(const TPropInfo& prop) {
  GeneratedProps& props = Generated();
  std::lock_guard lock(props.lock);
  const auto found = props.indexes.find(&prop);
  // Any property this code did not generate answers -1.
  return found == props.indexes.end() ? -1 : found->second;
}

int32_t GetGeneratedProps(const TClassInfo& itemClass, std::vector<const TPropInfo*>& list, int32_t startIndex,
                          bool skipFlagged, bool useFilter) {
  const TRefPropTypes* records = TReferentItem::RefPropTypes(itemClass);
  // A class with no registration gets nothing, and the list is left untouched.
  if (!records) return 0;
  // Records carrying this flag bit are left out when the caller passes skipFlagged.
  constexpr uint8_t kSkippable = 0x10;
  // The list is padded with nulls up to startIndex, so the insert further down always has a valid
  // position.
  if (list.size() < static_cast<size_t>(startIndex)) list.resize(static_cast<size_t>(startIndex));
  std::vector<const TPropInfo*> made;
  GeneratedProps& props = Generated();
  // Read once per call, so every record made by this call carries the same generation.
  const uint64_t generation = refPropTypesGeneration.load();
  for (const TRefPropType& record : *records) {
    // A record without both read and write procedures gives no properties.
    if ((skipFlagged && (record.flags & kSkippable)) || !record.read || !record.write) continue;
    TReferentCollection* source = CollectionByNumber(record.collectionNumber);
    if (!source) continue;
    std::vector<TReferentItem*> items;
    // Items are gathered under the source collection's lock. The text sort and the lookups run
    // after the unlock.
    source->Lock();
    for (int32_t i = 0; i < source->Count(); ++i) {
      auto* item = static_cast<TReferentItem*>(source->GetItem(i));
      if (!useFilter || !record.filter || record.filter(itemClass, *item)) items.push_back(item);
    }
    source->Unlock();
    // Items are ordered by text. Blue 1, green 3 and red 2 give the idents 1, 3, 2, and
    // stable_sort keeps the list order for items with equal texts.
    std::stable_sort(items.begin(), items.end(),
                     [](const TReferentItem* a, const TReferentItem* b) { return a->GetText() < b->GetText(); });
    // The generated-props lock is held for one record's lookups at a time, never while a
    // collection is locked.
    std::lock_guard lock(props.lock);
    // The collection-level property comes first, named "<collection>^0<suffix>" with index 0,
    // followed by one property per item.
    made.push_back(
        GeneratedProp(props, itemClass, record, source->Name() + "^0" + record.nameSuffix, 0, generation));
    for (TReferentItem* item : items)
      made.push_back(GeneratedProp(props, itemClass, record, item->GetGeneratedPropName(record),
                                   item->GetIdent(), generation));
  }
  // The new records go in at startIndex, ahead of anything already there. The return value counts
  // only these new records.
  list.insert(list.begin() + startIndex, made.begin(), made.end());
  return static_cast<int32_t>(made.size());
}

}  // namespace qx
