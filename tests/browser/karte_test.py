#!/usr/bin/python3
"""The map page in Debian's headless chromium against the real `himmelwart serve` (seite.py: fake
upstreams and a pass-through that records and stands in for requests).

The page must load without a console error, draw its time line from /index.json without waiting
for the nowcast, ask for base tiles, the radar tiles of the newest frame, a forecast image and the
point layer, change the frame when the time line is stepped, play over what can be shown, show one
calm note when a route fails and when the service is gone (never over a control, closable), show
the legend of the frame shown, put the user's position on the map, have a night map whose legend
keeps its contrast, and never draw a point label over another or over a control. Every step waits
for the state its action leads to. It writes the README's screenshots.

Usage: karte_test.py HIMMELWART FIXTURES_DIR SCREENSHOT_DIR NOWCAST_ANTWORT
(NOWCAST_ANTWORT: the test tool that writes a nowcast answer of the data hub.)
"""
import json
import math
import os
import signal
import sys
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seite  # noqa: E402
from seite import BROKEN_RADAR, NOW, vienna  # noqa: E402

HIMMELWART, FIXTURES, SCREENSHOTS, NOWCAST_ANTWORT = sys.argv[1:5]
os.makedirs(SCREENSHOTS, exist_ok=True)
failures = []
STARTED = time.monotonic()


def check(condition, what):
    print('%5.1f s ' % (time.monotonic() - STARTED) + ('ok    ' if condition else 'FAIL  ') + what, flush=True)
    if not condition:
        failures.append(what)


# The boxes a point label must keep off.
CONTROLS = ['.leaflet-control-zoom', '#standort', '#nacht', '#legende', '.leaflet-control-attribution',
            '#hinweis', '#leiste']
BOXES = """
    var box = function (el) {
      if (!el || getComputedStyle(el).display === 'none') return null;
      var r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 ? { l: r.left, r: r.right, t: r.top, b: r.bottom } : null;
    };
    var controls = {};
    arguments[0].forEach(function (s) { var b = box(document.querySelector(s)); if (b) controls[s] = b; });
    var labels = Array.prototype.map.call(document.querySelectorAll('.punkt'), function (p) {
      var b = box(p.firstChild) || { l: 0, r: 0, t: 0, b: 0 };
      b.lage = p.firstChild.getAttribute('data-lage');
      b.verdeckt = p.classList.contains('verdeckt');
      return b;
    });
    return { controls: controls, labels: labels };"""


def overlap(a, b):
    return a['l'] < b['r'] and b['l'] < a['r'] and a['t'] < b['b'] and b['t'] < a['b']


