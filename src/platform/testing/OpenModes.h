// Test support: the storage engine's four open modes, as the file tests
// name them. Header-only; used by tests only.
#pragma once

#include <cstdint>

#include "platform/files/FileSharing.h"

namespace qx::testing {

constexpr uint16_t kShare = fmOpenReadWrite | fmShareDenyNone;       // 66
constexpr uint16_t kReadOnly = fmOpenRead | fmShareDenyNone;         // 64
constexpr uint16_t kDenyWrite = fmOpenReadWrite | fmShareDenyWrite;  // 34
constexpr uint16_t kExclusive = fmOpenReadWrite | fmShareExclusive;  // 18

}  // namespace qx::testing
