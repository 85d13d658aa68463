#!/usr/bin/env bash
# Cached base-map tiles: himmelwart serve against nginx serving copies of the same files.
# Both are loaded with wrk (2 threads, 50 connections, "Connection: close", requests spread over
# ~1000 tiles), alternating A/B for several rounds; prints median req/s, p50/p99, the processor
# time each server spends per request (from /proc/PID/stat over the same requests; for nginx the
# master and its workers) and the ratios. No ratio when either server answered an error or a
# status other than 200.
# A second himmelwart ("stale") serves the same tiles aged 8 days, past their freshness, with its
# tile server unreachable (nothing answers on 127.0.0.1:9, as offline): every request is answered
# from the cache while its renewal waits, runs or rests after failing. It is loaded in the same
# rounds and compared with the fresh one.
# Last, bytes on the wire: one tile fetched through himmelwart from nginx as its tile server, then
# aged and renewed with a 304; nginx's log gives the request and answer bytes of both.
# With BASELINE=path of another himmelwart executable (e.g. one built from main), that one serves
# a copy of the fresh tiles too, in the same rounds, and the fresh and stale figures are also
# given as ratios to it.
# Usage: bench/tiles.sh [rounds] [seconds]   (BUILD=folder of the build, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
SECS=${2:-10}

BUILD=${BUILD:-build}
bash scripts/install-deps.sh nginx wrk
make build BUILD="$BUILD" >/dev/null

work=$(mktemp -d /tmp/tropfblick-bench-tiles.XXXXXX)
cleanup() {
  [ -n "${hw_pid:-}" ] && kill "$hw_pid" 2>/dev/null || true
  [ -n "${st_pid:-}" ] && kill "$st_pid" 2>/dev/null || true
  [ -n "${wire_pid:-}" ] && kill "$wire_pid" 2>/dev/null || true
  [ -n "${bl_pid:-}" ] && kill "$bl_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cache="$work/home/MyDocs/tropfblick/cache"
mkdir -p "$cache" "$work/www"
chmod 755 "$work"  # nginx workers run as an unprivileged user
: > "$work/paths.txt"
# 1000 tiles of zoom 10 around Vienna, 2..12 KiB each: a PNG head (signature and IHDR of a 256 x
# 256 image, which is what the service checks before it keeps a tile), then incompressible bytes.
n=0
for x in $(seq 550 574); do
  for y in $(seq 350 389); do
    size=$(( 2048 + (x * 131 + y * 71) % 10240 ))
    { printf '\211PNG\r\n\032\n\000\000\000\rIHDR\000\000\001\000\000\000\001\000\010\006\000\000\000'
      head -c $(( size - 29 )) /dev/urandom; } > "$cache/osm_10_${x}_${y}.png"
    mkdir -p "$work/www/osm/10/$x"
    cp "$cache/osm_10_${x}_${y}.png" "$work/www/osm/10/$x/$y.png"
    echo "/osm/10/$x/$y.png" >> "$work/paths.txt"
    n=$((n + 1))
  done
done

# The stale copy: the same files, 8 days old.
stale_cache="$work/stale/MyDocs/tropfblick/cache"
mkdir -p "$stale_cache"
cp -p "$cache"/osm_* "$stale_cache"/
touch -d "8 days ago" "$stale_cache"/osm_*

hw_port=18650
ng_port=18651
st_port=18652
wire_port=18653
# No service of this benchmark may reach a real upstream: every base address points where nothing
# answers (the wire measurement sets its tile server below).
for v in TROPFBLICK_OSM_BASE TROPFBLICK_RAINVIEWER_API_BASE TROPFBLICK_RAINVIEWER_TILE_BASE \
         TROPFBLICK_GEOSPHERE_BASE TROPFBLICK_OPENMETEO_BASE; do export "$v=http://127.0.0.1:9"; done
HOME="$work/home" TROPFBLICK_OSM_BASE=http://127.0.0.1:9 ./"$BUILD"/himmelwart serve $hw_port \
  > "$work/hw.out" 2> "$work/hw.err" &
hw_pid=$!
HOME="$work/stale" TROPFBLICK_OSM_BASE=http://127.0.0.1:9 ./"$BUILD"/himmelwart serve $st_port \
  > "$work/st.out" 2> "$work/st.err" &
st_pid=$!
bl_port=18654
if [ -n "${BASELINE:-}" ]; then
  mkdir -p "$work/baseline/MyDocs/tropfblick/cache"
  cp -p "$cache"/osm_* "$work/baseline/MyDocs/tropfblick/cache"/
  HOME="$work/baseline" "$BASELINE" serve $bl_port > "$work/bl.out" 2> "$work/bl.err" &
  bl_pid=$!
fi

cat > "$work/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx.err;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  log_format wire '\$status \$request_length \$bytes_sent';
  sendfile on;
  types { image/png png; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$ng_port;
    root $work/www;
    etag on;
    # Only the tile server of the wire measurement logs: request and answer bytes.
    location /upstream/ {
      alias $work/www/osm/;
      access_log $work/wire.log wire;
    }
  }
}
CONF
mkdir -p "$work/tmp"
chmod -R a+rX "$work/www"
nginx -c "$work/nginx.conf"
sleep 0.5

