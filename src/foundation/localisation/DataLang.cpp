/*
 * Holds the state behind DataLang.h: an atomic switch that every tAltLanguageManager reads and
 * sets, and one manager and two dictionaries that the unit's start hook allocates and its finish
 * hook frees. std::exchange leaves gManager null after shut-down.
 */
#include "DataLang.h"

#include <atomic>
#include <utility>

namespace qx {
namespace {

std::atomic<bool> gAltLanguage{false};
tAltLanguageManager* gManager = nullptr;
TDictionary* gDictionaries[2] = {};

void StartDataLang() {
  gManager = new tAltLanguageManager;
  for (TDictionary*& dictionary : gDictionaries) dictionary = new TDictionary;
}

void FinishDataLang() {
  for (TDictionary*& dictionary : gDictionaries) FreeAndNil(dictionary);
  delete std::exchange(gManager, nullptr);
}

}  // namespace

bool tAltLanguageManager::GetAltLanguage() {
  return gAltLanguage;
}

void tAltLanguageManager::SetAltLanguage(bool value) {
  gAltLanguage = value;
}

tAltLanguageManager* AltLanguageManager() {
  return gManager;
}

TDictionary* DataLangDictionary(int index) {
  return gDictionaries[index];
}

const UnitEntry DataLangUnit = {"DataLang", &StartDataLang, &FinishDataLang};

}  // namespace qx
