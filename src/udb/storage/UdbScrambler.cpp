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
#include <cstring>
#include <utility>

#include "platform/classes/Assert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whole words: the passes take eight bytes of the range at a time as one
// 64-bit value (read and written little-endian, whatever the processor's
// order), four 16-bit words in its lanes, and do the few bytes after the
// last whole eight one by one.
constexpr size_t kChunk = 8;

uint64_t LoadChunk(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, kChunk);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

void StoreChunk(uint8_t* at, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  std::memcpy(at, &value, kChunk);
}

// Where the processor has 16-byte vectors, the parallel passes take sixteen
// bytes at a time (eight words, or sixteen bytes for the byte passes) and
// leave the rest to the eight-byte form below. Vector lanes are the
// processor's order, so they are used only where that order is little-endian.
#if defined(__SSE2__)
constexpr bool kWideLanes = std::endian::native == std::endian::little;
#else
constexpr bool kWideLanes = false;
#endif
constexpr size_t kWideChunk = 16;

#if defined(__SSE2__)
__m128i LoadWide(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
void StoreWide(uint8_t* at, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}
// The last of the sixteen bytes.
uint8_t LastByte(__m128i value) {
  return Byte(static_cast<unsigned>(_mm_extract_epi16(value, 7)) >> 8);
}
// Every odd byte negated modulo 256 (x xor 0xFF minus 0xFF is -x).
__m128i NegateOddBytes(__m128i value) {
  const __m128i odd = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
  return _mm_sub_epi8(_mm_xor_si128(value, odd), odd);
}
#endif

// Lane-wise arithmetic modulo 65536 (or 256 for byte lanes): the top bit
// of each lane is kept out of the addition, so that no carry or borrow
// crosses into the next lane, and put back by exclusive-or.
constexpr uint64_t kWordTops = 0x8000800080008000;
constexpr uint64_t kByteTops = 0x8080808080808080;

uint64_t AddLanes(uint64_t a, uint64_t b, uint64_t tops) {
  return ((a & ~tops) + (b & ~tops)) ^ ((a ^ b) & tops);
}
uint64_t SubtractLanes(uint64_t a, uint64_t b, uint64_t tops) {
  return ((a | tops) - (b & ~tops)) ^ ((a ^ ~b) & tops);
}

// The word operations of the word passes, on one word and on four lanes.
struct Subtract {
  static uint16_t Word(uint16_t word, uint16_t running) { return static_cast<uint16_t>(word - running); }
  static uint64_t Lanes(uint64_t words, uint64_t running) { return SubtractLanes(words, running, kWordTops); }
#if defined(__SSE2__)
  static __m128i Wide(__m128i words, __m128i running) { return _mm_sub_epi16(words, running); }
#endif
};
struct Add {
  static uint16_t Word(uint16_t word, uint16_t running) { return static_cast<uint16_t>(word + running); }
  static uint64_t Lanes(uint64_t words, uint64_t running) { return AddLanes(words, running, kWordTops); }
#if defined(__SSE2__)
  static __m128i Wide(__m128i words, __m128i running) { return _mm_add_epi16(words, running); }
#endif
};
struct Xor {
  static uint16_t Word(uint16_t word, uint16_t running) { return static_cast<uint16_t>(word ^ running); }
  static uint64_t Lanes(uint64_t words, uint64_t running) { return words ^ running; }
#if defined(__SSE2__)
  static __m128i Wide(__m128i words, __m128i running) { return _mm_xor_si128(words, running); }
#endif
};

uint64_t FourWords(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3) {
  return uint64_t{w0} | uint64_t{w1} << 16 | uint64_t{w2} << 32 | uint64_t{w3} << 48;
}

// Applies `Op` to every little-endian word of `range` and a running value
// that starts at `start` and grows by `step` per word; an odd last byte is
// treated as a word with a zero high byte and keeps the low byte of the
// result.
template <class Op>
void WordPass(std::span<uint8_t> range, uint16_t start, uint16_t step) {
  const auto nth = [start, step](size_t n) { return static_cast<uint16_t>(start + n * step); };
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (kWideLanes) {
    const auto lane = [&nth](size_t n) { return static_cast<int16_t>(nth(n)); };
    __m128i running = _mm_setr_epi16(lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), lane(6), lane(7));
    const __m128i chunkStep = _mm_set1_epi16(static_cast<int16_t>(nth(8) - start));
    for (; i + kWideChunk <= range.size(); i += kWideChunk) {
      StoreWide(&range[i], Op::Wide(LoadWide(&range[i]), running));
      running = _mm_add_epi16(running, chunkStep);
    }
  }
#endif
  const size_t word0 = i / 2;  // the index of the next word
  uint64_t running = FourWords(nth(word0), nth(word0 + 1), nth(word0 + 2), nth(word0 + 3));
  const uint16_t fourSteps = nth(4) - start;
  const uint64_t chunkStep = FourWords(fourSteps, fourSteps, fourSteps, fourSteps);
  for (; i + kChunk <= range.size(); i += kChunk) {
    StoreChunk(&range[i], Op::Lanes(LoadChunk(&range[i]), running));
    running = AddLanes(running, chunkStep, kWordTops);
  }
  uint16_t word = static_cast<uint16_t>(running);  // lane 0: the next word's value
  for (; i + 1 < range.size(); i += 2) {
    const uint16_t result = Op::Word(static_cast<uint16_t>(range[i] | range[i + 1] << 8), word);
    range[i] = Byte(result);
    range[i + 1] = Byte(result >> 8);
    word = static_cast<uint16_t>(word + step);
  }
  if (i < range.size()) range[i] = Byte(Op::Word(range[i], word));
}

