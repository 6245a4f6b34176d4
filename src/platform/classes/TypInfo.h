// Run-time type information: the root class `TObject`, class information
// (name, parent, factories, published properties) and type information of
// property types, with the registry that finds a class by its name.
//
// This is what the platform's published-property type information gave the
// original: the component streaming writes and reads objects property by
// property, and items are copied and compared the same way. Each class with
// published properties declares `QX_DECLARE_CLASS` and defines its
// `StaticClassInfo()` with a `TClassDef`:
//
//   const TClassInfo& TPoint::StaticClassInfo() {
//     static const TClassInfo info(TClassDef<TPoint>("TPoint", TPersistent::StaticClassInfo())
//                                      .Factory<>()
//                                      .Property("X", &TPoint::X, &TPoint::SetX, {.Default = 0}));
//     return info;
//   }
//
// Property records are plain values and can also be made at run time.
// Class and type information is immutable once built, so it may be read from
// any thread; the class registry locks itself.
#pragma once

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Exceptions.h"
#include "Interfaced.h"
#include "platform/text/Sets.h"
#include "platform/text/Variant.h"

namespace qx {

class TClassInfo;
class TTypeInfo;

// ---------------------------------------------------------------------------
// TObject

// The root class. Objects with identity are neither copied nor moved, and are
// released with `Free()`: it calls the virtual `BeforeDestruction()` while the
// object is whole (so a collection can free its items through its own
// overrides, and an item can leave its collection), then destroys it. The
// C++ destructor therefore never relies on virtual dispatch.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  static const TClassInfo& StaticClassInfo();
  // The object's class: the most derived class that declared its class
  // information.
  virtual const TClassInfo& ClassType() const { return StaticClassInfo(); }
  const std::string& ClassName() const;
  bool InheritsFrom(const TClassInfo& ancestor) const;

  // REQUIRES: the object was created with new and is not used afterwards.
  void Free();

 protected:
  virtual ~TObject() = default;
  // Runs at the start of Free(); overrides call the inherited one last.
  virtual void BeforeDestruction() {}
};

// Frees `object` when it is not null.
inline void FreeObject(TObject* object) {
  if (object) object->Free();
}
template <class T>
void FreeAndNil(T*& object) {
  FreeObject(std::exchange(object, nullptr));
}
struct TObjectDeleter {
  void operator()(TObject* object) const { FreeObject(object); }
};
// Sole ownership of a TObject descendant, released with Free().
template <class T>
using TOwned = std::unique_ptr<T, TObjectDeleter>;

// Declares the class information of a TObject descendant. Place it first in
// the class body; it leaves the access public.
#define QX_DECLARE_CLASS()                           \
 public:                                             \
  static const ::qx::TClassInfo& StaticClassInfo();  \
  const ::qx::TClassInfo& ClassType() const override { return StaticClassInfo(); }

// ---------------------------------------------------------------------------
// Type information

// Kinds of types, numbered as the platform numbers them.
enum TTypeKind : uint8_t {
  tkUnknown,
  tkInteger,
  tkChar,
  tkEnumeration,
  tkFloat,
  tkString,
  tkSet,
  tkClass,
  tkMethod,
  tkWChar,
  tkLString,
  tkWString,
  tkVariant,
  tkArray,
  tkRecord,
  tkInterface,
  tkInt64,
  tkDynArray,
};

enum TOrdType : uint8_t { otSByte, otUByte, otSWord, otUWord, otSLong, otULong };
enum TFloatType : uint8_t { ftSingle, ftDouble, ftExtended, ftComp, ftCurr };

// One type: its name and kind, with the data of that kind. Instances live as
// long as the program (function-local statics) or as long as the class
// information that holds them.
class TTypeInfo {
 public:
  // Integer, character and wide-character types.
  static TTypeInfo Ordinal(std::string name, TTypeKind kind, TOrdType ordType, int32_t minValue,
                           int32_t maxValue);
  // An enumeration with the given value names; ordinals 0 to names - 1.
  static TTypeInfo Enumeration(std::string name, std::vector<std::string> names);
  // A subrange of an enumeration; its names are the base type's.
  static TTypeInfo SubRange(std::string name, const TTypeInfo& base, int32_t minValue, int32_t maxValue);
  // A set of an ordinal element type with ordinals 0 to 31.
  static TTypeInfo Set(std::string name, const TTypeInfo& elementType);
  static TTypeInfo Float(std::string name, TFloatType floatType);
  static TTypeInfo Int64(std::string name, int64_t minValue, int64_t maxValue);
  // Kinds without further data (strings, variants, methods, interfaces).
  static TTypeInfo Simple(std::string name, TTypeKind kind);
  // The type of a class; made by TClassInfo.
  static TTypeInfo Class(const TClassInfo& classInfo);

