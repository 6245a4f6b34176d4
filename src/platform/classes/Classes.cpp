/*
 * Implements the persistent, component and collection base classes, plus two process-wide
 * registries: identifier maps keyed by integer type info, and global component finders, each
 * guarded by its own mutex. Assignment is a double dispatch: Assign hands the work to the source's
 * AssignTo, which raises the error from the destination unless an override handles it. Components
 * form an owner tree. Insertions and removals go out as Notification calls, which each component
 * passes down to its own components. Free-notification links between components of different
 * owners are kept in both lists. Destruction runs Destroying, NotifyFreeNotifies,
 * DestroyComponents and then leaves the owner, in that order. Collection items and their
 * collection keep each other's pointers in step through the friend InsertItem/RemoveItem pair.
 */
#include "Classes.h"

#include <algorithm>
#include <mutex>

#include "Assert.h"
#include "platform/text/StrUtils.h"

namespace qx {

// ---------------------------------------------------------------------------
// Identifier maps of integer types

namespace {

// One registry entry; types are matched by the address of their TTypeInfo, not by name, so two
// equal-looking infos are different types.
struct TIntConst {
  const TTypeInfo* type;
  TIdentToInt identToInt;
  TIntToIdent intToIdent;
};

// A function-local static, so the lock exists on first use whatever the order of static
// initialisation.
std::mutex& IntConstsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TIntConst>& IntConsts() {
  static std::vector<TIntConst> maps;
  return maps;
}

// Linear scan by address; callers hold IntConstsLock.
const TIntConst* FindIntConst(const TTypeInfo& type) {
  for (const TIntConst& map : IntConsts())
    if (map.type == &type) return &map;
  return nullptr;
}

}  // namespace

void RegisterIntegerConsts(const TTypeInfo& integerType, TIdentToInt identToInt, TIntToIdent intToIdent) {
  std::lock_guard guard(IntConstsLock());
  // A second registration for the same type is dropped, so the first maps stay.
  if (!FindIntConst(integerType)) IntConsts().push_back({&integerType, identToInt, intToIdent});
}

TIdentToInt FindIdentToInt(const TTypeInfo& integerType) {
  std::lock_guard guard(IntConstsLock());
  const TIntConst* map = FindIntConst(integerType);
  // The pointer is read under the lock, but the caller calls the map after the lock is released.
  return map ? map->identToInt : nullptr;
}

TIntToIdent FindIntToIdent(const TTypeInfo& integerType) {
  std::lock_guard guard(IntConstsLock());
  const TIntConst* map = FindIntConst(integerType);
  return map ? map->intToIdent : nullptr;
}

// ---------------------------------------------------------------------------
// TPersistent

const TClassInfo& TPersistent::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TPersistent>("TPersistent", TObject::StaticClassInfo()));
  return info;
}

void TPersistent::Assign(const TPersistent* source) {
  // AssignError never returns, so a null source ends here with "nil" as the source name and is
  // never dereferenced.
  if (!source) AssignError(nullptr);
  source->AssignTo(this);
}

// The roles swap: the destination raises, naming this object as the source. For example, a
// TComponent given to TCollection::Assign ends as "Cannot assign a TComponent to a TCollection".
void TPersistent::AssignTo(TPersistent* dest) const { dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* source) const {
  const std::string sourceName = source ? source->ClassName() : "nil";
  throw EConvertError("Cannot assign a %s to a %s", {sourceName, ClassName()});
}

// Recurses through GetOwner until it reaches null. An owner with an empty path adds no "." prefix,
// so the result is just the class name.
std::string TPersistent::GetNamePath() const {
  std::string path = ClassName();
  if (const TPersistent* owner = GetOwner()) {
    const std::string ownerPath = owner->GetNamePath();
    if (!ownerPath.empty()) path = ownerPath + "." + path;
  }
  return path;
}

void TPersistent::DefineProperties(TFiler&) {}

// ---------------------------------------------------------------------------
// TComponent