void ChainBySubtraction(std::span<uint8_t> range) {
  uint8_t previous = kChainSeed;
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (kWideLanes) {
    // Unrolled, output byte k of a chunk is the alternating sum
    // in[k] - in[k-1] + in[k-2] - ... +- in[0] -+ previous, which is
    // (-1)^k (S[k] - previous) with S the running sum of the input bytes
    // taken with odd ones negated: four shifted additions, no chain
    // through the bytes.
    for (; i + kWideChunk <= range.size(); i += kWideChunk) {
      __m128i sums = NegateOddBytes(LoadWide(&range[i]));
      sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 1));
      sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 2));
      sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 4));
      sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 8));
      const __m128i chained = NegateOddBytes(_mm_sub_epi8(sums, _mm_set1_epi8(static_cast<char>(previous))));
      StoreWide(&range[i], chained);
      previous = LastByte(chained);
    }
  }
#endif
  for (; i < range.size(); ++i) {
    range[i] = Byte(range[i] - previous);
    previous = range[i];
  }
}

void UnchainBySubtraction(std::span<uint8_t> range) {
  uint8_t previous = kChainSeed;
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (kWideLanes) {
    for (; i + kWideChunk <= range.size(); i += kWideChunk) {
      const __m128i stored = LoadWide(&range[i]);
      const __m128i before = _mm_or_si128(_mm_slli_si128(stored, 1), _mm_cvtsi32_si128(previous));
      StoreWide(&range[i], _mm_add_epi8(stored, before));
      previous = LastByte(stored);
    }
  }
#endif
  for (; i + kChunk <= range.size(); i += kChunk) {
    const uint64_t stored = LoadChunk(&range[i]);
    // Each byte plus the stored byte before it: the chunk shifted up by one
    // byte, the byte before the chunk entering at the bottom.
    StoreChunk(&range[i], AddLanes(stored, stored << 8 | previous, kByteTops));
    previous = Byte(stored >> 56);
  }
  for (; i < range.size(); ++i) {
    const uint8_t stored = range[i];
    range[i] = Byte(stored + previous);
    previous = stored;
  }
}

