/*
 * Implements the run-time type information: the TObject root, builders for each kind of TTypeInfo,
 * and the built-in types as statics made on first use. Typed property getters and setters pick the
 * matching accessor out of a TPropInfo's variant, and raise when the form or the accessor is
 * missing. Class information merges inherited and own properties and looks up methods and
 * factories along the parent chain. A mutex guards the registry of classes by name. Records point
 * at one another, so each must outlive whatever refers to it, and name lookups go through
 * SameText.
 */
#include "TypInfo.h"

#include <algorithm>
#include <mutex>

#include "platform/text/StrUtils.h"

namespace qx {

// ---------------------------------------------------------------------------
// TObject

const TClassInfo& TObject::StaticClassInfo() {
  static const TClassInfo info(TClassSpec{"TObject", nullptr, {}, {}, {}});
  return info;
}

// ClassType is virtual, so this gives the most derived class that declared its class information.
const std::string& TObject::ClassName() const { return ClassType().Name(); }

bool TObject::InheritsFrom(const TClassInfo& ancestor) const { return ClassType().InheritsFrom(ancestor); }

void TObject::Free() {
  // BeforeDestruction runs while virtual dispatch still reaches overrides; delete then goes
  // through the protected virtual destructor.
  BeforeDestruction();
  delete this;
}

// ---------------------------------------------------------------------------
// Type information

TTypeInfo TTypeInfo::Ordinal(std::string name, TTypeKind kind, TOrdType ordType, int32_t minValue,
                             int32_t maxValue) {
  TTypeInfo t(std::move(name), kind);
  t.ordType_ = ordType;
  t.minValue_ = minValue;
  t.maxValue_ = maxValue;
  return t;
}

TTypeInfo TTypeInfo::Enumeration(std::string name, std::vector<std::string> names) {
  const auto count = static_cast<int32_t>(names.size());
  // The ordinal size follows the name count: up to 256 names fit a byte, more take a word. An
  // empty list gives the range 0 to -1.
  TTypeInfo t = Ordinal(std::move(name), tkEnumeration, count <= 256 ? otUByte : otUWord, 0, count - 1);
  t.names_ = std::move(names);
  return t;
}

TTypeInfo TTypeInfo::SubRange(std::string name, const TTypeInfo& base, int32_t minValue, int32_t maxValue) {
  TTypeInfo t = Ordinal(std::move(name), tkEnumeration, base.OrdType(), minValue, maxValue);
  // Pointing at the base's own base makes a subrange of a subrange still reach the underlying
  // enumeration, whose names NameList returns.
  t.base_ = &base.BaseType();
  return t;
}

TTypeInfo TTypeInfo::Set(std::string name, const TTypeInfo& elementType) {
  TTypeInfo t(std::move(name), tkSet);
  // A set is stored as a 32-bit mask, which limits elements to ordinals 0 to 31.
  t.ordType_ = otULong;
  t.element_ = &elementType;
  return t;
}

TTypeInfo TTypeInfo::Float(std::string name, TFloatType floatType) {
  TTypeInfo t(std::move(name), tkFloat);
  t.floatType_ = floatType;
  return t;
}

TTypeInfo TTypeInfo::Int64(std::string name, int64_t minValue, int64_t maxValue) {
  TTypeInfo t(std::move(name), tkInt64);
  t.min64_ = minValue;
  t.max64_ = maxValue;
  return t;
}

TTypeInfo TTypeInfo::Simple(std::string name, TTypeKind kind) { return TTypeInfo(std::move(name), kind); }

TTypeInfo TTypeInfo::Class(const TClassInfo& classInfo) {
  TTypeInfo t(classInfo.Name(), tkClass);
  t.class_ = &classInfo;
  return t;
}

bool TTypeInfo::IsOrdinal() const {
  // tkInt64 is left out; its range lives in the 64-bit fields, not in MinValue/MaxValue.
  return kind_ == tkInteger || kind_ == tkChar || kind_ == tkEnumeration || kind_ == tkWChar;
}

// Each specialization builds its record once, on first call, as a function-local static; the
// variadic tail names the builder and its arguments.
#define QX_BUILTIN_TYPE(T, ...)                        \
  template <>                                          \
  const TTypeInfo& TypeInfoOf<T>() {                   \
    static const TTypeInfo info = TTypeInfo::__VA_ARGS__; \
    return info;                                       \
  }

QX_BUILTIN_TYPE(int32_t, Ordinal("Integer", tkInteger, otSLong, INT32_MIN, INT32_MAX))
// The platform keeps Cardinal's range in signed fields: 0 to -1.
QX_BUILTIN_TYPE(uint32_t, Ordinal("Cardinal", tkInteger, otULong, 0, -1))
QX_BUILTIN_TYPE(int16_t, Ordinal("Smallint", tkInteger, otSWord, INT16_MIN, INT16_MAX))
QX_BUILTIN_TYPE(uint16_t, Ordinal("Word", tkInteger, otUWord, 0, UINT16_MAX))
QX_BUILTIN_TYPE(int8_t, Ordinal("ShortInt", tkInteger, otSByte, INT8_MIN, INT8_MAX))
QX_BUILTIN_TYPE(uint8_t, Ordinal("Byte", tkInteger, otUByte, 0, UINT8_MAX))
QX_BUILTIN_TYPE(bool, Enumeration("Boolean", {"False", "True"}))
QX_BUILTIN_TYPE(char, Ordinal("Char", tkChar, otUByte, 0, 255))
QX_BUILTIN_TYPE(char16_t, Ordinal("WideChar", tkWChar, otUWord, 0, 65535))
QX_BUILTIN_TYPE(int64_t, Int64("Int64", INT64_MIN, INT64_MAX))
QX_BUILTIN_TYPE(float, Float("Single", ftSingle))
QX_BUILTIN_TYPE(double, Float("Double", ftDouble))
QX_BUILTIN_TYPE(Currency, Float("Currency", ftCurr))
QX_BUILTIN_TYPE(std::string, Simple("AnsiString", tkLString))
QX_BUILTIN_TYPE(std::u16string, Simple("WideString", tkWString))
QX_BUILTIN_TYPE(Variant, Simple("Variant", tkVariant))

#undef QX_BUILTIN_TYPE

const TTypeInfo& TypeInfoTDateTime() {
  static const TTypeInfo info = TTypeInfo::Float("TDateTime", ftDouble);
  return info;
}

const TTypeInfo& TypeInfoExtended() {
  static const TTypeInfo info = TTypeInfo::Float("Extended", ftExtended);
  return info;
}

const TTypeInfo& TypeInfoShortString() {
  static const TTypeInfo info = TTypeInfo::Simple("ShortString", tkString);
  return info;
}

const TTypeInfo& TypeInfoNotifyEvent() {
  static const TTypeInfo info = TTypeInfo::Simple("TNotifyEvent", tkMethod);
  return info;
}

std::string GetEnumName(const TTypeInfo& type, int32_t value) {
  // Non-enumerations give decimal text, so 7 gives "7"; a subrange also has kind tkEnumeration and
  // uses its base's names.
  if (type.Kind() != tkEnumeration) return IntToStr(value);
  const auto& names = type.NameList();
  // The sign check comes before the cast, so a negative value cannot wrap to a huge index;
  // out-of-range values give "" instead of throwing.
  if (value < 0 || static_cast<size_t>(value) >= names.size()) return {};
  return names[static_cast<size_t>(value)];
}

int32_t GetEnumValue(const TTypeInfo& type, std::string_view name) {
  if (type.Kind() != tkEnumeration) return -1;
  const auto& names = type.NameList();
  // The first matching name wins, so a name listed twice resolves to its lower ordinal.
  for (size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], name)) return static_cast<int32_t>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// Property records

