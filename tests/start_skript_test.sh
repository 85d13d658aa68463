#!/usr/bin/env bash
# The start script as a phone without systemd runs it: installed beside the program, it starts
# `serve` on 127.0.0.1:8642 and waits until it answers; run again, it starts no second service;
# SIGTERM stops the service. Runs in a network namespace of its own where the machine allows one
# (unshare and ip), so a service already on this machine's 8642 does not matter; otherwise it needs
# port 8642 free and is skipped with status 77 while the port is held.
#
# Usage: start_skript_test.sh CMAKE BUILD_DIR
set -euo pipefail
if [ -z "${START_SKRIPT_TEST_NETZ:-}" ] && command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
    export START_SKRIPT_TEST_NETZ=1
    exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
cmake_cmd="$1"
build="$2"

stage="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$stage"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

DESTDIR="$stage" "$cmake_cmd" --install "$build" --prefix /opt/tropfblick >/dev/null
dir="$stage/opt/tropfblick"
export HOME="$stage/home"
mkdir -p "$HOME"
# Nothing may reach outside this machine.
for name in OSM_BASE RAINVIEWER_API_BASE RAINVIEWER_TILE_BASE GEOSPHERE_BASE OPENMETEO_BASE; do
    export "TROPFBLICK_$name=http://127.0.0.1:9"
done

if "$dir/himmelwart" probe; then
    echo "port 8642 is in use on this machine: skipped"
    exit 77
fi

running() { pgrep -f -x "$dir/himmelwart serve" || true; }

check "the script starts the service and exits 0" "$dir/tropfblick-start"
check "the service answers" "$dir/himmelwart" probe
first="$(running)"
pids+=($first)
check "one service runs" test "$(echo "$first" | wc -w)" -eq 1
check "its banner is in the log" grep -qx "tropfblick: http://127.0.0.1:8642/index.json" "$HOME/MyDocs/tropfblick/himmelwart.log"

check "run again, the script exits 0" "$dir/tropfblick-start"
check "and starts no second service" test "$(running)" = "$first"

kill -TERM "$first"
for _ in $(seq 50); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
check "SIGTERM stops the service" test -z "$(running)"
check "nothing answers afterwards" bash -c "! '$dir/himmelwart' probe"

echo "$failures failed"
[ "$failures" -eq 0 ]
