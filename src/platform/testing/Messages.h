// Test support: the message of the exception an action raises.
#pragma once

#include <string>

namespace qx::testing {

// The message of the E that `action` raises; "no error" when it raises
// nothing. Other exceptions pass on.
template <class E, class F>
std::string MessageOf(F&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return "no error";
}

}  // namespace qx::testing
