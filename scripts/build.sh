#!/usr/bin/env bash
# Configures and builds. BUILD_DIR (default build) and KAVEL_SANITIZE (0/1) choose the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
sanitize=${KAVEL_SANITIZE:-0}
cmake -S . -B "$build_dir" -DKAVEL_SANITIZE=$([ "$sanitize" = 1 ] && echo ON || echo OFF) >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
