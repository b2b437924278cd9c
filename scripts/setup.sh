#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with. As root it installs what is
# missing; otherwise it prints the exact install line and stops.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev libcurl4-openssl-dev libmicrohttpd-dev libgnutls28-dev
  libsqlite3-dev sqlite3 libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev libcrypt-dev
  libsystemd-dev libpam0g-dev
  # the object manager's allocator (server/CMakeLists.txt)
  libjemalloc-dev
  sblim-wbemcli tgt libiscsi-bin openssl curl procps
  # the Debian package (cpack's DEB generator runs dpkg-shlibdeps; packaging/check-package.sh)
  dpkg-dev
  # clang and its sanitizer and fuzzer runtimes: only for the libFuzzer build of the request parsers
  # (scripts/fuzz.sh, CI's fuzz step); the normal and sanitizer builds use g++
  clang-14 libclang-rt-14-dev
  locales-all
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
