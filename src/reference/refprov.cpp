// Data providers: the routing of item reads and writes to provider nodes,
// the busy mark of blob calls, and the collection base class.
#include "reference/refprov.h"

#include <mutex>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "reference/referent.h"

namespace qx {

namespace {

// "Item ignored": a stream that names an ident twice leaves the first item.
TErrorDescriptor duplicateWhileReading = {
    381, false, false, false, false, {100}, "%s: Item with id %d already exists. Item ignored in %s.", 0};

// The key routine in force; InitRefProv resets it to the default, and SetItemKeysRoutine never
// stores null here.
TItemKeysRoutine itemKeysRoutine = DefaultItemKeys;

// Guards both the provider list and the process provider; FinalizeRefProv takes them out under it
// and frees them after releasing it.
std::mutex providersLock;
std::vector<TDataProvider*> processProviders;
TDataProvider* processProvider = nullptr;

// Sets the provider's busy bit for the duration of a blob call.
class BusyScope {
 public:
  // Sets only the busy bit, so other bits kept in State, such as kHold, are untouched: State 1
  // becomes 3 for the call.
  explicit BusyScope(TDataProvider& provider) : provider_(provider) {
    provider_.State |= TDataProvider::kBusy;
  }
  // The destructor clears just the busy bit, also when the blob call throws, so State 3 returns to
  // 1 and never stays busy.
  ~BusyScope() { provider_.State &= static_cast<uint8_t>(~TDataProvider::kBusy); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  TDataProvider& provider_;
};

// The node serving the item's class, bound when it is missing or unbound.
TProviderNode& ItemNode(TDataProvider& provider, TReferentItem* item) {
  // FindNode alone would hand back a node whose FieldMap is still empty; BindNode then reopens it,
  // or makes one, and moves it to the front of the chain.
  QX_ASSERT(item != nullptr, "standart\\refprov");
  TProviderNode* node = FindNode(provider, item->ClassType());
  if (!node || node->FieldMap.empty()) node = BindNode(provider, item->ClassType());
  QX_ASSERT(node != nullptr, "standart\\refprov");
  return *node;
}

void InitRefProv() {
  itemKeysRoutine = DefaultItemKeys;
  ExceptErrors({4123});
}

void FinalizeRefProv() {
  // Swapping the list out empties it under the lock, so frees run without the lock held and
  // ProcessProviderCount reads 0 afterwards.
  std::vector<TDataProvider*> providers;
  TDataProvider* provider = nullptr;
  {
    std::lock_guard lock(providersLock);
    providers.swap(processProviders);
    provider = std::exchange(processProvider, nullptr);
  }
  // Walks from the last added to the first: with three providers i takes 2, 1, 0; an empty list
  // runs no step.
  for (size_t i = providers.size(); i-- > 0;) {
    // A provider that fails to close must not keep the others open.
    try {
      providers[i]->Free();
    } catch (...) {
    }
  }
  try {
    // Freed only after every listed provider, and with its own catch so a failure here is
    // swallowed like theirs.
    FreeObject(provider);
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TFieldedSortCollection

const TClassInfo& TFieldedSortCollection::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TFieldedSortCollection>("TFieldedSortCollection", TSortCollection::StaticClassInfo())
          .Factory<>());
  return info;
}

TFieldedSortCollection::TFieldedSortCollection() {
  SetDuplicates(dupError);
}

void TFieldedSortCollection::DuplicateError(int32_t ident) {
  // Outside a stream read the base class handles it; while reading, code 381 is reported, the new
  // item is dropped and the earlier one with the same ident stays.
  if (!Reading()) return TSortCollection::DuplicateError(ident);
  ProcessErrorDescriptor(duplicateWhileReading,
                         {"TFieldedSortCollection.DuplicateError", ident, GetDisplayText()});
}

// ---------------------------------------------------------------------------
// Providers and nodes

const TClassInfo& TProviderNode::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TProviderNode>("TProviderNode", TObject::StaticClassInfo()));
  return info;
}

void TProviderNode::Open(const TClassInfo* itemClass, TDataProvider& /*provider*/, int32_t /*flags*/,
                         TProviderCallback /*callback*/, void* /*callbackData*/) {
  // The base only records the class and fills no FieldMap, so a node class that does not fill it
  // is opened again before each read or write.
  itemClass_ = itemClass;
}

const TClassInfo& TDataProvider::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TDataProvider>("TDataProvider", TObject::StaticClassInfo()));
  return info;
}

void TDataProvider::BeforeDestruction() {
  FreeNodes(*this);
  TObject::BeforeDestruction();
}