namespace {

// The value form index of TPropAccess for a type kind; -1 for kinds without.
int FormOfKind(TTypeKind kind) {
  // These numbers must follow the alternative order of TPropAccess, because the TPropInfo
  // constructor compares them with Access.index().
  switch (kind) {
    // Sets and 64-bit integers share the int64_t form with the 32-bit ordinals.
    case tkInteger: case tkChar: case tkEnumeration: case tkSet: case tkWChar: case tkInt64: return 0;
    case tkFloat: return 1;
    case tkString: case tkLString: return 2;
    case tkWString: return 3;
    case tkClass: return 4;
    case tkMethod: return 5;
    case tkVariant: return 6;
    case tkInterface: return 7;
    default: return -1;
  }
}

[[noreturn]] void InvalidType(const TPropInfo& prop) {
  throw EPropertyConvertError("Invalid property type: %s", {prop.PropType->Name()});
}

template <class V>
const TPropAccessor<V>& AccessorOf(const TPropInfo& prop) {
  // get_if gives null when the variant holds another alternative, which turns a form mismatch into
  // EPropertyConvertError instead of std::bad_variant_access.
  const auto* access = std::get_if<TPropAccessor<V>>(&prop.Access);
  if (!access) InvalidType(prop);
  return *access;
}

template <class V>
V Get(const TObject& object, const TPropInfo& prop) {
  const auto& access = AccessorOf<V>(prop);
  // An empty std::function means there is no getter; checking it here avoids
  // std::bad_function_call.
  if (!access.get) throw EPropertyError("Property %s is write-only", {prop.Name});
  return access.get(object);
}

// Forwards the value, so that a string moves into the setter.
template <class Arg, class V = std::remove_cvref_t<Arg>>
void Set(TObject& object, const TPropInfo& prop, Arg&& value) {
  const auto& access = AccessorOf<V>(prop);
  if (!access.set) throw EPropertyError("Property %s is read-only", {prop.Name});
  access.set(object, std::forward<Arg>(value));
}

}  // namespace

