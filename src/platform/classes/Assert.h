// Internal consistency checks.
//
// A failed check raises `EAssertionFailed` with the platform's text
// "<message> (<source file>, line <n>)" ("Assertion failure" when the check
// gives no message) and aborts the operation; nothing catches it on the way.
// Checks stay on in every build: they guard stored data, not just debugging.
#pragma once

#include <string_view>

#include "Exceptions.h"

namespace qx {

QX_DECLARE_EXCEPTION(EAssertionFailed, Exception);

// Raises EAssertionFailed for a check at `file`:`line`.
[[noreturn]] void AssertFailed(std::string_view message, std::string_view file, int line);

}  // namespace qx

// Fails with `message` (a string) when `condition` is false.
#define QX_ASSERT(condition, message) \
  ((condition) ? void(0) : ::qx::AssertFailed((message), __FILE_NAME__, __LINE__))
