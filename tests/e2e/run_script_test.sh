#!/usr/bin/env bash
# The run command's answers that come before it installs or builds anything: --help, a wrong argument or
# port, and a second run while one holds run/. Each case runs a copy of scripts/run.sh in a tree of its
# own, started from its scripts folder, which has no setup or build script: a case that got that far would
# fail with another message.
set -uo pipefail
source_script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/run.sh"
failures=0

# case name | environment | arguments | expected status | text the output must hold
run_case() {
  local name=$1 environment=$2 arguments=$3 status=$4 text=$5 tree output actual
  tree=$(mktemp -d)
  mkdir "$tree/scripts" && cp "$source_script" "$tree/scripts/run.sh"
  if [ "$name" = "second run" ]; then
    (umask 077 && mkdir "$tree/run")
    (exec 9>>"$tree/run/run.lock" && flock 9 && exec sleep 30) & holder=$!
    for _ in $(seq 50); do flock -n "$tree/run/run.lock" true || break; sleep 0.1; done
  fi
  output=$(cd "$tree/scripts" && env $environment bash ./run.sh $arguments 2>&1); actual=$?
  [ "$name" = "second run" ] && { kill "$holder"; wait "$holder" 2>/dev/null; }
  if [ "$actual" != "$status" ] || [[ "$output" != *"$text"* ]]; then
    echo "FAIL $name: status $actual (expected $status), output:"; echo "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  rm -rf "$tree"
}

run_case "help"         ""                      "--help" 0 "KAVEL_CIM_PORT    HTTP port of the object manager"
run_case "short help"   ""                      "-h"     0 "Settings (environment):"
run_case "argument"     ""                      "start"  2 "scripts/run.sh takes no arguments"
run_case "port"         "KAVEL_CIM_PORT=59x"    ""       1 'KAVEL_CIM_PORT must be a port number from 1 to 65535, not "59x"'
run_case "password"     "KAVEL_PASSWORD=a@b"    ""       1 'KAVEL_PASSWORD must not hold "@" or a line break'
run_case "second run"   ""                      ""       1 "scripts/run.sh is already running with"
exit $((failures > 0))
