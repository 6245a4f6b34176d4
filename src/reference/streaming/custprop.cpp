/*
 * Holds the process-wide custom-property registry and the converter list in function-local
 * statics. The unit's start-up reads the switch once. Its shut-down drops the registry, along with
 * every property kept by AddGenerated, and clears the converters. A module-wide lock guards
 * creating the registry and the converter list; the registry's own lock guards its entries.
 */
#include "custprop.h"

#include <atomic>

#include "platform/classes/Assert.h"
#include "platform/processes/CommandLine.h"

namespace qx {
namespace {

// Starts true, so calls made before the unit starts see custom properties on.
std::atomic<bool> enabled{true};

// A function-local static exists on first call, whatever order the translation units are
// initialised in.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}
// Made on first use, freed by the unit's shut-down.
std::unique_ptr<TCustPropsEnums>& Registry() {
  static std::unique_ptr<TCustPropsEnums> registry;
  return registry;
}
std::vector<Ref<IDataTypeConverter>>& Converters() {
  static std::vector<Ref<IDataTypeConverter>> converters;
  return converters;
}

void InitCustProp() { enabled = !FindCmdLineSwitch("noCustProp"); }

// After the reset, the next Instance() builds a fresh registry with no entries.
void FinalizeCustProp() {
  std::lock_guard guard(StateLock());
  Registry().reset();
  Converters().clear();
}

}  // namespace

TCustPropsEnums& TCustPropsEnums::Instance() {
  std::lock_guard guard(StateLock());
  if (!Registry()) Registry() = std::make_unique<TCustPropsEnums>();
  return *Registry();
}

void TCustPropsEnums::Register(const TClassInfo& baseClass, TCustPropsEnumeratorFactory factory) {
  std::lock_guard guard(lock_);
  entries_.push_back({&baseClass, factory});
}

const TPropInfo& TCustPropsEnums::AddGenerated(TPropInfo prop) {
  std::lock_guard guard(lock_);
  // A deque never moves its existing elements on emplace_back, so references handed out earlier
  // stay valid.
  return generated_.emplace_back(std::move(prop));
}

void TCustPropsEnums::Enumerate(const TClassInfo& dataType, int32_t startIndex, int32_t option1, int32_t option2,
                                std::vector<const TPropInfo*>& list) {
  if (!CustomPropertiesEnabled()) return;
  std::vector<Entry> entries;
  {
    // Enumerators run unlocked: one may build properties with AddGenerated.
    std::lock_guard guard(lock_);
    // The snapshot means entries registered during this pass are not run in it.
    entries = entries_;
  }
  for (const Entry& entry : entries) {
    if (!dataType.InheritsFrom(*entry.baseClass)) continue;
    // Each matching entry gets a new enumerator, destroyed at the end of this statement.
    entry.factory()->Enumerate(dataType, startIndex, option1, option2, list);
  }
}

int32_t enumClassTypeProps(const TClassInfo* dataType, int32_t startIndex, std::vector<const TPropInfo*>& propList,
                           int32_t option1, int32_t option2) {
  QX_ASSERT(dataType != nullptr, "TCustPropsEnums.enumClassTypeProps: illegal ADataType received");
  std::vector<const TPropInfo*> found;
  TCustPropsEnums::Instance().Enumerate(*dataType, startIndex, option1, option2, found);
  // With nothing found, propList is left as it is, even when startIndex is past its end.
  if (found.empty()) return 0;
  // Example: a list of 5, startIndex 2 and one property give a size of 3, with the property at
  // index 2 and indices 0 and 1 kept.
  propList.resize(static_cast<size_t>(startIndex) + found.size());
  std::copy(found.begin(), found.end(), propList.begin() + startIndex);
  return static_cast<int32_t>(found.size());
}

bool CustomPropertiesEnabled() { return enabled; }

void RegisterDataTypeConverter(Ref<IDataTypeConverter> converter) {
  std::lock_guard guard(StateLock());
  Converters().push_back(std::move(converter));
}

// Returns a copy, so callers iterate without holding the lock.
std::vector<Ref<IDataTypeConverter>> DataTypeConverters() {
  std::lock_guard guard(StateLock());
  return Converters();
}

const UnitEntry custpropUnit = {"custprop", InitCustProp, FinalizeCustProp};

}  // namespace qx
