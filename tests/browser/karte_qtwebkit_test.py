#!/usr/bin/python3
"""The map page in QtWebKit 5.212 (Debian's python3-pyqt5.qtwebkit, an old WebKit like the
phone's own browser), offscreen, against the real `himmelwart serve` (seite.py: fake upstreams and
the recording pass-through).

The page must run without a script error, show the frames on its time line, ask for base tiles,
the radar tiles of the newest frame, a forecast image and the point layer, put the position on
the map with the locate button, switch to the night map, and meet broken documents with what it
can show. Every step waits for the state its action leads to.

Usage: karte_qtwebkit_test.py HIMMELWART FIXTURES_DIR SCREENSHOT_DIR NOWCAST_ANTWORT
Runs with QT_QPA_PLATFORM=offscreen.
"""
import json
import os
import sys
import time

os.environ.setdefault('QT_QPA_PLATFORM', 'offscreen')

from PyQt5.QtCore import QEventLoop, QSize, QUrl  # noqa: E402
from PyQt5.QtGui import QImage, QPainter  # noqa: E402
from PyQt5.QtWebKit import QWebSettings  # noqa: E402
from PyQt5.QtWebKitWidgets import QWebPage, QWebView  # noqa: E402
from PyQt5.QtWidgets import QApplication  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seite  # noqa: E402
from seite import NOW  # noqa: E402

HIMMELWART, FIXTURES, SCREENSHOTS, NOWCAST_ANTWORT = sys.argv[1:5]
failures = []
STARTED = time.monotonic()

# Stands in for the browser's position before the page's own script runs: Qt has no position
# source here. watchPosition answers with the position the test set (window.testLage).
FAKE_GEOLOCATION = """
(function () {
  var fake = {
    watchPosition: function (ok) {
      window.setTimeout(function () {
        var l = window.testLage || [48.2082, 16.3738, 30];
        ok({ coords: { latitude: l[0], longitude: l[1], accuracy: l[2] } });
      }, 10);
      return 1;
    },
    clearWatch: function () {},
    getCurrentPosition: function () {}
  };
  try { Object.defineProperty(navigator, 'geolocation', { value: fake, configurable: true }); }
  catch (e) { window.geolocationNichtErsetzt = String(e); }
})();
"""


def check(condition, what):
    print('%5.1f s ' % (time.monotonic() - STARTED) + ('ok    ' if condition else 'FAIL  ') + what, flush=True)
    if not condition:
        failures.append(what)


class Page(QWebPage):
    def __init__(self):
        super().__init__()
        self.messages = []
        self.mainFrame().javaScriptWindowObjectCleared.connect(
            lambda: self.mainFrame().evaluateJavaScript(FAKE_GEOLOCATION))

    def javaScriptConsoleMessage(self, message, line, source):
        self.messages.append('%s:%d: %s' % (source, line, message))


