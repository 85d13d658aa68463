#!/usr/bin/env bash
# Installs the build into a staging folder, as `cmake --install` does on the phone, and checks
# what lands there: the program and its places file side by side, the start script, and a unit file
# that starts the program from that folder with a restart policy as the user it is enabled for.
# The installed program must run from there.
#
# Usage: install_test.sh CMAKE BUILD_DIR [EMULATOR...]
set -euo pipefail
cmake_cmd="$1"
build="$2"
shift 2
emulator=("$@")

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

for prefix in /opt/tropfblick /home/user/tropfblick; do
    DESTDIR="$stage" "$cmake_cmd" --install "$build" --prefix "$prefix" >/dev/null
    dir="$stage$prefix"
    check "$prefix: himmelwart is executable" test -x "$dir/himmelwart"
    check "$prefix: cities.json beside it" test -s "$dir/cities.json"
    check "$prefix: cities.json is the shipped one" cmp -s "$dir/cities.json" "$(dirname "$0")/../data/cities.json"
    unit="$dir/tropfblick@.service"
    check "$prefix: unit starts the installed program" grep -qx "ExecStart=$prefix/himmelwart serve" "$unit"
    check "$prefix: unit restarts it" grep -qx "Restart=on-failure" "$unit"
    check "$prefix: unit runs as the user it is enabled for" grep -qx "User=%i" "$unit"
    check "$prefix: start script is executable" test -x "$dir/tropfblick-start"
done

# The installed program runs: an unknown command gives the usage line and status 1.
set +e
"${emulator[@]}" "$stage/opt/tropfblick/himmelwart" unbekannt-im-test >/dev/null 2>"$stage/err"
status=$?
set -e
check "installed program exits with 1 on an unknown command" test "$status" -eq 1
check "installed program prints the usage line" grep -q "^Aufruf: himmelwart" "$stage/err"

echo "$failures failed"
[ "$failures" -eq 0 ]
