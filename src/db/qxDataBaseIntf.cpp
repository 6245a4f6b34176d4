#include "qxDataBaseIntf.h"

#include "foundation/errors.h"

namespace qx {

namespace {
void InitDataBaseIntf() {
  AddIgnoreStackExceptionClassName("EQXDBIntfUnsupportedDbFormat");
}
}  // namespace

const UnitEntry qxDataBaseIntfUnit = {"qxDataBaseIntf", &InitDataBaseIntf, nullptr};

}  // namespace qx
