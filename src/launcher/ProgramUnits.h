// The program's units: every unit with start-up or shut-down work, in the
// order they start, each after the units it uses. The launcher starts them
// before its main block; the unit probe starts the same table.
#pragma once

#include <span>

#include "platform/processes/Units.h"

namespace qx {

std::span<const UnitEntry> ProgramUnits();

}  // namespace qx
