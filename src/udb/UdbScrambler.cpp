// The scrambler's constants and passes.
//
// Frozen values (every scrambled file depends on them; UdbScrambler_test.cpp
// holds their known answers):
//   checksum seed                       0x3C5A
//   padding character for length n     0x9E + 0x2B * n (mod 256)
//   mixing pass                         rotate left by 3, exclusive-or with the
//                                       byte before (0xC3 before the first)
//   rounds r = 1 to 7                   mask bit r, r repetitions, constant 0x6D
//   pass B chain seed                   0xA5
//   pass D group order                  {3, 6, 0, 5, 1, 4, 2}
//   pass F state seed and factor        0x811C9DC5, 0x01000193
//
// A scramble runs six passes over the range, each undone by its own inverse:
//   A  words  minus a running value (start key word 0, step key word 1)
//   B  bytes  minus the previous output byte (the seed before the first)
//   C  words  exclusive-or with a running value (key words 2 and 3)
//   D  bytes  every whole group of 7 reordered; a shorter tail stays
//   E  words  plus a running value (key words 4 and 5)
//   F  bytes  exclusive-or with the high byte of a 32-bit state that starts
//             at 0x811C9DC5 xor key byte 12 and after each byte b becomes
//             (state xor b) * 0x01000193, b taken before the pass
// Words are little-endian pairs counted from the start of the range; an odd
// last byte takes the low byte of the running value.
#include "UdbScrambler.h"

#include <algorithm>
#include <bit>

#include "platform/Assert.h"