# Processor time (user + system, clock ticks) of the given processes, all threads included.
ticks() {
  local t=0 p
  for p in "$@"; do
    t=$((t + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$t"
}
ng_master=$(cat "$work/nginx.pid")
ng_pids=("$ng_master" $(pgrep -P "$ng_master"))
hz=$(getconf CLK_TCK)

bad_rounds=""
load() {  # port label pids... -> prints "req/s p50_ms p99_ms cpu_us_per_request"
  local port=$1 label=$2; shift 2
  local before after
  before=$(ticks "$@")
  TILES_LIST="$work/paths.txt" wrk -t2 -c50 -d"${SECS}s" --latency -H "Connection: close" \
    -s bench/tiles.lua "http://127.0.0.1:$port" > "$work/wrk.txt"
  after=$(ticks "$@")
  local errors
  errors=$(grep -E "Non-2xx|Socket errors" "$work/wrk.txt" || true)
  if [ -n "$errors" ]; then
    echo "  ($label: $(echo "$errors" | tr -s ' \n' ' '))" >&2
    echo "$label" >> "$work/bad"
  fi
  awk -v ticks=$((after - before)) -v hz="$hz" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /requests in/ { n = $1 }
    /Requests\/sec/ { r = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f %.3f %.2f\n", r, p50, p99, (n > 0 ? ticks / hz * 1e6 / n : 0) }' "$work/wrk.txt"
}

# Warm both (page cache, threads), and check that every tile path answers 200 on both.
for port in $hw_port $st_port $ng_port ${BASELINE:+$bl_port}; do
  TILES_LIST="$work/paths.txt" wrk -t2 -c50 -d2s -H "Connection: close" -s bench/tiles.lua "http://127.0.0.1:$port" >/dev/null
  check=$(TILES_CHECK=1 TILES_LIST="$work/paths.txt" wrk -t1 -c1 -d1s -H "Connection: close" -s bench/tiles.lua \
    "http://127.0.0.1:$port" | grep '^non-200:')
  echo "check port $port: $check"
  case "$check" in "non-200: 0 of "*) ;; *) echo "port $port" >> "$work/bad" ;; esac
done

hw=(); ng=(); st=(); bl=()
for r in $(seq 1 "$ROUNDS"); do
  for p in "${ng_pids[@]}"; do [ -d "/proc/$p" ] || { echo "nginx process $p has gone" >&2; exit 1; }; done
  a=$(load $hw_port himmelwart "$hw_pid"); c=$(load $st_port stale "$st_pid"); b=$(load $ng_port nginx "${ng_pids[@]}")
  if [ -n "${BASELINE:-}" ]; then
    d=$(load $bl_port baseline "$bl_pid"); bl+=("$d")
    echo "round $r: himmelwart $a | stale $c | nginx $b | baseline $d"
  else
    echo "round $r: himmelwart $a | stale $c | nginx $b"
  fi
  hw+=("$a"); ng+=("$b"); st+=("$c")
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { local i=$1; shift; for row in "$@"; do echo "$row" | awk -v i="$i" '{ print $i }'; done; }
hw_r=$(col 1 "${hw[@]}" | median); ng_r=$(col 1 "${ng[@]}" | median)
hw_50=$(col 2 "${hw[@]}" | median); ng_50=$(col 2 "${ng[@]}" | median)
hw_99=$(col 3 "${hw[@]}" | median); ng_99=$(col 3 "${ng[@]}" | median)
hw_c=$(col 4 "${hw[@]}" | median); ng_c=$(col 4 "${ng[@]}" | median)
st_r=$(col 1 "${st[@]}" | median); st_50=$(col 2 "${st[@]}" | median)
st_99=$(col 3 "${st[@]}" | median); st_c=$(col 4 "${st[@]}" | median)
echo "tiles: $n files, wrk -t2 -c50 -d${SECS}s, Connection: close, $ROUNDS rounds (medians), nginx $(nproc) workers"
echo "columns: req/s, p50, p99, processor time (user + system) of the server per request"
printf "himmelwart: %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  cpu %7.2f us/req\n" "$hw_r" "$hw_50" "$hw_99" "$hw_c"
printf "stale:      %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  cpu %7.2f us/req\n" "$st_r" "$st_50" "$st_99" "$st_c"
printf "nginx:      %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  cpu %7.2f us/req\n" "$ng_r" "$ng_50" "$ng_99" "$ng_c"
if [ -s "$work/bad" ]; then
  echo "no ratio: errors or statuses other than 200 from: $(sort -u "$work/bad" | tr '\n' ' ')"
  status=1
else
  awk -v a="$hw_r" -v b="$ng_r" 'BEGIN { printf "ratio req/s himmelwart/nginx: %.2f (goal >= 1.0)\n", a / b }'
  # Median of the per-round ratios: both servers of a round ran under the same load.
  for i in $(seq 0 $((ROUNDS - 1))); do
    echo "${hw[$i]} ${ng[$i]}" | awk '{ print $4 / $8 }'
  done | median | awk '{ printf "ratio cpu per request himmelwart/nginx: %.2f (goal <= 1.0, median of the rounds)\n", $1 }'
  # The stale tiles against the fresh ones of the same rounds, and against nginx.
  for i in $(seq 0 $((ROUNDS - 1))); do echo "${st[$i]} ${hw[$i]}" | awk '{ print $1 / $5 }'; done | median |
    awk '{ printf "ratio req/s stale/fresh: %.2f (goal within 10 %%, median of the rounds)\n", $1 }'
  for i in $(seq 0 $((ROUNDS - 1))); do echo "${st[$i]} ${hw[$i]}" | awk '{ print $4 / $8 }'; done | median |
    awk '{ printf "ratio cpu per request stale/fresh: %.2f (goal within 10 %%, median of the rounds)\n", $1 }'
  awk -v a="$st_r" -v b="$ng_r" 'BEGIN { printf "ratio req/s stale/nginx: %.2f\n", a / b }'
  for i in $(seq 0 $((ROUNDS - 1))); do echo "${st[$i]} ${ng[$i]}" | awk '{ print $4 / $8 }'; done | median |
    awk '{ printf "ratio cpu per request stale/nginx: %.2f (median of the rounds)\n", $1 }'
  if [ -n "${BASELINE:-}" ]; then
    for i in $(seq 0 $((ROUNDS - 1))); do echo "${bl[$i]} ${ng[$i]}" | awk '{ print $1 / $5 }'; done | median |
      awk '{ printf "ratio req/s baseline/nginx: %.2f (median of the rounds)\n", $1 }'
    for i in $(seq 0 $((ROUNDS - 1))); do echo "${bl[$i]} ${ng[$i]}" | awk '{ print $4 / $8 }'; done | median |
      awk '{ printf "ratio cpu per request baseline/nginx: %.2f (median of the rounds)\n", $1 }'
    for who in fresh stale; do
      for i in $(seq 0 $((ROUNDS - 1))); do
        if [ $who = fresh ]; then row="${hw[$i]} ${bl[$i]}"; else row="${st[$i]} ${bl[$i]}"; fi
        echo "$row"
      done > "$work/vs_baseline"
      awk '{ print $1 / $5 }' "$work/vs_baseline" | median |
        awk -v w=$who '{ printf "ratio req/s %s/baseline: %.2f (median of the rounds)\n", w, $1 }'
      awk '{ print $4 / $8 }' "$work/vs_baseline" | median |
        awk -v w=$who '{ printf "ratio cpu per request %s/baseline: %.2f (median of the rounds)\n", w, $1 }'
    done
  fi
  status=0
fi
if [ -s "$work/hw.err" ]; then echo "himmelwart stderr:"; head -5 "$work/hw.err"; fi
if [ -s "$work/st.err" ]; then echo "stale himmelwart stderr:"; head -5 "$work/st.err"; fi

# Bytes on the wire: a 15 KiB tile fetched once, then aged 8 days and renewed with a 304.
# The same PNG head as the load tiles: anything else is no tile, is not kept and is fetched whole
# again.
{ printf '\211PNG\r\n\032\n\000\000\000\rIHDR\000\000\001\000\000\000\001\000\010\006\000\000\000'
  head -c $(( 15360 - 29 )) /dev/urandom; } > "$work/www/osm/10/550/350.png"
mkdir -p "$work/wire/MyDocs/tropfblick/cache"
HOME="$work/wire" TROPFBLICK_OSM_BASE="http://127.0.0.1:$ng_port/upstream" ./"$BUILD"/himmelwart serve $wire_port \
  > "$work/wire.out" 2> "$work/wire.err" &
wire_pid=$!
for _ in $(seq 50); do grep -q '^tropfblick:' "$work/wire.out" && break; sleep 0.1; done
: > "$work/wire.log"
curl -s -o /dev/null "http://127.0.0.1:$wire_port/osm/10/550/350.png"
touch -d "8 days ago" "$work/wire/MyDocs/tropfblick/cache/osm_10_550_350.png"
curl -s -o /dev/null "http://127.0.0.1:$wire_port/osm/10/550/350.png"
for _ in $(seq 100); do [ "$(wc -l < "$work/wire.log")" -ge 2 ] && break; sleep 0.1; done
echo "bytes on the wire (HTTP request + answer, headers included; nginx as the tile server):"
awk 'NR == 1 { full = $2 + $3; printf "  full tile   %s: request %5d + answer %6d = %6d bytes\n", $1, $2, $3, full }
     NR == 2 { rv = $2 + $3; printf "  renewal     %s: request %5d + answer %6d = %6d bytes\n", $1, $2, $3, rv }
     END { if (NR >= 2) printf "  ratio renewal/full tile: %.3f\n", rv / full }' "$work/wire.log"
exit "$status"
