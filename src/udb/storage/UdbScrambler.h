// The scrambler: the UDB page coder keyed by the database password
// (identifier 1).
//
// Obfuscation, not encryption: it keeps a file's content from being read
// with a plain viewer and makes a wrong password fail the header checksum,
// but anyone with the program (or the constants in UdbScrambler.cpp) can
// undo it. Every stored scrambled file depends on its constants, which
// the known-answer tests freeze.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "UdbCoder.h"

namespace qx {

class TUdbScrambler final : public UdbCoder {
 public:
  static constexpr size_t kKeySize = 13;
  // Longer passwords are cut to this many characters.
  static constexpr size_t kMaxPasswordLength = 128;

  // An all-zero key block until SetKey.
  TUdbScrambler() = default;
  // Wipes the key block.
  ~TUdbScrambler() override;

  // Derives the key block from the password's first 13 characters (shorter
  // passwords are padded); two passwords that agree in those give the same
  // key.
  void SetKey(std::string_view password) override;
  void Scramble(std::span<uint8_t> bytes, uint16_t from) const override;
  // The last pass, a chain through every byte of a page that waits for a
  // multiplication at each byte, runs over four pages side by side, so
  // that the processor works on the others' while one waits.
  void ScramblePages(std::span<uint8_t> pages, size_t pageSize) const override;
  void Unscramble(std::span<uint8_t> bytes, uint16_t from) const override;
  // The first pass back, the same chain, four pages side by side.
  void UnscramblePages(std::span<uint8_t> pages, size_t pageSize) const override;
  // A fixed seed plus every little-endian 16-bit word of the range, modulo
  // 65536; an odd last byte counts as a word with a zero high byte.
  uint16_t Checksum(std::span<const uint8_t> bytes, uint16_t from) const override;
  uint16_t Identifier() const override { return kUdbScramblerId; }

  // The key block: words 0 to 5 (little-endian, bytes 0 to 11) key the
  // word passes, byte 12 the final byte chain.
  const std::array<uint8_t, kKeySize>& KeyBlock() const { return key_; }

 private:
  uint16_t KeyWord(size_t index) const;

  std::array<uint8_t, kKeySize> key_{};
};

}  // namespace qx