const TClassInfo& TComponent::StaticClassInfo() {
  // Name is declared with a Never stored spec; Tag declares a default of 0; the factory takes the
  // owner as its argument.
  static const TClassInfo info(TClassDef<TComponent>("TComponent", TPersistent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Property("Name", &TComponent::Name, &TComponent::SetName,
                                             {.Stored = TStoredSpec::Never()})
                                   .Property("Tag", &TComponent::Tag, &TComponent::SetTag, {.Default = 0}));
  return info;
}

TComponent::TComponent(TComponent* owner) {
  // The new component's name is still empty, which FindComponent never matches, so joining the
  // owner cannot fail on a duplicate name here.
  if (owner) owner->InsertComponent(this);
}

void TComponent::SetName(const std::string& name) {
  // An identical name returns before any check, so setting the same name again never raises.
  if (name == name_) return;
  if (!name.empty() && !IsValidIdent(name))
    throw EComponentError("'%s' is not a valid component name", {name});
  // name_ is assigned only after both checks pass, so a refused name leaves the old one. Without
  // an owner, the name is not checked for uniqueness.
  if (owner_) owner_->ValidateRename(this, name_, name);
  name_ = name;
}

void TComponent::ValidateRename(const TComponent* component, std::string_view currentName,
                                std::string_view newName) const {
  // A change in case only ("Table" to "TABLE") is always accepted. InsertComponent passes an empty
  // current name, so for it this exits only when the new name is empty too.
  if (SameText(currentName, newName)) return;
  const TComponent* holder = FindComponent(newName);
  // The component itself may hold the name; only another holder is a conflict.
  if (holder && holder != component)
    throw EComponentError("A component named %s already exists", {std::string(newName)});
}

void TComponent::SetComponentState(TComponentState state, bool on) {
  QX_ASSERT(state != csDestroying && state != csFreeNotification, "TComponent: state kept by the component");
  on ? state_.Include(state) : state_.Exclude(state);
}

void TComponent::Loaded() { state_.Exclude(csLoading); }

void TComponent::Destroying() {
  // The flag stops a second pass, so a descendant calling Destroying early does not repeat the
  // walk.
  if (state_.Contains(csDestroying)) return;
  state_.Include(csDestroying);
  for (TComponent* component : components_) component->Destroying();
}

TComponent* TComponent::Components(int32_t index) const {
  if (index < 0 || index >= ComponentCount()) throw EListError("List index out of bounds (%d)", {index});
  return components_[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
  // Re-inserting into the same owner adds no duplicate entry and sends no notification.
  if (component->owner_ == this) return;
  // Checked before the component leaves its previous owner, so that a
  // refused move leaves it where it was.
  ValidateRename(component, "", component->name_);
  // The previous owner's tree hears opRemove before this owner takes the component.
  if (component->owner_) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  // The component is already in components_, so it hears its own arrival along with its new
  // siblings.
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // The notice goes out while the component is still listed, so it hears its own removal; only
  // then does it leave.
  Notification(component, opRemove);
  Remove(component);
}

void TComponent::Remove(TComponent* component) {
  std::erase(components_, component);
  // Clearing owner_ here is what keeps the component's own BeforeDestruction from asking the owner
  // to remove it a second time.
  component->owner_ = nullptr;
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // An empty name returns null, so nameless components are never found.
  if (name.empty()) return nullptr;
  for (TComponent* component : components_)
    if (SameText(component->name_, name)) return component;
  return nullptr;
}

void TComponent::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  // Only the root lists its children; a component written as someone else's child lists none.
  if (this != root) return;
  // A copy: a callback may add or free components of this owner.
  const std::vector<TComponent*> children = components_;
  for (TComponent* child : children) proc(child);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    // Taking the last each time frees components in reverse creation order, and the loop ends
    // because each pass detaches the back entry before freeing it.
    TComponent* component = components_.back();
    // Only a component that others watch needs its siblings told; the rest
    // leave quietly, which keeps freeing a large tree linear.
    if (component->state_.Contains(csFreeNotification))
      RemoveComponent(component);
    else
      Remove(component);
    // owner_ is already null, so the freed component's BeforeDestruction skips leaving this owner.
    component->Free();
  }
}

