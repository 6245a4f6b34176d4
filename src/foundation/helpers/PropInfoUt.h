// Type-information helpers shared by the collections and the component
// streaming. Safe from any thread (type information is immutable).
#pragma once

#include <string>

#include "platform/classes/TypInfo.h"

namespace qx {

inline const TTypeInfo& PropTypeInfo(const TPropInfo& prop) { return *prop.PropType; }
inline TTypeKind PropTypeKind(const TPropInfo& prop) { return prop.PropType->Kind(); }
// The type data of an ordinal type's base type (an enumeration for its
// subranges; the type itself otherwise).
inline const TTypeInfo& BaseTypeData(const TTypeInfo& type) { return type.BaseType(); }
// REQUIRES: `setType` is a set type.
inline const TTypeInfo& SetElementTypeInfo(const TTypeInfo& setType) { return *setType.CompType(); }
// Raises the stream read error EReadError with `message`.
[[noreturn]] void RaiseReadError(const std::string& message);

}  // namespace qx
