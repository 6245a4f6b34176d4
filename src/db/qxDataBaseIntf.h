// The database-abstraction interface: the abstract driver, the driver and
// copier registries and the layer's exceptions. For now it holds the unit's
// start-up, which makes the error library record no call stack for the
// exception of a file in no registered format; as this loads the error
// library, a program that cannot load it stops at start-up.
#pragma once

#include "platform/Units.h"

namespace qx {

extern const UnitEntry qxDataBaseIntfUnit;

}  // namespace qx
