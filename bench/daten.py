#!/usr/bin/env python3
"""What the service costs the phone: bytes fetched from upstream and bytes kept on disk.

Runs the real `himmelwart serve` against fake upstream services on 127.0.0.1 that answer with
documents of the real shape and size, asks it for what the map page asks for, and counts every
byte each fake sends (status line, headers and body) per step. Never reaches the internet.

    python3 bench/daten.py BUILD_DIR

What the fakes send:
  - GeoSphere grid forecast (nwp-v2-1h-1km): the GeoJSON of `tp` for the block's 4 hours on the
    333 x 459 points of the forecast box, written like tests/support/gitter_generator.cpp
    (hourly_block_options: same coordinates with the upstream's float noise, same rain field,
    "name"/"unit" beside each "data"); the first block plain, the second gzip-encoded (the
    service asks for gzip; whether the hub compresses is not recorded).
  - GeoSphere TAWES station list: the captured metadata (228 stations); measurements and the
    forecast time series in the shape of the captured answers, one feature per station asked for.
  - Open-Meteo: one object per place asked for, 48 hourly values of the four quantities.
  - RainViewer frame list: 13 frames 10 minutes apart ending now, opaque hex paths.
  - RainViewer tiles and OpenStreetMap tiles: NOT captured (no real tile is in the fixtures).
    Radar: a 512 x 512 palette PNG of a smooth rain field covering about a third of the tile
    (RV_WET_SHARE), the rest transparent. Base map: OSM_TILE_BYTES (default 15,400) bytes per
    tile, the median size of a rendered 256-pixel OSM-style tile. Both are assumptions; the
    output says how many tiles were fetched so other sizes can be put in.
"""
import calendar
import gzip
import http.server
import json
import math
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "upstream")
OSM_TILE_BYTES = int(os.environ.get("OSM_TILE_BYTES", "15400"))
RV_WET_SHARE = float(os.environ.get("RV_WET_SHARE", "0.33"))

# ---- documents ------------------------------------------------------------------------------

M64 = (1 << 64) - 1


def splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & M64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return state, z ^ (z >> 31)


def number(v):
    s = repr(float(v))
    return s if any(c in s for c in ".eE") else s + ".0"


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M+00:00", time.gmtime(t))


def utc(text):
    return calendar.timegm(time.strptime(text[:16], "%Y-%m-%dT%H:%M"))


def accumulated(start, step, count):
    v = start
    for _ in range(count):
        v += step
    return v


def rain_rate(r, c, k, phase):
    a = math.sin(r * 0.11 + phase) * math.cos((c - 3.0 * k) * 0.07 + phase * 0.5)
    b = math.sin((r + c) * 0.031 - k * 0.4 + phase)
    rate = (a * b - 0.2) * 9.0
    return rate if rate > 0 else 0.0


