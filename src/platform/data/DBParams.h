// Query parameters: the named, typed values that a query's SQL text refers
// to as ":name", as the platform's query datasets keep them. A query parses
// its text with TParams::ParseSQL, which makes one parameter per placeholder
// in text order; callers then set the values by position or by name, and the
// query binds them by position.
//
// Parameters that share a name (a placeholder used twice) share one type and
// value: every accessor of a later one reaches the first of that name, so
// setting either sets both.
//
// No locking: parameters belong to their query's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/classes/Classes.h"
#include "platform/text/Variant.h"
#include "platform/data/DB.h"

namespace qx {

class TParam : public TCollectionItem {
  QX_DECLARE_CLASS()

  explicit TParam(TCollection* collection);

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TFieldType DataType() const { return Shared().dataType_; }
  // Sets the type and clears the value.
  void SetDataType(TFieldType dataType);

  // Empty until a value is set, and again after Clear.
  const Variant& Value() const { return Shared().value_; }
  // Stores the value as it is; a parameter of unknown type takes the field
  // type of the value's variant type (ftUnknown for types without one).
  void SetValue(const Variant& value);
  // Empty or Null.
  bool IsNull() const;
  // Drops the value; the type stays.
  void Clear();

  // The value as text; "" for a null parameter.
  std::string AsString() const;
  // The type becomes ftString unless it is ftFixedChar.
  void SetAsString(const std::string& value);
  // The type becomes ftFloat.
  void SetAsFloat(double value);

  // From another parameter: its name, type and value.
  void Assign(const TPersistent* source) override;

 private:
  // The first parameter of this name in the collection: the one that holds
  // the type and value.
  const TParam& Shared() const;
  TParam& Shared() { return const_cast<TParam&>(std::as_const(*this).Shared()); }

  std::string name_;
  TFieldType dataType_ = ftUnknown;
  Variant value_;
};

class TParams : public TCollection {
  QX_DECLARE_CLASS()

  // `owner` is the query; when it is a dataset, errors name it.
  explicit TParams(TPersistent* owner = nullptr);

  // Raises EListError "List index out of bounds (%d)".
  TParam* Items(int32_t index) const { return static_cast<TParam*>(TCollection::Items(index)); }
  // A new parameter at the end.
  TParam* CreateParam(TFieldType dataType, const std::string& name);
  // The first parameter of that name, ASCII case ignored, or null.
  TParam* FindParam(std::string_view name) const;
  // FindParam, raising EDatabaseError "Parameter '%s' not found".
  TParam& ParamByName(std::string_view name) const;
  // For each parameter of `source`, assigns it to the parameter of the same
  // name here, when there is one.
  void AssignValues(const TParams& source);

  // The SQL text with every placeholder replaced by "?" and every "::" by
  // ":". A placeholder is ":" outside quoted text ('...', "..." or `...`)
  // followed by its name, which runs to a blank, ",", ";", ")", CR, LF or the
  // end; a name in quotes loses them (:"my name"). A ":" right before such a
  // delimiter is a placeholder without a name. With `doCreate`, the
  // parameters are replaced by one per placeholder, in order.
  std::string ParseSQL(std::string_view sql, bool doCreate);

  TPersistent* GetOwner() const override { return owner_; }

 private:
  TPersistent* owner_;
};

}  // namespace qx
