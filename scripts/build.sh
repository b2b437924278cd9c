#!/usr/bin/env bash
# Configures and builds. BUILD_DIR (default build) and KAVEL_SANITIZE (0/1) choose the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
sanitize=${KAVEL_SANITIZE:-0}
# One compiler per processor, as far as the memory available holds them (with room to spare: a sanitizer
# build's compiler was measured at 0.6 GB for the largest test files), so that a machine busy with other
# work slows the build down instead of having compilers killed for memory.
per_job_kb=1048576
available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
jobs=$(nproc)
if [ "${available_kb:-0}" -gt 0 ]; then
  by_memory=$(( available_kb / per_job_kb ))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
cmake -S . -B "$build_dir" -DKAVEL_SANITIZE=$([ "$sanitize" = 1 ] && echo ON || echo OFF) >/dev/null
cmake --build "$build_dir" -j"$jobs"