def grid_document(first_hour):
    """An nwp-v2-1h-1km grid answer for 4 hours from first_hour, as gitter_generator writes it."""
    lat_first, lat_count, lon_first, lon_count, hours = 367, 333, 576, 459, 4
    lats = [number(accumulated(43.002, 0.009, lat_first + r)) for r in range(lat_count)]
    lons = [number(accumulated(5.0317, 0.0135, lon_first + c)) for c in range(lon_count)]
    _, z = splitmix(1)
    phase = (z >> 11) * 2.0 ** -53 * 6.0
    parts = ['{"reference_time":"%s","media_type":"application/json","type":"FeatureCollection","version":"v1",'
             % stamp(first_hour - 3 * 3600)]
    parts.append('"timestamps":[%s],"features":[' % ",".join('"%s"' % stamp(first_hour + 3600 * k) for k in range(hours)))
    head = '{"type":"Feature","geometry":{"type":"Point","coordinates":['
    tail = ']},"properties":{"parameters":{"tp":{"name":"total precipitation","unit":"kg m-2","data":['
    features = []
    for r in range(lat_count):
        for c in range(lon_count):
            data = ",".join(number(round(rain_rate(r // 2, c // 2, k, phase) * 100.0) / 100.0) for k in range(hours))
            features.append(head + lons[c] + "," + lats[r] + tail + data + "]}}}}")
    parts.append(",".join(features))
    parts.append('],"datapoints":%d}' % (lat_count * lon_count * hours))
    return "".join(parts).encode()


def station_measurements(ids, now):
    features = []
    for n, i in enumerate(ids):
        features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [16.3564, 48.2486]},
                         "properties": {"parameters": {
                             "TL": {"name": "Lufttemperatur", "unit": "°C", "data": [round(4.0 + n % 9 * 0.7, 1)]},
                             "FF": {"name": "Windgeschwindigkeit", "unit": "m/s", "data": [round(1.0 + n % 5 * 0.9, 1)]},
                             "DD": {"name": "Windrichtung", "unit": "°", "data": [float(n * 37 % 360)]}},
                             "station": i}})
    doc = {"media_type": "application/json", "type": "FeatureCollection", "version": "v1",
           "timestamps": [stamp(now - now % 600)], "features": features, "datapoints": 3 * len(ids)}
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def series_answer(query):
    q = urllib.parse.parse_qs(query)
    points = q.get("lat_lon", [])
    start, end = utc(q["start"][0]), utc(q["end"][0])
    hours = (end - start) // 3600 + 1
    names = {"2t": ("2m temperature", "degree_Celsius"), "10u": ("10m wind speed in eastward direction", "m s-1"),
             "10v": ("10m wind speed in northward direction", "m s-1")}
    features = []
    for n, p in enumerate(points):
        lat, lon = (float(x) for x in p.split(","))
        params = {}
        for k, (name, unit) in names.items():
            base = {"2t": 5.8 + n % 7, "10u": 3.0, "10v": 4.0}[k]
            params[k] = {"name": name, "unit": unit, "data": [round(base + h * 0.1, 2) for h in range(hours)]}
        features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [round(lon, 4), round(lat, 4)]},
                         "properties": {"parameters": params}})
    doc = {"reference_time": stamp(start - 3 * 3600), "media_type": "application/json", "type": "FeatureCollection",
           "version": "v1", "timestamps": [stamp(start + 3600 * h) for h in range(hours)], "features": features}
    return json.dumps(doc, separators=(",", ":")).encode()


def openmeteo_answer(query, now):
    q = urllib.parse.parse_qs(query)
    lats = q["latitude"][0].split(",")
    lons = q["longitude"][0].split(",")
    start = now - now % 86400
    hours = list(range(start, start + 48 * 3600, 3600))
    out = []
    for n, (lat, lon) in enumerate(zip(lats, lons)):
        o = {"latitude": float(lat), "longitude": float(lon), "generationtime_ms": 0.12, "utc_offset_seconds": 0,
             "timezone": "GMT", "timezone_abbreviation": "GMT", "elevation": 412.0,
             "current_units": {"time": "unixtime", "interval": "seconds", "temperature_2m": "°C", "precipitation": "mm",
                               "wind_speed_10m": "m/s", "wind_direction_10m": "°"},
             "current": {"time": now - now % 900, "interval": 900, "temperature_2m": 6.1, "precipitation": 0.0,
                         "wind_speed_10m": 2.4, "wind_direction_10m": 250},
             "hourly_units": {"time": "unixtime", "temperature_2m": "°C", "precipitation": "mm",
                              "wind_speed_10m": "m/s", "wind_direction_10m": "°"},
             "hourly": {"time": hours, "temperature_2m": [round(3 + 4 * math.sin(h / 4), 1) for h in range(48)],
                        "precipitation": [0.0 if h % 5 else 0.3 for h in range(48)],
                        "wind_speed_10m": [round(2 + h % 7 * 0.4, 1) for h in range(48)],
                        "wind_direction_10m": [h * 13 % 360 for h in range(48)]}}
        if n:
            o["location_id"] = n
        out.append(o)
    return json.dumps(out if len(out) > 1 else out[0], separators=(",", ":"), ensure_ascii=False).encode()


