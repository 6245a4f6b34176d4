// File version records, in place of the version resource of a Windows file.
//
// A program carries its version in an ELF section named ".qxversion": two
// little-endian 32-bit words, the most and the least significant file-version
// numbers (major << 16 | minor, release << 16 | build). `QX_FILE_VERSION`
// puts one into the program that uses it.
#pragma once

#include <cstdint>
#include <string>

// Kept (used, retained) although nothing refers to it: the linker would
// otherwise drop it with the unused sections.
#define QX_FILE_VERSION(major, minor, release, build)                                    \
  [[gnu::used, gnu::retain, gnu::section(".qxversion")]] static const uint32_t qxFileVersionRecord[2] = { \
      (uint32_t{major} << 16) | uint32_t{minor}, (uint32_t{release} << 16) | uint32_t{build}}

namespace qx {

// The file's version as "major.minor.release.build" (as in 7.6.6.133), or an
// empty text when the file cannot be read or carries no version record.
std::string GetFileVersionText(const std::string& fileName);

// The version of the running program's own file.
std::string GetOwnVersionText();

}  // namespace qx