void TComponent::FreeNotification(TComponent* component) {
  QX_ASSERT(component, "TComponent.FreeNotification: no component");
  // Components of one owner hear of each other through the owner.
  if (!owner_ || component->owner_ != owner_) {
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
      freeNotifies_.push_back(component);
      component->FreeNotification(this);
    }
  }
  // The flag is set even when only the owner's fan-out will carry the news, because
  // DestroyComponents reads this flag to decide whether siblings must hear.
  state_.Include(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  RemoveNotification(component);
  component->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* component) { std::erase(freeNotifies_, component); }

void TComponent::NotifyFreeNotifies() {
  // Each link is undone on both sides before the other side hears the news,
  // so that no pointer to this component survives even when an override
  // does not call the inherited Notification.
  while (!freeNotifies_.empty()) {
    TComponent* component = freeNotifies_.back();
    // The link is popped before the call, so a Notification that calls RemoveFreeNotification
    // finds it already gone and the loop cannot revisit it.
    freeNotifies_.pop_back();
    component->RemoveNotification(this);
    component->Notification(this, opRemove);
  }
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  // A going component's free-notification link is dropped in both directions first, whether or not
  // this one had a link.
  if (operation == opRemove && component) RemoveFreeNotification(component);
  // A component may leave the list while it answers; the index then stays
  // within what is left.
  for (size_t i = components_.size(); i > 0;) {
    --i;
    components_[i]->Notification(component, operation);
    // Example: with 3 components, the one at index 2 answers and two components leave, so size is
    // 1; i becomes min(2,1)=1, and the next step visits index 0. Each child's own Notification
    // carries the news further down its subtree.
    i = std::min(i, components_.size());
  }
}

void TComponent::BeforeDestruction() {
  // Marking the whole tree first lets every descendant see csDestroying in its own tear-down.
  // Watchers are told before the children go, and the owner's siblings hear last, through
  // RemoveComponent.
  Destroying();
  NotifyFreeNotifies();
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
  TPersistent::BeforeDestruction();
}

// ---------------------------------------------------------------------------
// TCollectionItem

const TClassInfo& TCollectionItem::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCollectionItem>("TCollectionItem", TPersistent::StaticClassInfo())
                                   .Factory<TCollection*>());
  return info;
}

TCollectionItem::TCollectionItem(TCollection* collection) { SetCollection(collection); }

void TCollectionItem::SetCollection(TCollection* collection) {
  if (collection == collection_) return;
  // Leaving and joining are done by the collection, which also hands out a fresh ID from its own
  // counter, so a moved item gets a new ID.
  if (collection_) collection_->RemoveItem(this);
  if (collection) collection->InsertItem(this);
}

int32_t TCollectionItem::Index() const {
  if (!collection_) return -1;
  const auto& items = collection_->items_;
  // A linear search; -1 means the item has no collection.
  return static_cast<int32_t>(std::find(items.begin(), items.end(), this) - items.begin());
}

std::string TCollectionItem::GetNamePath() const {
  if (!collection_) return ClassName();
  // For example, an item at index 1 of an ownerless TCollection gives "TCollection[1]".
  return collection_->GetNamePath() + "[" + std::to_string(Index()) + "]";
}

TPersistent* TCollectionItem::GetOwner() const { return collection_; }

void TCollectionItem::BeforeDestruction() {
  // Leaving the collection before destruction is what lets Clear and Delete free items without
  // leaving a dangling pointer in items_.
  SetCollection(nullptr);
  TPersistent::BeforeDestruction();
}

// ---------------------------------------------------------------------------
// Process-wide component names

namespace {

std::mutex& GlobalFindersLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TFindGlobalComponent>& GlobalFinders() {
  static std::vector<TFindGlobalComponent> finders;
  return finders;
}

}  // namespace

