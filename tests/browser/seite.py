"""What both browser tests of the map page share: the real `himmelwart serve` against fake
upstreams, and a pass-through in front of it that records what the page asks for.

Fake upstreams (OpenStreetMap tiles, RainViewer frame list and tiles, the GeoSphere station data
and nowcast, Open-Meteo) answer on 127.0.0.1 from this process; the forecast images and station
value files of every forecast hour are placed fresh in the cache directory beforehand, so no
forecast pass runs. The browser talks to the pass-through (`Vermittlung`), which hands every
request on to the service unchanged unless a test has it stand in for one: a document of its own
for a route, or a 503 with Retry-After for the first request of each tile of a frame, as the
service answers while its RainViewer budget is spent. It records every request and the last
/index.json and /nowcast.json answers, so a test knows exactly which time line the page was given,
whatever the minute of the hour.
"""
import http.client
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import zlib
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from zoneinfo import ZoneInfo

NOW = int(time.time())
# Radar frames every ten minutes over the last 50 to 60 minutes (the index lists 65); the oldest
# one's tiles fail upstream.
RADAR_TIMES = [NOW - NOW % 600 - 600 * k for k in range(5, -1, -1)]
BROKEN_RADAR = RADAR_TIMES[0]
FORECAST_HOURS = [NOW - NOW % 3600 + 3600 * k for k in range(1, 49) if NOW - NOW % 3600 + 3600 * k < NOW + 172800]
# The hub's newest nowcast run began half an hour ago (runs are ready 25-35 minutes after their
# time); its 13 steps reach three hours ahead, and those after the newest radar frame are shown.
NOWCAST_RUN = NOW - NOW % 900 - 1800
NOWCAST_STEPS = [t for t in (NOWCAST_RUN + 900 * k for k in range(13)) if t > RADAR_TIMES[-1]]
# The forecast hours the time line shows after the nowcast.
LATER_HOURS = [h for h in FORECAST_HOURS if h > NOWCAST_STEPS[-1]]
NOWCAST_ANSWER = b''  # written by main()
WEEKDAYS = ['Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa', 'So']


def vienna(t, with_day):
    """The time t as the page writes it in Austrian time: "14:20" or "Do 03:00"."""
    local = datetime.fromtimestamp(t, ZoneInfo('Europe/Vienna'))
    return (WEEKDAYS[local.weekday()] + ' ' if with_day else '') + local.strftime('%H:%M')


# ---- images -----------------------------------------------------------------------------------

