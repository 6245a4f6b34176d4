#!/usr/bin/env bash
# Builds the cipher library, libsqlcipher.so.0, once per machine. setup.sh
# installs what it needs first (Debian's crypto library and SQLite headers).
#
# The source is the SQLCipher amalgamation in the npm package named in
# sqlcipher.version, fetched with `npm pack` and checked against the checksum
# there. The library is built into a cache outside the repository, keyed by
# that checksum (CMake looks for it there), so a second run reuses it. It is
# built outside the project's warning flags: the amalgamation is not our code.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
read -r package version checksum <"$here/sqlcipher.version"

cache="${XDG_CACHE_HOME:-$HOME/.cache}/qx/sqlcipher-$checksum"
library="$cache/libsqlcipher.so.0"
if [ -f "$library" ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "setup: fetching $package@$version"
(cd "$work" && npm pack --silent "$package@$version" >/dev/null)
tarball=("$work"/*.tgz)
actual="$(sha256sum "${tarball[0]}" | cut -d' ' -f1)"
if [ "$actual" != "$checksum" ]; then
  echo "setup: $package@$version has checksum $actual, expected $checksum; the cipher library is not built" >&2
  exit 1
fi

echo "setup: building libsqlcipher.so.0 (a minute or two)"
tar -xzf "${tarball[0]}" -C "$work" package/deps/sqlcipher-amalgamation
# -Wl,-Bsymbolic binds the library's calls of its own entry points inside it:
# without it they would go to a plain SQLite already in the global scope.
# SQLCIPHER_OMIT_DEFAULT_LOGGING keeps the library's log off standard error.
# The amalgamation uses uint64_t without including <stdint.h> on Linux.
gcc -O2 -fPIC -shared -w -include stdint.h -o "$work/libsqlcipher.so.0" \
  -D_GNU_SOURCE -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL \
  -DSQLITE_EXTRA_INIT=sqlcipher_extra_init -DSQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown \
  -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 -DSQLCIPHER_OMIT_DEFAULT_LOGGING \
  "$work/package/deps/sqlcipher-amalgamation/sqlite3.c" \
  -Wl,-soname,libsqlcipher.so.0 -Wl,-Bsymbolic -lcrypto -lpthread -ldl -lm

# Moved into place last, so an interrupted build leaves no library behind.
mkdir -p "$cache"
mv "$work/libsqlcipher.so.0" "$library.part"
mv "$library.part" "$library"
echo "setup: $library"