def main():
    app = QApplication(sys.argv[:1])
    QWebSettings.globalSettings().setAttribute(QWebSettings.LocalStorageEnabled, True)
    d = seite.start(HIMMELWART, FIXTURES, NOWCAST_ANTWORT)
    state = d.state
    view = page = None
    try:
        check(d.banner.startswith('tropfblick: http://127.0.0.1:%d/' % d.service_port), 'service started: ' + d.banner.strip())
        QWebSettings.globalSettings().setOfflineStoragePath(os.path.join(d.home, 'qtwebkit'))
        QWebSettings.setOfflineStoragePath(os.path.join(d.home, 'qtwebkit'))
        page = Page()
        view = QWebView()
        view.setPage(page)
        view.resize(1000, 720)
        page.setViewportSize(QSize(1000, 720))
        view.show()

        def js(script):
            return page.mainFrame().evaluateJavaScript(script)

        def wait_for(what, condition, limit=30):
            end = time.monotonic() + limit
            while time.monotonic() < end:
                app.processEvents(QEventLoop.AllEvents, 50)
                if condition():
                    check(True, what)
                    return True
                time.sleep(0.02)
            check(False, what + ' (gave up after %d s)' % limit)
            return False

        def body(name):
            # (QtWebKit hands a JavaScript null over as an empty string.)
            return js("document.body && document.body.getAttribute('data-%s') || ''" % name) or None

        def frame_shown():
            return body('bild')

        def note():
            return js("(function () { var h = document.getElementById('hinweis');"
                      " return !h || h.style.display === 'none' ? '' : document.getElementById('hinweis-text').textContent; })()")

        def newest():
            radar = [t for kind, t in seite.timeline(d) if kind == 'past']
            return radar[-1] if radar else None

        def open_page(url):
            # The page before is marked, so that waiting for the new one cannot see the old one (the
            # window of the first, empty document is kept for the first page).
            if page.mainFrame().url().toString():
                js('window.vorige = true;')
            page.mainFrame().setUrl(QUrl(url))

        def fresh():
            return js('window.vorige === true') is False

        def load(url, what='frames loaded'):
            open_page(url)
            wait_for(what, lambda: fresh() and body('index') is not None and body('nowcast') is not None and
                     newest() is not None and frame_shown() == str(int(newest())))

        def click(element_id):
            js("(function () { var e = document.createEvent('MouseEvents');"
               " e.initMouseEvent('click', true, true, window, 1, 0, 0, 0, 0, false, false, false, false, 0, null);"
               " document.getElementById('%s').dispatchEvent(e); })()" % element_id)

        def screenshot(name):
            image = QImage(page.viewportSize(), QImage.Format_ARGB32)
            painter = QPainter(image)
            page.mainFrame().render(painter)
            painter.end()
            image.save(os.path.join(SCREENSHOTS, name))

        # -- load: no script error, the time line, the tiles of the newest frame, the points ---------
        load(d.page)
        line = seite.timeline(d)
        check(not page.messages, 'no script error on load: %r' % page.messages[:3])
        check(js("Number(document.getElementById('regler').max)") == len(line) - 1 and
              js("document.getElementById('etikett').textContent").startswith('Radar '),
              'time line shows the frames: %r of %d, %r' % (js("document.getElementById('regler').max"), len(line),
                                                             js("document.getElementById('etikett').textContent")))
        first = int(newest())
        wait_for('base tiles requested', lambda: state.requested('/osm/'))
        wait_for('radar tiles of the newest frame requested', lambda: state.requested('/rv/%d/' % first))
        wait_for('radar tiles drawn', lambda: js(
            "Array.prototype.filter.call(document.querySelectorAll('img.leaflet-tile-loaded'),"
            " function (i) { return (i.getAttribute('data-quelle') || '').indexOf('/rv/') >= 0; }).length") > 0)
        wait_for('points of the newest frame drawn', lambda: (body('punkte') or '').startswith('/points/%d.json' % first) and
                 js("document.querySelectorAll('.punkt .wert').length") > 3)
        check(state.requested('/points/%d.json?bbox=' % first), 'point layer asked for')
        screenshot('karte-qtwebkit.png')

        # -- a forecast hour: its image laid over the map -------------------------------------------
        steps = [t for kind, t in line if kind == 'now']
        hours = [t for kind, t in line if kind == 'fcst']
        for t in steps + hours[:1]:
            click('weiter')
            if not wait_for('a step forward shows %d' % t, lambda: frame_shown() == str(t), limit=10):
                print('      shown: %r, time line %r' % (frame_shown(), line[-len(hours) - len(steps) - 2:][:6]))
        wait_for('forecast image requested', lambda: state.requested('/fcst/%d.png' % hours[0]))
        wait_for('forecast image laid over the map', lambda: js(
            "(function () { var i = document.querySelectorAll('img.leaflet-image-layer');"
            " return i.length === 1 && i[0].complete && i[0].naturalWidth > 0; })()"))
        check(js("document.getElementById('legende').getAttribute('data-art')") == 'vorhersage', 'legend of the forecast')

        # -- the locate button ----------------------------------------------------------------------
        check(js('window.geolocationNichtErsetzt || ""') == '', 'position stood in: %r' % js('window.geolocationNichtErsetzt || ""'))
        click('standort')
        wait_for('marker at the position', lambda: js('location.hash').endswith('/48.20820/16.37380') and
                 js("document.querySelectorAll('path.standort-punkt').length") == 1)
        check(int(js('location.hash')[1:].split('/')[0]) >= 12, 'map centred close: ' + js('location.hash'))
        # The rain panel at the position: its sentence, and the model's hours once held.
        wait_for('rain panel with a sentence and model hours', lambda: body('ort') is not None and
                 js("document.getElementById('ort').hidden") is False and
                 bool(js("document.getElementById('ort-satz').textContent")) and
                 int(js("document.getElementById('ort-balken').getAttribute('data-balken') || '0'")) > 12)
        check(js("document.querySelectorAll('#ort-balken b').length") == 1, 'the current time marked')
        # Documents the page cannot use: the sentence of what is not known, no script error.
        for document in ('<html>', json.dumps({'text': 5, 'nowcast': {'steps': 7}, 'rain_from': 'x',
                                               'forecast': {'hours': [None, {'t': 'x', 'mm': 1}]}})):
            state.stand_in('/place.json', document)
            load(d.page)
            click('standort')
            wait_for('place %s: what is not known said' % document[:20], lambda: body('ort') is not None and
                     js("document.getElementById('ort-satz').textContent") == 'Für diesen Ort gibt es keine Kurzfristvorhersage' and
                     js("document.getElementById('ort-balken').getAttribute('data-balken')") == '0')
        state.stand_in('/place.json', None)
        load(d.page)
        js('window.testLage = [48.21, 16.38, 1e7];')
        click('standort')
        wait_for('a useless accuracy gives a note', lambda: 'ungefähr' in note())

        # -- night ------------------------------------------------------------------------------------
        click('nacht')
        wait_for('night map', lambda: js("document.documentElement.className.indexOf('nacht') >= 0"))
        filter_used = js("document.documentElement.className.indexOf('filter') >= 0")
        darkened = js("getComputedStyle(document.querySelector('.grundkarte')).webkitFilter || "
                      "getComputedStyle(document.querySelector('.grundkarte')).filter || ''") if filter_used else \
            js("document.querySelectorAll('.nachtschleier').length")
        check(bool(darkened) and darkened != 'none', 'night darkens the base map (%s: %r)' %
              ('filter' if filter_used else 'pane', darkened))
        load(d.page, 'night remembered, frames loaded')
        check(js("document.documentElement.className.indexOf('nacht') >= 0"), 'night remembered')
        screenshot('karte-qtwebkit-nacht.png')
        click('nacht')
        wait_for('day again', lambda: js("document.documentElement.className.indexOf('nacht') < 0"))

        # -- broken documents: what can be shown, no script error ------------------------------------
        for path, document in (('/status.json', '{"radar":'), ('/status.json', '[]'),
                               ('/status.json', json.dumps({'radar': {'ok': 'x', 'failed': NOW}, 'tiles': None})),
                               ('/nowcast.json', '<html>'), ('/nowcast.json', json.dumps({'bounds': [], 'frames': {}})),
                               ('/index.json', '{"frames":'), ('/index.json', '[]'),
                               ('/index.json', json.dumps({'frames': [None, {'kind': 'past', 't': 'x'}, 7], 'bounds': 5}))):
            state.stand_in(path, document)
            open_page(d.page)
            wait_for('%s %s read' % (path, document[:30]), lambda: fresh() and body('index') is not None and
                     body('nowcast') is not None and body('stand') is not None)
            wait_for('%s %s: a frame shown' % (path, document[:30]), lambda: frame_shown() is not None)
            state.stand_in(path, None)
        check(not page.messages, 'no script error with broken documents: %r' % page.messages[:3])
    finally:
        if view is not None:
            view.close()
        seite.stop(d, bool(failures))
    print('%d failures, %.1f s' % (len(failures), time.monotonic() - STARTED))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
