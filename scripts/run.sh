#!/usr/bin/env bash
# Installs what is missing, builds, writes a ready configuration into run/ (first run only), starts the
# storage system simulator and the object manager on loopback and keeps them running until Ctrl-C.
#
# Settings (environment):
#   KAVEL_PASSWORD    password of the object manager's user "kavel" (default: generated on the first run
#                     and printed once); setting it on a later run changes the password
#   KAVEL_CIM_PORT    HTTP port of the object manager (default 5988)
#   KAVEL_ARRAY_PORT  port of the simulator's management API (default 8080)
#   KAVEL_TGT=1       also start a private tgtd (needs root) on which the simulator realises every iSCSI view
#                     as a real iSCSI target (portal 127.0.0.1:KAVEL_ISCSI_PORT, default 3260; the tgt
#                     package's own tgtd holds 3260 where systemd runs: stop it, or choose another port)
#   BUILD_DIR         build directory (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

case "${1:-}" in
  "") ;;
  -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' scripts/run.sh; exit 0 ;;
  *) echo "scripts/run.sh takes no arguments, only the settings in the environment (scripts/run.sh --help)" >&2; exit 2 ;;
esac

cim_port=${KAVEL_CIM_PORT:-5988}
array_port=${KAVEL_ARRAY_PORT:-8080}
iscsi_port=${KAVEL_ISCSI_PORT:-3260}
# The ports go into configuration files and sed expressions: only plain numbers may.
for setting in "KAVEL_CIM_PORT=$cim_port" "KAVEL_ARRAY_PORT=$array_port" "KAVEL_ISCSI_PORT=$iscsi_port"; do
  value=${setting#*=}
  if ! [[ "$value" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$value" -gt 65535 ]; then
    echo "${setting%%=*} must be a port number from 1 to 65535, not \"$value\"" >&2
    exit 1
  fi
done
# The password goes into run/wbemcli.ind as part of a URL, where wbemcli ends it at an "@".
if [[ "${KAVEL_PASSWORD:-}" == *[@$'\n']* ]]; then
  echo "KAVEL_PASSWORD must not hold \"@\" or a line break: wbemcli could not use it from run/wbemcli.ind" >&2
  exit 1
fi

run="$root/run"
# One run at a time: a second one would overwrite the running servers' files and logs in run/. The servers
# inherit the lock, so it holds as long as any of them is left running.
(umask 077 && mkdir -p "$run" && touch "$run/run.lock")
exec 9>>"$run/run.lock"
if ! flock -n 9; then
  echo "scripts/run.sh is already running with $run (Ctrl-C in its shell stops it)" >&2
  exit 1
fi

tgt=${KAVEL_TGT:-0}
if [ "$tgt" = 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "KAVEL_TGT=1 needs root: tgtd runs as root" >&2
  exit 1
fi
# A port another program holds would stop a server only after the build: say so now.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
refuse_port_in_use() { # port variable what
  if port_in_use "$1"; then
    echo "port $1 on 127.0.0.1, for $3, is in use by another program: stop that program, or choose another port with $2 ($2=PORT scripts/run.sh)" >&2
    exit 1
  fi
}
refuse_port_in_use "$cim_port" KAVEL_CIM_PORT "the object manager"
refuse_port_in_use "$array_port" KAVEL_ARRAY_PORT "the simulator"
if [ "$tgt" = 1 ]; then
  # The tgt package starts a system tgtd on 3260 where systemd runs (systemctl disable --now tgt stops it).
  refuse_port_in_use "$iscsi_port" KAVEL_ISCSI_PORT "the iSCSI portal of the private tgtd (a system tgtd?)"
fi

scripts/setup.sh
scripts/build.sh

build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
bin="$build_dir/bin"
provider_dir="$build_dir/lib"
cim_user=kavel

umask 077
mkdir -p "$run"
chmod 700 "$run"

random_password() { head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20; }

# ---------------------------------------------------------------- storage system simulator
if [ ! -f "$run/array.toml" ]; then
  array_password=$(random_password)
  cat > "$run/array.toml" <<TOML
# The simulator's configuration; it holds the management API's password, so only its owner may read it.
[auth]
user = "admin"
password = "$array_password"

[system]
name = "array1"
id = "sn0001"

[server]
listen = "127.0.0.1"
TOML
  cat > "$run/storage-systems.toml" <<TOML
# The storage systems the object manager manages (docs/configuration.md).
[storage-system.array1]
address = "127.0.0.1"
port = $array_port
transport = "http"
user = "admin"
password = "$array_password"
TOML
fi
chmod 600 "$run/array.toml" "$run/storage-systems.toml"
# The port may differ from the one of the first run.
sed -i "s/^port = .*/port = $array_port/" "$run/storage-systems.toml"

# Each LUN has a sparse backing file, so that tgt mode can serve its data.
if [ ! -f "$run/array.db" ]; then
  mkdir -p "$run/luns"
  for n in 0 1 2 3; do
    truncate -s 1G "$run/luns/lun$n.img"
    "$bin/kavel-array" seed-lun --db "$run/array.db" --path "/vol/vol0/lun$n" \
      --uuid "6000c29a-0000-4000-8000-00000000000$n" --size $((1024 * 1024 * 1024)) \
      --backing-file "$run/luns/lun$n.img" >/dev/null
  done
fi
# The [tgt] section comes last and is written afresh on every run.
sed -i '/^\[tgt\]/,$d' "$run/array.toml"

# ---------------------------------------------------------------- object manager
new_password=${KAVEL_PASSWORD:-}
generated=0
if [ ! -f "$run/users" ] && [ -z "$new_password" ]; then
  new_password=$(random_password)
  generated=1
fi
if [ -n "$new_password" ]; then
  if ! output=$(printf '%s\n' "$new_password" | "$bin/kavel-cimserver" passwd --users "$run/users" --user "$cim_user" 2>&1); then
    echo "$output" >&2
    exit 1
  fi
  # wbemcli reads the credentials from this file (WBEMCLI_IND), so they stay off command lines.
  printf 'kavel: http://%s:%s@127.0.0.1:%s\n' "$cim_user" "$new_password" "$cim_port" > "$run/wbemcli.ind"
fi
chmod 600 "$run/users"
if [ -f "$run/wbemcli.ind" ]; then
  chmod 600 "$run/wbemcli.ind"
  sed -i "s/@127\.0\.0\.1:[0-9]*$/@127.0.0.1:$cim_port/" "$run/wbemcli.ind"
else
  echo "run/wbemcli.ind is missing: KAVEL_PASSWORD=... scripts/run.sh sets a password and writes it again" >&2
fi

# ---------------------------------------------------------------- start and wait
pids=()
tgtd_control_port=""
tgtd_pid=""
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$tgtd_control_port" ]; then
    array/scripts/tgtd-fixture.sh stop --control-port "$tgtd_control_port" --pid "$tgtd_pid" || true
  fi
  echo "stopped"
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

wait_for_line() { # file pattern what
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || { echo "$3 stopped; its log:" >&2; cat "$1" >&2; return 1; }; done
    sleep 0.1
  done
  echo "$3 did not start within 30 s; its log:" >&2
  cat "$1" >&2
  return 1
}

array_options=()
if [ "$tgt" = 1 ]; then
  if ! tgtd_line=$(array/scripts/tgtd-fixture.sh start --portal-port "$iscsi_port" --log "$run/tgtd.log"); then
    echo "the private tgtd did not start on port $iscsi_port (KAVEL_ISCSI_PORT chooses another: KAVEL_ISCSI_PORT=PORT scripts/run.sh)" >&2
    exit 1
  fi
  tgtd_control_port=$(sed -n 's/.*control-port=\([0-9]*\).*/\1/p' <<<"$tgtd_line")
  tgtd_pid=$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$tgtd_line")
  printf '[tgt]\nenabled = true\ncontrol-port = %s\n' "$tgtd_control_port" >> "$run/array.toml"
  array_options+=(--tgt)
fi

: > "$run/array.log"
"$bin/kavel-array" serve --db "$run/array.db" --config "$run/array.toml" --port "$array_port" "${array_options[@]}" \
  >>"$run/array.log" 2>&1 &
pids+=($!)
wait_for_line "$run/array.log" "listening on http" "the simulator"

: > "$run/cimserver.out"
KAVEL_STORAGE_SYSTEMS="$run/storage-systems.toml" KAVEL_STATE_DIRECTORY="$run/state" "$bin/kavel-cimserver" --listen 127.0.0.1 --port "$cim_port" \
  --users "$run/users" --schema "$root/schema" --providers "$root/schema/providers.toml" --provider-dir "$provider_dir" \
  --log-file "$run/cimserver.log" >>"$run/cimserver.out" 2>&1 &
pids+=($!)
wait_for_line "$run/cimserver.out" "listening on http" "the object manager"

cat <<INFO

KAVEL is running:
  storage system simulator  http://127.0.0.1:$array_port  (log run/array.log, state run/array.db)
  object manager            http://127.0.0.1:$cim_port    (log run/cimserver.log), namespace root/kavel
INFO
[ "$tgt" = 1 ] && echo "  iSCSI targets (tgtd)      iscsi://127.0.0.1:$iscsi_port/  (log run/tgtd.log)"
if [ $generated = 1 ]; then
  echo "  user \"$cim_user\", password (shown this once): $new_password"
elif [ -n "$new_password" ]; then
  echo "  user \"$cim_user\" with the password of KAVEL_PASSWORD"
else
  echo "  user \"$cim_user\" with the password set before (KAVEL_PASSWORD=... scripts/run.sh sets a new one)"
fi
cat <<INFO

Try it (README.md shows more):
  export WBEMCLI_IND=$run/wbemcli.ind
  wbemcli ei -nl 'kavel/root/kavel:KAVEL_StorageSystem'

Ctrl-C stops both.
INFO

# Runs until Ctrl-C or until one of the two ends.
wait -n "${pids[@]}" || true
echo "one of the servers ended; stopping the other" >&2
exit 1
