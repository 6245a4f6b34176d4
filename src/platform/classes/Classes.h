// The class library's base classes: persistent objects (assignable, with a
// name path and stream-defined properties), components (named, owning their
// child components) and collections of persistent items.
//
// None of these classes locks; an object belongs to its caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Sets.h"
#include "TypInfo.h"

namespace qx {

class TFiler;

QX_DECLARE_EXCEPTION(EListError, Exception);

// Identifier maps of integer types (colours, cursors): the streams write a
// value of such a type as its identifier and read the identifier back.
// The registry is process-wide and locks itself; a type registered again
// keeps its first maps.
using TIdentToInt = bool (*)(std::string_view ident, int32_t& value);
using TIntToIdent = bool (*)(int32_t value, std::string& ident);
void RegisterIntegerConsts(const TTypeInfo& integerType, TIdentToInt identToInt, TIntToIdent intToIdent);
// The maps of `integerType`, or null when it has none.
TIdentToInt FindIdentToInt(const TTypeInfo& integerType);
TIntToIdent FindIntToIdent(const TTypeInfo& integerType);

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

QX_DECLARE_EXCEPTION(EComponentError, Exception);

// What a component is going through. The component reader sets loading and
// reading, the writer sets writing, a designer sets designing; the component
// keeps destroying and free-notification itself. The remaining members keep
// the platform's numbering.
enum TComponentState : uint8_t {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance,
};
using TComponentStates = TSet<TComponentState>;

// What a notification tells: a component arrived in an owner or is going.
enum TOperation : uint8_t { opInsert, opRemove };

// A named object that owns the components created with it as owner and frees
// them (the last first) when it is freed.
//
// A component that keeps a pointer to another one asks it for a free
// notification (`FreeNotification`) and clears the pointer in its
// `Notification` override when told opRemove; components of one owner hear
// of each other through the owner, others through their free-notification
// lists, which are kept in both directions so that neither side is left with
// a pointer to the other whichever is freed first.
class TComponent : public TPersistent {
  QX_DECLARE_CLASS()

  explicit TComponent(TComponent* owner);

  const std::string& Name() const { return name_; }
  // An empty name, or an identifier (a letter or "_", then letters, digits
  // and "_") unique under the owner with ASCII case ignored. Raises
  // EComponentError "'%s' is not a valid component name" or "A component
  // named %s already exists".
  virtual void SetName(const std::string& name);
  int32_t Tag() const { return tag_; }
  void SetTag(int32_t tag) { tag_ = tag; }

  TComponentStates ComponentState() const { return state_; }
  // For the component streaming and a designer: csLoading, csReading,
  // csWriting, csDesigning and csInline. REQUIRES: not csDestroying or
  // csFreeNotification, which the component keeps itself.
  void SetComponentState(TComponentState state, bool on);
  // Called by the component reader once the whole tree it read is in place;
  // overrides act on the values read (and call the inherited one, which ends
  // the loading state).
  virtual void Loaded();
  // Marks this component and, recursively, its components as being
  // destroyed. Freeing does it first; a descendant that needs the state
  // during its own tear-down calls it at the start of its BeforeDestruction.
  void Destroying();

  TComponent* Owner() const { return owner_; }
  int32_t ComponentCount() const { return static_cast<int32_t>(components_.size()); }
  // Raises EListError "List index out of bounds (%d)".
  TComponent* Components(int32_t index) const;
  // Takes `component` into this owner's list (out of its previous owner's,
  // which is told opRemove); its name must be free here. Tells this owner's
  // tree opInsert.
  void InsertComponent(TComponent* component);
  // Tells this owner's tree opRemove, then lets the component go ownerless.
  void RemoveComponent(TComponent* component);
  // The first own component of that name, ASCII case ignored; null for an
  // empty name. Only the direct components are searched.
  TComponent* FindComponent(std::string_view name) const;
  // Frees every own component, the last first.
  void DestroyComponents();
  // Hands `proc` the components a stream writes as this one's children
  // while `root` is written. A component that is the root lists the
  // components it owns, as a data module does; others list none. A
  // container that streams other children overrides it.
  virtual void GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root);

  // `component` will be told (Notification with opRemove) when this one is
  // freed; the link holds both ways, so this one hears of `component` going
  // too. REQUIRES: component is not null.
  void FreeNotification(TComponent* component);
  // Undoes FreeNotification in both directions.
  void RemoveFreeNotification(TComponent* component);

  std::string GetNamePath() const override { return name_; }
  TPersistent* GetOwner() const override { return owner_; }

 protected:
  void BeforeDestruction() override;
  // `component` arrived in this owner's tree (opInsert) or is going
  // (opRemove). The base forgets a going component's free notification and
  // passes the news on to every own component, the last first. Overrides
  // clear their pointers to a going component and call the inherited one.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  // Raises the duplicate-name error when `newName` is taken under this owner
  // by another component than `component`.
  void ValidateRename(const TComponent* component, std::string_view currentName,
                      std::string_view newName) const;
  // Drops `component` from the list without telling anyone.
  void Remove(TComponent* component);
  void RemoveNotification(TComponent* component);
  void NotifyFreeNotifies();

  std::string name_;
  int32_t tag_ = 0;
  TComponentStates state_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  // Components outside this owner that watch this one and that this one
  // watches; each also lists this one.
  std::vector<TComponent*> freeNotifies_;
};

// Components known to the whole process by name (the forms and data modules
// of a program). A component stream reader keeps the names it gives unique
// against them. No finder is registered at start, so none is known.
using TFindGlobalComponent = TComponent* (*)(std::string_view name);
void RegisterFindGlobalComponent(TFindGlobalComponent finder);
void UnRegisterFindGlobalComponent(TFindGlobalComponent finder);
// The component that a registered finder knows by `name`, or null.
TComponent* FindGlobalComponent(std::string_view name);

// The component a dotted path names from `root`: each segment is an own
// component of the one before; a segment "Owner" that names none stands for
// the one before itself. Null when a segment names nothing.
TComponent* FindNestedComponent(TComponent* root, std::string_view path);

// Held while component names may change process-wide (a stream reader
// naming the components it reads).
std::recursive_mutex& GlobalNameSpace();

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

  // Brackets a run of changes (a stream reader filling the collection):
  // Update runs once, when the outermost EndUpdate closes the run.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }

 protected:
  void BeforeDestruction() override;
  // The collection changed (null: as a whole). The base does nothing.
  virtual void Update(TCollectionItem* item);

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item);

  const TClassInfo* itemClass_;
  std::vector<TCollectionItem*> items_;
  int32_t updateCount_ = 0;
  int32_t nextId_ = 0;
};

}  // namespace qx
