/*
 * Keeps an optional validator registry behind a function-local pointer that the unit's shut-down
 * frees. ValidateItem walks up the parent chain through it.
 */
#include "refValid.h"

namespace qx {
namespace {

std::unique_ptr<TReferentItemValidators>& Validators() {
  static std::unique_ptr<TReferentItemValidators> validators;
  return validators;
}

void FinalizeRefValid() { Validators().reset(); }

}  // namespace

void TReferentItemValidators::ValidateClass(const TClassInfo&, TObject&) {}

void SetReferentItemValidators(std::unique_ptr<TReferentItemValidators> validators) {
  Validators() = std::move(validators);
}

void ValidateItem(TObject& item, const TClassInfo& itemClass, const TClassInfo& stopClass) {
  TReferentItemValidators* validators = Validators().get();
  if (!validators) return;
  // Example: itemClass TCircle with stopClass TShape runs only TCircle's step.
  for (const TClassInfo* c = &itemClass; c && c != &stopClass; c = c->Parent()) validators->ValidateClass(*c, item);
}

const UnitEntry refValidUnit = {"refValid", nullptr, FinalizeRefValid};

}  // namespace qx