def main():
    d = seite.start(HIMMELWART, FIXTURES, NOWCAST_ANTWORT)
    state = d.state
    driver = None
    try:
        check(d.banner.startswith('tropfblick: http://127.0.0.1:%d/' % d.service_port), 'service started: ' + d.banner.strip())
        page = d.page
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for arg in ('--headless=new', '--disable-gpu', '--disable-dev-shm-usage',
                    '--window-size=1000,720', '--no-proxy-server', '--disable-background-networking',
                    '--disable-component-update', '--disable-default-apps', '--disable-sync',
                    '--no-first-run', '--user-data-dir=' + os.path.join(d.home, 'chromium')):
            options.add_argument(arg)
        if hasattr(os, 'geteuid') and os.geteuid() == 0:
            options.add_argument('--no-sandbox')
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=DriverService('/usr/bin/chromedriver'), options=options)
        driver.set_page_load_timeout(30)

        def wait_for(what, condition, limit=30):
            try:
                WebDriverWait(driver, limit, poll_frequency=0.1).until(lambda _: condition())
                check(True, what)
                return True
            except TimeoutException:
                check(False, what + ' (gave up after %d s)' % limit)
                return False

        def js(script, *args):
            return driver.execute_script(script, *args)

        def body(name):
            return js("return document.body.getAttribute(arguments[0]);", 'data-' + name)

        def frame_shown():
            return body('bild')

        def label():
            return driver.find_element(By.ID, 'etikett').text

        def note():
            return js("var h = document.getElementById('hinweis');"
                      "return h.style.display === 'none' ? '' : document.getElementById('hinweis-text').textContent;")

        def slider_max():
            return js("return Number(document.getElementById('regler').max);")

        def load(url, what='frames loaded'):
            driver.get('about:blank')
            driver.get(url)
            wait_for(what, lambda: body('index') is not None and body('nowcast') is not None and
                     frame_shown() == str(newest()))

        def timeline():
            return seite.timeline(d)

        def newest():
            radar = [t for kind, t in timeline() if kind == 'past']
            return radar[-1] if radar else None

        def click(element_id, then_frame):
            driver.find_element(By.ID, element_id).click()
            return wait_for('%s shows %d' % (element_id, then_frame), lambda: frame_shown() == str(then_frame), limit=10)

        def points_drawn(frame=None):
            """The page drew the answer to its last point request, for the frame shown."""
            last = state.points[-1] if state.points else None
            drawn = body('punkte')
            return (last is not None and state.points_open == 0 and drawn is not None and last == drawn and
                    drawn.startswith('/points/%s.json' % (frame or frame_shown())))

        def radar_drawn():
            return js("return Array.prototype.filter.call(document.querySelectorAll('img.leaflet-tile-loaded'),"
                      "function (i) { return (i.getAttribute('data-quelle') || '').indexOf('/rv/') >= 0; }).length;") > 0

        def layout():
            return js(BOXES, CONTROLS)

        def labels_clear(what):
            lay = layout()
            shown = [p for p in lay['labels'] if not p['verdeckt']]
            pairs = [(a['lage'], b['lage']) for i, a in enumerate(shown) for b in shown[i + 1:] if overlap(a, b)]
            over = [(p['lage'], name) for p in shown for name, box in lay['controls'].items() if overlap(p, box)]
            check(not pairs and not over, '%s: no label over another (%r) or over a control (%r)' % (what, pairs[:3], over[:3]))
            return lay

        # -- load: the time line at once, newest radar frame, tiles, points; no console error --------
        # The radar tiles of the newest frame answer 503 (Retry-After: 1) at their first request.
        first = seite.RADAR_TIMES[-1]
        state.refuse_prefix = '/rv/%d/' % first
        # The oldest radar frame's tiles fail (as the service answers when RainViewer fails them).
        broken = ('/rv/%d/' % BROKEN_RADAR,)
        state.fail_prefixes = broken
        driver.get(page)
        wait_for('newest radar frame shown first', lambda: frame_shown() == str(first))
        wait_for('base tiles requested', lambda: state.requested('/osm/'))
        wait_for('radar tiles of the newest frame requested', lambda: state.requested('/rv/%d/' % first))
        wait_for('points of the newest frame drawn', lambda: points_drawn(first) and
                 len(driver.find_elements(By.CSS_SELECTOR, '.punkt .wert')) > 3)
        wait_for('radar tiles drawn', radar_drawn)

        def refused_again():
            with state.lock:
                return state.refused and all(len(t) == 2 for t in state.refused.values())
        wait_for('every refused radar tile asked again', refused_again)
        with state.lock:
            refused = dict(state.refused)
            state.refuse_prefix = None
        check(refused and all(len(t) == 2 and t[1] - t[0] >= 0.95 for t in refused.values()),
              'radar tiles that answered 503 asked again after their Retry-After: %r' %
              sorted(round(t[1] - t[0], 2) if len(t) == 2 else -1 for t in refused.values())[:8])
        age = (time.time() - first) / 60
        check(label() in ['Radar %s · vor %d min' % (vienna(first, False), m) for m in (math.floor(age), math.ceil(age))],
              'time line label: %r (%s, %.1f min ago)' % (label(), vienna(first, False), age))
        wait_for('status read', lambda: body('stand') is not None)
        check(note() == '', 'no note on the map: ' + repr(note()))
        check('#' in driver.current_url and driver.current_url.split('#')[1].count('/') == 2,
              'view kept in the fragment: ' + driver.current_url)
        legend = driver.find_element(By.ID, 'legende').text
        check('Radar' in legend and '100' in legend and len(driver.find_elements(By.CSS_SELECTOR, '#farben i')) == 15,
              "a radar frame shows the radar's scale: %r" % legend)
        check('Radar ' in driver.find_element(By.ID, 'stand').text, "the service's last radar frame list shown")
        check(state.requested('/nowcast.json'), 'nowcast asked for')
        line = timeline()
        check(slider_max() == len(line) - 1 and [k for k, _ in line].count('now') > 0 and line[-1][0] == 'fcst',
              'time line: radar frames, the nowcast steps after them, then the forecast hours (%d)' % len(line))
        attribution = driver.find_element(By.CSS_SELECTOR, '.leaflet-control-attribution').text
        for name in ('OpenStreetMap', 'RainViewer', 'GeoSphere Austria', 'Open-Meteo', 'GeoNames'):
            check(name in attribution, 'attribution names ' + name)
        outside = [n for n in js("return performance.getEntriesByType('resource').map(function (e) { return e.name; });")
                   if not n.startswith(page) and not n.startswith('blob:')]
        check(not outside, 'no request beyond the service: %r' % outside[:3])
        errors = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE' and
                  not (e['source'] == 'network' and '/rv/%d/' % first in e['message'] and '503' in e['message'])]
        check(not errors, 'no console error on load (but the refused tiles): %r' % errors[:3])
        labels_clear('on load')
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-radar.png'))
        # From here on the service's record says every upstream was reached a moment ago, so that no
        # note from the fake hub's forecast passes for past hours changes the map's size in between.
        all_well = json.dumps({k: {'ok': NOW, 'failed': None, 'error': None} for k in ('radar', 'forecast', 'tiles')})
        state.stand_in('/status.json', all_well)

        # -- step forward past the nowcast: the first forecast hour with its image and points -------
        steps = [t for kind, t in line if kind == 'now']
        hours = [t for kind, t in line if kind == 'fcst']
        for t in steps + hours[:1]:
            click('weiter', t)
        first_hour = hours[0]
        expected = 'Vorhersage %s · in ' % vienna(first_hour, True)
        check(label().startswith(expected) and label().endswith(' h'), 'time line label: %r (%r)' % (label(), expected))
        wait_for('forecast image requested', lambda: state.requested('/fcst/%d.png' % first_hour))
        wait_for('forecast image laid over the map, the radar gone', lambda: js(
            "var i = document.querySelectorAll('img.leaflet-image-layer');"
            "return i.length === 1 && i[0].complete && i[0].naturalWidth > 0 &&"
            " document.querySelectorAll('img.leaflet-tile[data-quelle]').length === 0;"))
        wait_for('points of the forecast hour drawn', lambda: points_drawn(first_hour))
        legend = driver.find_element(By.ID, 'legende').text
        check('Niederschlag' in legend and '32' in legend and 'Schnee' in legend and
              len(driver.find_elements(By.CSS_SELECTOR, '#farben i')) == 16, 'a forecast hour shows the rain and snow scales')
        labels_clear('forecast hour')
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-vorhersage.png'))
        for t in list(reversed(steps)) + [first]:
            click('zurueck', t)

        # -- four quick steps: one point request at a time, the last one for the frame shown ------
        wait_for('points of the newest frame drawn again', lambda: points_drawn(first))
        before = len(state.points)
        with state.lock:
            state.points_most = 0
        js("for (var i = 0; i < 4; i++) document.getElementById('weiter').click();")
        target = (steps + hours)[3]
        wait_for('four steps show the fourth frame after the radar', lambda: frame_shown() == str(target))
        wait_for('points of the frame shown drawn last', lambda: points_drawn(target))
        burst = state.points[before:]
        check(state.points_most == 1, 'at most one point request in flight (%d)' % state.points_most)
        check(len(burst) == 2, 'the steps in between asked no points: %r' % [a.split('?')[0] for a in burst])
        js("var r = document.getElementById('regler'); r.value = '%d'; var e = document.createEvent('Event');"
           "e.initEvent('input', true, true); r.dispatchEvent(e);" % line.index(('past', first)))
        wait_for('slider back to the newest radar frame', lambda: frame_shown() == str(first))

        # -- play advances the frames by itself, and pauses -------------------------------------------
        driver.find_element(By.ID, 'spielen').click()
        wait_for('play moves on', lambda: frame_shown() not in (str(first), None), limit=15)
        driver.find_element(By.ID, 'spielen').click()
        wait_for('pause', lambda: driver.find_element(By.ID, 'spielen').get_attribute('aria-label') == 'Abspielen')

        # -- forecast unavailable: play skips the failed hours and loops over radar and nowcast -------
        state.fail_prefixes = broken + ('/fcst/',)
        js("window.gezeigt = []; new MutationObserver(function () {"
           " window.gezeigt.push([document.body.getAttribute('data-bild'),"
           "  document.getElementById('hinweis').style.display === 'none' ? '' :"
           "  document.getElementById('hinweis-text').textContent]); })"
           ".observe(document.body, { attributes: true, attributeFilter: ['data-bild'] });")
        js("var r = document.getElementById('regler'); r.value = '%d'; var e = document.createEvent('Event');"
           "e.initEvent('input', true, true); r.dispatchEvent(e);" % line.index(('now', steps[-1])))
        wait_for('last nowcast step shown', lambda: frame_shown() == str(steps[-1]))
        driver.find_element(By.ID, 'spielen').click()
        radar_set = [str(t) for kind, t in line if kind == 'past']
        wait_for('play comes round to the radar frames after a failed forecast hour',
                 lambda: any(f == radar_set[1] for f, _ in js('return window.gezeigt;')), limit=40)
        driver.find_element(By.ID, 'spielen').click()
        shown = js('return window.gezeigt;')
        forecast_shown = [int(f) for f, _ in shown if int(f) in hours]
        failed = [int(p[len('/fcst/'):-len('.png')]) for p in state.failed if p.startswith('/fcst/')]
        check(len(failed) == 1 and forecast_shown and forecast_shown[-1] == failed[0],
              'one failed forecast hour, then the forecast left out: shown %r, failed %r' % (forecast_shown, failed))
        check(all('Vorhersage' not in n and 'Radar' not in n for _, n in shown),
              "a frame's note goes when another frame is shown: %r" % [n for _, n in shown if n][:3])
        state.fail_prefixes = broken

        # -- a failing frame: the oldest radar frame's tiles fail upstream; its note, then none -----
        js("var r = document.getElementById('regler'); r.value = '0'; var e = document.createEvent('Event');"
           "e.initEvent('input', true, true); r.dispatchEvent(e);")
        wait_for('oldest radar frame shown', lambda: frame_shown() == str(BROKEN_RADAR))
        wait_for('note for the failed radar frame', lambda: 'Radar %s: nicht verfügbar' % vienna(BROKEN_RADAR, False) in note(),
                 limit=60)
        print('      note: ' + note())
        click('weiter', line[1][1])
        check('Radar' not in note(), 'the note goes with the next frame: %r' % note())

        # -- the view comes back from the fragment -------------------------------------------------
        driver.get_log('browser')  # the failed frames above were logged as errors
        load(page + '#9/48.2000/16.3700')
        wait_for('base tiles of zoom 9 requested', lambda: state.requested('/osm/9/'))
        check(js('return location.hash;') == '#9/48.2000/16.3700', 'view taken from the fragment: ' + js('return location.hash;'))

        # -- point labels never overlap each other or a control; a label left out comes back -------
        load(page + '#7/48.2000/16.3700')
        wait_for('points drawn at zoom 7', lambda: points_drawn() and '&z=7' in body('punkte'))
        lay = labels_clear('zoom 7')
        left_out = [p['lage'] for p in lay['labels'] if p['verdeckt']]
        check(left_out, 'labels that would collide at zoom 7 left out (%d of %d)' % (len(left_out), len(lay['labels'])))
        for zoom in (8, 9):
            driver.find_element(By.CSS_SELECTOR, '.leaflet-control-zoom-in').click()
            wait_for('zoom %d reached' % zoom, lambda: js('return location.hash;').startswith('#%d/' % zoom))
        wait_for('points drawn at zoom 9', lambda: points_drawn() and '&z=9' in body('punkte'))
        lay = labels_clear('zoom 9')
        check(any(p['lage'] in left_out and not p['verdeckt'] for p in lay['labels']), 'a label left out at zoom 7 shown at zoom 9 '
              '(%d labels, %d hidden, %d of them at zoom 7 too)' % (len(lay['labels']), len([p for p in lay['labels'] if p['verdeckt']]),
                                                                  len([p for p in lay['labels'] if p['lage'] in left_out])))

        # -- the phone's screen, with a note: it covers no control, labels keep off it, it closes --
        driver.set_window_size(480, 854)
        wait_for('phone-sized window', lambda: js('return window.innerWidth;') == 480)
        state.stand_in('/status.json', json.dumps({'radar': {'ok': NOW - 900, 'failed': NOW - 60, 'error': 'Zeitlimit'},
                                                   'forecast': {'ok': NOW - 3000}, 'tiles': {'ok': NOW - 100}}))
        load(page + '#7/47.6000/14.0000')
        wait_for('note of the unreachable radar', lambda: note() == 'Keine Verbindung (Radar): gezeigt wird, was gespeichert ist')
        wait_for('points drawn on the phone', lambda: points_drawn() and len(driver.find_elements(By.CSS_SELECTOR, '.punkt .wert')) > 1)
        lay = labels_clear('phone with a note')
        box = lay['controls'].get('#hinweis')
        covered = [n for n, b in lay['controls'].items() if n != '#hinweis' and box and overlap(box, b)]
        check(box and not covered, 'the note covers no control: %r' % covered)
        check(js("var r = document.getElementById('weiter').getBoundingClientRect();"
                 "return r.right <= window.innerWidth && r.bottom <= window.innerHeight && r.width >= 40;"),
              'buttons fit a phone screen')
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-telefon.png'))
        driver.find_element(By.ID, 'hinweis-zu').click()
        wait_for('the note closes', lambda: note() == '')
        wait_for('the map takes its room back', lambda: js("return document.getElementById('karte').style.bottom;") == '52px')
        state.stand_in('/status.json', all_well)
        driver.set_window_size(1000, 720)
        wait_for('desktop window', lambda: js('return window.innerWidth;') == 1000)

        # -- where am I: the browser's position, followed, kept in the fragment --------------------
        origin = page.rstrip('/')

        def position(lat, lon, accuracy):
            driver.execute_cdp_cmd('Emulation.setGeolocationOverride', {'latitude': lat, 'longitude': lon, 'accuracy': accuracy})

        def marker():
            parts = js('return location.hash;').split('/')
            return (float(parts[3]), float(parts[4])) if len(parts) == 5 else None

        driver.set_window_size(800, 600)
        wait_for('800 px window', lambda: js('return window.innerWidth;') == 800)
        driver.execute_cdp_cmd('Browser.grantPermissions', {'origin': origin, 'permissions': ['geolocation']})
        position(48.2082, 16.3738, 30)
        load(page)
        locate = driver.find_element(By.ID, 'standort')
        check(locate.get_attribute('title') == 'Mein Standort' and locate.get_attribute('aria-label') == 'Mein Standort',
              'locate button named "Mein Standort"')
        locate.click()
        wait_for('marker at the position', lambda: marker() == (48.2082, 16.3738))
        zoom = int(js('return location.hash;')[1:].split('/')[0])
        check(zoom >= 10, 'map centred at zoom %d' % zoom)
        check(len(driver.find_elements(By.CSS_SELECTOR, 'path.standort-punkt')) == 1 and
              len(driver.find_elements(By.CSS_SELECTOR, 'path.standort-kreis')) == 1, 'marker with its accuracy circle')
        # The rain panel: the sentence and the bars of /place.json for the position.
        wait_for('rain panel shown with a sentence', lambda: body('ort') is not None and
                 js("return document.getElementById('ort').hidden;") is False and
                 bool(js("return document.getElementById('ort-satz').textContent;")))
        check(len(state.requested('/place.json?lat=48.20820&lon=16.37380')) >= 1, 'place asked for the position')
        wait_for('model hours among the bars', lambda: int(js("return document.getElementById('ort-balken').getAttribute('data-balken') || '0';")) > 12)
        check(js("return document.querySelectorAll('#ort-balken b').length;") == 1, 'the current time marked')
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-ort.png'))
        asked = len(state.requested('/place.json'))
        position(48.2100, 16.3800, 800)
        wait_for('marker follows the position', lambda: marker() == (48.21, 16.38))
        check(len(state.requested('/place.json')) == asked, 'a move within a cell asks no new place')
        # Notifications: offered, switched on, "Regen in 20 Minuten" once.
        js("""window.gemeldet = [];
              window.Notification = function (text) { window.gemeldet.push(text); };
              window.Notification.permission = 'granted';
              window.Notification.requestPermission = function (f) { f('granted'); };""")
        soon = {'lat': 48.21, 'lon': 16.38, 'nowcast': None, 'forecast': None, 'text': 'Trocken bis 14:30, dann leichter Regen (in 20 min)',
                'rain_from': int(time.time()) + 20 * 60 + 20, 'rain_until': None}
        state.stand_in('/place.json', json.dumps(soon))
        check(driver.find_element(By.ID, 'ort-melden-zeile').is_displayed(), 'notification switch offered')
        seen = int(body('ort'))
        js("document.getElementById('ort-melden').click();")
        wait_for('notified when rain comes within 30 minutes', lambda: js('return window.gemeldet;') == ['Regen in 20 Minuten'])
        check(int(body('ort')) >= seen + 1, 'the switch asks the place again')
        position(48.2300, 16.3500, 30)
        wait_for('a move by more than a cell asks again', lambda: int(body('ort')) >= seen + 2)
        check(js('return window.gemeldet;') == ['Regen in 20 Minuten'], 'notified once')
        state.stand_in('/place.json', None)
        wait_for('points and radar drawn around the position', lambda: points_drawn() and '&z=%d' % zoom in body('punkte') and radar_drawn())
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
            load(page)
            driver.find_element(By.ID, 'standort').click()
            wait_for('note for a %s position' % setting, lambda: what in note())
        driver.execute_cdp_cmd('Emulation.clearGeolocationOverride', {})
        driver.set_window_size(1000, 720)
        wait_for('desktop window', lambda: js('return window.innerWidth;') == 1000)

        # -- the time line is drawn at once; the nowcast's steps are added when it comes ----------
        release = threading.Event()
        state.held['/nowcast.json'] = release
        driver.get('about:blank')
        driver.get(page)
        wait_for('newest radar frame shown while the nowcast is held', lambda: frame_shown() == str(newest()))
        check(body('nowcast') is None and slider_max() == len(seite.timeline(d, with_nowcast=False)) - 1,
              'time line of radar and forecast without the nowcast: %r' % slider_max())
        release.set()
        del state.held['/nowcast.json']
        wait_for('the nowcast steps added when it comes', lambda: body('nowcast') is not None and slider_max() == len(timeline()) - 1)
        check(frame_shown() == str(newest()), 'the frame shown stays')

        # -- the service's status, also when its document is broken ---------------------------------
        for document, expected_note, expected_line in (
                (json.dumps({'radar': {'ok': NOW - 900, 'failed': NOW - 60, 'error': 'holen gescheitert: Zeitlimit'},
                             'forecast': {'ok': NOW - 3000}, 'tiles': {}}),
                 'Keine Verbindung (Radar): gezeigt wird, was gespeichert ist', 'Radar %s' % vienna(NOW - 900, False)),
                (json.dumps({'radar': {'failed': NOW - 60}, 'forecast': {'failed': NOW - 50}, 'tiles': {'failed': NOW - 10}}),
                 'Keine Verbindung', ''),
                (json.dumps({'forecast': {'ok': NOW - 3000, 'run': NOW - NOW % 3600 - 3 * 3600}}), '',
                 'Vorhersage %s (Lauf %s)' % (vienna(NOW - 3000, False), vienna(NOW - NOW % 3600 - 3 * 3600, True))),
                ('{"forecast":{"ok":%d,"run":"heute"}}' % (NOW - 3000), '', 'Vorhersage %s' % vienna(NOW - 3000, False)),
                ('{"radar":{"ok":"gestern","failed":"x"},"forecast":null,"tiles":[1,2],"now":"bald"}', '', ''),
                ('{"radar":{"ok":1e300,"failed":-5,"error":7},"forecast":{"ok":null,"failed":true}}', '', ''),
                ('{"radar":', '', ''),
                ('[]', '', '')):
            state.stand_in('/status.json', document)
            load(page)
            wait_for('status %s read' % document[:30], lambda: body('stand') is not None)
            stand = driver.find_element(By.ID, 'stand').text
            check(note() == expected_note and expected_line in stand and (stand or not expected_line),
                  'status %s: note %r, line %r' % (document[:40], note(), stand))
        state.stand_in('/status.json', all_well)

        # -- documents the page cannot use: what can be shown, no error ------------------------------
        bounds = {'lat_bot': 46.0, 'lat_top': 49.5, 'lon0': 9.0, 'lon1': 17.5}
        for document in (json.dumps({'bounds': bounds, 'frames': 'keine'}),
                         json.dumps({'bounds': {'lat_bot': 'a'}, 'frames': [{'t': line[-1][1]}]}),
                         json.dumps({'bounds': bounds, 'frames': []}),
                         json.dumps({'bounds': bounds, 'frames': [None, {'t': '1'}, {'t': 1e300}, 7]}),
                         '<html>', '[]'):
            state.stand_in('/nowcast.json', document)
            load(page)
            check(body('nowcast') == '0' and slider_max() == len(seite.timeline(d, with_nowcast=False)) - 1, 'nowcast %s: no steps on the time line' % document[:30])
        state.stand_in('/nowcast.json', None)
        for document, what in (('{"frames":', 'broken JSON'), ('[]', 'an array'), ('{"frames":"x","bounds":[]}', 'wrong types'),
                               (json.dumps({'frames': [None, {'kind': 'past', 't': '1'}, {'kind': 'fcst', 't': 1e300},
                                                       {'kind': 'past'}, 5]}), 'useless frames')):
            state.stand_in('/index.json', document)
            driver.get('about:blank')
            driver.get(page)
            wait_for('index with %s read' % what, lambda: body('index') is not None and body('nowcast') is not None)
            nowcast = sorted(f['t'] for f in json.loads(state.body('/nowcast.json'))['frames'])
            wait_for('index with %s: the first nowcast step shown' % what, lambda: frame_shown() == str(nowcast[0]))
        state.stand_in('/index.json', None)

        # -- night: on a button, remembered, by default for a dark colour scheme; legend contrast ---
        load(page)
        night = lambda: js("return document.documentElement.classList.contains('nacht');")
        check(not night(), 'day map by default')
        driver.find_element(By.ID, 'nacht').click()
        wait_for('night map', night)
        check(js("return getComputedStyle(document.querySelector('.grundkarte')).filter !== 'none' &&"
                 " Array.prototype.filter.call(document.querySelectorAll('.leaflet-layer, .leaflet-image-layer'), function (l) {"
                 "   return !l.classList.contains('grundkarte') && getComputedStyle(l).filter !== 'none'; }).length === 0;"),
              'night darkens the base tiles only')
        load(page)
        wait_for('night remembered', night)
        wait_for('radar and points drawn at night', lambda: radar_drawn() and points_drawn())

        def swatch_contrast():
            legend_bg = seite.rgb(js("return getComputedStyle(document.getElementById('legende')).backgroundColor;"))
            worst = []
            for fill, edge, width in js("return Array.prototype.map.call(document.querySelectorAll('#farben i'), function (i) {"
                                        " var s = getComputedStyle(i);"
                                        " return [s.backgroundColor, s.borderTopColor, parseFloat(s.borderTopWidth)]; });"):
                best = seite.contrast(seite.rgb(fill), legend_bg)
                if width >= 1:
                    best = max(best, seite.contrast(seite.rgb(edge), legend_bg))
                worst.append(best)
            return min(worst) if worst else 0
        check(swatch_contrast() >= 3, 'night: every radar swatch at least 3:1 against the legend (%.2f)' % swatch_contrast())
        driver.save_screenshot(os.path.join(SCREENSHOTS, 'karte-nacht.png'))
        for t in steps + hours[:1]:
            click('weiter', t)
        check(swatch_contrast() >= 3, 'night: every rain and snow swatch at least 3:1 against the legend (%.2f)' % swatch_contrast())
        js('localStorage.clear();')
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        load(page)
        wait_for('night by default with a dark colour scheme', night)
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
        # A browser without CSS filters (as an old WebKit): a dark pane between base map and weather.
        no_filter = driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': '''
            ['filter', 'webkitFilter'].forEach(function (name) {
              Object.defineProperty(CSSStyleDeclaration.prototype, name, {
                configurable: true, get: function () { return ''; }, set: function () {} });
            });'''})
        load(page)
        driver.find_element(By.ID, 'nacht').click()
        wait_for('night without CSS filters', night)
        check(js("var pane = document.querySelector('.leaflet-nacht-pane');"
                 "return !document.documentElement.classList.contains('filter') && pane !== null &&"
                 " pane.querySelectorAll('path.nachtschleier').length === 1 &&"
                 " Number(getComputedStyle(pane).zIndex) > Number(getComputedStyle(document.querySelector('.leaflet-tile-pane')).zIndex) &&"
                 " Number(getComputedStyle(pane).zIndex) < Number(getComputedStyle(document.querySelector('.leaflet-wetter-pane')).zIndex);"),
              'without CSS filters a dark pane lies between the base map and the weather layers')
        driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': no_filter['identifier']})
        errors = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE']
        check(not errors, 'no console error with positions and documents from outside: %r' % errors[:3])

        # -- the service is gone: one note instead of a broken page ---------------------------------
        d.service.send_signal(signal.SIGKILL)
        d.service.wait()
        driver.find_element(By.ID, 'weiter').click()
        wait_for('note when the service is gone', lambda: note() == 'Dienst nicht erreichbar')
    finally:
        if driver is not None:
            driver.quit()
        seite.stop(d, bool(failures))
    print('%d failures, %.1f s' % (len(failures), time.monotonic() - STARTED))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
