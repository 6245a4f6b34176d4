/*
 * Computes SHA-256 in plain C++ and uses it for password records. Sha256Hex pads the input, feeds
 * each 64-byte block to Compress and writes the state out as hex. MakePasswordRecord hashes a
 * fresh random salt's hex text followed by the password. PasswordMatches repeats that hash with
 * the stored salt and compares the digests without stopping early.
 */
#include "standins/absdb/ABSPassword.h"

#include <array>
#include <cstdint>
#include <random>

namespace qx::absdb {

namespace {

// One constant per round; round i of Compress adds kRound[i] into t1.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined in C++; every call here uses 2 to
// 25.
uint32_t Rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

void Compress(std::array<uint32_t, 8>& h, const unsigned char* block) {
  uint32_t w[64];
  // Block bytes are read as big-endian 32-bit words.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  // Expands the block's 16 words to 64, one for each round.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // k is the eighth working variable, not a round constant.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const uint32_t out[8] = {a, b, c, d, e, f, g, k};
  // Adding the block's result to the previous state chains the blocks together.
  for (int i = 0; i < 8; ++i) h[i] += out[i];
}

std::string Hex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // High nibble first, so byte 0xA7 gives "a7".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Compares without stopping at the first difference.
bool SameDigest(std::string_view a, std::string_view b) {
  // Lengths are not hidden; a digest from Sha256Hex is always 64 characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR-ing every XOR keeps the loop running to the end, whatever position differs first.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string padded(data);
  padded += '\x80';
  while (padded.size() % 64 != 56) padded += '\0';
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // The bit count goes in most significant byte first.
  for (int i = 7; i >= 0; --i) padded += static_cast<char>(bits >> (8 * i));
  for (size_t at = 0; at < padded.size(); at += 64)
    Compress(h, reinterpret_cast<const unsigned char*>(padded.data() + at));
  unsigned char digest[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  return Hex(digest, sizeof digest);
}

TABSPasswordRecord MakePasswordRecord(std::string_view password) {
  // An empty record stores no password, and PasswordMatches then accepts any input.
  if (password.empty()) return {};
  std::random_device random;
  unsigned char salt[16];
  // Only the low 8 bits of each random_device draw are kept; 16 bytes give a salt of 32 hex
  // characters.
  for (unsigned char& byte : salt) byte = static_cast<unsigned char>(random());
  TABSPasswordRecord record;
  record.Salt = Hex(salt, sizeof salt);
  // The digest covers the salt's hex text, not its raw bytes, followed by the password.
  record.Digest = Sha256Hex(record.Salt + std::string(password));
  return record;
}

bool PasswordMatches(const TABSPasswordRecord& record, std::string_view password) {
  if (record.Digest.empty()) return true;
  // Recomputes the digest with the stored salt; a different password gives a different digest.
  return SameDigest(record.Digest, Sha256Hex(record.Salt + std::string(password)));
}

}  // namespace qx::absdb
