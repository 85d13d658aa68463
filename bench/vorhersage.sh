#!/usr/bin/env bash
# The forecast pass on a full block against the floor, a bare RapidJSON SAX scan of the same bytes.
# Goals: pass time <= 2 x floor; peak RSS <= document size + 32 MB.
#
#   bench/vorhersage.sh                  ROUNDS=15 BUILD=build by default
#
# Builds the programs, writes a full-size answer (bench/out/block.json) with gitter_dokument, then
#  - times every mode round by round in one process (vorhersage_bench zeit), twice: with the cache
#    directory on disk (the pass writes its 9 files through the atomic writer, which syncs each)
#    and on a RAM file system (/dev/shm) when there is one, which leaves the computing alone;
#  - measures the peak RSS of each mode in a process of its own (vorhersage_bench speicher).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-15}
DOC=bench/out/block.json

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target gitter_dokument vorhersage_bench >/dev/null
mkdir -p bench/out
[ -f "$DOC" ] || "$BUILD/bench/gitter_dokument" "$DOC"

echo "Maschine: $(nproc) Kerne, $(uname -m), Last $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Dokument: $(stat -c %s "$DOC") Bytes"
table() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "  %-13s Wand %7.1f ms (x%.2f)   CPU %7.1f ms (x%.2f)\n", v["modus"], v["wand_ms"], v["wand_x_floor"], v["cpu_ms"], v["cpu_x_floor"] }'
}
echo "Zeit, Cache-Verzeichnis auf der Platte (${TMPDIR:-/tmp}), Median aus $ROUNDS Runden:"
"$BUILD/bench/vorhersage_bench" zeit "$DOC" "$ROUNDS" 2>/dev/null | table
if [ -d /dev/shm ]; then
  echo "Zeit, Cache-Verzeichnis in /dev/shm:"
  BENCH_DIR=/dev/shm "$BUILD/bench/vorhersage_bench" zeit "$DOC" "$ROUNDS" 2>/dev/null | table
fi
echo "Spitze RSS je Modus (eigener Prozess):"
for m in floor leser nlohmann lauf lauf-erst; do
  "$BUILD/bench/vorhersage_bench" speicher "$m" "$DOC" 2>/dev/null |
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           printf "  %-13s %6.1f MiB   (Dokument + %.1f MiB)\n", v["modus"], v["rss_kib"] / 1024, (v["rss_kib"] * 1024 - v["dokument_bytes"]) / 1048576 }'
done
