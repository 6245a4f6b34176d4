// A read-only ini file with the platform's semantics.
//
// The file is read once when the object is created; a missing or unreadable
// file reads as empty. Section and key names compare without regard to case
// (ASCII); the first occurrence of a section or key wins; names and values are
// trimmed, and one pair of double or single quotes around a value is removed.
// Lines starting with ";" are comments. Line ends may be CR LF or LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);
  // Values may be secrets: they are wiped before their memory is freed, as
  // is the file's text once read.
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The key's value, or `defaultValue` when the section or key is missing.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  // The value read as an integer (decimal, or hexadecimal after "$" or "0x");
  // `defaultValue` when missing or not a number.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  void Parse(std::string_view text);
  const Section* FindSection(std::string_view name) const;
  const Entry* FindEntry(std::string_view section, std::string_view key) const;

  std::string fileName_;
  std::vector<Section> sections_;
};

}  // namespace qx
