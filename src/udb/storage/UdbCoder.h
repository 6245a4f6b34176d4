// Page coders of the UDB engine.
//
// Every byte the engine stores (header, control pages, data pages, page-list
// blocks) passes through the database's page coder: it scrambles a buffer
// before it is written, unscrambles it after it is read and computes the
// 16-bit checksum that guards each stored structure. Two coders exist: the
// null coder (identifier 0), which stores data as it is, and the scrambler
// (identifier 1, UdbScrambler.h), keyed by the database password. The
// identifier is stored in the file header; a file opens only under a coder
// with the same identifier.
//
// The scrambler hides data from a casual look; it is not encryption.
//
// A coder is owned by one database object and used by one thread at a time.
// Scrambling, unscrambling and checksums do not change the coder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/processes/Units.h"

namespace qx {

// The coder's operations, in the order of its table of routines: freeing
// (the destructor), SetKey, Scramble, Unscramble, Checksum, Identifier.
// A range [from, size) names the bytes of `bytes` that an operation covers;
// it is empty when `from` is at or past the end. REQUIRES: the buffer holds
// at most 0xFFFF bytes (lengths are 16-bit in the format).
class UdbCoder {
 public:
  UdbCoder() = default;
  UdbCoder(const UdbCoder&) = delete;
  UdbCoder& operator=(const UdbCoder&) = delete;
  // Releases the key material the coder holds.
  virtual ~UdbCoder() = default;

  // Keys the coder with `password`; only its first 128 characters count.
  virtual void SetKey(std::string_view password) = 0;
  // Scrambles bytes [from, size) of `bytes` in place.
  virtual void Scramble(std::span<uint8_t> bytes, uint16_t from) const = 0;
  // Scrambles each page of `pages`, a run of whole pages of `pageSize`
  // bytes, from its start: as Scramble(page, 0) on each, but a coder may
  // work on several pages at once. REQUIRES: pageSize > 0 and divides the
  // run's size.
  virtual void ScramblePages(std::span<uint8_t> pages, size_t pageSize) const;
  // Restores bytes [from, size) that Scramble under the same key produced.
  virtual void Unscramble(std::span<uint8_t> bytes, uint16_t from) const = 0;
  // Unscrambles each page of a run of whole pages, as Unscramble(page, 0)
  // on each; the same requirements as ScramblePages.
  virtual void UnscramblePages(std::span<uint8_t> pages, size_t pageSize) const;
  // Checksum of the unscrambled bytes [from, size).
  virtual uint16_t Checksum(std::span<const uint8_t> bytes, uint16_t from) const = 0;
  // 0 for the null coder, 1 for the scrambler.
  virtual uint16_t Identifier() const = 0;
};

using UdbCoderPtr = std::unique_ptr<UdbCoder>;

inline constexpr uint16_t kUdbNullCoderId = 0;
inline constexpr uint16_t kUdbScramblerId = 1;

// The checksum the null coder gives for every range: each checksum field of
// a file stored without scrambling holds it. Fixed forever: stored files
// depend on it.
inline constexpr uint16_t kUdbNullChecksum = 0x5AA5;

// Leaves data as it is; its checksum checks nothing, so readers of a
// null-coded file rely on their own structural checks.
class TUdbNullCoder final : public UdbCoder {
 public:
  void SetKey(std::string_view) override {}
  void Scramble(std::span<uint8_t>, uint16_t) const override {}
  void Unscramble(std::span<uint8_t>, uint16_t) const override {}
  uint16_t Checksum(std::span<const uint8_t>, uint16_t) const override { return kUdbNullChecksum; }
  uint16_t Identifier() const override { return kUdbNullCoderId; }
};

// The password that asks for unscrambled storage: given to a database in
// place of a password, it replaces the coder by a null coder.
inline constexpr std::string_view kUdbPlainFormatPassword = "**PLAINFMT**";

// The coder every new database object gets: the null coder when the
// process was started with the switch "aqtime" ("-aqtime" or "/aqtime",
// case ignored), else a scrambler with an empty key. The switch is read
// once, by the unit's start-up (UdbCoderUnit).
UdbCoderPtr NewDefaultUdbCoder();

// Hands a password to a database's coder: "**PLAINFMT**" (compared exactly)
// replaces the coder by a null coder; any other password keys the current
// coder, which a null coder ignores. The password only obfuscates the file;
// it is never logged.
void ApplyUdbPassword(UdbCoderPtr& coder, std::string_view password);

// Start-up: reads the "aqtime" switch.
extern const UnitEntry UdbCoderUnit;

}  // namespace qx