  const std::string& Name() const { return name_; }
  TTypeKind Kind() const { return kind_; }
  bool IsOrdinal() const;

  // Ordinal types.
  TOrdType OrdType() const { return ordType_; }
  int32_t MinValue() const { return minValue_; }
  int32_t MaxValue() const { return maxValue_; }
  // An enumeration's base type: itself for an enumeration, the enumeration
  // for a subrange.
  const TTypeInfo& BaseType() const { return base_ ? *base_ : *this; }
  // Enumerations: the value names of the base type, ordinal 0 first.
  const std::vector<std::string>& NameList() const { return BaseType().names_; }
  // Sets.
  const TTypeInfo* CompType() const { return element_; }
  // Floats.
  TFloatType FloatType() const { return floatType_; }
  // 64-bit integers.
  int64_t MinInt64Value() const { return min64_; }
  int64_t MaxInt64Value() const { return max64_; }
  // Classes.
  const TClassInfo* ClassType() const { return class_; }

 private:
  TTypeInfo(std::string name, TTypeKind kind) : name_(std::move(name)), kind_(kind) {}

  std::string name_;
  TTypeKind kind_;
  TOrdType ordType_ = otSLong;
  int32_t minValue_ = 0, maxValue_ = 0;
  const TTypeInfo* base_ = nullptr;
  std::vector<std::string> names_;
  const TTypeInfo* element_ = nullptr;
  TFloatType floatType_ = ftDouble;
  int64_t min64_ = 0, max64_ = 0;
  const TClassInfo* class_ = nullptr;
};

// Type information of the built-in types: Integer, Cardinal, Smallint, Word,
// ShortInt, Byte, Boolean, Char, WideChar, Int64, Single, Double, Currency,
// AnsiString, WideString and Variant.
template <class T>
const TTypeInfo& TypeInfoOf();
template <> const TTypeInfo& TypeInfoOf<int32_t>();
template <> const TTypeInfo& TypeInfoOf<uint32_t>();
template <> const TTypeInfo& TypeInfoOf<int16_t>();
template <> const TTypeInfo& TypeInfoOf<uint16_t>();
template <> const TTypeInfo& TypeInfoOf<int8_t>();
template <> const TTypeInfo& TypeInfoOf<uint8_t>();
template <> const TTypeInfo& TypeInfoOf<bool>();
template <> const TTypeInfo& TypeInfoOf<char>();
template <> const TTypeInfo& TypeInfoOf<char16_t>();
template <> const TTypeInfo& TypeInfoOf<int64_t>();
template <> const TTypeInfo& TypeInfoOf<float>();
template <> const TTypeInfo& TypeInfoOf<double>();
template <> const TTypeInfo& TypeInfoOf<Currency>();
template <> const TTypeInfo& TypeInfoOf<std::string>();
template <> const TTypeInfo& TypeInfoOf<std::u16string>();
template <> const TTypeInfo& TypeInfoOf<Variant>();
// Float types that share a C++ type with Double.
const TTypeInfo& TypeInfoTDateTime();
const TTypeInfo& TypeInfoExtended();
// The short string type (tkString) and the method-pointer type of events
// without arguments besides the sender.
const TTypeInfo& TypeInfoShortString();
const TTypeInfo& TypeInfoNotifyEvent();

// The name of `value` in an ordinal type: an enumeration's value name (empty
// outside its names), the decimal text for other ordinal types.
std::string GetEnumName(const TTypeInfo& type, int32_t value);
// The ordinal of `name` in an enumeration (ASCII case ignored), or -1.
int32_t GetEnumValue(const TTypeInfo& type, std::string_view name);

// ---------------------------------------------------------------------------
// Property records

// The "no default" marker of ordinal properties.
inline constexpr int32_t NoDefault = INT32_MIN;

// A method pointer: code and the object it is bound to.
struct TMethod {
  const void* Code = nullptr;
  const void* Data = nullptr;
  friend bool operator==(const TMethod&, const TMethod&) = default;
};

// A property's "stored" specifier: a constant, or a test of the object (a
// field or a method in the original).
class TStoredSpec {
 public:
  static TStoredSpec Always() { return TStoredSpec(true, nullptr); }
  static TStoredSpec Never() { return TStoredSpec(false, nullptr); }
  static TStoredSpec By(std::function<bool(const TObject&)> test) {
    return TStoredSpec(true, std::move(test));
  }

