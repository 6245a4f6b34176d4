/*
 * Reads a program's version from the ".qxversion" section of a 64-bit ELF image and renders it as
 * four dotted numbers. ReadAt copies fixed-size values out of the raw bytes. FindSection walks the
 * section headers and matches names through the section-name table. GetFileVersionText decodes the
 * first eight bytes of the found section. An unreadable file, a non-ELF or damaged image, or a
 * section shorter than eight bytes all give an empty string.
 */
#include "FileVersion.h"

#include <elf.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "Files.h"
#include "Paths.h"

namespace qx {
namespace {

template <class T>
std::optional<T> ReadAt(std::string_view image, uint64_t offset) {
  // The subtraction form cannot overflow the way offset + sizeof(T) could.
  if (offset > image.size() || image.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  // memcpy avoids alignment and aliasing rules for offsets inside the byte buffer.
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

// The content of the 64-bit ELF section `name`; every offset is checked
// against the image, so a damaged file yields nothing.
std::optional<std::string_view> FindSection(std::string_view image, std::string_view name) {
  const auto header = ReadAt<Elf64_Ehdr>(image, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  // e_shstrndx indexes the header of the section that holds every section's name. That header sits
  // at e_shoff plus index times the entry size.
  const auto names = ReadAt<Elf64_Shdr>(image, header->e_shoff + uint64_t{header->e_shstrndx} * sizeof(Elf64_Shdr));
  if (!names || names->sh_offset > image.size() || image.size() - names->sh_offset < names->sh_size)
    return std::nullopt;
  const std::string_view nameTable = image.substr(names->sh_offset, names->sh_size);
  for (uint16_t i = 0; i < header->e_shnum; ++i) {
    const auto section = ReadAt<Elf64_Shdr>(image, header->e_shoff + uint64_t{i} * sizeof(Elf64_Shdr));
    if (!section || section->sh_name >= nameTable.size()) continue;
    const std::string_view rest = nameTable.substr(section->sh_name);
    // A name is compared up to its NUL. An unterminated name runs to the end of the table.
    if (rest.substr(0, rest.find('\0')) != name) continue;
    if (section->sh_offset > image.size() || image.size() - section->sh_offset < section->sh_size)
      return std::nullopt;
    return image.substr(section->sh_offset, section->sh_size);
  }
  return std::nullopt;
}

}  // namespace

std::string GetFileVersionText(const std::string& fileName) {
  const auto image = ReadWholeFile(fileName);
  if (!image) return {};
  const auto section = FindSection(*image, ".qxversion");
  // The size check is what makes the later dereferences of ms and ls valid.
  if (!section || section->size() < 8) return {};
  const auto ms = ReadAt<uint32_t>(*section, 0);
  const auto ls = ReadAt<uint32_t>(*section, 4);
  return std::to_string(*ms >> 16) + '.' + std::to_string(*ms & 0xFFFF) + '.' + std::to_string(*ls >> 16) + '.' +
         std::to_string(*ls & 0xFFFF);
}

std::string GetOwnVersionText() { return GetFileVersionText(ProgramPath()); }

}  // namespace qx
