#!/usr/bin/env bash
# A private tgtd for tests and demos: its own control port, an iSCSI portal on 127.0.0.1.
#
#   tgtd-fixture.sh start [--portal-port N] [--control-port N] [--log FILE]
#       starts tgtd in the background and prints one line:
#       control-port=C portal=127.0.0.1:P pid=PID log=FILE
#   tgtd-fixture.sh stop --control-port C [--pid PID]
#       takes every target offline and deletes it, then the system (tgtd ignores a plain
#       terminate while targets exist); kills PID if tgtd has not ended after 10 seconds.
#
# The simulator uses it with: kavel-array serve --tgt ... and [tgt] control-port = C in its configuration.
set -euo pipefail

die() { echo "tgtd-fixture: $*" >&2; exit 1; }

free_port() {
    # A port on 127.0.0.1 that nothing listens on: ask the kernel for one and let it go again.
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
        echo $((20000 + RANDOM % 20000))
}

start() {
    local portal_port="" control_port="" log=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --portal-port) portal_port=$2; shift 2 ;;
            --control-port) control_port=$2; shift 2 ;;
            --log) log=$2; shift 2 ;;
            *) die "unknown option $1" ;;
        esac
    done
    command -v tgtd >/dev/null || die "tgtd is not installed (package tgt)"
    [ "$(id -u)" -eq 0 ] || die "tgtd needs root"
    [ -n "$portal_port" ] || portal_port=$(free_port)
    [ -n "$control_port" ] || control_port=$((1000 + RANDOM % 31000))   # tgtd accepts 0..32767
    [[ "$portal_port" =~ ^[0-9]+$ && "$control_port" =~ ^[0-9]+$ ]] || die "ports are numbers"
    mkdir -p /var/run/tgtd
    [ -n "$log" ] || log=$(mktemp /tmp/kavel-tgtd-XXXXXX.log)
    if tgtadm -C "$control_port" --mode target --op show >/dev/null 2>&1; then
        die "a tgtd already answers on control port $control_port"
    fi
    # The log is appended to: only what this tgtd writes tells whether its portal is bound.
    local log_start
    log_start=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
    tgtd -f -C "$control_port" --iscsi "portal=127.0.0.1:$portal_port" </dev/null >>"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 1 100); do
        if tgtadm -C "$control_port" --mode target --op show >/dev/null 2>&1; then
            if tail -c +"$log_start" "$log" | grep -q "failed to create/bind"; then
                stop --control-port "$control_port" --pid "$pid"
                die "portal port $portal_port is in use; see $log"
            fi
            echo "control-port=$control_port portal=127.0.0.1:$portal_port pid=$pid log=$log"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || die "tgtd ended at start (port in use?)"
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    die "tgtd did not answer within 10 seconds"
}

stop() {
    local control_port="" pid=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --control-port) control_port=$2; shift 2 ;;
            --pid) pid=$2; shift 2 ;;
            *) die "unknown option $1" ;;
        esac
    done
    [[ "$control_port" =~ ^[0-9]+$ ]] || die "stop needs --control-port N"
    local tgtadm=(tgtadm -C "$control_port")
    "${tgtadm[@]}" --op update --mode sys --name State --value offline >/dev/null 2>&1 || true
    local tid
    for tid in $("${tgtadm[@]}" --lld iscsi --mode target --op show 2>/dev/null | sed -n 's/^Target \([0-9]*\): .*/\1/p'); do
        "${tgtadm[@]}" --lld iscsi --op delete --force --mode target --tid "$tid" >/dev/null 2>&1 || true
    done
    "${tgtadm[@]}" --op delete --mode system >/dev/null 2>&1 || true
    if [ -n "$pid" ]; then
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" || true; fi
    fi
    rm -f "/var/run/tgtd/socket.$control_port" "/var/run/tgtd/socket.$control_port.lock"
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; stop "$@" ;;
    *) die "usage: tgtd-fixture.sh start [--portal-port N] [--control-port N] [--log FILE] | stop --control-port N [--pid PID]" ;;
esac
