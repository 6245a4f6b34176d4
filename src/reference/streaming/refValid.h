// Validation hooks of reference items: one step per class, run for the
// item's class and each ancestor below the framework's item class.
//
// No registry exists until one is installed; then every validated item goes
// through it. Install it before items are validated on other threads.
#pragma once

#include <memory>

#include "platform/classes/TypInfo.h"
#include "platform/processes/Units.h"

namespace qx {

class TReferentItemValidators {
 public:
  virtual ~TReferentItemValidators() = default;
  // The step of one class; the base class checks nothing.
  virtual void ValidateClass(const TClassInfo& itemClass, TObject& item);
};

// Installs the process-wide registry (null removes it); shut-down frees it.
void SetReferentItemValidators(std::unique_ptr<TReferentItemValidators> validators);

// With a registry: its step for `itemClass` and each ancestor up to, not
// including, `stopClass` (all of them when `stopClass` is not an ancestor).
void ValidateItem(TObject& item, const TClassInfo& itemClass, const TClassInfo& stopClass);

extern const UnitEntry refValidUnit;

}  // namespace qx
