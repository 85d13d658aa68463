#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-19 under AddressSanitizer + UndefinedBehavior-
# Sanitizer and runs each for FUZZ_SECONDS (default 60), starting from its seed corpus: the files
# of fuzz/seeds/<target>/, the captured upstream documents of tests/fixtures/upstream that the
# target reads, and the inputs that once crashed it (fuzz/regressions/<target>/).
#
# Usage: scripts/fuzz.sh [target ...]        (default: every target; names without "_fuzz")
# Environment: FUZZ_SECONDS, BUILD_FUZZ (default build-fuzz), JOBS (build jobs, default nproc).
# New corpus entries collect in $BUILD_FUZZ/corpus/<target>/ and are reused by the next run;
# a crashing input is written to $BUILD_FUZZ/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${BUILD_FUZZ:-build-fuzz}
jobs=${JOBS:-$(nproc)}
fixtures=tests/fixtures/upstream

bash scripts/install-deps.sh clang-19 libclang-rt-19-dev llvm-19
# Stack traces of a crash name functions and lines.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
# Leaks inside HDF5's own free lists on damaged files are the library's (tests/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DFUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

# The captured upstream documents each target reads (file name patterns in tests/fixtures/upstream).
fixture_patterns() {
  case "$1" in
    radar) echo "rainviewer_*.json" ;;
    tawes_metadaten) echo "geosphere_tawes_metadata_*_trimmed.json" ;;
    tawes_messwerte) echo "geosphere_tawes_current_*.json" ;;
    openmeteo) echo "openmeteo_*.json" ;;
    vorhersage) echo "geosphere_nwp-v1-1h-2500m_timeseries_2*.geojson geosphere_error_*.json" ;;
    *) echo "" ;;
  esac
}

# Options beyond the common ones.
extra_options() {
  case "$1" in
    anfrage) echo "-max_len=20000" ;;  # longer than the 16384-byte line limit
    routen|zeitstempel|punkte) echo "-max_len=4096" ;;
    netcdf) echo "-max_len=65536" ;;  # binary HDF5 files: no JSON dictionary
    *) echo "-dict=fuzz/json.dict -max_len=32768" ;;
  esac
}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do n=$(basename "$f" .cpp); targets+=("${n%_fuzz}"); done
fi

passed=0
failed=0
summary="$build/fuzz-summary.txt"
: >"$summary"
printf '%-18s %10s %8s %7s %s\n' target executions seconds corpus result | tee -a "$summary"
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  corpus="$build/corpus/$t"
  seeds="$build/seeds/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  [ -d "fuzz/seeds/$t" ] && cp fuzz/seeds/"$t"/* "$seeds"/ 2>/dev/null || true
  for pattern in $(fixture_patterns "$t"); do
    for f in $fixtures/$pattern; do [ -f "$f" ] && cp "$f" "$seeds"/; done
  done
  dirs=("$corpus" "$seeds")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")

  start=$(date +%s)
  status=0
  # shellcheck disable=SC2046
  "$bin" "${dirs[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" $(extra_options "$t") >"$log" 2>&1 || status=$?
  took=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  entries=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    result=ok
    passed=$((passed + 1))
  else
    result="FEHLER (exit $status, see $log)"
    failed=$((failed + 1))
  fi
  printf '%-18s %10s %8s %7s %s\n' "$t" "${runs:-?}" "$took" "$entries" "$result" | tee -a "$summary"
  if [ "$status" -ne 0 ]; then
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" | head -20 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