// Input byte k of a group goes to output byte kRestoreOrder[k] on the
// way back.
constexpr std::array<uint8_t, kGroupSize> kRestoreOrder = [] {
  std::array<uint8_t, kGroupSize> inverse{};
  for (uint8_t k = 0; k < kGroupSize; ++k) inverse[kGroupOrder[k]] = k;
  return inverse;
}();

// The group of 7 bytes at `at` as the low bytes of one value, and back.
// One read of eight bytes where the range has them: gathering the group
// in a buffer first would make the processor wait for the buffer's stores.
uint64_t LoadGroup(std::span<const uint8_t> range, size_t at) {
  constexpr uint64_t kGroupBytes = (uint64_t{1} << 8 * kGroupSize) - 1;
  if (at + kChunk <= range.size()) return LoadChunk(&range[at]) & kGroupBytes;
  uint8_t group[kChunk] = {};
  std::copy_n(&range[at], kGroupSize, group);
  return LoadChunk(group);
}
void StoreGroup(uint8_t* at, uint64_t value) {
  uint8_t group[kChunk];
  StoreChunk(group, value);
  std::copy_n(group, kGroupSize, at);
}

// Output byte k of the group is input byte order[k]; the shifts are
// constants, so a group costs a few instructions and no table.
template <const std::array<uint8_t, kGroupSize>& order, size_t... k>
uint64_t Permute(uint64_t group, std::index_sequence<k...>) {
  return ((((group >> 8 * order[k]) & 0xFF) << 8 * k) | ...);
}

#if defined(__SSE2__)
// Sixteen bytes moved `shift` places: byte k of the result is byte
// k + shift of `bytes` (zero where that lies outside).
template <int shift>
__m128i ShiftBytes(__m128i bytes) {
  if constexpr (shift > 0) return _mm_srli_si128(bytes, shift);
  if constexpr (shift < 0) return _mm_slli_si128(bytes, -shift);
  if constexpr (shift == 0) return bytes;
}

// The bytes k and k + 7 of sixteen: the places that output byte k of two
// groups side by side takes.
constexpr std::array<std::array<uint8_t, kWideChunk>, kGroupSize + 1> kPlaceMasks = [] {
  std::array<std::array<uint8_t, kWideChunk>, kGroupSize + 1> masks{};
  for (size_t k = 0; k < kGroupSize; ++k) masks[k][k] = masks[k][k + kGroupSize] = 0xFF;
  // The last entry: the two bytes after the two groups.
  masks[kGroupSize][2 * kGroupSize] = masks[kGroupSize][2 * kGroupSize + 1] = 0xFF;
  return masks;
}();

// Two whole groups at the start of sixteen bytes reordered, the two bytes
// after them kept: each output place takes its input from a fixed number
// of places away, so a shift and a mask per place do both groups at once.
template <const std::array<uint8_t, kGroupSize>& order, size_t... k>
__m128i PermuteTwoGroups(__m128i bytes, std::index_sequence<k...>) {
  __m128i result = _mm_and_si128(bytes, LoadWide(kPlaceMasks[kGroupSize].data()));
  ((result = _mm_or_si128(result, _mm_and_si128(ShiftBytes<int{order[k]} - int{k}>(bytes),
                                                LoadWide(kPlaceMasks[k].data())))),
   ...);
  return result;
}
#endif

template <const std::array<uint8_t, kGroupSize>& order>
void PermuteGroups(std::span<uint8_t> range) {
  size_t g = 0;
#if defined(__SSE2__)
  // Each step's sixteen bytes are taken before the step before stores its
  // own, which overlap them by two: a read that straddles a store still
  // on its way would wait for it.
  if (kWideChunk <= range.size()) {
    __m128i bytes = LoadWide(&range[0]);
    for (; g + kWideChunk <= range.size(); g += 2 * kGroupSize) {
      const size_t after = g + 2 * kGroupSize;
      const __m128i next = after + kWideChunk <= range.size() ? LoadWide(&range[after]) : bytes;
      StoreWide(&range[g], PermuteTwoGroups<order>(bytes, std::make_index_sequence<kGroupSize>()));
      bytes = next;
    }
  }
#endif
  for (; g + kGroupSize <= range.size(); g += kGroupSize)
    StoreGroup(&range[g], Permute<order>(LoadGroup(range, g), std::make_index_sequence<kGroupSize>()));
}

