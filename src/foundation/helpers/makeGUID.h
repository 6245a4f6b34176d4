// A new GUID as text. Safe from any thread.
#pragma once

#include <string>

namespace qx {

class TMakeGUID {
 public:
  // A new random GUID in the braced 38-character form with upper-case
  // digits: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  static std::string NewGUIDString();
};

}  // namespace qx
