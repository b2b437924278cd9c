#!/usr/bin/env bash
# The run command's answers that come before it installs or builds anything: --help, a wrong argument or
# port, a second run while one holds run/, and a port another program holds. Each case runs a copy of scripts/run.sh in a tree of its
# own, started from its scripts folder, which has no setup or build script: a case that got that far would
# fail with another message.
set -uo pipefail
source_script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/run.sh"
failures=0

# A listener on a free loopback port, as another program holding a port: its port in held_port, its
# process in holder.
hold_a_port() {
  local file
  file=$(mktemp)
  python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(30)' \
    >"$file" & holder=$!
  for _ in $(seq 50); do [ -s "$file" ] && break; sleep 0.1; done
  held_port=$(cat "$file")
  rm -f "$file"
}

# case name | environment (@HELD@: a port another program holds) | arguments | expected status | text the
# output must hold (@HELD@ as well)
run_case() {
  local name=$1 environment=$2 arguments=$3 status=$4 text=$5 tree output actual holder=""
  tree=$(mktemp -d)
  mkdir "$tree/scripts" && cp "$source_script" "$tree/scripts/run.sh"
  if [ "$name" = "second run" ]; then
    (umask 077 && mkdir "$tree/run")
    (exec 9>>"$tree/run/run.lock" && flock 9 && exec sleep 30) & holder=$!
    for _ in $(seq 50); do flock -n "$tree/run/run.lock" true || break; sleep 0.1; done
  fi
  if [[ "$environment" == *@HELD@* ]]; then
    hold_a_port
    environment=${environment//@HELD@/$held_port}
    text=${text//@HELD@/$held_port}
  fi
  output=$(cd "$tree/scripts" && env $environment bash ./run.sh $arguments 2>&1); actual=$?
  [ -n "$holder" ] && { kill "$holder"; wait "$holder" 2>/dev/null; }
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
run_case "cim port in use" "KAVEL_CIM_PORT=@HELD@" "" 1 \
  "port @HELD@ on 127.0.0.1, for the object manager, is in use by another program: stop that program, or choose another port with KAVEL_CIM_PORT"
run_case "array port in use" "KAVEL_ARRAY_PORT=@HELD@ KAVEL_CIM_PORT=1" "" 1 \
  "port @HELD@ on 127.0.0.1, for the simulator, is in use by another program"
if [ "$(id -u)" = 0 ]; then
  run_case "iSCSI port in use" "KAVEL_TGT=1 KAVEL_ISCSI_PORT=@HELD@ KAVEL_CIM_PORT=1 KAVEL_ARRAY_PORT=2" "" 1 \
    "port @HELD@ on 127.0.0.1, for the iSCSI portal of the private tgtd (a system tgtd?), is in use by another program: stop that program, or choose another port with KAVEL_ISCSI_PORT"
else
  run_case "tgt needs root" "KAVEL_TGT=1" "" 1 "KAVEL_TGT=1 needs root"
fi
exit $((failures > 0))