void Reorder(std::span<uint8_t> range) {
  PermuteGroups<kGroupOrder>(range);
}

void RestoreOrder(std::span<uint8_t> range) {
  PermuteGroups<kRestoreOrder>(range);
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

// ChainWithKeyByte over four ranges of `length` bytes at once, the first
// at `first` and each `stride` bytes after the one before: four chains
// apart, so that one's multiplication runs while the others wait. Bytes are
// taken and stored one by one: a load and a store cost less than picking a
// byte out of a wider word and putting it back.
void ChainFourWithKeyByte(uint8_t* first, size_t stride, size_t length, uint8_t keyByte) {
  uint8_t* const p0 = first;
  uint8_t* const p1 = first + stride;
  uint8_t* const p2 = first + 2 * stride;
  uint8_t* const p3 = first + 3 * stride;
  uint32_t s0 = ChainSeed(keyByte), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b0 = p0[i], b1 = p1[i], b2 = p2[i], b3 = p3[i];
    p0[i] = Byte(b0 ^ ChainMask(s0));
    p1[i] = Byte(b1 ^ ChainMask(s1));
    p2[i] = Byte(b2 ^ ChainMask(s2));
    p3[i] = Byte(b3 ^ ChainMask(s3));
    s0 = NextChain(s0, b0);
    s1 = NextChain(s1, b1);
    s2 = NextChain(s2, b2);
    s3 = NextChain(s3, b3);
  }
}

// Each state waits for the one before, so this loop's speed is the length
// of that wait: state xor plain is taken as state xor stored xor the
// state's high byte, whose first two terms do not wait for the mask.
void UnchainWithKeyByte(std::span<uint8_t> range, uint8_t keyByte) {
  uint32_t state = ChainSeed(keyByte);
  for (uint8_t& b : range) {
    const uint8_t stored = b;
    b = Byte(stored ^ ChainMask(state));
    state = ((state ^ stored) ^ ChainMask(state)) * kChainStateFactor;
  }
}

// UnchainWithKeyByte over four ranges laid out as for ChainFourWithKeyByte.
void UnchainFourWithKeyByte(uint8_t* first, size_t stride, size_t length, uint8_t keyByte) {
  uint8_t* const p0 = first;
  uint8_t* const p1 = first + stride;
  uint8_t* const p2 = first + 2 * stride;
  uint8_t* const p3 = first + 3 * stride;
  uint32_t s0 = ChainSeed(keyByte), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b0 = Byte(p0[i] ^ ChainMask(s0)), b1 = Byte(p1[i] ^ ChainMask(s1)),
                  b2 = Byte(p2[i] ^ ChainMask(s2)), b3 = Byte(p3[i] ^ ChainMask(s3));
    p0[i] = b0;
    p1[i] = b1;
    p2[i] = b2;
    p3[i] = b3;
    s0 = NextChain(s0, b0);
    s1 = NextChain(s1, b1);
    s2 = NextChain(s2, b2);
    s3 = NextChain(s3, b3);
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
  WordPass<Subtract>(range, KeyWord(0), KeyWord(1));
  ChainBySubtraction(range);
  WordPass<Xor>(range, KeyWord(2), KeyWord(3));
  Reorder(range);
  WordPass<Add>(range, KeyWord(4), KeyWord(5));
  ChainWithKeyByte(range, key_[12]);
}

