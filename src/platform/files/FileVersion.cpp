#include "FileVersion.h"

#include <elf.h>

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "FileDescriptor.h"
#include "Paths.h"

namespace qx {
namespace {

// Reads a T at `offset` of the file; nullopt past its end.
template <class T>
std::optional<T> ReadAt(int fd, uint64_t offset) {
  T value;
  if (offset > INT64_MAX || pread(fd, &value, sizeof value, static_cast<off_t>(offset)) != sizeof value)
    return std::nullopt;
  return value;
}

// The file version record of a 64-bit ELF file: only the headers, the section
// names and the record itself are read, and every offset is checked, so a
// damaged or foreign file yields nothing.
std::optional<std::pair<uint32_t, uint32_t>> ReadVersionRecord(int fd) {
  const auto header = ReadAt<Elf64_Ehdr>(fd, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  const auto sectionHeader = [&](uint64_t index) {
    return ReadAt<Elf64_Shdr>(fd, header->e_shoff + index * sizeof(Elf64_Shdr));
  };
  const auto names = sectionHeader(header->e_shstrndx);
  if (!names) return std::nullopt;
  constexpr char kName[] = ".qxversion";
  for (uint16_t i = 0; i < header->e_shnum; ++i) {
    const auto section = sectionHeader(i);
    if (!section || section->sh_name >= names->sh_size || section->sh_size < 8) continue;
    const auto name = ReadAt<std::array<char, sizeof kName>>(fd, names->sh_offset + section->sh_name);
    if (!name || std::memcmp(name->data(), kName, sizeof kName) != 0) continue;
    const auto ms = ReadAt<uint32_t>(fd, section->sh_offset);
    const auto ls = ReadAt<uint32_t>(fd, section->sh_offset + 4);
    if (!ms || !ls) return std::nullopt;
    return std::make_pair(le32toh(*ms), le32toh(*ls));
  }
  return std::nullopt;
}

}  // namespace

std::string GetFileVersionText(const std::string& fileName) {
  const FileDescriptor fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  const auto record = ReadVersionRecord(fd.get());
  if (!record) return {};
  const auto [ms, ls] = *record;
  return std::to_string(ms >> 16) + '.' + std::to_string(ms & 0xFFFF) + '.' + std::to_string(ls >> 16) + '.' +
         std::to_string(ls & 0xFFFF);
}

std::string GetOwnVersionText() { return GetFileVersionText(ProgramPath()); }

}  // namespace qx
