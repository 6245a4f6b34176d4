#include "UdbScrambler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, TUdbScrambler::kKeySize> KeyOf(std::string_view password) {
  TUdbScrambler scrambler;
  scrambler.SetKey(password);
  return scrambler.KeyBlock();
}

TEST(UdbScrambler, UnscrambleRestoresEveryLengthAndStart) {
  TUdbScrambler scrambler;
  scrambler.SetKey("round trip");
  std::mt19937 random(20240514);
  std::vector<size_t> lengths(70);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {511, 512, 513, 0x7C00, 0xC000, 0xFE00, 0xFFFF});
  for (const size_t length : lengths)
    for (const uint16_t from : {0, 1, 2, 6, 7, 8, 13}) {
      Bytes plain(length);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
      Bytes stored = plain;
      scrambler.Scramble(stored, from);
      for (size_t i = 0; i < std::min<size_t>(from, length); ++i) {
        ASSERT_EQ(plain[i], stored[i])
            << "byte before the range changed, length " << length << " from " << from;
      }
      if (length >= from + 8u) {
        ASSERT_NE(plain, stored) << "length " << length << " from " << from;
      }
      scrambler.Unscramble(stored, from);
      ASSERT_EQ(plain, stored) << "length " << length << " from " << from;
    }
}

// A run of pages scrambled together is stored as each page alone would be,
// and unscrambled together gives each page back.
TEST(UdbScrambler, PagesScrambledTogetherAsEachAlone) {
  TUdbScrambler scrambler;
  scrambler.SetKey("pages");
  std::mt19937 random(7);
  for (const size_t pageSize : {13u, 512u, 4096u})
    for (const size_t pages : {1u, 3u, 4u, 5u, 9u}) {
      Bytes run(pageSize * pages);
      for (uint8_t& b : run) b = static_cast<uint8_t>(random());
      const Bytes plain = run;
      Bytes alone = run;
      for (size_t p = 0; p < pages; ++p) scrambler.Scramble(std::span(alone).subspan(p * pageSize, pageSize), 0);
      scrambler.ScramblePages(run, pageSize);
      ASSERT_EQ(alone, run) << pages << " pages of " << pageSize;
      scrambler.UnscramblePages(run, pageSize);
      ASSERT_EQ(plain, run) << pages << " pages of " << pageSize;
    }
}

// Every scrambled file depends on these values: a change here makes
// existing files unreadable.
TEST(UdbScrambler, KnownAnswers) {
  EXPECT_EQ(
      (std::array<uint8_t, 13>{0xE0, 0xC9, 0xFF, 0x8E, 0x15, 0x84, 0x0A, 0x94, 0xEB, 0x6E, 0xC7, 0x83, 0xF7}),
      KeyOf(""));
  EXPECT_EQ(
      (std::array<uint8_t, 13>{0x32, 0xBE, 0x65, 0xB0, 0xE1, 0xE8, 0x34, 0x92, 0x7B, 0xBA, 0x32, 0xF1, 0xA5}),
      KeyOf("secret"));
  EXPECT_EQ(
      (std::array<uint8_t, 13>{0x9D, 0xF1, 0x75, 0xFF, 0x66, 0xF6, 0x9D, 0x8A, 0xE2, 0xA7, 0xE3, 0x41, 0xDA}),
      KeyOf("Correct horse battery"));

  TUdbScrambler scrambler;
  scrambler.SetKey("secret");
  Bytes counting(32);
  std::iota(counting.begin(), counting.end(), 0);
  scrambler.Scramble(counting, 0);
  EXPECT_EQ(
      (Bytes{0x35, 0xA6, 0xE8, 0x40, 0x33, 0x03, 0x2C, 0x02, 0x74, 0x6D, 0x50, 0x53, 0x75, 0x7A, 0xDB, 0x98,
             0x4F, 0xCC, 0x3C, 0x82, 0xF9, 0x9B, 0x51, 0x07, 0x7B, 0x6F, 0x65, 0x01, 0x0B, 0x8E, 0x2E, 0x93}),
      counting);
  Bytes zeros(19, 0);
  scrambler.Scramble(zeros, 6);
  EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x37, 0xAF, 0x65, 0xE3, 0xC7, 0x85, 0x5F, 0x1A, 0x0B,
                   0x41, 0x8B, 0x00, 0x33}),
            zeros);
  Bytes unkeyed(16, 0);
  TUdbScrambler().Scramble(unkeyed, 0);
  EXPECT_EQ(
      (Bytes{0x24, 0xFB, 0x36, 0xF0, 0x7C, 0x1B, 0xAD, 0xD3, 0xB1, 0xFF, 0x04, 0x47, 0xC6, 0xD0, 0x75, 0xC6}),
      unkeyed);
}

