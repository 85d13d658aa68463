#!/usr/bin/env bash
# The forecast pass on a full block against the floor, a bare RapidJSON SAX scan of the same bytes.
# Goals: pass time <= 2 x floor; peak RSS <= document size + 32 MB.
#
#   bench/vorhersage.sh            ROUNDS=15 BUILD=build by default
#   MODEL=nwp-v1-1h-2500m bench/vorhersage.sh   the discontinued model (default nwp-v2-1h-1km)
#
# Builds the programs and writes a full-size answer (bench/out/block.json) with gitter_dokument,
# then
#  1. times every mode round by round in one process (vorhersage_bench zeit), with the cache
#     directory on a RAM file system (/dev/shm, when there is one: the computing alone) and on
#     disk (the pass writes its 9 files through the atomic writer, which syncs each one);
#  2. counts instructions of one run per mode with callgrind, when valgrind is installed (stable
#     on a busy machine);
#  3. measures the peak RSS of each mode in a process of its own (vorhersage_bench speicher);
#  4. runs the pass through himmelwart serve against a fake GeoSphere serving the answer plain and
#     gzip-encoded (vorhersage_dienst): request time, download alone, the service's peak RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-15}
MODEL=${MODEL:-nwp-v2-1h-1km}
export TROPFBLICK_GEOSPHERE_MODEL=$MODEL
# The document is a GeoJSON answer; the service asks for NetCDF by default (bench/netcdf_bench.cpp
# measures that format).
export TROPFBLICK_GEOSPHERE_FORMAT=geojson
if [ "$MODEL" = nwp-v1-1h-2500m ]; then
  DOC=bench/out/block.json; DOC_ARGS=()
else
  DOC=bench/out/block_v2.json; DOC_ARGS=(--hourly)
fi

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target himmelwart gitter_dokument vorhersage_bench vorhersage_dienst >/dev/null
mkdir -p bench/out
[ -f "$DOC" ] || "$BUILD/bench/gitter_dokument" "$DOC" "${DOC_ARGS[@]}"
MODES=(floor floor-strict leser nlohmann lauf lauf-erst)

echo "Maschine: $(nproc) Kerne, $(uname -m), Last $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Modell: $MODEL; Dokument: $(stat -c %s "$DOC") Bytes"
table() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "  %-13s Wand %7.1f ms (x%.2f)   CPU %7.1f ms (x%.2f)\n", v["modus"], v["wand_ms"], v["wand_x_floor"], v["cpu_ms"], v["cpu_x_floor"] }'
}
if [ -d /dev/shm ]; then
  echo "1a. Zeit, Cache-Verzeichnis in /dev/shm, Median aus $ROUNDS Runden (x = Median der Verhaeltnisse je Runde):"
  BENCH_DIR=/dev/shm "$BUILD/bench/vorhersage_bench" zeit "$DOC" "$ROUNDS" 2>/dev/null | table
fi
echo "1b. Zeit, Cache-Verzeichnis auf der Platte (${TMPDIR:-/tmp}):"
"$BUILD/bench/vorhersage_bench" zeit "$DOC" "$ROUNDS" 2>/dev/null | table

if command -v valgrind >/dev/null; then
  echo "2. Anweisungen (callgrind, ein Lauf je Modus):"
  floor=""
  for m in "${MODES[@]}"; do
    n=$(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=/dev/null \
          "$BUILD/bench/vorhersage_bench" zaehlen "$m" "$DOC" 2>&1 | awk '/Collected/ { print $4 }')
    [ -z "$floor" ] && floor=$n
    awk -v m="$m" -v n="$n" -v f="$floor" 'BEGIN { printf "  %-13s %12.0f  (x%.2f)\n", m, n, n / f }'
  done
fi

echo "3. Spitze RSS je Modus (eigener Prozess):"
for m in "${MODES[@]}"; do
  "$BUILD/bench/vorhersage_bench" speicher "$m" "$DOC" 2>/dev/null |
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           printf "  %-13s %6.1f MiB   (Dokument + %.1f MiB)\n", v["modus"], v["rss_kib"] / 1024, (v["rss_kib"] * 1024 - v["dokument_bytes"]) / 1048576 }'
done

echo "4. Durch den Dienst (himmelwart serve, falsches GeoSphere auf 127.0.0.1), Median aus 5 Runden:"
"$BUILD/bench/vorhersage_dienst" "$DOC" 5 |
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "  Kodierung %-6s erster Lauf %7.1f ms, zweiter %7.1f ms, nur Holen %7.1f ms; Spitze RSS %6.1f MiB (Dokument + %.1f MiB, leer %.1f MiB)\n",
           v["kodierung"], v["erster_lauf_ms"], v["zweiter_lauf_ms"], v["nur_holen_ms"], v["rss_spitze_kib"] / 1024,
           (v["rss_spitze_kib"] * 1024 - v["dokument_bytes"]) / 1048576, v["rss_leer_kib"] / 1024 }'
