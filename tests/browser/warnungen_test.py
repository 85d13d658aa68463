#!/usr/bin/python3
"""The warnings layer of the map page (warnungen.js) against the real `himmelwart serve`, in two
engines: Debian's headless chromium and QtWebKit (python3-pyqt5.qtwebkit, offscreen), the older
WebKit the phone's browser resembles.

A fake warning service on 127.0.0.1 answers in the recorded shapes with the times moved to now:
a thunderstorm over Innsbruck, heat in Vienna and an automatic thunderstorm warning in Graz are
on, a rain warning for Salzburg starts in two hours. The layer button must fill the three
current areas by level with the attribution line, the legend line must appear, a tap on
Innsbruck must name its warning, and the position at Innsbruck must show its warning first,
with the texts on demand. Every step waits for the state it leads to.

In QtWebKit the page's main script may not run (it is being made ES5 apart from this file): then
the test makes the Leaflet map itself and hands it to warnungen.js through its interface, which
is what the main script does.

Usage: warnungen_test.py HIMMELWART FIXTURES_DIR [chromium|qtwebkit ...]
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HIMMELWART, FIXTURES = sys.argv[1:3]
ENGINES = sys.argv[3:] or ['chromium', 'qtwebkit']
NOW = int(time.time())
RECORDED_NOW = 1784037600  # 2026-07-14 16:00 CEST, when the recorded warnings were as described
STARTED = time.monotonic()
failures = []

# Innsbruck at zoom 11, with the position marker there (kept in the address fragment).
FRAGMENT = '#11/47.2650/11.4000/47.26500/11.40000'


def moved(text):
    """The recorded answer with every Unix time moved by NOW - RECORDED_NOW."""
    for t in ('1784030400', '1784059200', '1784044800', '1784088000', '1783980000', '1784066340',
              '1784034600', '1784038200', '1783994400', '1784023200'):
        text = text.replace('"%s"' % t, '"%d"' % (int(t) - RECORDED_NOW + NOW))
    return text


def fixture(name):
    with open(os.path.join(FIXTURES, 'upstream', name), encoding='utf-8') as f:
        return moved(f.read()).encode()


WARNSTATUS = fixture('geosphere_warn_getWarnstatus_RECONSTRUCTED.json')
INNSBRUCK = fixture('geosphere_warn_getWarningsForCoords_RECONSTRUCTED.json')


class Upstream(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type, head=False):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        if self.path.startswith('/warn/getWarnstatus'):
            self.send_header('Last-Modified', 'Tue, 14 Jul 2026 15:05:12 CEST')
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def reply(self, head):
        url = urllib.parse.urlsplit(self.path)
        if url.path == '/warn/getWarnstatus':
            return self.answer(200, WARNSTATUS, 'application/json; charset=utf-8', head)
        if url.path == '/warn/getWarningsForCoords':
            return self.answer(200, INNSBRUCK, 'application/json; charset=utf-8', head)
        return self.answer(404, b'not found', 'text/plain', head)

    def do_GET(self):
        self.reply(False)

    def do_HEAD(self):
        self.reply(True)


def check(condition, what):
    print('%5.1f s ' % (time.monotonic() - STARTED) + ('ok    ' if condition else 'FAIL  ') + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def free_port():
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


# What the test asks of the page, in JavaScript that both engines run (ES5).
STATE_JS = """
(function () {
  var areas = document.querySelectorAll('path.warnflaeche');
  var fills = [];
  for (var k = 0; k < areas.length; k++) fills.push(areas[k].getAttribute('fill'));
  var legend = document.getElementById('warnlegende');
  var panel = document.querySelector('.warnhier');
  var details = document.querySelector('.warnhier .warntexte');
  var attribution = document.querySelector('.leaflet-control-attribution');
  var popup = document.querySelector('.leaflet-popup-content');
  return JSON.stringify({
    button: !!document.getElementById('warnungen-knopf'),
    pressed: document.getElementById('warnungen-knopf') ?
      document.getElementById('warnungen-knopf').getAttribute('aria-pressed') : null,
    drawn: document.body.getAttribute('data-warnungen'),
    fills: fills,
    legend: legend && !legend.hasAttribute('hidden') ? legend.textContent : null,
    attribution: attribution ? attribution.textContent : '',
    panel: panel ? panel.getAttribute('data-zustand') : null,
    panelText: panel ? panel.textContent : '',
    details: details ? !details.hasAttribute('hidden') : null,
    detailsText: details ? details.textContent : '',
    popup: popup ? popup.textContent : null
  });
})()
"""

# Without the page's own map (its main script did not run in this engine): the map and the
# warnings made as the main script makes them, with the position set.
FALLBACK_JS = """
(function () {
  if (document.getElementById('warnungen-knopf')) return 'page';
  var map = L.map('karte', { attributionControl: false }).setView([47.265, 11.40], 11);
  L.control.attribution({ prefix: 'Leaflet' }).addTo(map);
  window.warnTest = TropfblickWarnungen.einhaengen({ karte: map });
  window.warnTest.standort(47.265, 11.40);
  return 'fallback';
})()
"""

# A tap at the middle of the map: a click on the element there (Leaflet's own path renderer
# takes it from the SVG path under the point).
TAP_JS = """
(function () {
  var box = document.getElementById('karte').getBoundingClientRect();
  var x = box.left + box.width / 2, y = box.top + box.height / 2;
  var target = document.elementFromPoint(x, y);
  var e = document.createEvent('MouseEvents');
  e.initMouseEvent('click', true, true, window, 1, x, y, x, y, false, false, false, false, 0, null);
  target.dispatchEvent(e);
  return target.tagName + ' ' + (target.getAttribute('data-warnung') || '');
})()
"""

CLICK_JS = "(function () { var b = document.querySelector(%s); if (!b) return false; b.click(); return true; })()"


def scenario(engine, run_js, wait_for):
    """The same steps in either engine. run_js(code) returns the value of an expression."""
    def state():
        return json.loads(run_js(STATE_JS))

    how = run_js(FALLBACK_JS)
    print('      %s: %s' % (engine, 'the page made the map' if how == 'page' else 'map made by the test'))
    if not wait_for(engine + ': layer button', lambda: state()['button']):
        return
    # The position was set at Innsbruck: its warning comes first, its texts on demand.
    wait_for(engine + ': warnings at the position', lambda: state()['panel'] == 'warnings')
    s = state()
    check('Innsbruck' in s['panelText'] and 'Gewitter, Stufe orange, bis ' in s['panelText'],
          engine + ': the panel names the place and the warning: ' + s['panelText'][:120])
    check(s['details'] is False, engine + ': texts hidden at first')
    run_js(CLICK_JS % json.dumps('.warnhier button.mehr'))
    wait_for(engine + ': texts on demand', lambda: state()['details'] is True)
    check('Blitzschlag' in state()['detailsText'] and 'Empfehlungen' in state()['detailsText'],
          engine + ': impacts and advice shown')

    # The panel closes (it would cover the middle of the map).
    # The page's own position panel holds them when its main script runs, else their own.
    run_js(CLICK_JS % json.dumps('#warntafel .zu, #ort-zu'))
    wait_for(engine + ': panel closed', lambda: run_js(
        "(document.getElementById('warntafel') || document.getElementById('ort')).hasAttribute('hidden')") is True)

    run_js(CLICK_JS % json.dumps('#warnungen-knopf'))
    wait_for(engine + ': three current areas drawn (the rain starts later)', lambda: state()['drawn'] == '3')
    s = state()
    check(sorted(set(s['fills'])) == ['#f5d400', '#ff8c00'], engine + ': filled by level: %r' % s['fills'])
    check('Warnungen: GeoSphere Austria (CC BY 4.0)' in s['attribution'] and 'umprojiziert' in s['attribution'],
          engine + ': attribution line: ' + s['attribution'][-100:])
    check(s['legend'] is not None and 'orange' in s['legend'] and 'Hochgebirge' in s['legend'],
          engine + ': legend line: %r' % s['legend'])
    tapped = run_js(TAP_JS)
    wait_for(engine + ': a tap names the warning (' + tapped + ')',
             lambda: (state()['popup'] or '').startswith('Gewitter, Stufe orange, bis '))
    run_js(CLICK_JS % json.dumps('#warnungen-knopf'))
    wait_for(engine + ': layer off again', lambda: state()['drawn'] is None and not state()['fills'])


def run_chromium(page):
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service as DriverService
    from selenium.webdriver.support.ui import WebDriverWait

    home = tempfile.mkdtemp(prefix='warnungen-chromium-')
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--window-size=900,700',
                '--no-proxy-server', '--disable-background-networking', '--disable-component-update',
                '--disable-default-apps', '--disable-sync', '--no-first-run', '--user-data-dir=' + home):
        options.add_argument(arg)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=DriverService('/usr/bin/chromedriver'), options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(page + FRAGMENT)

        def wait_for(what, condition, limit=30):
            try:
                WebDriverWait(driver, limit, poll_frequency=0.2).until(lambda d: condition())
                return check(True, what)
            except TimeoutException:
                return check(False, what + ' (gave up after %d s)' % limit)

        scenario('chromium', lambda code: driver.execute_script('return ' + code.strip()), wait_for)
        errors = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE' and 'warnungen' in e['message']]
        check(not errors, 'chromium: no console error of warnungen.js: %r' % errors[:3])
    finally:
        driver.quit()
        shutil.rmtree(home, ignore_errors=True)


def run_qtwebkit(page):
    os.environ.setdefault('QT_QPA_PLATFORM', 'offscreen')
    from PyQt5.QtCore import QUrl
    from PyQt5.QtWidgets import QApplication
    from PyQt5.QtWebKitWidgets import QWebPage, QWebView

    messages = []

    class Page(QWebPage):
        def javaScriptConsoleMessage(self, message, line, source):
            messages.append('%s:%d: %s' % (source, line, message))

    app = QApplication.instance() or QApplication(['warnungen_test'])
    view = QWebView()
    view.setPage(Page(view))
    view.resize(900, 700)
    loaded = []
    view.loadFinished.connect(lambda ok: loaded.append(ok))
    view.load(QUrl(page + FRAGMENT))
    frame = view.page().mainFrame()

    def wait_for(what, condition, limit=30):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            app.processEvents()
            try:
                if condition():
                    return check(True, what)
            except (TypeError, ValueError, KeyError):
                pass
            time.sleep(0.05)
        return check(False, what + ' (gave up after %d s)' % limit)

    def run_js(code):
        value = frame.evaluateJavaScript(code)
        app.processEvents()
        return value

    if not wait_for('qtwebkit: page loaded', lambda: bool(loaded)):
        return
    scenario('qtwebkit', run_js, wait_for)
    own = [m for m in messages if 'warnungen.js' in m]
    check(not own, 'qtwebkit: no error of warnungen.js: %r' % own[:3])
    if messages:
        print('      qtwebkit console (other scripts): %r' % messages[:3])
    view.close()


def main():
    upstream = ThreadingHTTPServer(('127.0.0.1', 0), Upstream)
    upstream.daemon_threads = True
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    base = 'http://127.0.0.1:%d' % upstream.server_address[1]
    home = tempfile.mkdtemp(prefix='warnungen-test-')
    nowhere = 'http://127.0.0.1:9'
    env = {'PATH': '/usr/bin:/bin', 'HOME': home, 'TZ': 'Europe/Vienna',
           'TROPFBLICK_OSM_BASE': nowhere, 'TROPFBLICK_RAINVIEWER_API_BASE': nowhere,
           'TROPFBLICK_RAINVIEWER_TILE_BASE': nowhere, 'TROPFBLICK_GEOSPHERE_BASE': nowhere,
           'TROPFBLICK_OPENMETEO_BASE': nowhere, 'TROPFBLICK_GEOSPHERE_WARN_BASE': base + '/warn'}
    port = free_port()
    log = open(os.path.join(home, 'himmelwart.err'), 'w')
    service = subprocess.Popen([HIMMELWART, 'serve', str(port)], env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        banner = service.stdout.readline()
        check(banner.startswith('tropfblick: http://127.0.0.1:%d/' % port), 'service started: ' + banner.strip())
        page = 'http://127.0.0.1:%d/' % port
        for engine in ENGINES:
            {'chromium': run_chromium, 'qtwebkit': run_qtwebkit}[engine](page)
    finally:
        service.kill()
        service.wait()
        upstream.shutdown()
        if failures:
            print('--- himmelwart stderr ---\n' + open(os.path.join(home, 'himmelwart.err')).read()[-3000:])
        shutil.rmtree(home, ignore_errors=True)
    print('%d failures, %.1f s' % (len(failures), time.monotonic() - STARTED))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
