#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# non-interactive: packages already present are left alone, and the package
# lists are refreshed only when something has to be installed.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  python3
  libgtest-dev
  libgmock-dev
  libpugixml-dev
  libxml2-dev
  nlohmann-json3-dev
  libbenchmark-dev
  clang
  libclang-rt-14-dev
  lld
  libcereal-dev
  libsqlite3-0
  libsqlite3-dev
  libssl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The SQLite libraries: Debian's plain one, and the cipher library built once
# per machine.
bash "$(dirname "${BASH_SOURCE[0]}")/sqlcipher.sh"