namespace qx {
namespace {

constexpr uint16_t kChecksumSeed = 0x3C5A;
constexpr uint8_t kPadBase = 0x9E;
constexpr uint8_t kPadStep = 0x2B;
constexpr int kMixRotation = 3;
constexpr uint8_t kMixSeed = 0xC3;
constexpr int kRounds = 7;
constexpr uint8_t kRoundConstant = 0x6D;
constexpr uint8_t kChainSeed = 0xA5;
constexpr size_t kGroupSize = 7;
// Output byte k of a group is input byte kGroupOrder[k].
constexpr std::array<uint8_t, kGroupSize> kGroupOrder = {3, 6, 0, 5, 1, 4, 2};
constexpr uint32_t kChainStateSeed = 0x811C9DC5;
constexpr uint32_t kChainStateFactor = 0x01000193;

using Key = std::array<uint8_t, TUdbScrambler::kKeySize>;

uint8_t Byte(unsigned value) {
  return static_cast<uint8_t>(value);
}

// The key block before mixing: the password's first 13 characters, padded
// with characters computed from the length reached.
Key PaddedPassword(std::string_view password) {
  Key key{};
  const size_t length = std::min(password.size(), key.size());
  std::copy_n(password.begin(), length, key.begin());
  for (size_t n = length; n < key.size(); ++n) key[n] = Byte(kPadBase + kPadStep * n);
  return key;
}

void MixingPass(Key& key) {
  uint8_t before = kMixSeed;
  for (uint8_t& b : key) {
    b = std::rotl(b, kMixRotation) ^ before;
    before = b;
  }
}

// Round r: each byte takes its neighbour in, inverted or not by the
// neighbour's mask bit; r repetitions.
void Round(Key& key, int r) {
  const uint8_t mask = Byte(1u << r);
  for (int repetition = 0; repetition < r; ++repetition)
    for (size_t i = 0; i < key.size(); ++i) {
      const uint8_t neighbour = key[(i + 1) % key.size()];
      const uint8_t flip = (neighbour & mask) ? 0xFF : 0x00;
      key[i] = Byte(std::rotl(Byte(key[i] ^ flip), 1) + neighbour + kRoundConstant);
    }
}

// Applies `op(word, running)` to every little-endian word of `range`, the
// running value starting at `start` and growing by `step` per word; an odd
// last byte is treated as a word with a zero high byte and keeps the low
// byte of the result.
template <class Op>
void WordPass(std::span<uint8_t> range, uint16_t start, uint16_t step, Op op) {
  uint16_t running = start;
  size_t i = 0;
  for (; i + 1 < range.size(); i += 2) {
    const uint16_t word = static_cast<uint16_t>(range[i] | range[i + 1] << 8);
    const uint16_t result = op(word, running);
    range[i] = Byte(result);
    range[i + 1] = Byte(result >> 8);
    running = static_cast<uint16_t>(running + step);
  }
  if (i < range.size()) range[i] = Byte(op(range[i], running));
}

uint16_t Subtract(uint16_t word, uint16_t running) {
  return static_cast<uint16_t>(word - running);
}
uint16_t Add(uint16_t word, uint16_t running) {
  return static_cast<uint16_t>(word + running);
}
uint16_t Xor(uint16_t word, uint16_t running) {
  return static_cast<uint16_t>(word ^ running);
}

void ChainBySubtraction(std::span<uint8_t> range) {
  uint8_t previous = kChainSeed;
  for (uint8_t& b : range) {
    b = Byte(b - previous);
    previous = b;
  }
}

void UnchainBySubtraction(std::span<uint8_t> range) {
  uint8_t previous = kChainSeed;
  for (uint8_t& b : range) {
    const uint8_t stored = b;
    b = Byte(b + previous);
    previous = stored;
  }
}

void Reorder(std::span<uint8_t> range) {
  for (size_t g = 0; g + kGroupSize <= range.size(); g += kGroupSize) {
    std::array<uint8_t, kGroupSize> group;
    std::copy_n(range.begin() + g, kGroupSize, group.begin());
    for (size_t k = 0; k < kGroupSize; ++k) range[g + k] = group[kGroupOrder[k]];
  }
}

void RestoreOrder(std::span<uint8_t> range) {
  for (size_t g = 0; g + kGroupSize <= range.size(); g += kGroupSize) {
    std::array<uint8_t, kGroupSize> group;
    std::copy_n(range.begin() + g, kGroupSize, group.begin());
    for (size_t k = 0; k < kGroupSize; ++k) range[g + kGroupOrder[k]] = group[k];
  }
}

// Pass F's chain: a 32-bit state seeded from key byte 12 that takes in
// every byte before the pass (an FNV-1a step). Each byte is masked with the
// state's high byte. As the state follows the unmasked bytes, a damaged
// stored byte garbles every byte after it on the way back, and the wide
// state keeps the damage from dying out: the page checksum sees it,
// wherever it lies.
uint32_t ChainSeed(uint8_t keyByte) {
  return kChainStateSeed ^ keyByte;
}
uint32_t NextChain(uint32_t state, uint8_t plain) {
  return (state ^ plain) * kChainStateFactor;
}
uint8_t ChainMask(uint32_t state) {
  return Byte(state >> 24);
}

void ChainWithKeyByte(std::span<uint8_t> range, uint8_t keyByte) {
  uint32_t state = ChainSeed(keyByte);
  for (uint8_t& b : range) {
    const uint8_t plain = b;
    b ^= ChainMask(state);
    state = NextChain(state, plain);
  }
}

void UnchainWithKeyByte(std::span<uint8_t> range, uint8_t keyByte) {
  uint32_t state = ChainSeed(keyByte);
  for (uint8_t& b : range) {
    b ^= ChainMask(state);
    state = NextChain(state, b);
  }
}

template <class Bytes>
Bytes RangeOf(Bytes bytes, uint16_t from) {
  QX_ASSERT(bytes.size() <= 0xFFFF, "UdbCoder: buffer longer than 0xFFFF bytes");
  return from < bytes.size() ? bytes.subspan(from) : Bytes();
}

}  // namespace

TUdbScrambler::~TUdbScrambler() {
  // Volatile stores, so that the wipe of a dying object is not optimised out.
  volatile uint8_t* key = key_.data();
  for (size_t i = 0; i < key_.size(); ++i) key[i] = 0;
}

void TUdbScrambler::SetKey(std::string_view password) {
  Key key = PaddedPassword(password.substr(0, kMaxPasswordLength));
  MixingPass(key);
  for (int r = 1; r <= kRounds; ++r) Round(key, r);
  key_ = key;
}

uint16_t TUdbScrambler::KeyWord(size_t index) const {
  return static_cast<uint16_t>(key_[2 * index] | key_[2 * index + 1] << 8);
}

void TUdbScrambler::Scramble(std::span<uint8_t> bytes, uint16_t from) const {
  const std::span<uint8_t> range = RangeOf(bytes, from);
  WordPass(range, KeyWord(0), KeyWord(1), Subtract);
  ChainBySubtraction(range);
  WordPass(range, KeyWord(2), KeyWord(3), Xor);
  Reorder(range);
  WordPass(range, KeyWord(4), KeyWord(5), Add);
  ChainWithKeyByte(range, key_[12]);
}

void TUdbScrambler::Unscramble(std::span<uint8_t> bytes, uint16_t from) const {
  const std::span<uint8_t> range = RangeOf(bytes, from);
  UnchainWithKeyByte(range, key_[12]);
  WordPass(range, KeyWord(4), KeyWord(5), Subtract);
  RestoreOrder(range);
  WordPass(range, KeyWord(2), KeyWord(3), Xor);
  UnchainBySubtraction(range);
  WordPass(range, KeyWord(0), KeyWord(1), Add);
}

uint16_t TUdbScrambler::Checksum(std::span<const uint8_t> bytes, uint16_t from) const {
  const std::span<const uint8_t> range = RangeOf(bytes, from);
  uint16_t sum = kChecksumSeed;
  size_t i = 0;
  for (; i + 1 < range.size(); i += 2) sum = static_cast<uint16_t>(sum + (range[i] | range[i + 1] << 8));
  if (i < range.size()) sum = static_cast<uint16_t>(sum + range[i]);
  return sum;
}

}  // namespace qx