  bool IsConstant() const { return !test_; }
  bool Stored(const TObject& object) const { return test_ ? test_(object) : constant_; }

 private:
  TStoredSpec(bool constant, std::function<bool(const TObject&)> test)
      : constant_(constant), test_(std::move(test)) {}
  bool constant_;
  std::function<bool(const TObject&)> test_;
};

// A getter and a setter over one value form; either may be empty.
template <class V>
struct TPropAccessor {
  std::function<V(const TObject&)> get;
  std::function<void(TObject&, V)> set;
};

// The value form of each type kind: ordinals (integer, character,
// enumeration, set, wide character) and 64-bit integers as int64_t, floats as
// double, short and long strings as std::string, wide strings as
// std::u16string, classes as TObject*, methods as TMethod, variants as
// Variant, interfaces as Ref<IInterface>.
using TPropAccess =
    std::variant<TPropAccessor<int64_t>, TPropAccessor<double>, TPropAccessor<std::string>,
                 TPropAccessor<std::u16string>, TPropAccessor<TObject*>, TPropAccessor<TMethod>,
                 TPropAccessor<Variant>, TPropAccessor<Ref<IInterface>>>;

struct TPropOptions {
  int32_t Default = NoDefault;
  TStoredSpec Stored = TStoredSpec::Always();
};

// One published property.
struct TPropInfo {
  // REQUIRES: `access` is the value form of `type`'s kind.
  TPropInfo(std::string name, const TTypeInfo& type, TPropAccess access, TPropOptions options = {});

  std::string Name;
  const TTypeInfo* PropType;
  TPropAccess Access;
  TStoredSpec Stored;
  int32_t Default;
  // Position among the published properties of the class that holds it.
  int32_t NameIndex = 0;
  // A long-string property kept in a std::string field of the object, which
  // a reader may fill in place of calling the setter; null for others.
  std::function<std::string*(TObject&)> StringField;

  bool HasGetter() const;
  bool HasSetter() const;
};

QX_DECLARE_EXCEPTION(EPropertyError, Exception);
QX_DECLARE_EXCEPTION(EPropertyConvertError, Exception);

// Typed property access, as the platform's GetOrdProp and its siblings. A
// property of another value form raises EPropertyConvertError "Invalid
// property type: %s"; a missing getter or setter raises EPropertyError
// "Property %s is write-only" / "Property %s is read-only".
int64_t GetOrdProp(const TObject& object, const TPropInfo& prop);
void SetOrdProp(TObject& object, const TPropInfo& prop, int64_t value);
double GetFloatProp(const TObject& object, const TPropInfo& prop);
void SetFloatProp(TObject& object, const TPropInfo& prop, double value);
// Short, long and wide strings; wide strings are converted.
std::string GetStrProp(const TObject& object, const TPropInfo& prop);
void SetStrProp(TObject& object, const TPropInfo& prop, const std::string& value);
void SetStrProp(TObject& object, const TPropInfo& prop, std::string&& value);
// Wide strings; short and long strings are converted.
std::u16string GetWideStrProp(const TObject& object, const TPropInfo& prop);
void SetWideStrProp(TObject& object, const TPropInfo& prop, const std::u16string& value);
TObject* GetObjectProp(const TObject& object, const TPropInfo& prop);
// REQUIRES: value is null or of the property's class.
void SetObjectProp(TObject& object, const TPropInfo& prop, TObject* value);
TMethod GetMethodProp(const TObject& object, const TPropInfo& prop);
void SetMethodProp(TObject& object, const TPropInfo& prop, TMethod value);
Variant GetVariantProp(const TObject& object, const TPropInfo& prop);
void SetVariantProp(TObject& object, const TPropInfo& prop, const Variant& value);
Ref<IInterface> GetInterfaceProp(const TObject& object, const TPropInfo& prop);
void SetInterfaceProp(TObject& object, const TPropInfo& prop, Ref<IInterface> value);
inline int64_t GetInt64Prop(const TObject& object, const TPropInfo& prop) { return GetOrdProp(object, prop); }
inline void SetInt64Prop(TObject& object, const TPropInfo& prop, int64_t value) {
  SetOrdProp(object, prop, value);
}
inline bool IsStoredProp(const TObject& object, const TPropInfo& prop) { return prop.Stored.Stored(object); }

// ---------------------------------------------------------------------------
// Class information

// A published method: its name and the code address that a TMethod of it
// holds.
struct TMethodEntry {
  std::string name;
  const void* code;
};