// Unscrambling spreads damage to one stored bit over the rest of the range,
// so the additive checksum of the unscrambled bytes notices it (a plain
// byte chain would let paired flips cancel out).
TEST(UdbScrambler, ChecksumSeesEveryFlippedStoredBit) {
  TUdbScrambler scrambler;
  scrambler.SetKey("damage");
  Bytes plain(512);
  std::iota(plain.begin(), plain.end(), 0);
  Bytes stored = plain;
  scrambler.Scramble(stored, 0);
  const uint16_t checksum = scrambler.Checksum(plain, 0);
  for (size_t i = 0; i < stored.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = stored;
      damaged[i] ^= uint8_t(1 << bit);
      scrambler.Unscramble(damaged, 0);
      ASSERT_NE(checksum, scrambler.Checksum(damaged, 0)) << "byte " << i << " bit " << bit;
    }
}

TEST(UdbScrambler, OnlyTheFirstThirteenCharactersKey) {
  EXPECT_EQ(KeyOf("abcdefghijklm"), KeyOf("abcdefghijklmXYZ"));
  EXPECT_NE(KeyOf("abcdefghijklm"), KeyOf("abcdefghijklX"));
  EXPECT_NE(KeyOf("abc"), KeyOf("abd"));
  EXPECT_EQ(KeyOf(std::string(200, 'p')), KeyOf(std::string(13, 'p')));
}

TEST(UdbScrambler, ChecksumAddsLittleEndianWordsToItsSeed) {
  const TUdbScrambler scrambler;
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0xFF};
  const uint16_t seed = scrambler.Checksum(bytes, 5);
  EXPECT_EQ(0x3C5A, seed);
  EXPECT_EQ(uint16_t(seed + 0x0201 + 0x0403 + 0x00FF), scrambler.Checksum(bytes, 0));
  EXPECT_EQ(uint16_t(seed + 0x0302 + 0xFF04), scrambler.Checksum(bytes, 1));  // wraps modulo 65536
  EXPECT_EQ(seed, scrambler.Checksum(bytes, 9));
  TUdbScrambler keyed;
  keyed.SetKey("any key");
  EXPECT_EQ(seed, keyed.Checksum(bytes, 5));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// FNV-1a over 64 bits: a digest that pins every byte of a block.
uint64_t Digest(const Bytes& bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

// The stored form of whole blocks as the engine writes them: full pages,
// odd lengths and ranges that start inside a word or a group of 7. Any
// faster form of the passes must give these bytes exactly.
TEST(UdbScrambler, StoredBlocksKeepTheirBytes) {
  const struct {
    const char* password;
    size_t length;
    uint16_t from;
    uint64_t scrambled;  // digest of the stored bytes
  } cases[] = {
      {"secret", 4096, 0, 0xCA0B3D978872D3E4},
      {"secret", 4096, 12, 0xA9518E7B74D74A4A},
      {"", 1024, 1, 0x29AF0775BCC8A6EF},
      {"Correct horse battery", 4095, 7, 0x0F5987017B953B4D},
      {"x", 29, 3, 0x29AC2300D8A45D1C},
      {"secret", 0xFFFF, 0, 0x3E2A23AD40AD6248},
  };
  for (const auto& c : cases) {
    TUdbScrambler scrambler;
    scrambler.SetKey(c.password);
    std::mt19937 random(static_cast<uint32_t>(c.length * 31 + c.from));
    Bytes plain(c.length);
    for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
    Bytes stored = plain;
    scrambler.Scramble(stored, c.from);
    EXPECT_EQ(c.scrambled, Digest(stored)) << c.password << " " << c.length;
    scrambler.Unscramble(stored, c.from);
    EXPECT_EQ(Digest(plain), Digest(stored)) << c.password << " " << c.length;
  }
}

}  // namespace
}  // namespace qx
