#!/usr/bin/env bash
# The forecast pass of the phone's executable: the armhf build of vorhersage_bench and
# vorhersage_dienst under qemu-user emulating a Cortex-A8, against the same programs built for
# this machine, in the same run. Emulation is much slower than the phone's own CPU and its
# memory figures include the emulator itself: read the ratios, not the milliseconds.
#
#   bench/vorhersage_armhf.sh        ROUNDS=5 (time rounds per build) DIENST_ROUNDS=3 by default
#   MODEL=nwp-v1-1h-2500m bench/vorhersage_armhf.sh   the discontinued model (default nwp-v2-1h-1km)
#
# Builds both (the armhf build through scripts/build-armhf.sh --tests, which also installs the
# cross tools), writes the full-size answer of the model (bench/out/block_v2.json, or
# bench/out/block.json for nwp-v1-1h-2500m) with gitter_dokument, then
#  1. times every mode round by round, natively and under qemu, with the cache directory in
#     /dev/shm when there is one (the computing alone): medians, the ratio to the floor inside
#     each build, and the ratio qemu/native of every mode;
#  2. the peak RSS of each mode in a process of its own under qemu, against the floor under qemu
#     (the emulator's own memory is in both);
#  3. the pass through `himmelwart serve` (the armhf executable under qemu) against a fake
#     GeoSphere on 127.0.0.1, plain and gzip-encoded.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
BUILD_ARMHF=${BUILD_ARMHF:-build-armhf}
ROUNDS=${ROUNDS:-5}
DIENST_ROUNDS=${DIENST_ROUNDS:-3}
MODEL=${MODEL:-nwp-v2-1h-1km}
# The benchmark programs and the service run the pass of this model; the document must be its answer.
export TROPFBLICK_GEOSPHERE_MODEL=$MODEL
if [ "$MODEL" = nwp-v1-1h-2500m ]; then
  DOC=bench/out/block.json; DOC_ARGS=()
else
  DOC=bench/out/block_v2.json; DOC_ARGS=(--hourly)
fi

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target gitter_dokument vorhersage_bench >/dev/null
BUILD_ARMHF="$BUILD_ARMHF" bash scripts/build-armhf.sh --tests >/dev/null 2>&1
QEMU=(qemu-arm -cpu cortex-a8)
mkdir -p bench/out
[ -f "$DOC" ] || "$BUILD/bench/gitter_dokument" "$DOC" "${DOC_ARGS[@]}"
MODES=(floor floor-strict leser nlohmann lauf lauf-erst)
if [ -d /dev/shm ]; then export BENCH_DIR=/dev/shm; fi

echo "Maschine: $(nproc) Kerne, $(uname -m), Last $(cut -d' ' -f1-3 /proc/loadavg); $(qemu-arm --version | head -1)"
echo "Modell: $MODEL; Dokument: $(stat -c %s "$DOC") Bytes; Cache-Verzeichnis unter ${BENCH_DIR:-${TMPDIR:-/tmp}}"

native=$(mktemp)
armhf=$(mktemp)
trap 'rm -f "$native" "$armhf"' EXIT
"$BUILD/bench/vorhersage_bench" zeit "$DOC" "$ROUNDS" 2>/dev/null >"$native"
"${QEMU[@]}" "$BUILD_ARMHF/bench/vorhersage_bench" zeit "$DOC" "$ROUNDS" 2>/dev/null >"$armhf"

echo "1. Zeit, Median aus $ROUNDS Runden je Build (x = Median der Verhaeltnisse zum floor je Runde):"
awk 'function kv(line, v,   i, p) { split(line, f, " "); for (i in f) { split(f[i], p, "="); v[p[1]] = p[2] } }
     NR == FNR { kv($0, n); nw[n["modus"]] = n["wand_ms"]; nx[n["modus"]] = n["wand_x_floor"]; next }
     { kv($0, a); m = a["modus"]
       printf "  %-13s nativ %7.1f ms (x%.2f)   armhf/qemu %8.1f ms (x%.2f)   qemu/nativ x%.1f\n",
              m, nw[m], nx[m], a["wand_ms"], a["wand_x_floor"], a["wand_ms"] / nw[m] }' "$native" "$armhf"

echo "2. Spitze RSS je Modus unter qemu (eigener Prozess; der Emulator ist in jeder Zahl):"
floor_kib=""
for m in "${MODES[@]}"; do
  line=$("${QEMU[@]}" "$BUILD_ARMHF/bench/vorhersage_bench" speicher "$m" "$DOC" 2>/dev/null)
  kib=$(sed -n 's/.*rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
  [ -z "$floor_kib" ] && floor_kib=$kib
  awk -v m="$m" -v k="$kib" -v f="$floor_kib" \
    'BEGIN { printf "  %-13s %6.1f MiB   (floor + %.1f MiB)\n", m, k / 1024, (k - f) / 1024 }'
done

echo "3. Durch den Dienst (armhf himmelwart serve unter qemu, falsches GeoSphere auf 127.0.0.1), Median aus $DIENST_ROUNDS Runden:"
"${QEMU[@]}" "$BUILD_ARMHF/bench/vorhersage_dienst" "$DOC" "$DIENST_ROUNDS" |
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "  Kodierung %-6s erster Lauf %8.1f ms, zweiter %8.1f ms, nur Holen %8.1f ms; Spitze RSS %6.1f MiB (leer %.1f MiB)\n",
           v["kodierung"], v["erster_lauf_ms"], v["zweiter_lauf_ms"], v["nur_holen_ms"], v["rss_spitze_kib"] / 1024,
           v["rss_leer_kib"] / 1024 }'