void RegisterFindGlobalComponent(TFindGlobalComponent finder) {
  const std::lock_guard guard(GlobalFindersLock());
  // Duplicates are kept, and UnRegisterFindGlobalComponent erases every copy of a finder.
  GlobalFinders().push_back(finder);
}

void UnRegisterFindGlobalComponent(TFindGlobalComponent finder) {
  const std::lock_guard guard(GlobalFindersLock());
  std::erase(GlobalFinders(), finder);
}

TComponent* FindGlobalComponent(std::string_view name) {
  std::vector<TFindGlobalComponent> finders;
  {
    const std::lock_guard guard(GlobalFindersLock());
    // Only the copy is taken under the lock.
    finders = GlobalFinders();
  }
  // Finders run unlocked: one may look a name up through another.
  for (const TFindGlobalComponent finder : finders)
    if (TComponent* found = finder(name)) return found;
  return nullptr;
}

TComponent* FindNestedComponent(TComponent* root, std::string_view path) {
  if (!root || path.empty()) return nullptr;
  TComponent* current = root;
  // The condition includes start == size, so the last segment is handled. Trace for "A.B": segment
  // "A", then start=2 gives segment "B", then start=4 ends the loop. A trailing or doubled dot
  // yields an empty segment, which finds nothing and returns null.
  for (size_t start = 0; start <= path.size();) {
    const size_t dot = std::min(path.find('.', start), path.size());
    const std::string_view segment = path.substr(start, dot - start);
    TComponent* found = current->FindComponent(segment);
    // "Owner" stands for the current component only when no own component is named Owner.
    if (!found && SameText(segment, "Owner")) found = current;
    if (!found) return nullptr;
    current = found;
    start = dot + 1;
  }
  return current;
}

std::recursive_mutex& GlobalNameSpace() {
  // Recursive, so a thread already holding it can lock it again.
  static std::recursive_mutex lock;
  return lock;
}

// ---------------------------------------------------------------------------
// TCollection

const TClassInfo& TCollection::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCollection>("TCollection", TPersistent::StaticClassInfo()));
  return info;
}

TCollection::TCollection(const TClassInfo& itemClass) : itemClass_(&itemClass) {
  QX_ASSERT(itemClass.InheritsFrom(TCollectionItem::StaticClassInfo()), "TCollection: illegal item class");
}

TCollectionItem* TCollection::Items(int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (%d)", {index});
  return items_[static_cast<size_t>(index)];
}

TCollectionItem* TCollection::Add() {
  // The item joins through its own constructor's SetCollection, so Add does not touch items_
  // itself.
  return static_cast<TCollectionItem*>(itemClass_->Create<TCollection*>(this));
}

// Items raises on a bad index; Free removes the item from items_ through its BeforeDestruction.
void TCollection::Delete(int32_t index) { Items(index)->Free(); }

void TCollection::Clear() {
  while (!items_.empty()) items_.back()->Free();
}

void TCollection::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TCollection*>(source);
  // Anything other than a collection goes to the base, which raises unless the source's AssignTo
  // handles it.
  if (!other) return TPersistent::Assign(source);
  // Self-assignment returns early; otherwise Clear would free the items about to be copied.
  if (other == this) return;
  Clear();
  for (const TCollectionItem* item : other->items_) Add()->Assign(item);
}

void TCollection::EndUpdate() {
  // An EndUpdate with no open run is ignored. Example: Begin, Begin, End (count 1), End (count 0)
  // calls Update(nullptr) once.
  if (updateCount_ > 0 && --updateCount_ == 0) Update(nullptr);
}

void TCollection::Update(TCollectionItem*) {}

void TCollection::BeforeDestruction() {
  Clear();
  TPersistent::BeforeDestruction();
}

void TCollection::InsertItem(TCollectionItem* item) {
  items_.push_back(item);
  item->collection_ = this;
  // IDs only grow within a collection, so an ID is not reused after its item is deleted.
  item->id_ = nextId_++;
}

void TCollection::RemoveItem(TCollectionItem* item) {
  std::erase(items_, item);
  item->collection_ = nullptr;
}

}  // namespace qx