def png(width, height, rows, palette, alpha):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)) +
            chunk(b"PLTE", b"".join(bytes(c) for c in palette)) + chunk(b"tRNS", bytes(alpha)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# RainViewer-like colour steps: index 0 transparent, 1..15 light blue to violet.
RV_PALETTE = [(0, 0, 0)] + [(min(255, 40 + 14 * i), max(0, 200 - 12 * i), max(0, 255 - 16 * i)) for i in range(1, 16)]
RV_ALPHA = [0] + [200] * 15


def radar_tile(z, x, y):
    """Rain on RV_WET_SHARE of the tile: a smooth field with speckle, in 15 colour steps."""
    field = []
    for py in range(512):
        for px in range(512):
            gx, gy = (x * 512 + px) / 97.0, (y * 512 + py) / 83.0
            v = math.sin(gx + (x * 7 + y) % 7) * math.cos(gy * 0.8) * 0.6 + math.sin((gx + gy) * 0.37) * 0.4
            speckle = ((px * 2654435761 ^ py * 40503 ^ x * 97 ^ y * 13) & 0xFFFF) / 65535.0 - 0.5
            field.append(v + 0.1 * speckle)
    threshold = sorted(field)[int(len(field) * (1 - RV_WET_SHARE))]
    rows = []
    for py in range(512):
        row = bytearray(512)
        for px in range(512):
            v = field[py * 512 + px]
            if v > threshold:
                row[px] = min(15, 1 + int((v - threshold) * 25))
        rows.append(row)
    return png(512, 512, rows, RV_PALETTE, RV_ALPHA)


def osm_tile(z, x, y):
    # A valid PNG head, then filler up to the assumed size; the service stores base-map tiles as
    # they come and never decodes them.
    head = png(1, 1, [b"\0"], [(242, 239, 233)], [255])
    return head + bytes((x * 31 + y * 17 + i) % 251 for i in range(max(0, OSM_TILE_BYTES - len(head))))


# ---- the fake upstream ----------------------------------------------------------------------

class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.rainviewer_times = []
        self.reset()

    def reset(self):
        with self.lock:
            self.bytes, self.requests = {}, {}

    def add(self, kind, n):
        with self.lock:
            if kind.startswith("rv_"):
                self.rainviewer_times.append(time.monotonic())
            self.bytes[kind] = self.bytes.get(kind, 0) + n
            self.requests[kind] = self.requests.get(kind, 0) + 1

    def rainviewer_last_minute(self):
        with self.lock:
            since = time.monotonic() - 61
            return sum(1 for t in self.rainviewer_times if t > since)

    def snapshot(self):
        with self.lock:
            return dict(self.bytes), dict(self.requests)


class Fake:
    def __init__(self, now):
        self.now = now
        self.counter = Counter()
        self.gzip_grid = False
        self.frames = [(now - now % 600 - 600 * (12 - i), "/v2/radar/%012x" % (0x7e35aa7dfc3e + i * 4099)) for i in range(13)]
        # The captured station list (228 stations), compact as the hub serves it.
        with open(os.path.join(FIXTURES, "geosphere_tawes_metadata_2022-12-15.json"), encoding="utf-8") as f:
            self.station_metadata = json.dumps(json.load(f), separators=(",", ":"), ensure_ascii=False).encode()
        self.tiles = {}
        self.tile_lock = threading.Lock()

    def answer(self, path, query, accept_gzip):
        """(kind, status, content type, body, gzip-encoded)"""
        if path.startswith("/osm/"):
            z, x, y = (int(v) for v in path[5:-4].split("/"))
            return "osm", 200, "image/png", osm_tile(z, x, y), False
        if path == "/rvapi/public/weather-maps.json":
            doc = {"version": "2.0", "generated": self.now, "host": "https://tilecache.rainviewer.com",
                   "radar": {"past": [{"time": t, "path": p} for t, p in self.frames], "nowcast": []},
                   "satellite": {"infrared": []}}
            return "rv_liste", 200, "application/json", json.dumps(doc, separators=(",", ":")).encode(), False
        if path.startswith("/rvtiles/v2/radar/"):
            parts = path.split("/")  # '', rvtiles, v2, radar, hex, 512, z, x, y, 2, 1_1.png
            z, x, y = int(parts[6]), int(parts[7]), int(parts[8])
            with self.tile_lock:
                if (z, x, y) not in self.tiles:
                    self.tiles[(z, x, y)] = radar_tile(z, x, y)
                body = self.tiles[(z, x, y)]
            return "rv_kachel", 200, "image/png", body, False
        if path == "/geo/v1/station/current/tawes-v1-10min/metadata":
            return "stationen", 200, "application/json", self.station_metadata, False
        if path == "/geo/v1/station/current/tawes-v1-10min":
            ids = urllib.parse.parse_qs(query)["station_ids"][0].split(",")
            return "messwerte", 200, "application/json", station_measurements(ids, self.now), False
        if path == "/geo/v1/grid/forecast/nwp-v2-1h-1km":
            body = grid_document(utc(urllib.parse.parse_qs(query)["start"][0]))
            if self.gzip_grid and accept_gzip:
                return "gitter", 200, "application/json", gzip.compress(body, 6), True
            return "gitter", 200, "application/json", body, False
        if path == "/geo/v1/timeseries/forecast/nwp-v2-1h-1km":
            return "zeitreihe", 200, "application/json", series_answer(query), False
        if path == "/om/v1/forecast":
            return "open_meteo", 200, "application/json", openmeteo_answer(query, self.now), False
        return "sonst", 404, "text/plain", b"not found", False


def serve_fake(fake):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            u = urllib.parse.urlsplit(self.path)
            kind, status, ctype, body, gz = fake.answer(u.path, u.query, "gzip" in self.headers.get("Accept-Encoding", ""))
            head = ["HTTP/1.1 %d %s" % (status, "OK" if status == 200 else "Not Found"),
                    "Content-Type: " + ctype, "Content-Length: %d" % len(body), "Connection: close"]
            if gz:
                head.append("Content-Encoding: gzip")
            data = ("\r\n".join(head) + "\r\n\r\n").encode() + body
            self.wfile.write(data)
            self.close_connection = True
            fake.counter.add(kind, len(data))

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- driving the service --------------------------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, target):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, target), timeout=120) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def tile_of(lat, lon, z):
    n = 2 ** z
    x = int((lon + 180.0) / 360.0 * n)
    y = int((1.0 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2.0 * n)
    return x, y


def screen(lat, lon, z, columns=5, rows=3):
    """The 256-pixel tiles Leaflet asks for on the phone's 854 x 480 screen (landscape): up to
    5 x 3 tiles, the view's centre tile in the middle."""
    cx, cy = tile_of(lat, lon, z)
    return [(z, cx + dx, cy + dy) for dy in range(-(rows // 2), rows - rows // 2) for dx in range(-(columns // 2), columns - columns // 2)]


def cache_files(cache):
    out = {}
    for name in os.listdir(cache):
        p = os.path.join(cache, name)
        st = os.stat(p)
        kind = name.split("_")[0] if "_" in name else name
        b, n, blocks = out.get(kind, (0, 0, 0))
        out[kind] = (b + st.st_size, n + 1, blocks + st.st_blocks * 512)
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.join(build if os.path.isabs(build) else os.path.join(ROOT, build), "himmelwart")
    now = int(time.time())
    fake = Fake(now)
    server = serve_fake(fake)
    base = "http://127.0.0.1:%d" % server.server_address[1]
    results = []
    services = []

    def start_service():
        """A fresh service with an empty cache directory."""
        home = tempfile.mkdtemp(prefix="tropfblick-daten.")
        port = free_port()
        env = dict(os.environ, HOME=home, TZ="Europe/Vienna",
                   TROPFBLICK_OSM_BASE=base + "/osm", TROPFBLICK_RAINVIEWER_API_BASE=base + "/rvapi",
                   TROPFBLICK_RAINVIEWER_TILE_BASE=base + "/rvtiles", TROPFBLICK_GEOSPHERE_BASE=base + "/geo",
                   TROPFBLICK_OPENMETEO_BASE=base + "/om", TROPFBLICK_GEOSPHERE_MODEL="nwp-v2-1h-1km")
        for k in ("https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "SSL_CERT_FILE"):
            env.pop(k, None)
        log = open(os.path.join(home, "himmelwart.log"), "wb")
        process = subprocess.Popen([binary, "serve", str(port)], stdout=subprocess.PIPE, stderr=log, env=env)
        process.stdout.readline()
        services.append((process, home))
        return port, os.path.join(home, "MyDocs", "tropfblick", "cache"), home

    def step(name, cache, action):
        fake.counter.reset()
        before = cache_files(cache)
        t0 = time.time()
        detail = action()
        took = time.time() - t0
        got, requests = fake.counter.snapshot()
        after = cache_files(cache)
        written = sum(v[0] for v in after.values()) - sum(v[0] for v in before.values())
        results.append((name, sum(got.values()), sum(requests.values()), got, requests, written, took, detail))

    def must(status, what, home):
        if status != 200:
            sys.exit("%s: HTTP %d\n%s" % (what, status, open(os.path.join(home, "himmelwart.log")).read()))

    frames = [t for t, _ in fake.frames]

    def radar(port, home, tiles):
        def run():
            sizes = []
            for t in frames:
                for z, x, y in tiles:
                    # The service allows itself 99 RainViewer requests a minute (94 for tiles); a
                    # cold view at zoom 7 needs more, so the driver waits as a person looking at
                    # the loop for a while would.
                    while fake.counter.rainviewer_last_minute() >= 85:
                        time.sleep(0.5)
                    status, body = get(port, "/rv/%d/%d/%d/%d.png" % (t, z, x, y))
                    must(status, "rv", home)
                    sizes.append(len(body))
            return "%d Kacheln an die Seite, im Mittel %d Bytes" % (len(sizes), sum(sizes) // len(sizes))
        return run

    def base_map(port, home, tiles):
        def run():
            for z, x, y in tiles:
                must(get(port, "/osm/%d/%d/%d.png" % (z, x, y))[0], "osm", home)
            return "%d Kacheln" % len(tiles)
        return run

    caches = []
    try:
        # Each radar view in a service of its own, so that neither finds the other's tiles.
        for name, tiles in (("Wien, Zoom 9", screen(48.21, 16.37, 9)), ("Oesterreich, Zoom 7", screen(47.6, 14.1, 7))):
            port, cache, home = start_service()
            caches.append(cache)
            step("Bildliste (/index.json)", cache, lambda: must(get(port, "/index.json")[0], "index", home))
            step("Radar, 13 Bilder, %s, kalt" % name, cache, radar(port, home, tiles))
            step("Radar, dieselbe Ansicht noch einmal", cache, radar(port, home, tiles))
            step("Grundkarte, %s (15 Kacheln)" % name, cache, base_map(port, home, tiles))

        # The rest in the second service (Austria, zoom 7).
        step("Punkte jetzt, Oesterreich Zoom 7", cache,
             lambda: must(get(port, "/points/%d.json?bbox=46.0,9.3,49.2,18.9&z=7" % now)[0], "points", home))
        step("Punkte jetzt, dieselbe Ansicht noch einmal", cache,
             lambda: must(get(port, "/points/%d.json?bbox=46.0,9.3,49.2,18.9&z=7" % now)[0], "points", home))

        block = now - now % 10800 + 10800  # the next three-hour block (UTC)

        def forecast(b, gz):
            def run():
                fake.gzip_grid = gz
                must(get(port, "/fcst/%d.png" % (b + 3600))[0], "fcst", home)
                return "Abschnitt %s UTC" % time.strftime("%H:%M", time.gmtime(b))
            return run
        step("Vorhersage-Abschnitt, Antwort unkomprimiert", cache, forecast(block, False))
        step("Vorhersage, die anderen Stunden des Abschnitts", cache,
             lambda: [must(get(port, "/fcst/%d.png" % (block + h * 3600))[0], "fcst", home) for h in (2, 3)] and None)
        step("Punkte einer Vorhersagestunde", cache,
             lambda: must(get(port, "/points/%d.json?bbox=46.0,9.3,49.2,18.9&z=7" % (block + 7200))[0], "points", home))
        step("Vorhersage-Abschnitt, Antwort gzip", cache, forecast(block + 10800, True))
        time.sleep(1)
    finally:
        for process, _ in services:
            process.terminate()
            process.wait()

    print("Maschine: %s, %d Kerne; %s; %s" % (os.uname().machine, os.cpu_count(), binary,
                                               time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(now))))
    print("Annahmen: Grundkarten-Kachel %d Bytes, Radar-Kachel mit Regen auf %.0f %% der Flaeche"
          % (OSM_TILE_BYTES, RV_WET_SHARE * 100))
    print()
    print("%-54s %12s %6s %12s" % ("Schritt", "geholt [B]", "Anfr.", "Platte [B]"))
    for name, total, n, got, requests, written, took, detail in results:
        print("%-54s %12d %6d %12d" % (name, total, n, written))
        print("    " + ", ".join("%s %d B in %d" % (k, got[k], requests[k]) for k in sorted(got)) +
              ("; " if got else "") + (detail + "; " if detail else "") + "%.1f s" % took)
    for label, cache in zip(("Wien, Zoom 9", "Oesterreich, Zoom 7, dazu Punkte und zwei Abschnitte"), caches):
        print()
        print("Cache danach, %s (Art: Dateien, Bytes, belegte Bloecke):" % label)
        for kind, (b, n, blocks) in sorted(cache_files(cache).items()):
            print("  %-10s %6d %12d %12d" % (kind, n, b, blocks))
    sizes = sorted(len(v) for v in fake.tiles.values())
    if sizes:
        print("Radar-Kacheln (Zoom 7) der Attrappe: %d, %d bis %d Bytes, Median %d"
              % (len(sizes), sizes[0], sizes[-1], sizes[len(sizes) // 2]))
    for _, home in services:
        shutil.rmtree(home)
    server.shutdown()


if __name__ == "__main__":
    main()
