#include "guidfunc.h"

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

std::string GuidToText(const TGUID& guid) {
  // The platform's %x gives upper-case digits; the stored form is lower-case.
  const uint8_t* b = guid.D4;
  return LowerCase(Format("{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}",
                {static_cast<int64_t>(guid.D1), guid.D2, guid.D3, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]}));
}

const UnitEntry guidfuncUnit = {"guidfunc", nullptr, nullptr};

}  // namespace qx