def png(width, height, rows, colour_type):
    """PNG bytes of 8-bit rows (each a bytes object without the filter byte)."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + bytes(r) for r in rows)
    head = struct.pack('>IIBBBBB', width, height, 8, colour_type, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + chunk(b'IDAT', zlib.compress(raw, 6)) + chunk(b'IEND', b'')


def base_tile(z, x, y):
    """A pale map-like tile: land colour, a faint graticule, darker where the tile number is odd."""
    land = (236, 233, 224) if (x + y) % 2 == 0 else (228, 226, 216)
    line = (200, 200, 205)
    rows = []
    for py in range(256):
        if py % 64 == 0:
            rows.append(bytes(line) * 256)
        else:
            row = bytearray(bytes(land) * 256)
            for px in range(0, 256, 64):
                row[px * 3:px * 3 + 3] = bytes(line)
            rows.append(row)
    return png(256, 256, rows, 2)


RADAR_RINGS = [(1.0, (120, 190, 255, 170)), (0.7, (40, 110, 240, 190)), (0.45, (0, 170, 70, 210)),
               (0.25, (255, 210, 0, 220)), (0.1, (230, 40, 0, 230))]


def radar_tile(t, z, x, y):
    """A 512-pixel RainViewer-like tile: two rain cells over Austria that move with the frame time."""
    world = 512 * 2 ** z
    drift = (t - RADAR_TIMES[0]) / 600.0 * 0.12
    cells = [(47.6, 13.3 + drift, 1.3), (48.3, 15.9 + drift, 0.9)]  # lat, lon, radius in degrees of longitude

    def to_px(lat, lon):
        s = math.sin(math.radians(lat))
        return (lon + 180) / 360 * world, (0.5 - math.log((1 + s) / (1 - s)) / (4 * math.pi)) * world

    rows = [bytearray(512 * 4) for _ in range(512)]
    for lat, lon, radius in cells:
        cx, cy = to_px(lat, lon)
        cx -= x * 512
        cy -= y * 512
        for scale, colour in RADAR_RINGS:
            r = radius * scale * world / 360
            for py in range(max(0, int(cy - r)), min(512, int(cy + r) + 1)):
                half = math.sqrt(max(0.0, r * r - (py - cy) ** 2))
                a, b = max(0, int(cx - half)), min(512, int(cx + half))
                if a < b:
                    rows[py][a * 4:b * 4] = bytes(colour) * (b - a)
    return png(512, 512, rows, 6)


# Colour classes of the forecast images (mm per hour), alpha 170 as the pass writes them.
RAIN_SCALE = [(0.1, (110, 170, 255)), (0.5, (60, 120, 245)), (1.0, (30, 80, 220)), (2.0, (0, 160, 60)),
              (4.0, (255, 210, 0)), (8.0, (255, 120, 0)), (16.0, (230, 0, 0)), (32.0, (170, 0, 170))]
LATS = [round(46.3 + 0.025 * i, 4) for i in range(121)]
LONS = [round(12.8 + 0.0375 * j, 4) for j in range(166)]


def forecast_image(k):
    """One forecast hour: a rain band drifting east across the grid, strongest in its middle."""
    rows = []
    centre_lon = 14.6 + 0.12 * k
    for lat in reversed(LATS):
        row = bytearray(len(LONS) * 4)
        for j, lon in enumerate(LONS):
            d = math.hypot((lon - centre_lon) * 0.7, (lat - 47.8 - 0.3 * math.sin(lon)) * 1.6)
            mm = 24.0 * math.exp(-d * d * 3.0)
            colour = None
            for threshold, rgb in RAIN_SCALE:
                if mm >= threshold:
                    colour = rgb
            if colour:
                row[j * 4:j * 4 + 4] = bytes(colour + (170,))
        rows.append(row)
    return png(len(LONS), len(LATS), rows, 6)


# ---- fake upstreams ------------------------------------------------------------------------------

TAWES_METADATA = b''  # read by start()
STATIONS = []


def station_temperature(lat, lon, hour_offset=0):
    return round(12.0 - (lat - 46.5) * 2.5 - (lon - 13) * 0.3 + 2 * math.sin(hour_offset / 4), 1)


WARNINGS_NONE = b''  # read by start()


class Upstream(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split('/')
        query = urllib.parse.parse_qs(url.query)
        if url.path.startswith('/osm/') and len(parts) == 5:
            z, x, y = int(parts[2]), int(parts[3]), int(parts[4].split('.')[0])
            return self.answer(200, base_tile(z, x, y), 'image/png')
        if url.path == '/rvapi/public/weather-maps.json':
            past = [{'time': t, 'path': '/v2/radar/%d' % t} for t in RADAR_TIMES]
            return self.answer(200, json.dumps({'host': 'https://nowhere.invalid', 'radar': {'past': past}}).encode(),
                               'application/json')
        if url.path.startswith('/rvtiles/v2/radar/'):
            # /rvtiles/v2/radar/{t}/512/{z}/{x}/{y}/2/1_1.png
            t, z, x, y = int(parts[4]), int(parts[6]), int(parts[7]), int(parts[8])
            if t == BROKEN_RADAR:
                return self.answer(500, b'kaputt', 'text/plain')
            return self.answer(200, radar_tile(t, z, x, y), 'image/png')
        if url.path == '/geo/v1/station/current/tawes-v1-10min/metadata':
            return self.answer(200, TAWES_METADATA, 'application/json')
        if url.path == '/geo/v1/station/current/tawes-v1-10min':
            parameter = query['parameters'][0]
            wanted = set(query['station_ids'][0].split(','))
            features = []
            for s in STATIONS:
                if s['id'] not in wanted:
                    continue
                params = {parameter: {'data': [station_temperature(s['lat'], s['lon'])]},
                          'FF': {'data': [round(2 + (s['lat'] * 7) % 6, 1)]},
                          'DD': {'data': [float(int(s['lon'] * 97) % 360)]}}
                features.append({'type': 'Feature', 'geometry': {'type': 'Point', 'coordinates': [s['lon'], s['lat']]},
                                 'properties': {'station': s['id'], 'parameters': params}})
            return self.answer(200, json.dumps({'type': 'FeatureCollection', 'features': features}).encode(),
                               'application/json')
        if url.path == '/geo/v1/grid/forecast/nowcast-v1-15min-1km/metadata':
            stamp = datetime.fromtimestamp(NOWCAST_RUN, timezone.utc).strftime('%Y-%m-%dT%H:%M+00:00')
            return self.answer(200, json.dumps({'last_forecast_reftime': stamp}).encode(), 'application/json')
        if url.path == '/geo/v1/grid/forecast/nowcast-v1-15min-1km' and query.get('output_format') == ['netcdf']:
            return self.answer(200, NOWCAST_ANSWER, 'application/x-netcdf')
        if url.path == '/om/v1/forecast':
            lats = [float(v) for v in query['latitude'][0].split(',')]
            lons = [float(v) for v in query['longitude'][0].split(',')]
            first = NOW - NOW % 3600 - 3600
            hours = [first + 3600 * k for k in range(52)]
            results = []
            for lat, lon in zip(lats, lons):
                temps = [station_temperature(lat, lon, k) for k in range(52)]
                rain = [round(max(0.0, 3 * math.sin((lon + k) / 2)), 1) for k in range(52)]
                results.append({
                    'current': {'temperature_2m': temps[1], 'precipitation': 0.0,
                                'wind_speed_10m': 3.5, 'wind_direction_10m': 250},
                    'hourly': {'time': hours, 'temperature_2m': temps, 'precipitation': rain,
                               'wind_speed_10m': [4.0] * 52, 'wind_direction_10m': [290] * 52}})
            body = results[0] if len(results) == 1 else results
            return self.answer(200, json.dumps(body).encode(), 'application/json')
        if url.path == '/geo/v1/timeseries/forecast/nwp-v2-1h-1km':
            # Two days for the asked point: dry, then rain, snow from the tenth hour.
            lat, lon = (float(v) for v in query['lat_lon'][0].split(','))
            first = NOW - NOW % 3600
            stamps = [datetime.fromtimestamp(first + 3600 * k, timezone.utc).strftime('%Y-%m-%dT%H:%M+00:00') for k in range(49)]
            tp = [None] + [0.0 if k < 5 else 1.5 for k in range(1, 49)]
            sf = [None] + [0.0 if k < 10 else 1.2 for k in range(1, 49)]
            doc = {'reference_time': stamps[0], 'timestamps': stamps, 'type': 'FeatureCollection',
                   'features': [{'type': 'Feature', 'geometry': {'type': 'Point', 'coordinates': [lon, lat]},
                                 'properties': {'parameters': {'tp': {'data': tp}, 'sf': {'data': sf}}}}]}
            return self.answer(200, json.dumps(doc).encode(), 'application/json')
        if url.path == '/warn/getWarningsForCoords':
            return self.answer(200, WARNINGS_NONE, 'application/json; charset=utf-8')
        return self.answer(404, b'{"message":"not found"}', 'application/json')


def prepare_cache(home):
    """The grid file of the model in use, a fresh forecast image and station value file for every
    forecast hour, and the station values of the current hour."""
    cache = os.path.join(home, 'MyDocs', 'tropfblick', 'cache')
    os.makedirs(cache)
    dlat = (LATS[-1] - LATS[0]) / (len(LATS) - 1)
    dlon = (LONS[-1] - LONS[0]) / (len(LONS) - 1)
    grid = {'bounds': {'lat_bot': LATS[0] - dlat * 0.5, 'lat_top': dlat * 0.5 + LATS[-1],
                       'lon0': LONS[0] - dlon * 0.5, 'lon1': dlon * 0.5 + LONS[-1]},
            'fbbox': [46.3, 12.8, 49.3, 19.0], 'lats': LATS, 'lons': LONS}
    with open(os.path.join(cache, 'grid_nwp-v2-1h-1km.json'), 'w') as f:
        json.dump(grid, f, separators=(',', ':'), sort_keys=True)
    inside = [s for s in STATIONS if 46.3 <= s['lat'] <= 49.3 and 12.8 <= s['lon'] <= 19.0]
    # Station values of the current hour too: the nowcast steps before the first forecast hour
    # show them (without, the places would stand in for the stations, and say so).
    for k, h in enumerate([FORECAST_HOURS[0] - 3600] + FORECAST_HOURS, start=-1):
        if k >= 0:
            with open(os.path.join(cache, 'fcst_%d.png' % h), 'wb') as f:
                f.write(forecast_image(k))
        temps = {s['id']: station_temperature(s['lat'], s['lon'], k + 1) for s in inside}
        wind = {s['id']: [round(3 + (k + s['lon']) % 5, 1), float(int(180 + 40 * math.sin(k / 3)) % 360)] for s in inside}
        with open(os.path.join(cache, 'temps_%d.json' % h), 'w') as f:
            json.dump({'temps': temps, 'wind': wind}, f, separators=(',', ':'), sort_keys=True)






# ---- the pass-through between the browser and the service ----------------------------------------

class Vermittlung:
    """State of the pass-through; every member behind `lock`."""

    def __init__(self, service_port):
        self.service_port = service_port
        self.lock = threading.Lock()
        self.requests = []       # paths with query, in order of arrival
        self.bodies = {}         # '/index.json', '/nowcast.json' -> last body sent
        self.documents = {}      # path -> body to answer instead of the service (200, JSON)
        self.refuse_prefix = None
        self.fail_prefixes = ()  # paths answered 502 without the service
        self.failed = []         # ... those answered so
        self.held = {}           # path -> threading.Event the answer waits for
        self.refused = {}        # path -> [time refused, time asked again]
        self.points_open = 0
        self.points_most = 0
        self.points = []         # point-layer paths, in order

    def requested(self, fragment):
        with self.lock:
            return [r for r in self.requests if fragment in r]

    def body(self, path):
        with self.lock:
            return self.bodies.get(path)

    def stand_in(self, path, body):
        with self.lock:
            if body is None:
                self.documents.pop(path, None)
            else:
                self.documents[path] = body


def pass_through(state):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send(self, status, headers, body):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the browser no longer wants it (a tile of a view left)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            points = path.startswith('/points/')
            with state.lock:
                state.requests.append(self.path)
                document = state.documents.get(path)
                fail = any(path.startswith(p) for p in state.fail_prefixes)
                if fail:
                    state.failed.append(path)
                held = state.held.get(path)
                if state.refuse_prefix and path.startswith(state.refuse_prefix):
                    times = state.refused.get(path)
                    if times is None:
                        state.refused[path] = [time.monotonic()]
                        refuse = True
                    else:
                        if len(times) == 1:
                            times.append(time.monotonic())
                        refuse = False
                else:
                    refuse = False
                if points:
                    state.points_open += 1
                    state.points_most = max(state.points_most, state.points_open)
                    state.points.append(self.path)
            try:
                if held is not None:
                    held.wait(60)
                if fail:
                    return self.send(502, [('Content-Type', 'text/plain')], b'nicht verfuegbar')
                if refuse:
                    return self.send(503, [('Content-Type', 'text/plain'), ('Retry-After', '1')], b'RainViewer-Anfragegrenze')
                if document is not None:
                    status, headers, body = 200, [('Content-Type', 'application/json')], document.encode()
                else:
                    try:
                        conn = http.client.HTTPConnection('127.0.0.1', state.service_port, timeout=120)
                        conn.request('GET', self.path)
                        answer = conn.getresponse()
                        status, body = answer.status, answer.read()
                        headers = [(k, v) for k, v in answer.getheaders() if k.lower() not in ('connection', 'content-length')]
                        conn.close()
                    except OSError:
                        # The service is gone: the browser sees the connection closed unanswered.
                        self.close_connection = True
                        return
                if path in ('/index.json', '/nowcast.json'):
                    with state.lock:
                        state.bodies[path] = body
            finally:
                if points:
                    with state.lock:
                        state.points_open -= 1
            self.send(status, headers, body)
    return Handler


# ---- the service with its upstreams --------------------------------------------------------------

class Dienst:
    """The fake upstreams, the service and the pass-through, started by start(), ended by stop()."""

    def __init__(self):
        self.home = None
        self.service = None
        self.upstream = None
        self.proxy = None
        self.state = None
        self.page = None


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


def start(himmelwart, fixtures, nowcast_antwort):
    global NOWCAST_ANSWER, TAWES_METADATA, STATIONS, WARNINGS_NONE
    # The warning service's answer for a place without warnings, asked when the position is known.
    with open(os.path.join(fixtures, 'upstream', 'geosphere_warn_getWarningsForCoords_none_RECONSTRUCTED.json'), 'rb') as f:
        WARNINGS_NONE = f.read()
    with open(os.path.join(fixtures, 'upstream', 'geosphere_tawes_metadata_2022-12-15.json'), 'rb') as f:
        TAWES_METADATA = f.read()
    STATIONS[:] = [s for s in json.loads(TAWES_METADATA)['stations'] if s.get('is_active', True)]
    d = Dienst()
    d.upstream = ThreadingHTTPServer(('127.0.0.1', 0), Upstream)
    d.upstream.daemon_threads = True
    threading.Thread(target=d.upstream.serve_forever, daemon=True).start()
    base = 'http://127.0.0.1:%d' % d.upstream.server_address[1]
    d.home = tempfile.mkdtemp(prefix='karte-test-')
    prepare_cache(d.home)
    answer_file = os.path.join(d.home, 'nowcast.nc')
    run = datetime.fromtimestamp(NOWCAST_RUN, timezone.utc).strftime('%Y-%m-%d %H:%M:%S')
    subprocess.run([nowcast_antwort, answer_file, run, '13', 'kanten'], check=True)
    with open(answer_file, 'rb') as f:
        NOWCAST_ANSWER = f.read()
    env = {'PATH': '/usr/bin:/bin', 'HOME': d.home, 'TZ': 'Europe/Vienna',
           'TROPFBLICK_OSM_BASE': base + '/osm',
           'TROPFBLICK_RAINVIEWER_API_BASE': base + '/rvapi',
           'TROPFBLICK_RAINVIEWER_TILE_BASE': base + '/rvtiles',
           'TROPFBLICK_GEOSPHERE_BASE': base + '/geo',
           'TROPFBLICK_OPENMETEO_BASE': base + '/om',
           'TROPFBLICK_GEOSPHERE_WARN_BASE': base + '/warn'}
    port = free_port()
    d.service_log = os.path.join(d.home, 'himmelwart.err')
    d.service = subprocess.Popen([himmelwart, 'serve', str(port)], env=env, stdout=subprocess.PIPE,
                                 stderr=open(d.service_log, 'w'), text=True)
    d.banner = d.service.stdout.readline()
    d.service_port = port
    d.state = Vermittlung(port)
    d.proxy = ThreadingHTTPServer(('127.0.0.1', 0), pass_through(d.state))
    d.proxy.daemon_threads = True
    threading.Thread(target=d.proxy.serve_forever, daemon=True).start()
    d.page = 'http://127.0.0.1:%d/' % d.proxy.server_address[1]
    return d


def stop(d, show_log):
    if d.service is not None and d.service.poll() is None:
        d.service.kill()
        d.service.wait()
    for server in (d.proxy, d.upstream):
        if server is not None:
            server.shutdown()
    if show_log and d.home and os.path.exists(d.service_log):
        print('--- himmelwart stderr ---\n' + open(d.service_log).read()[-3000:])
    if d.home:
        shutil.rmtree(d.home, ignore_errors=True)


def timeline(d, with_nowcast=True):
    """The time line the page builds from the last /index.json and /nowcast.json it was given:
    radar frames, the nowcast steps after the newest of them, the forecast hours after the last
    step (the hours only with a forecast area). Each as (kind, t)."""
    index = json.loads(d.state.body('/index.json') or b'{}')
    try:
        nowcast = json.loads(d.state.body('/nowcast.json') or b'{}') if with_nowcast else {}
    except ValueError:
        nowcast = {}
    radar = sorted(f['t'] for f in index.get('frames', []) if f.get('kind') == 'past')
    end = radar[-1] if radar else -1
    steps = []
    if isinstance(nowcast, dict) and isinstance(nowcast.get('bounds'), dict) and \
            all(isinstance(nowcast['bounds'].get(k), (int, float)) for k in ('lat_bot', 'lat_top', 'lon0', 'lon1')) and \
            isinstance(nowcast.get('frames'), list):
        steps = sorted(f['t'] for f in nowcast['frames'] if isinstance(f, dict) and isinstance(f.get('t'), int) and f['t'] > end)
    if steps:
        end = steps[-1]
    hours = sorted(f['t'] for f in index.get('frames', []) if f.get('kind') == 'fcst' and f['t'] > end) \
        if index.get('bounds') else []
    return [('past', t) for t in radar] + [('now', t) for t in steps] + [('fcst', t) for t in hours]


# Contrast ratio of two sRGB colours (WCAG 2): at least 3 for a swatch against its background.
def luminance(rgb):
    def lin(c):
        c = c / 255.0
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = rgb
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def rgb(css):
    """(r, g, b) of a computed CSS colour "rgb(1, 2, 3)" or "rgba(1, 2, 3, 0.5)"."""
    inner = css[css.index('(') + 1:css.index(')')]
    return tuple(int(float(v)) for v in inner.split(',')[:3])