void TUdbScrambler::ScramblePages(std::span<uint8_t> pages, size_t pageSize) const {
  constexpr size_t kSideBySide = 4;
  const size_t count = pages.size() / pageSize;
  for (size_t p = 0; p < count; ++p) {
    const std::span<uint8_t> range = RangeOf(pages.subspan(p * pageSize, pageSize), 0);
    WordPass<Subtract>(range, KeyWord(0), KeyWord(1));
    ChainBySubtraction(range);
    WordPass<Xor>(range, KeyWord(2), KeyWord(3));
    Reorder(range);
    WordPass<Add>(range, KeyWord(4), KeyWord(5));
  }
  size_t p = 0;
  for (; p + kSideBySide <= count; p += kSideBySide)
    ChainFourWithKeyByte(&pages[p * pageSize], pageSize, pageSize, key_[12]);
  for (; p < count; ++p) ChainWithKeyByte(pages.subspan(p * pageSize, pageSize), key_[12]);
}

void TUdbScrambler::Unscramble(std::span<uint8_t> bytes, uint16_t from) const {
  const std::span<uint8_t> range = RangeOf(bytes, from);
  UnchainWithKeyByte(range, key_[12]);
  WordPass<Subtract>(range, KeyWord(4), KeyWord(5));
  RestoreOrder(range);
  WordPass<Xor>(range, KeyWord(2), KeyWord(3));
  UnchainBySubtraction(range);
  WordPass<Add>(range, KeyWord(0), KeyWord(1));
}

void TUdbScrambler::UnscramblePages(std::span<uint8_t> pages, size_t pageSize) const {
  constexpr size_t kSideBySide = 4;
  const size_t count = pages.size() / pageSize;
  size_t p = 0;
  for (; p + kSideBySide <= count; p += kSideBySide)
    UnchainFourWithKeyByte(&pages[p * pageSize], pageSize, RangeOf(pages.subspan(p * pageSize, pageSize), 0).size(),
                           key_[12]);
  for (size_t q = p; q < count; ++q) UnchainWithKeyByte(RangeOf(pages.subspan(q * pageSize, pageSize), 0), key_[12]);
  for (size_t q = 0; q < count; ++q) {
    const std::span<uint8_t> range = RangeOf(pages.subspan(q * pageSize, pageSize), 0);
    WordPass<Subtract>(range, KeyWord(4), KeyWord(5));
    RestoreOrder(range);
    WordPass<Xor>(range, KeyWord(2), KeyWord(3));
    UnchainBySubtraction(range);
    WordPass<Add>(range, KeyWord(0), KeyWord(1));
  }
}

uint16_t TUdbScrambler::Checksum(std::span<const uint8_t> bytes, uint16_t from) const {
  const std::span<const uint8_t> range = RangeOf(bytes, from);
  // Whole words: the even and the odd words of each chunk are added in two
  // 32-bit lanes, which cannot overflow within a range of at most 0xFFFF
  // bytes; the lanes meet at the end, modulo 65536.
  constexpr uint64_t kEvenWords = 0x0000FFFF0000FFFF;
  uint64_t lanes = 0;
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (kWideLanes) {
    // The same in four 32-bit lanes of sixteen bytes.
    const __m128i lowWords = _mm_set1_epi32(0xFFFF);
    __m128i sums = _mm_setzero_si128();
    for (; i + kWideChunk <= range.size(); i += kWideChunk) {
      const __m128i words = LoadWide(&range[i]);
      sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_and_si128(words, lowWords), _mm_srli_epi32(words, 16)));
    }
    uint32_t four[4];
    std::memcpy(four, &sums, sizeof four);
    lanes = (uint64_t{four[0]} + four[1] + four[2] + four[3]) & 0xFFFF;  // only the sum modulo 65536 counts
  }
#endif
  for (; i + kChunk <= range.size(); i += kChunk) {
    const uint64_t words = LoadChunk(&range[i]);
    lanes += (words & kEvenWords) + (words >> 16 & kEvenWords);
  }
  uint16_t sum = static_cast<uint16_t>(kChecksumSeed + lanes + (lanes >> 32));
  for (; i + 1 < range.size(); i += 2) sum = static_cast<uint16_t>(sum + (range[i] | range[i + 1] << 8));
  if (i < range.size()) sum = static_cast<uint16_t>(sum + range[i]);
  return sum;
}

}  // namespace qx