TPropInfo::TPropInfo(std::string name, const TTypeInfo& type, TPropAccess access, TPropOptions options)
    : Name(std::move(name)),
      PropType(&type),
      Access(std::move(access)),
      Stored(std::move(options.Stored)),
      Default(options.Default) {
  // The kind is checked against the accessor here, once. Kinds that map to -1, such as tkArray,
  // never equal an index, so such a record always throws.
  if (FormOfKind(type.Kind()) != static_cast<int>(Access.index()))
    throw EPropertyConvertError("Invalid property type: %s", {type.Name()});
}

bool TPropInfo::HasGetter() const {
  // Every alternative has get and set members, so one generic lambda serves all eight forms.
  return std::visit([](const auto& a) { return static_cast<bool>(a.get); }, Access);
}

bool TPropInfo::HasSetter() const {
  return std::visit([](const auto& a) { return static_cast<bool>(a.set); }, Access);
}

// tkInt64 and sets share this form, which is why GetInt64Prop just forwards here.
int64_t GetOrdProp(const TObject& object, const TPropInfo& prop) { return Get<int64_t>(object, prop); }
void SetOrdProp(TObject& object, const TPropInfo& prop, int64_t value) { Set(object, prop, value); }
double GetFloatProp(const TObject& object, const TPropInfo& prop) { return Get<double>(object, prop); }
void SetFloatProp(TObject& object, const TPropInfo& prop, double value) { Set(object, prop, value); }

std::string GetStrProp(const TObject& object, const TPropInfo& prop) {
  // Only a WideString property is read in its own form and converted; any other property must hold
  // std::string, or AccessorOf throws.
  if (prop.PropType->Kind() == tkWString) return WideToAnsi(Get<std::u16string>(object, prop));
  return Get<std::string>(object, prop);
}

void SetStrProp(TObject& object, const TPropInfo& prop, const std::string& value) {
  // The copy hands the work to the rvalue overload, so the conversion logic lives in one place.
  SetStrProp(object, prop, std::string(value));
}

void SetStrProp(TObject& object, const TPropInfo& prop, std::string&& value) {
  // Returning the void call ends here, before the plain-string path.
  if (prop.PropType->Kind() == tkWString) return Set(object, prop, AnsiToWide(value));
  Set(object, prop, std::move(value));
}

std::u16string GetWideStrProp(const TObject& object, const TPropInfo& prop) {
  if (prop.PropType->Kind() == tkWString) return Get<std::u16string>(object, prop);
  return AnsiToWide(Get<std::string>(object, prop));
}

void SetWideStrProp(TObject& object, const TPropInfo& prop, const std::u16string& value) {
  // For other kinds the wide text is narrowed with WideToAnsi before the std::string setter is
  // called.
  if (prop.PropType->Kind() == tkWString) return Set(object, prop, value);
  Set(object, prop, WideToAnsi(value));
}

TObject* GetObjectProp(const TObject& object, const TPropInfo& prop) { return Get<TObject*>(object, prop); }
void SetObjectProp(TObject& object, const TPropInfo& prop, TObject* value) { Set(object, prop, value); }
TMethod GetMethodProp(const TObject& object, const TPropInfo& prop) { return Get<TMethod>(object, prop); }
void SetMethodProp(TObject& object, const TPropInfo& prop, TMethod value) { Set(object, prop, value); }
Variant GetVariantProp(const TObject& object, const TPropInfo& prop) { return Get<Variant>(object, prop); }
void SetVariantProp(TObject& object, const TPropInfo& prop, const Variant& value) {
  Set(object, prop, value);
}

Ref<IInterface> GetInterfaceProp(const TObject& object, const TPropInfo& prop) {
  return Get<Ref<IInterface>>(object, prop);
}

