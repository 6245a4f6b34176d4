// The class library's base classes: persistent objects (assignable, with a
// name path and stream-defined properties), components (named, owning their
// child components) and collections of persistent items.
//
// None of these classes locks; an object belongs to its caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TypInfo.h"

namespace qx {

class TFiler;

QX_DECLARE_EXCEPTION(EListError, Exception);

// An object whose published properties can be copied and streamed.
class TPersistent : public TObject {
  QX_DECLARE_CLASS()

  // Copies `source` into this object: the base asks the source to assign
  // itself (AssignTo), which raises EConvertError "Cannot assign a %s to a %s"
  // (the source's class name or "nil", then this class name) unless a class
  // on either side knows the other.
  virtual void Assign(const TPersistent* source);
  // The object's name as a path: the class name, after its owner's path and
  // a "." when it has an owner with a path.
  virtual std::string GetNamePath() const;
  // Declares the properties this class streams by itself, besides its
  // published ones (DefineProperty / DefineBinaryProperty on the filer).
  virtual void DefineProperties(TFiler& filer);
  // The object that owns this one in the name path, or null.
  virtual TPersistent* GetOwner() const { return nullptr; }

 protected:
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};

// A named object that owns the components created with it as owner and frees
// them (the last first) when it is freed.
class TComponent : public TPersistent {
  QX_DECLARE_CLASS()

  explicit TComponent(TComponent* owner);

  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }
  int32_t Tag() const { return tag_; }
  void SetTag(int32_t tag) { tag_ = tag; }

  TComponent* Owner() const { return owner_; }
  int32_t ComponentCount() const { return static_cast<int32_t>(components_.size()); }
  // Raises EListError "List index out of bounds (%d)".
  TComponent* Components(int32_t index) const;
  // Takes `component` into this owner's list (out of its previous owner's).
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  std::string GetNamePath() const override { return name_; }
  TPersistent* GetOwner() const override { return owner_; }

 protected:
  void BeforeDestruction() override;

 private:
  std::string name_;
  int32_t tag_ = 0;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
};

class TCollection;

// An item of a TCollection. Item classes register a factory taking the
// collection (`Factory<TCollection*>()`); freeing an item takes it out of
// its collection.
class TCollectionItem : public TPersistent {
  QX_DECLARE_CLASS()

  explicit TCollectionItem(TCollection* collection);

  TCollection* Collection() const { return collection_; }
  // Moves the item to the end of another collection (or out of any).
  void SetCollection(TCollection* collection);
  int32_t Index() const;
  int32_t ID() const { return id_; }

  // The collection's path and "[index]", or the class name without one.
  std::string GetNamePath() const override;
  TPersistent* GetOwner() const override;

 protected:
  void BeforeDestruction() override;

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int32_t id_ = 0;
};

// An owning list of items of one item class.
class TCollection : public TPersistent {
  QX_DECLARE_CLASS()

  // REQUIRES: itemClass inherits from TCollectionItem.
  explicit TCollection(const TClassInfo& itemClass);

  const TClassInfo& ItemClass() const { return *itemClass_; }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // The item at `index`; raises EListError "List index out of bounds (%d)".
  TCollectionItem* Items(int32_t index) const;
  // A new item of the item class at the end.
  TCollectionItem* Add();
  void Delete(int32_t index);
  void Clear();

  // From another collection: clears this one, then adds one item per source
  // item and assigns the source item to it.
  void Assign(const TPersistent* source) override;

 protected:
  void BeforeDestruction() override;

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item);

  const TClassInfo* itemClass_;
  std::vector<TCollectionItem*> items_;
  int32_t nextId_ = 0;
};

}  // namespace qx