// What a class is made of; TClassDef fills it.
struct TClassSpec {
  struct FactoryEntry {
    const void* signature;  // identifies the argument types
    std::any create;        // std::function<TObject*(Args...)>
  };
  std::string name;
  const TClassInfo* parent = nullptr;
  std::vector<TPropInfo> properties;  // the class's own, in declaration order
  std::vector<FactoryEntry> factories;
  std::vector<TMethodEntry> methods;  // the class's own published methods
};

QX_DECLARE_EXCEPTION(EClassNotFound, Exception);
QX_DECLARE_EXCEPTION(EAbstractError, Exception);

class TClassInfo {
 public:
  explicit TClassInfo(TClassSpec spec);
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  const std::string& Name() const { return name_; }
  const TClassInfo* Parent() const { return parent_; }
  // True for the class itself and its descendants.
  bool InheritsFrom(const TClassInfo& ancestor) const;
  // The class as a property type (tkClass).
  const TTypeInfo& TypeInfo() const { return typeInfo_; }

  // Published properties in declaration order, inherited ones first; a
  // property declared again in a descendant keeps its inherited place.
  std::span<const TPropInfo* const> Properties() const { return all_; }
  // The published property of that name (ASCII case ignored), or null.
  const TPropInfo* FindProperty(std::string_view name) const;

  // The code of the published method of that name (ASCII case ignored) in
  // this class or its nearest ancestor that has one, or null; and the name
  // of the published method at `code`, or "" (MethodAddress, MethodName).
  const void* MethodAddress(std::string_view name) const;
  std::string MethodName(const void* code) const;

  // Whether the class has a constructor taking exactly these arguments.
  template <class... Args>
  bool CanCreate() const {
    return FindFactory(Signature<Args...>()) != nullptr;
  }
  // A new instance made by the constructor that takes exactly these argument
  // types (named explicitly: `Create<int32_t>(5)`). A class without such a
  // constructor raises EAbstractError. Constructors are not inherited.
  template <class... Args>
  TObject* Create(std::type_identity_t<Args>... args) const {
    const std::any* create = FindFactory(Signature<Args...>());
    if (!create) NoFactory();
    return std::any_cast<const std::function<TObject*(Args...)>&>(*create)(std::move(args)...);
  }

  template <class... Args>
  static const void* Signature() {
    static constexpr char tag = 0;
    return &tag;
  }

 private:
  const std::any* FindFactory(const void* signature) const;
  [[noreturn]] void NoFactory() const;

  std::string name_;
  const TClassInfo* parent_;
  TTypeInfo typeInfo_;
  std::vector<TPropInfo> own_;
  std::vector<const TPropInfo*> all_;
  std::vector<TClassSpec::FactoryEntry> factories_;
  std::vector<TMethodEntry> methods_;
};

namespace detail {

template <class T>
struct IsTSet : std::false_type {};
template <class E>
struct IsTSet<TSet<E>> : std::true_type {};

// The value form of a C++ property type V (see TPropAccess).
template <class V>
auto PropForm() {
  if constexpr (std::is_integral_v<V> || std::is_enum_v<V> || IsTSet<V>::value) return int64_t{};
  else if constexpr (std::is_floating_point_v<V>) return double{};
  else if constexpr (std::is_pointer_v<V>) return static_cast<TObject*>(nullptr);
  else if constexpr (std::is_same_v<V, Currency>) return double{};
  else return V{};
}
template <class V>
using PropFormOf = decltype(PropForm<V>());

// The type information of a property's C++ type: a class pointer's class, or
// a built-in type.
template <class V>
const TTypeInfo& DefaultTypeInfo() {
  if constexpr (std::is_pointer_v<V>)
    return std::remove_cv_t<std::remove_pointer_t<V>>::StaticClassInfo().TypeInfo();
  else return TypeInfoOf<V>();
}

template <class V>
PropFormOf<V> ToForm(const V& v) {
  if constexpr (IsTSet<V>::value) return static_cast<int64_t>(v.Bits());
  else if constexpr (std::is_same_v<V, Currency>) return static_cast<double>(v.scaled) / 10000.0;
  else if constexpr (std::is_pointer_v<V>) return static_cast<TObject*>(v);
  else return static_cast<PropFormOf<V>>(v);
}

// Takes the value form by value, so that strings and variants move into
// the property instead of being copied.
template <class V>
V FromForm(PropFormOf<V> v) {
  if constexpr (IsTSet<V>::value) return V::FromBits(static_cast<uint32_t>(v));
  else if constexpr (std::is_same_v<V, Currency>) return Currency{std::llround(v * 10000.0)};
  else if constexpr (std::is_pointer_v<V>) {
    V typed = dynamic_cast<V>(v);
    if (v && !typed) throw EPropertyConvertError("Invalid property value");
    return typed;
  } else return static_cast<V>(std::move(v));
}

}  // namespace detail

