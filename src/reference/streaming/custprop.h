// Custom property enumerators: a registry that can give a class property
// descriptions beyond its published ones, and the list of converters from an
// object to the data type whose properties describe it.
//
// An enumerator is registered for a base class and asked for the properties
// of every class descending from it. The command-line switch "noCustProp"
// turns the registry off for the whole run (read once at start-up).
//
// Thread-safety: registration and enumeration lock the registry, so any
// thread may call them; an enumerator object is used by the calling thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/classes/Interfaced.h"
#include "platform/classes/TypInfo.h"
#include "platform/processes/Units.h"

namespace qx {

// Adds property descriptions for a class. What the two options mean is the
// enumerator's own; the reference framework passes 0 and 0.
class TCustPropsEnumerator {
 public:
  virtual ~TCustPropsEnumerator() = default;
  // Appends the properties of `dataType` to `list`.
  virtual void Enumerate(const TClassInfo& dataType, int32_t startIndex, int32_t option1, int32_t option2,
                         std::vector<const TPropInfo*>& list) = 0;
};

// Makes a fresh enumerator for one enumeration.
using TCustPropsEnumeratorFactory = std::unique_ptr<TCustPropsEnumerator> (*)();

class TCustPropsEnums {
 public:
  // The process-wide registry, made on first use and freed at shut-down.
  static TCustPropsEnums& Instance();

  TCustPropsEnums() = default;
  TCustPropsEnums(const TCustPropsEnums&) = delete;
  TCustPropsEnums& operator=(const TCustPropsEnums&) = delete;

  // Enumerators run in registration order.
  void Register(const TClassInfo& baseClass, TCustPropsEnumeratorFactory factory);
  // Keeps a property description built at run time for as long as the
  // registry lives; enumerators hand out pointers to it.
  const TPropInfo& AddGenerated(TPropInfo prop);

  // Nothing while custom properties are off; else, for each registered base
  // class that `dataType` equals or descends from, a new enumerator appends
  // its properties. An enumerator's exception propagates.
  void Enumerate(const TClassInfo& dataType, int32_t startIndex, int32_t option1, int32_t option2,
                 std::vector<const TPropInfo*>& list);

 private:
  struct Entry {
    const TClassInfo* baseClass;
    TCustPropsEnumeratorFactory factory;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
  std::deque<TPropInfo> generated_;
};

// The custom properties of `dataType`: `propList` is cut or grown to
// startIndex + n and receives the n properties from startIndex on; returns n
// (0 leaves `propList` as it is). REQUIRES: dataType is not null (an
// assertion failure).
int32_t enumClassTypeProps(const TClassInfo* dataType, int32_t startIndex, std::vector<const TPropInfo*>& propList,
                           int32_t option1, int32_t option2);
inline int32_t enumClassTypeProps(const TClassInfo* dataType, std::vector<const TPropInfo*>& propList,
                                  int32_t option1, int32_t option2) {
  return enumClassTypeProps(dataType, 0, propList, option1, option2);
}

// Whether custom properties are on (false when the command line carries
// "noCustProp"; read when the unit starts).
bool CustomPropertiesEnabled();

// Finds the data type that describes an object.
class IDataTypeConverter : public virtual IInterface {
 public:
  // True with `dataType` set when the converter knows the object.
  virtual bool Convert(TObject* object, const TClassInfo*& dataType) = 0;
};

void RegisterDataTypeConverter(Ref<IDataTypeConverter> converter);
// The registered converters, in registration order.
std::vector<Ref<IDataTypeConverter>> DataTypeConverters();

extern const UnitEntry custpropUnit;

}  // namespace qx
