/*
 * Persistent objects copy by double dispatch between Assign and AssignTo. Components keep an owner
 * pointer and a list of their children, and collection items keep a back pointer and an id. These
 * links change only through InsertComponent/RemoveComponent and InsertItem/RemoveItem, which
 * update both sides. Freeing a child or an item takes it out of its parent's list, and the
 * parents' last-first freeing loops need that to end.
 */
#include "Classes.h"

#include <algorithm>

#include "Assert.h"

namespace qx {

// ---------------------------------------------------------------------------
// TPersistent

const TClassInfo& TPersistent::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TPersistent>("TPersistent", TObject::StaticClassInfo()));
  return info;
}

void TPersistent::Assign(const TPersistent* source) {
  // AssignError never returns, so a null source raises "Cannot assign a nil to a <this class>"
  // before the dereference below.
  if (!source) AssignError(nullptr);
  source->AssignTo(this);
}

// The default turns the call back to the destination, so the error names the source class first:
// assigning a TComponent to a TCollection raises "Cannot assign a TComponent to a TCollection".
void TPersistent::AssignTo(TPersistent* dest) const { dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* source) const {
  const std::string sourceName = source ? source->ClassName() : "nil";
  throw EConvertError("Cannot assign a %s to a %s", {sourceName, ClassName()});
}

std::string TPersistent::GetNamePath() const {
  std::string path = ClassName();
  if (const TPersistent* owner = GetOwner()) {
    const std::string ownerPath = owner->GetNamePath();
    // An owner with an empty path adds nothing. A component's path is only its name, so an unnamed
    // component owner leaves just the class name.
    if (!ownerPath.empty()) path = ownerPath + "." + path;
  }
  return path;
}

void TPersistent::DefineProperties(TFiler&) {}

// ---------------------------------------------------------------------------
// TComponent

const TClassInfo& TComponent::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TComponent>("TComponent", TPersistent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Property("Name", &TComponent::Name, &TComponent::SetName,
                                             {.Stored = TStoredSpec::Never()})
                                   .Property("Tag", &TComponent::Tag, &TComponent::SetTag, {.Default = 0}));
  return info;
}

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent* TComponent::Components(int32_t index) const {
  if (index < 0 || index >= ComponentCount()) throw EListError("List index out of bounds (%d)", {index});
  return components_[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
  // Leaving the previous owner first keeps a component in only one list; inserting it again into
  // the same owner moves it to the end.
  if (component->owner_) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
}

void TComponent::RemoveComponent(TComponent* component) {
  std::erase(components_, component);
  component->owner_ = nullptr;
}

void TComponent::BeforeDestruction() {
  while (!components_.empty()) components_.back()->Free();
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
  // Moving to another collection appends the item at its end and gives the item a fresh id from
  // that collection.
  if (collection == collection_) return;
  if (collection_) collection_->RemoveItem(this);
  if (collection) collection->InsertItem(this);
}

int32_t TCollectionItem::Index() const {
  if (!collection_) return -1;
  const auto& items = collection_->items_;
  // This is a linear search, so Index takes longer as the collection grows.
  return static_cast<int32_t>(std::find(items.begin(), items.end(), this) - items.begin());
}

std::string TCollectionItem::GetNamePath() const {
  if (!collection_) return ClassName();
  return collection_->GetNamePath() + "[" + std::to_string(Index()) + "]";
}

TPersistent* TCollectionItem::GetOwner() const { return collection_; }

void TCollectionItem::BeforeDestruction() {
  SetCollection(nullptr);
  TPersistent::BeforeDestruction();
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
  // The new item enters items_ through its own constructor's SetCollection, not here.
  return static_cast<TCollectionItem*>(itemClass_->Create<TCollection*>(this));
}

void TCollection::Delete(int32_t index) { Items(index)->Free(); }

void TCollection::Clear() {
  while (!items_.empty()) items_.back()->Free();
}

void TCollection::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TCollection*>(source);
  if (!other) return TPersistent::Assign(source);
  // Without this guard, Clear would empty the source before anything was copied from it.
  if (other == this) return;
  Clear();
  // The new items get fresh ids from this collection; they do not take the source items' ids.
  for (const TCollectionItem* item : other->items_) Add()->Assign(item);
}

void TCollection::BeforeDestruction() {
  Clear();
  TPersistent::BeforeDestruction();
}

void TCollection::InsertItem(TCollectionItem* item) {
  items_.push_back(item);
  item->collection_ = this;
  // Ids rise and are never reused: add two items (ids 0 and 1), free the first, and the next Add
  // gets id 2.
  item->id_ = nextId_++;
}

void TCollection::RemoveItem(TCollectionItem* item) {
  std::erase(items_, item);
  item->collection_ = nullptr;
}

}  // namespace qx