// Builds the class information of class T (a TObject descendant).
template <class T>
class TClassDef {
 public:
  TClassDef(std::string name, const TClassInfo& parent) {
    spec_.name = std::move(name);
    spec_.parent = &parent;
  }
  operator TClassSpec() && { return std::move(spec_); }

  // A constructor taking exactly these argument types.
  template <class... Args>
  TClassDef&& Factory() && {
    std::function<TObject*(Args...)> create = [](Args... args) -> TObject* {
      return new T(std::forward<Args>(args)...);
    };
    spec_.factories.push_back({TClassInfo::Signature<Args...>(), std::move(create)});
    return std::move(*this);
  }

  // A property over a getter and an optional setter of T (or of a base of
  // T), of the type that the getter returns or of the given type.
  template <class C, class V, class S = std::nullptr_t>
  TClassDef&& Property(std::string name, V (C::*getter)() const, S setter = nullptr,
                       TPropOptions options = {}) && {
    return std::move(*this).Property(std::move(name), detail::DefaultTypeInfo<std::remove_cvref_t<V>>(),
                                     getter, setter, std::move(options));
  }
  template <class C, class V, class S = std::nullptr_t>
  TClassDef&& Property(std::string name, const TTypeInfo& type, V (C::*getter)() const, S setter = nullptr,
                       TPropOptions options = {}) && {
    static_assert(std::is_base_of_v<C, T>);
    using Value = std::remove_cvref_t<V>;
    using Form = detail::PropFormOf<Value>;
    TPropAccessor<Form> access;
    access.get = [getter](const TObject& o) {
      return detail::ToForm<Value>((static_cast<const T&>(o).*getter)());
    };
    if constexpr (!std::is_null_pointer_v<S>) {
      access.set = [setter](TObject& o, Form v) { (static_cast<T&>(o).*setter)(detail::FromForm<Value>(std::move(v))); };
    }
    spec_.properties.emplace_back(std::move(name), type, std::move(access), std::move(options));
    return std::move(*this);
  }

  // A property read and written straight from a data member.
  template <class C, class V>
  TClassDef&& Field(std::string name, V C::*field, TPropOptions options = {}) && {
    return std::move(*this).Field(std::move(name), detail::DefaultTypeInfo<V>(), field, std::move(options));
  }
  template <class C, class V>
  TClassDef&& Field(std::string name, const TTypeInfo& type, V C::*field, TPropOptions options = {}) && {
    static_assert(std::is_base_of_v<C, T>);
    using Form = detail::PropFormOf<V>;
    TPropAccessor<Form> access;
    access.get = [field](const TObject& o) { return detail::ToForm<V>(static_cast<const T&>(o).*field); };
    access.set = [field](TObject& o, Form v) {
      if constexpr (std::is_same_v<V, Form>) static_cast<T&>(o).*field = std::move(v);  // no conversion
      else static_cast<T&>(o).*field = detail::FromForm<V>(std::move(v));
    };
    TPropInfo& prop =
        spec_.properties.emplace_back(std::move(name), type, std::move(access), std::move(options));
    if constexpr (std::is_same_v<V, std::string>) {
      if (type.Kind() == tkLString)
        prop.StringField = [field](TObject& o) { return &(static_cast<T&>(o).*field); };
    }
    return std::move(*this);
  }

  // A published method, known to the streams by its name. `code` is the
  // address that method pointers (TMethod::Code) to it carry.
  TClassDef&& Method(std::string name, const void* code) && {
    spec_.methods.push_back({std::move(name), code});
    return std::move(*this);
  }

  // A property record made elsewhere.
  TClassDef&& Property(TPropInfo prop) && {
    spec_.properties.push_back(std::move(prop));
    return std::move(*this);
  }

 private:
  TClassSpec spec_;
};

// ---------------------------------------------------------------------------
// Class registry

// Makes the class known by its name. Registering a class again, or another
// class of the same name, changes nothing.
void RegisterClass(const TClassInfo& classInfo);
void UnRegisterClass(const TClassInfo& classInfo);
// The registered class of that name (ASCII case ignored), or null.
const TClassInfo* GetClass(std::string_view name);
// The same, raising EClassNotFound "Class %s not found" when there is none.
const TClassInfo& FindClass(std::string_view name);

}  // namespace qx
