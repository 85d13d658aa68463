#!/usr/bin/python3
"""The map page in Debian's headless chromium against the real `himmelwart serve`.

Fake upstreams (OpenStreetMap tiles, RainViewer frame list and tiles, the GeoSphere station
data and nowcast, Open-Meteo) answer on 127.0.0.1 from this process; the forecast images and station value
files of every forecast hour are placed fresh in the cache directory beforehand, so no forecast
pass runs. The page must load without a console error, ask for base tiles, the radar tiles of
the newest frame, a forecast image and the point layer, change the frame when the time line is
stepped, and show a note when a route fails and when the service is gone. It says how old the
frame shown is and when the service last reached its upstreams, puts the user's position on the
map (from the browser or by a right click, kept in the address fragment), has a night map, and
never lets two point labels overlap.

Usage: karte_test.py HIMMELWART FIXTURES_DIR SCREENSHOT_DIR NOWCAST_ANTWORT
(NOWCAST_ANTWORT: the test tool that writes a nowcast answer of the data hub.)
"""
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from zoneinfo import ZoneInfo

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HIMMELWART, FIXTURES, SCREENSHOTS, NOWCAST_ANTWORT = sys.argv[1:5]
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

with open(os.path.join(FIXTURES, 'upstream', 'geosphere_tawes_metadata_2022-12-15.json'), 'rb') as f:
    TAWES_METADATA = f.read()
STATIONS = [s for s in json.loads(TAWES_METADATA)['stations'] if s.get('is_active', True)]


def station_temperature(lat, lon, hour_offset=0):
    return round(12.0 - (lat - 46.5) * 2.5 - (lon - 13) * 0.3 + 2 * math.sin(hour_offset / 4), 1)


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
        if url.path == '/warn/getWarningsForCoords':
            with open(os.path.join(FIXTURES, 'upstream', 'geosphere_warn_getWarningsForCoords_none_RECONSTRUCTED.json'),
                      'rb') as f:
                return self.answer(200, f.read(), 'application/json; charset=utf-8')
        return self.answer(404, b'{"message":"not found"}', 'application/json')


def prepare_cache(home):
    """The grid file of the model in use, and a fresh forecast image and station value file for every
    forecast hour."""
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
    for k, h in enumerate(FORECAST_HOURS):
        with open(os.path.join(cache, 'fcst_%d.png' % h), 'wb') as f:
            f.write(forecast_image(k))
        temps = {s['id']: station_temperature(s['lat'], s['lon'], k + 1) for s in inside}
        wind = {s['id']: [round(3 + (k + s['lon']) % 5, 1), float(int(180 + 40 * math.sin(k / 3)) % 360)] for s in inside}
        with open(os.path.join(cache, 'temps_%d.json' % h), 'w') as f:
            json.dump({'temps': temps, 'wind': wind}, f, separators=(',', ':'), sort_keys=True)




# ---- the test ------------------------------------------------------------------------------------

failures = []
STARTED = time.monotonic()


def check(condition, what):
    print('%5.1f s ' % (time.monotonic() - STARTED) + ('ok    ' if condition else 'FAIL  ') + what, flush=True)
    if not condition:
        failures.append(what)


