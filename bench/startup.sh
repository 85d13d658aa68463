#!/usr/bin/env bash
# Start-up with a full cache: time from exec to the banner with 100,000 files in the cache
# directory (mostly osm_ tiles, STALE (default 1,000) stale rv_/fcst_/temps_ files the sweep must delete),
# against the same start with an empty cache directory (the baseline), several rounds.
# Usage: bench/startup.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-5}
make build >/dev/null
BIN=$PWD/build/himmelwart

work=$(mktemp -d /tmp/tropfblick-bench-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT
full="$work/full/MyDocs/tropfblick/cache"
empty="$work/empty/MyDocs/tropfblick/cache"
mkdir -p "$full" "$empty"
python3 - "$full" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(100000 - int(os.environ.get("STALE", "1000"))):
    open(os.path.join(d, "osm_12_%d_%d.png" % (i // 300, i % 300)), "wb").write(b"x" * 64)
PY

make_stale() {
  python3 - "$full" <<'PY'
import os, sys, time
d = sys.argv[1]
old = time.time() - 5 * 3600
STALE = int(os.environ.get("STALE", "1000"))
for i in range(STALE):
    name = ("rv_1700000000_5_%d_1.png", "fcst_%d.png", "temps_%d.json")[i % 3] % i
    p = os.path.join(d, name)
    open(p, "wb").write(b"y" * 64)
    os.utime(p, (old, old))
PY
}

# Prints seconds from exec to the banner line on stdout.
time_to_banner() {
  python3 - "$BIN" "$1" <<'PY'
import os, subprocess, sys, time
binary, home = sys.argv[1], sys.argv[2]
env = dict(os.environ, HOME=home)
t0 = time.perf_counter()
p = subprocess.Popen([binary, "serve", "18652"], stdout=subprocess.PIPE, env=env)
p.stdout.readline()
t = time.perf_counter() - t0
p.kill(); p.wait()
print("%.4f" % t)
PY
}

base=(); fullt=()
for r in $(seq 1 "$ROUNDS"); do
  STALE=${STALE:-1000} make_stale
  sync
  a=$(time_to_banner "$work/empty"); b=$(time_to_banner "$work/full")
  left=$(find "$full" -name 'rv_*' -o -name 'fcst_*' -o -name 'temps_*' | wc -l)
  echo "round $r: empty ${a}s, 100000 files ${b}s (stale files left: $left)"
  base+=("$a"); fullt+=("$b")
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ma=$(printf "%s\n" "${base[@]}" | median); mb=$(printf "%s\n" "${fullt[@]}" | median)
echo "start-up to banner (median of $ROUNDS): empty cache ${ma}s, 100000 files ${mb}s (goal <= 1 s)"
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "ratio full/empty: %.1f\n", b / a }'
