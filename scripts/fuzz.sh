#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs them side by side for FUZZ_SECONDS each (default 60). Fails on any crash, leak, sanitizer report,
# time-out (an input taking over 10 s) or out-of-memory; the input that did it is kept in the work folder.
#
#   scripts/fuzz.sh                                  # every harness, 60 s
#   FUZZ_SECONDS=3600 scripts/fuzz.sh mof_reader     # one harness, an hour
#
# New inputs found are kept in $FUZZ_WORK_DIR (default build-fuzz/fuzz-work), so a longer run goes on
# from where the last one stopped; the seed corpora in fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work=${FUZZ_WORK_DIR:-$build_dir/fuzz-work}

# harness name, seed corpus, dictionary
declare -A corpus=([cimxml_request]=cimxml [mof_reader]=mof [array_request]=array_request [storage_answer]=storage_answer
                   [filter_query]=filter_query)
declare -A dictionary=([cimxml_request]=cimxml [mof_reader]=mof [array_request]=storage_api [storage_answer]=storage_api
                       [filter_query]=query)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(cimxml_request mof_reader array_request storage_answer filter_query)
for name in "${harnesses[@]}"; do
  [ -n "${corpus[$name]:-}" ] || { echo "fuzz: no harness $name (there are: ${!corpus[*]})" >&2; exit 2; }
done

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DKAVEL_FUZZ=ON >/dev/null
targets=()
for name in "${harnesses[@]}"; do targets+=("${name}_fuzzer"); done
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
declare -A pids
for name in "${harnesses[@]}"; do
  mkdir -p "$work/$name/corpus"
  "$build_dir/bin/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="fuzz/dict/${dictionary[$name]}.dict" -artifact_prefix="$work/$name/" \
    "$work/$name/corpus" "fuzz/corpus/${corpus[$name]}" >"$work/$name.log" 2>&1 &
  pids[$name]=$!
done

failed=0
for name in "${harnesses[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo "?")
  coverage=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$work/$name.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || echo "cov: ? ft: ?")
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name passed: $runs runs, $coverage"
  else
    failed=1
    echo "fuzz: $name FAILED (exit $status): see $work/$name.log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/$name.log" | head -5 || true
  fi
done
exit $failed