def main():
    upstream = ThreadingHTTPServer(('127.0.0.1', 0), Upstream)
    upstream.daemon_threads = True
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    base = 'http://127.0.0.1:%d' % upstream.server_address[1]

    home = tempfile.mkdtemp(prefix='karte-test-')
    service = driver = None
    try:
        prepare_cache(home)
        global NOWCAST_ANSWER
        answer_file = os.path.join(home, 'nowcast.nc')
        run = datetime.fromtimestamp(NOWCAST_RUN, timezone.utc).strftime('%Y-%m-%d %H:%M:%S')
        subprocess.run([NOWCAST_ANTWORT, answer_file, run, '13', 'kanten'], check=True)
        with open(answer_file, 'rb') as f:
            NOWCAST_ANSWER = f.read()
        env = {'PATH': '/usr/bin:/bin', 'HOME': home, 'TZ': 'Europe/Vienna',
               'TROPFBLICK_OSM_BASE': base + '/osm',
               'TROPFBLICK_RAINVIEWER_API_BASE': base + '/rvapi',
               'TROPFBLICK_RAINVIEWER_TILE_BASE': base + '/rvtiles',
               'TROPFBLICK_GEOSPHERE_BASE': base + '/geo',
               'TROPFBLICK_OPENMETEO_BASE': base + '/om',
               'TROPFBLICK_GEOSPHERE_WARN_BASE': base + '/warn'}
        port = free_port()
        service_log = open(os.path.join(home, 'himmelwart.err'), 'w')
        service = subprocess.Popen([HIMMELWART, 'serve', str(port)], env=env, stdout=subprocess.PIPE,
                                   stderr=service_log, text=True)
        banner = service.stdout.readline()
        check(banner.startswith('tropfblick: http://127.0.0.1:%d/' % port), 'service started: ' + banner.strip())
        page = 'http://127.0.0.1:%d/' % port

        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                    '--window-size=1000,720', '--no-proxy-server', '--disable-background-networking',
                    '--disable-component-update', '--disable-default-apps', '--disable-sync',
                    '--no-first-run', '--user-data-dir=' + os.path.join(home, 'chromium')):
            options.add_argument(arg)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=DriverService('/usr/bin/chromedriver'), options=options)
        driver.set_page_load_timeout(30)

        def requested(fragment):
            return driver.execute_script(
                "return performance.getEntriesByType('resource').map(function (e) { return e.name; })"
                ".filter(function (n) { return n.indexOf(arguments[0]) >= 0; });", fragment)

        def wait_for(what, condition, limit=30):
            try:
                WebDriverWait(driver, limit, poll_frequency=0.2).until(lambda d: condition())
                check(True, what)
                return True
            except TimeoutException:
                check(False, what + ' (gave up after %d s)' % limit)
                return False

        def frame_shown():
            return driver.execute_script("return document.body.getAttribute('data-bild');")

        def label():
            return driver.find_element(By.ID, 'etikett').text

        def note():
            el = driver.find_element(By.ID, 'hinweis')
            return el.text if el.is_displayed() else ''

        # Counts the page's point-layer requests and how many are open at once. The first request
        # for each radar tile of the newest frame is answered as the service answers while its
        # RainViewer budget is spent (503, Retry-After: 1) without reaching it; the times of the
        # refusal and of the next request for the same tile are kept.
        driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': ('''
            (function () {
              var original = window.fetch;
              window.punkteZaehler = { offen: 0, hoechstens: 0, adressen: [] };
              window.radarAbgewiesen = {};  // tile address -> [time refused, time asked again]
              window.fetch = function (adresse) {
                var z = window.punkteZaehler, punkte = String(adresse).indexOf('/points/') >= 0;
                var nowcast = sessionStorage.getItem('nowcast-ersatz');
                if (nowcast !== null && String(adresse).indexOf('/nowcast.json') >= 0) {
                  return Promise.resolve(new Response(nowcast, { status: 200,
                    headers: { 'Content-Type': 'application/json' } }));
                }
                var ersatz = sessionStorage.getItem('status-ersatz');
                if (ersatz !== null && String(adresse).indexOf('/status.json') >= 0) {
                  return Promise.resolve(new Response(ersatz, { status: 200,
                    headers: { 'Content-Type': 'application/json' } }));
                }
                if (String(adresse).indexOf('/rv/%d/') >= 0) {
                  var a = window.radarAbgewiesen[String(adresse)];
                  if (!a) {
                    window.radarAbgewiesen[String(adresse)] = [performance.now()];
                    return Promise.resolve(new Response('RainViewer-Anfragegrenze', { status: 503,
                      headers: { 'Content-Type': 'text/plain', 'Retry-After': '1' } }));
                  }
                  if (a.length === 1) a.push(performance.now());
                }
                var antwort = original.apply(this, arguments);''' % RADAR_TIMES[-1] + '''
                if (!punkte) return antwort;
                z.offen++; z.hoechstens = Math.max(z.hoechstens, z.offen); z.adressen.push(String(adresse));
                // Open until its head arrives: the page reads the body after that, so a second
                // request the page started before finishing the first would count two.
                var fertig = function () { z.offen--; };
                antwort.then(fertig, fertig);
                return antwort;
              };
            })();''')})

        # -- load: newest radar frame, base tiles, radar tiles, points; no console error --------
        driver.get(page)
        newest = RADAR_TIMES[-1]
        wait_for('newest radar frame shown first', lambda: frame_shown() == str(newest))
        wait_for('base tiles requested', lambda: requested('/osm/'))
        wait_for('radar tiles of the newest frame requested', lambda: requested('/rv/%d/' % newest))
        wait_for('point layer of the newest frame requested', lambda: requested('/points/%d.json?bbox=' % newest))
        wait_for('points drawn', lambda: len(driver.find_elements(By.CSS_SELECTOR, '.punkt .wert')) > 3)
        wait_for('radar tiles drawn', lambda: driver.execute_script(
            "return Array.from(document.querySelectorAll('img.leaflet-tile-loaded'))"
            ".filter(function (i) { return (i.getAttribute('data-quelle') || '').indexOf('/rv/') >= 0; }).length;") > 0)
        refused = driver.execute_script('return window.radarAbgewiesen;')
        check(len(refused) > 0 and all(len(times) == 2 and times[1] - times[0] >= 950 for times in refused.values()),
              'radar tiles that answered 503 asked again after their Retry-After: %r' %
              sorted(round(t[1] - t[0]) if len(t) == 2 else None for t in refused.values())[:8])
        age = (time.time() - newest) / 60
        check(label() in ['Radar %s · vor %d min' % (vienna(newest, False), m) for m in (math.floor(age), math.ceil(age))],
              'time line label: %r (%s, %.1f min ago)' % (label(), vienna(newest, False), age))
        check(note() == '', 'no note on the map: ' + repr(note()))
        check('#' in driver.current_url and driver.current_url.split('#')[1].count('/') == 2,
              'view kept in the fragment: ' + driver.current_url)
        legend = driver.find_element(By.ID, 'legende').text
        check('Niederschlag' in legend and '32' in legend and 'Schnee' in legend, 'legend of the precipitation colours')
        check(len(driver.find_elements(By.CSS_SELECTOR, '#farben i.schnee')) == 8, 'legend shows the snow scale')
        wait_for('the service\'s last radar frame list shown', lambda: 'Radar ' in driver.find_element(By.ID, 'stand').text)
        check(requested('/nowcast.json'), 'nowcast asked for')
        check(driver.execute_script("return Number(document.getElementById('regler').max);") ==
              len(RADAR_TIMES) + len(NOWCAST_STEPS) + len(LATER_HOURS) - 1,
              'time line: radar frames, the nowcast steps after them, then the forecast hours after those')
        attribution = driver.find_element(By.CSS_SELECTOR, '.leaflet-control-attribution').text
        for name in ('OpenStreetMap', 'RainViewer', 'GeoSphere Austria', 'Open-Meteo', 'GeoNames'):
            check(name in attribution, 'attribution names ' + name)
        outside = [n for n in requested('') if not n.startswith(page) and not n.startswith('blob:')]
        check(not outside, 'no request beyond the service: %r' % outside[:3])
        errors = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE']
        check(not errors, 'no console error on load: %r' % errors[:3])
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-radar.png'))

        # -- step forward past the nowcast: the first forecast hour with its image and points -------
        driver.execute_script("for (var i = 0; i < %d; i++) document.getElementById('weiter').click();" %
                              (len(NOWCAST_STEPS) + 1))
        first_forecast = LATER_HOURS[0]
        wait_for('stepping shows the first forecast hour after the nowcast', lambda: frame_shown() == str(first_forecast))
        expected = 'Vorhersage %s · in ' % vienna(first_forecast, True)
        check(label().startswith(expected) and label().endswith(' h'), 'time line label: %r (%r)' % (label(), expected))
        wait_for('forecast image requested', lambda: requested('/fcst/%d.png' % first_forecast))
        wait_for('forecast image laid over the map',
                 lambda: len(driver.find_elements(By.CSS_SELECTOR, 'img.leaflet-image-layer')) == 1)
        wait_for('point layer of the forecast frame requested',
                 lambda: requested('/points/%d.json?bbox=' % first_forecast))
        wait_for('radar layer gone', lambda: not driver.execute_script(
            "return Array.from(document.querySelectorAll('img.leaflet-tile'))"
            ".some(function (i) { return (i.getAttribute('data-quelle') || '').indexOf('/rv/') >= 0; });"))
        time.sleep(0.5)
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-vorhersage.png'))
        # The phone's screen, upright: the time line and the legend still fit.
        driver.set_window_size(480, 854)
        wait_for('buttons fit a phone screen', lambda: driver.execute_script(
            "var r = document.getElementById('weiter').getBoundingClientRect();"
            "return r.right <= window.innerWidth && r.bottom <= window.innerHeight && r.width >= 40;"))
        time.sleep(0.5)
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-telefon.png'))
        driver.set_window_size(1000, 720)
        driver.execute_script("for (var i = 0; i < %d; i++) document.getElementById('zurueck').click();" %
                              (len(NOWCAST_STEPS) + 1))
        wait_for('stepping back shows the newest radar frame again', lambda: frame_shown() == str(newest))

        # -- four quick steps: one point request at a time, the last one for the frame shown ------
        counter = lambda: driver.execute_script('return window.punkteZaehler;')

        def settled():
            # No request open and none started for a second: the map's own reload after the
            # resize above (a short pause after it stops moving) has run, which on a busy
            # machine can come late.
            asked = len(counter()['adressen'])
            time.sleep(1.0)
            now = counter()
            return now['offen'] == 0 and len(now['adressen']) == asked
        wait_for('no point request open', settled)
        before = len(counter()['adressen'])
        driver.execute_script('window.punkteZaehler.hoechstens = 0;')
        driver.execute_script("for (var i = 0; i < 4; i++) document.getElementById('weiter').click();")
        target = (NOWCAST_STEPS + LATER_HOURS)[3]
        wait_for('four steps show the fourth frame after the radar', lambda: frame_shown() == str(target))
        wait_for('points of the frame shown asked for last', lambda: counter()['offen'] == 0 and
                 '/points/%d.json' % target in counter()['adressen'][-1])
        burst = counter()['adressen'][before:]
        check(counter()['hoechstens'] == 1, 'at most one point request in flight (%d)' % counter()['hoechstens'])
        check(len(burst) == 2, 'the steps in between asked no points: %r' % [a.split('?')[0] for a in burst])
        driver.execute_script("var r = document.getElementById('regler'); r.value = '%d';"
                              "r.dispatchEvent(new Event('input'));" % (len(RADAR_TIMES) - 1))
        wait_for('slider back to the newest radar frame', lambda: frame_shown() == str(newest))

        # -- play advances the frames by itself --------------------------------------------------
        driver.find_element(By.ID, 'spielen').click()
        wait_for('play moves on', lambda: frame_shown() not in (str(newest), None), limit=10)
        driver.find_element(By.ID, 'spielen').click()

        # -- a failing route: the oldest radar frame's tiles answer 502 ----------------------------
        driver.execute_script("var r = document.getElementById('regler'); r.value = '0';"
                              "r.dispatchEvent(new Event('input'));")
        wait_for('oldest radar frame shown', lambda: frame_shown() == str(BROKEN_RADAR))
        wait_for('note for the failed radar frame', lambda: 'Radar ' in note(), limit=40)
        print('      note: ' + note())

        # -- the view comes back from the fragment -------------------------------------------------
        driver.get('about:blank')
        driver.get(page + '#9/48.2000/16.3700')
        wait_for('base tiles of zoom 9 requested', lambda: requested('/osm/9/'))
        check(driver.execute_script('return location.hash;') == '#9/48.2000/16.3700', 'view taken from the fragment')

        # -- point labels never overlap; a label left out comes back with room --------------------
        labels = """
            return Array.from(document.querySelectorAll('.punkt')).map(function (p) {
              var r = p.firstChild.getBoundingClientRect();
              return { lage: p.firstChild.getAttribute('data-lage'), verdeckt: p.classList.contains('verdeckt'),
                       l: r.left, r: r.right, t: r.top, b: r.bottom };
            });"""

        def overlapping(shown):
            return [(a['lage'], b['lage']) for i, a in enumerate(shown) for b in shown[i + 1:]
                    if a['l'] < b['r'] and b['l'] < a['r'] and a['t'] < b['b'] and b['t'] < a['b']]
        driver.get_log('browser')  # the failed radar frame's tiles above were logged as errors
        driver.get('about:blank')
        driver.get(page + '#7/47.6000/14.0000')
        wait_for('points drawn at zoom 7', lambda: len(driver.find_elements(By.CSS_SELECTOR, '.punkt .wert')) > 3)
        time.sleep(1.0)
        drawn = driver.execute_script(labels)
        left_out = [p['lage'] for p in drawn if p['verdeckt']]
        check(left_out, 'labels that would collide at zoom 7 left out (%d of %d)' % (len(left_out), len(drawn)))
        check(not overlapping([p for p in drawn if not p['verdeckt']]), 'no two labels overlap at zoom 7')
        # Each click waits for the zoom it leads to: a click while the map still animates the
        # previous zoom is dropped by the map.
        driver.find_element(By.CSS_SELECTOR, '.leaflet-control-zoom-in').click()
        wait_for('zoom 8 after the first click', lambda: '#8/' in driver.current_url)
        driver.find_element(By.CSS_SELECTOR, '.leaflet-control-zoom-in').click()
        wait_for('points drawn at zoom 9', lambda: '#9/' in driver.current_url and
                 any(p['lage'] in left_out and not p['verdeckt'] for p in driver.execute_script(labels)))
        check(not overlapping([p for p in driver.execute_script(labels) if not p['verdeckt']]),
              'no two labels overlap at zoom 9')

        # -- where am I: the browser's position, followed, kept in the fragment --------------------
        origin = 'http://127.0.0.1:%d' % port

        def position(lat, lon, accuracy):
            driver.execute_cdp_cmd('Emulation.setGeolocationOverride',
                                   {'latitude': lat, 'longitude': lon, 'accuracy': accuracy})

        def marker():
            parts = driver.execute_script('return location.hash;').split('/')
            return (float(parts[3]), float(parts[4])) if len(parts) == 5 else None

        driver.set_window_size(800, 600)
        driver.execute_cdp_cmd('Browser.grantPermissions', {'origin': origin, 'permissions': ['geolocation']})
        position(48.2082, 16.3738, 30)
        driver.get('about:blank')
        driver.get(page)
        wait_for('frames loaded for the position', lambda: frame_shown() == str(newest))
        locate = driver.find_element(By.ID, 'standort')
        check(locate.get_attribute('title') == 'Mein Standort' and locate.get_attribute('aria-label') == 'Mein Standort',
              'locate button named "Mein Standort"')
        locate.click()
        wait_for('marker at the position', lambda: marker() == (48.2082, 16.3738))
        zoom = int(driver.execute_script('return location.hash;')[1:].split('/')[0])
        check(zoom >= 10, 'map centred at zoom %d' % zoom)
        check(len(driver.find_elements(By.CSS_SELECTOR, 'path.standort-punkt')) == 1 and
              len(driver.find_elements(By.CSS_SELECTOR, 'path.standort-kreis')) == 1, 'marker with its accuracy circle')
        position(48.2100, 16.3800, 800)
        wait_for('marker follows the position', lambda: marker() == (48.21, 16.38))
        time.sleep(1.0)
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-standort.png'))
        # Positions from outside: no accuracy, a useless one, one the map cannot show.
        for lat, lon, accuracy, expected_note, expected_marker in (
                (48.2200, 16.3900, 0, '', (48.22, 16.39)),
                (48.2300, 16.4000, 1e7, 'ungefähr', (48.23, 16.40)),
                (89.5, 16.4, 30, 'außerhalb der Karte', (48.23, 16.40))):
            position(lat, lon, accuracy)
            wait_for('position %r ± %r m: marker %r, note %r' % (lat, accuracy, expected_marker, expected_note),
                     lambda: marker() == expected_marker and (expected_note in note() if expected_note else True))
        bookmark = driver.current_url
        driver.get('about:blank')
        driver.get(bookmark)
        wait_for('a bookmark brings the marker back', lambda: len(driver.find_elements(By.CSS_SELECTOR, 'path.standort-punkt')) == 1)
        check(marker() == (48.23, 16.40), 'marker from the fragment: %r' % (marker(),))
        ActionChains(driver).move_to_element_with_offset(driver.find_element(By.ID, 'karte'), 0, 0).context_click().perform()
        wait_for('a right click sets the marker by hand', lambda: marker() is not None and marker() != (48.23, 16.40))
        # Refused and unavailable positions: a short note, no dialog, no error.
        for setting, what in (('denied', 'nicht freigegeben'), ('granted', 'nicht verfügbar')):
            driver.execute_cdp_cmd('Browser.setPermission', {'origin': origin, 'permission': {'name': 'geolocation'},
                                                             'setting': setting})
            driver.execute_cdp_cmd('Emulation.setGeolocationOverride', {})
            driver.get('about:blank')
            driver.get(page)
            wait_for('frames loaded', lambda: frame_shown() == str(newest))
            driver.find_element(By.ID, 'standort').click()
            wait_for('note for a %s position' % setting, lambda: what in note())
        driver.execute_cdp_cmd('Emulation.clearGeolocationOverride', {})

        # -- the service's status, also when its document is broken ---------------------------------
        for document, expected_note, expected_line in (
                (json.dumps({'radar': {'ok': NOW - 900, 'failed': NOW - 60, 'error': 'holen gescheitert: Zeitlimit'},
                             'forecast': {'ok': NOW - 3000}, 'tiles': {}}),
                 'Radar: Quelle derzeit nicht erreichbar', 'Radar %s' % vienna(NOW - 900, False)),
                (json.dumps({'forecast': {'ok': NOW - 3000, 'run': NOW - NOW % 3600 - 3 * 3600}}), '',
                 'Vorhersage %s (Lauf %s)' % (vienna(NOW - 3000, False), vienna(NOW - NOW % 3600 - 3 * 3600, True))),
                ('{"forecast":{"ok":%d,"run":"heute"}}' % (NOW - 3000), '', 'Vorhersage %s' % vienna(NOW - 3000, False)),
                ('{"radar":{"ok":"gestern","failed":"x"},"forecast":null,"tiles":[1,2],"now":"bald"}', '', ''),
                ('{"radar":{"ok":1e300,"failed":-5,"error":7},"forecast":{"ok":null,"failed":true}}', '', ''),
                ('{"radar":', '', ''),
                ('[]', '', '')):
            driver.execute_script('sessionStorage.setItem("status-ersatz", arguments[0]);', document)
            driver.get('about:blank')
            driver.get(page)
            wait_for('frames loaded', lambda: frame_shown() == str(newest))
            time.sleep(0.5)
            line = driver.find_element(By.ID, 'stand').text
            check((expected_note in note() if expected_note else note() == '') and expected_line in line and
                  (line or not expected_line), 'status %s: note %r, line %r' % (document[:40], note(), line))
        driver.execute_script('sessionStorage.removeItem("status-ersatz");')

        # -- nowcast: documents the page cannot use add no steps (stood in by the page's fetch) ----
        bounds = {'lat_bot': 46.0, 'lat_top': 49.5, 'lon0': 9.0, 'lon1': 17.5}
        for document in (json.dumps({'bounds': bounds, 'frames': 'keine'}),
                         json.dumps({'bounds': {'lat_bot': 'a'}, 'frames': [{'t': NOWCAST_STEPS[0]}]}),
                         json.dumps({'bounds': bounds, 'frames': []}),
                         '<html>'):
            driver.execute_script('sessionStorage.setItem("nowcast-ersatz", arguments[0]);', document)
            driver.get('about:blank')
            driver.get(page)
            wait_for('frames loaded', lambda: frame_shown() == str(newest))
            check(driver.execute_script("return Number(document.getElementById('regler').max);") ==
                  len(RADAR_TIMES) + len(FORECAST_HOURS) - 1, 'nowcast %s: no steps on the time line' % document[:30])
        driver.execute_script('sessionStorage.removeItem("nowcast-ersatz");')

        # -- nowcast steps from the service, after the newest radar frame, marked as forecast --------
        driver.get('about:blank')
        driver.get(page)
        wait_for('frames loaded', lambda: frame_shown() == str(newest))
        driver.find_element(By.ID, 'weiter').click()
        wait_for('the step after the newest radar frame is the first nowcast step',
                 lambda: frame_shown() == str(NOWCAST_STEPS[0]))
        # The first step after the newest radar frame may already lie in the past (the run began
        # half an hour ago): it is a forecast all the same, "vor" or "in" by the clock.
        shown = label()
        lead = NOWCAST_STEPS[0] - time.time()
        ways = ('in ',) if lead > 90 else ('vor ',) if lead < -90 else ('in ', 'vor ')
        check(any(shown.startswith('Vorhersage %s · %s' % (vienna(NOWCAST_STEPS[0], True), w)) for w in ways),
              'nowcast marked as forecast: ' + shown)
        wait_for("the service's nowcast image laid over the map", lambda: driver.execute_script(
            "var i = document.querySelector('img.leaflet-image-layer');"
            "return i !== null && i.complete && i.naturalWidth === 459 && i.naturalHeight === 333;") and
            requested('/nowcast/%d.png' % NOWCAST_STEPS[0]))
        for t in NOWCAST_STEPS[1:] + LATER_HOURS[:1]:
            driver.find_element(By.ID, 'weiter').click()
            wait_for('then %d' % t, lambda: frame_shown() == str(t))

        # -- night: on a button, remembered, and by default for a dark colour scheme ----------------
        driver.get('about:blank')
        driver.get(page)
        wait_for('frames loaded', lambda: frame_shown() == str(newest))
        night = lambda: driver.execute_script("return document.documentElement.classList.contains('nacht');")
        check(not night(), 'day map by default')
        driver.find_element(By.ID, 'nacht').click()
        check(night() and driver.execute_script(
            "return getComputedStyle(document.querySelector('.grundkarte')).filter !== 'none' &&"
            " Array.from(document.querySelectorAll('.leaflet-layer')).filter(function (l) {"
            "   return !l.classList.contains('grundkarte') && getComputedStyle(l).filter !== 'none'; }).length === 0;"),
            'night darkens the base tiles only')
        driver.get('about:blank')
        driver.get(page)
        wait_for('night remembered', night)
        wait_for('radar drawn at night', lambda: driver.execute_script(
            "return document.querySelectorAll('img.leaflet-tile-loaded[data-quelle]').length;") > 0)
        time.sleep(1.0)
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-nacht.png'))
        driver.execute_script('localStorage.clear();')
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        driver.get('about:blank')
        driver.get(page)
        wait_for('night by default with a dark colour scheme', night)
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
        driver.set_window_size(1000, 720)
        errors = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE']
        check(not errors, 'no console error with positions and status documents from outside: %r' % errors[:3])

        # -- the service is gone: a note instead of a broken page -----------------------------------
        wait_for('frames loaded again', lambda: frame_shown() == str(newest))
        service.send_signal(signal.SIGKILL)
        service.wait()
        driver.find_element(By.ID, 'weiter').click()
        wait_for('note when the service is gone', lambda: 'Dienst nicht erreichbar' in note())
        print('      note: ' + note())
    finally:
        if driver is not None:
            driver.quit()
        if service is not None and service.poll() is None:
            service.kill()
            service.wait()
        upstream.shutdown()
        if failures:
            log = os.path.join(home, 'himmelwart.err')
            if os.path.exists(log):
                print('--- himmelwart stderr ---\n' + open(log).read()[-3000:])
        shutil.rmtree(home, ignore_errors=True)
    print('%d failures, %.1f s' % (len(failures), time.monotonic() - STARTED))
    return 1 if failures else 0


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


if __name__ == '__main__':
    sys.exit(main())