TProviderNode* FindNode(TDataProvider& provider, const TClassInfo& itemClass) {
  // Class infos are compared by address, and the chain order is left as it is.
  for (TProviderNode* node = provider.Nodes; node; node = node->Next)
    if (node->ItemClass() == &itemClass) return node;
  return nullptr;
}

TProviderNode* BindNode(TDataProvider& provider, const TClassInfo& itemClass) {
  TProviderNode* previous = nullptr;
  TProviderNode* node = provider.Nodes;
  // Keeps the node before the match so the match can be unlinked.
  while (node && node->ItemClass() != &itemClass) {
    previous = node;
    node = node->Next;
  }
  if (node) {
    // A match already at the front needs no move; for chain bar, foo a call for foo yields foo,
    // bar.
    if (previous) {
      previous->Next = node->Next;
      node->Next = provider.Nodes;
      provider.Nodes = node;
    }
    // A node that already has a field map is returned as it is, with no new Open.
    if (!node->FieldMap.empty()) return node;
  } else {
    const TClassInfo* nodeClass = provider.NodeClass(itemClass);
    // A provider that names no node class gets no node and the chain is unchanged.
    if (!nodeClass) return nullptr;
    node = static_cast<TProviderNode*>(nodeClass->Create<>());
    node->Next = provider.Nodes;
    provider.Nodes = node;
  }
  // Reached for a new node or an unbound one, always with flags 0 and the provider's own callback.
  node->Open(&itemClass, provider, 0, provider.Callback, provider.CallbackData);
  return node;
}

void ReadItemFromProvider(TDataProvider& provider, TReferentItem* item) {
  ItemNode(provider, item).ReadItem(*item);
}

void WriteItemToProvider(TDataProvider& provider, TReferentItem* item) {
  ItemNode(provider, item).WriteItem(*item);
}

void FreeNodes(TDataProvider& provider) {
  // Each node is unlinked before it is freed, so the chain never points at a freed node and ends
  // null.
  while (TProviderNode* node = provider.Nodes) {
    provider.Nodes = node->Next;
    node->Free();
  }
}

bool ProviderReadBlob(TDataProvider& provider, TReferentCollection& collection, const TItemKeys& keys,
                      const std::string& field, int32_t offset, int32_t count, std::string& data, bool& more,
                      int32_t flags) {
  BusyScope busy(provider);
  return provider.ReadBlob(collection, keys, field, offset, count, data, more, flags);
}

int32_t ProviderBlobSize(TDataProvider& provider, TReferentCollection& collection, const TItemKeys& keys,
                         const std::string& field, int32_t flags) {
  BusyScope busy(provider);
  return provider.BlobSize(collection, keys, field, flags);
}

bool ProviderWriteBlobPart(TDataProvider& provider, TReferentCollection& collection, const TItemKeys& keys,
                           const std::string& field, int32_t offset, const std::string& data, int32_t flags) {
  BusyScope busy(provider);
  return provider.WriteBlobPart(collection, keys, field, offset, data, flags);
}

void BeginProviderBulk(TDataProvider& provider) {
  ++provider.BulkCount;
}

void EndProviderBulk(TDataProvider& provider) {
  // An unmatched End leaves the count at 0 instead of going negative.
  if (provider.BulkCount > 0) --provider.BulkCount;
}

// ---------------------------------------------------------------------------
// Item keys

void DefaultItemKeys(void* context, TReferentItem& item, TItemKeys& keys) {
  // An item answering IItemKeys fills keys itself; otherwise keys become its ident alone, e.g.
  // ident 4 gives {4}.
  if (auto* own = dynamic_cast<IItemKeys*>(&item)) return own->FillKeys(context, keys);
  keys.assign(1, item.GetIdent());
}

void SetItemKeysRoutine(TItemKeysRoutine routine) {
  // Null restores the default, so ItemKeysRoutine always returns a callable routine.
  itemKeysRoutine = routine ? routine : DefaultItemKeys;
}

TItemKeysRoutine ItemKeysRoutine() {
  return itemKeysRoutine;
}

void AddProcessProvider(TDataProvider* provider) {
  std::lock_guard lock(providersLock);
  processProviders.push_back(provider);
}

void SetProcessProvider(TDataProvider* provider) {
  std::lock_guard lock(providersLock);
  processProvider = provider;
}

int32_t ProcessProviderCount() {
  std::lock_guard lock(providersLock);
  return static_cast<int32_t>(processProviders.size());
}

// Its finalizer frees the providers listed above and the process provider.
const UnitEntry refprovUnit = {"refprov", InitRefProv, FinalizeRefProv};

}  // namespace qx
