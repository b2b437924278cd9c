#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (ctest, all of them in parallel).
#
# Settings (environment):
#   BUILD_DIR       build directory (default build)
#   KAVEL_SANITIZE  1: build with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") ;;
  -h|--help) sed -n '2,/^set/p' scripts/test.sh | sed -n '/^#/s/^# \{0,1\}//p'; exit 0 ;;
  *) echo "usage: scripts/test.sh [--help] (one test: ctest --test-dir build -R NAME)" >&2; exit 2 ;;
esac
scripts/setup.sh
scripts/build.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 600
