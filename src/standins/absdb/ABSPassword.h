// How a database file keeps its password: never in the clear, but as a
// random salt and the SHA-256 digest of salt and password, both as
// lower-case hexadecimal text. An empty password keeps nothing (the file
// opens with any password).
//
// Pure functions apart from the salt's randomness; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qx::absdb {

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

struct TABSPasswordRecord {
  std::string Salt;    // hexadecimal, empty for no password
  std::string Digest;  // hexadecimal, empty for no password
};

// A record for `password` with a fresh salt.
TABSPasswordRecord MakePasswordRecord(std::string_view password);
// Whether `password` opens a file that keeps `record`.
bool PasswordMatches(const TABSPasswordRecord& record, std::string_view password);

}  // namespace qx::absdb