void SetInterfaceProp(TObject& object, const TPropInfo& prop, Ref<IInterface> value) {
  Set(object, prop, std::move(value));
}

// ---------------------------------------------------------------------------
// Class information

TClassInfo::TClassInfo(TClassSpec spec)
    : name_(std::move(spec.name)),
      parent_(spec.parent),
      typeInfo_(TTypeInfo::Class(*this)),
      own_(std::move(spec.properties)),
      factories_(std::move(spec.factories)),
      methods_(std::move(spec.methods)) {
  // A descendant starts from a copy of its parent's merged list, so the parent must already be
  // built and must outlive this class: all_ holds pointers into the records of its ancestors.
  if (parent_) all_.assign(parent_->all_.begin(), parent_->all_.end());
  // Own records are visited by reference because all_ stores their addresses; nothing in this file
  // resizes own_ afterwards, so those addresses stay put.
  for (TPropInfo& prop : own_) {
    auto same = std::find_if(all_.begin(), all_.end(),
                             [&](const TPropInfo* p) { return SameText(p->Name, prop.Name); });
    // A redeclared name takes its inherited slot and a new name goes to the end. With parent
    // {Left, Top} and own {top, Width}, top gets index 1 and replaces Top, and Width gets index 2.
    prop.NameIndex = static_cast<int32_t>(same - all_.begin());
    if (same == all_.end()) all_.push_back(&prop);
    else *same = &prop;
  }
}

bool TClassInfo::InheritsFrom(const TClassInfo& ancestor) const {
  // The walk compares addresses, so two distinct records with the same name do not count as
  // related.
  for (const TClassInfo* c = this; c; c = c->parent_)
    if (c == &ancestor) return true;
  return false;
}

const TPropInfo* TClassInfo::FindProperty(std::string_view name) const {
  // The merged list is searched, so a redeclared property yields the descendant's record.
  for (const TPropInfo* prop : all_)
    if (SameText(prop->Name, name)) return prop;
  return nullptr;
}

const void* TClassInfo::MethodAddress(std::string_view name) const {
  // The nearest class is searched first, so a descendant's method hides an ancestor's method of
  // the same name.
  for (const TClassInfo* c = this; c; c = c->parent_)
    for (const TMethodEntry& method : c->methods_)
      if (SameText(method.name, name)) return method.code;
  return nullptr;
}

std::string TClassInfo::MethodName(const void* code) const {
  // A null code, as in an unassigned method pointer, gives "" without searching.
  if (!code) return {};
  for (const TClassInfo* c = this; c; c = c->parent_)
    for (const TMethodEntry& method : c->methods_)
      if (method.code == code) return method.name;
  return {};
}

const std::any* TClassInfo::FindFactory(const void* signature) const {
  // Only this class's factories are searched, so constructors are not inherited. Signatures
  // compare by address, one static tag per argument list.
  for (const auto& factory : factories_)
    if (factory.signature == signature) return &factory.create;
  return nullptr;
}

void TClassInfo::NoFactory() const {
  throw EAbstractError("Class %s has no constructor for these arguments", {name_});
}

// ---------------------------------------------------------------------------
// Class registry

namespace {

// Holds borrowed pointers, so a registered class must stay alive until it is unregistered.
struct ClassRegistry {
  std::mutex mutex;
  std::vector<const TClassInfo*> classes;
};

ClassRegistry& Registry() {
  // Built on first use, so registrations made during static initialization in other files do not
  // depend on the order of initialization.
  static ClassRegistry registry;
  return registry;
}

}  // namespace

void RegisterClass(const TClassInfo& classInfo) {
  ClassRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  for (const TClassInfo* c : r.classes)
    if (SameText(c->Name(), classInfo.Name())) return;
  r.classes.push_back(&classInfo);
}

void UnRegisterClass(const TClassInfo& classInfo) {
  ClassRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  // Removal goes by address; a class skipped at registration because of a name clash is simply not
  // found here.
  std::erase(r.classes, &classInfo);
}

const TClassInfo* GetClass(std::string_view name) {
  ClassRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  for (const TClassInfo* c : r.classes)
    if (SameText(c->Name(), name)) return c;
  return nullptr;
}

const TClassInfo& FindClass(std::string_view name) {
  // GetClass takes the lock and releases it again, so no lock is held when the exception is
  // thrown.
  if (const TClassInfo* c = GetClass(name)) return *c;
  throw EClassNotFound("Class %s not found", {std::string(name)});
}

}  // namespace qx
