/*
 * Reads an ini file once into a list of sections, each holding its entries in file order, and
 * answers lookups by scanning that list with case-insensitive name comparison. Parse fills the
 * list in the constructor. Every read then goes through FindSection or FindEntry, so the first
 * match in file order wins.
 */
#include "IniFiles.h"

#include <string.h>

#include "Files.h"
#include "platform/text/StrUtils.h"

namespace qx {

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  // When ReadWholeFile yields nothing, sections_ stays empty and every lookup returns its default.
  // The text is wiped after parsing, since it may hold secret values.
  if (auto text = ReadWholeFile(fileName_)) {
    Parse(*text);
    explicit_bzero(text->data(), text->size());
  }
}

TIniFile::~TIniFile() {
  for (Section& section : sections_)
    for (Entry& entry : section.entries) explicit_bzero(entry.value.data(), entry.value.size());
}

void TIniFile::Parse(std::string_view text) {
  // Values may be secrets (a database key): the text is taken apart in
  // place, and only the kept names and values are copied.
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line need not end in a newline; pos then steps past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimView(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A header without ']' takes the rest of the line as its name, so "[abc" gives "abc". A
      // repeated header starts a new Section and does not reopen the old one.
      sections_.push_back(
          {std::string(TrimView(line.substr(1, close == std::string_view::npos ? line.npos : close - 1))),
           {}});
      // current is taken after push_back, because a push may move the earlier sections.
      current = &sections_.back();
      continue;
    }
    const size_t eq = line.find('=');
    // Key lines before the first header, and lines without '=', are dropped.
    if (!current || eq == std::string_view::npos) continue;
    std::string_view value = TrimView(line.substr(eq + 1));
    // Only a matching pair is stripped: "a b" in double quotes gives a b, while a value opening
    // with " and closing with ' keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    current->entries.push_back({std::string(TrimView(line.substr(0, eq))), std::string(value)});
  }
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  for (const Section& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

const TIniFile::Entry* TIniFile::FindEntry(std::string_view section, std::string_view key) const {
  // A section may appear twice; its keys are looked up in order of appearance.
  for (const Section& s : sections_) {
    if (!SameText(s.name, section)) continue;
    for (const Entry& e : s.entries)
      if (SameText(e.key, key)) return &e;
  }
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindEntry(section, key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  const Entry* e = FindEntry(section, key);
  return e ? e->value : std::string(defaultValue);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const {
  const Entry* e = FindEntry(section, key);
  // A value that StrToIntDef cannot read gives defaultValue, the same as a missing key.
  return e ? StrToIntDef(e->value, defaultValue) : defaultValue;
}

}  // namespace qx
