// The alternative-language switch and the two dictionaries kept beside it.
//
// `tAltLanguageManager` reads and sets one process-wide switch, shared by
// every instance. The unit's start-up makes one manager and two empty
// dictionaries; its shut-down frees them. Nothing else in the system reads
// them yet.
//
// Thread-safety: the switch is atomic; the unit's objects are made and freed
// by start-up and shut-down only.
#pragma once

#include "Dictionary.h"
#include "platform/processes/Units.h"

namespace qx {

class tAltLanguageManager {
 public:
  tAltLanguageManager() = default;
  tAltLanguageManager(const tAltLanguageManager&) = delete;
  tAltLanguageManager& operator=(const tAltLanguageManager&) = delete;
  virtual ~tAltLanguageManager() = default;

  // The switch, initially false.
  virtual bool GetAltLanguage();
  virtual void SetAltLanguage(bool value);
};

// The unit's manager and its dictionaries (index 0 or 1); null outside the
// unit's life.
tAltLanguageManager* AltLanguageManager();
TDictionary* DataLangDictionary(int index);

extern const UnitEntry DataLangUnit;

}  // namespace qx
