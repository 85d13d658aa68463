#!/usr/bin/python3
"""Time to the map page's first screen while every upstream accepts connections and never answers
(a dead mobile link), with an empty cache: the real `himmelwart serve`, the page in Debian's headless
chromium. Measured from the page request to (a) the time line drawn (its label no longer "lädt …")
and (b) a frame shown. The baseline is the page of a named commit, served in the same run by a
pass-through that hands the service's own files on and only stands in for /karte/karte.js,
/karte/karte.css and / with that commit's files; both pages run at once, each against its own
service and silent upstreams.

Usage: bench/erstes_bild.py HIMMELWART [BASELINE_COMMIT] [LIMIT_S]
"""
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

HIMMELWART = sys.argv[1]
BASELINE = sys.argv[2] if len(sys.argv) > 2 else '5dd14df'
LIMIT = float(sys.argv[3]) if len(sys.argv) > 3 else 150.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def silent_upstream():
    """A listener that accepts every connection and never answers; returns its port."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(64)
    held = []

    def accept():
        while True:
            conn, _ = listener.accept()
            held.append(conn)
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def service(home):
    base = 'http://127.0.0.1:%d' % silent_upstream()
    env = {'PATH': '/usr/bin:/bin', 'HOME': home, 'TZ': 'Europe/Vienna',
           'TROPFBLICK_OSM_BASE': base + '/osm', 'TROPFBLICK_RAINVIEWER_API_BASE': base + '/rvapi',
           'TROPFBLICK_RAINVIEWER_TILE_BASE': base + '/rvtiles', 'TROPFBLICK_GEOSPHERE_BASE': base + '/geo',
           'TROPFBLICK_OPENMETEO_BASE': base + '/om'}
    port = free_port()
    proc = subprocess.Popen([HIMMELWART, 'serve', str(port)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    proc.stdout.readline()
    return proc, port


def pass_through(service_port, files):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path.split('?')[0]
            if path in files:
                status, headers, body = 200, [('Content-Type', files[path][0])], files[path][1]
            else:
                try:
                    conn = http.client.HTTPConnection('127.0.0.1', service_port, timeout=600)
                    conn.request('GET', self.path)
                    answer = conn.getresponse()
                    status, body = answer.status, answer.read()
                except OSError:
                    return  # the service closed it unanswered: so does the pass-through
                headers = [(k, v) for k, v in answer.getheaders() if k.lower() not in ('connection', 'content-length')]
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass
    server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return 'http://127.0.0.1:%d/' % server.server_address[1]


def measure(name, files, results):
    home = tempfile.mkdtemp(prefix='erstes-bild-')
    proc, port = service(home)
    page = pass_through(port, files)
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    options.page_load_strategy = 'none'  # the tiles that wait on the upstreams hold the load event
    for arg in ('--headless=new', '--disable-gpu', '--window-size=480,854', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--user-data-dir=' + os.path.join(home, 'chromium')):
        options.add_argument(arg)
    if hasattr(os, 'geteuid') and os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=DriverService('/usr/bin/chromedriver'), options=options)
    driver.set_page_load_timeout(LIMIT)
    line = frame = None
    try:
        start = time.monotonic()
        driver.get(page)
        while time.monotonic() - start < LIMIT:
            label, shown = driver.execute_script(
                "var e = document.getElementById('etikett');"
                "return [e ? e.textContent : '', document.body.getAttribute('data-bild')];")
            now = time.monotonic() - start
            if line is None and label and label != 'lädt …':
                line = now
            if frame is None and shown:
                frame = now
            if line is not None and frame is not None:
                break
            time.sleep(0.05)
        results[name] = (line, frame, label)
    finally:
        driver.quit()
        proc.kill()
        proc.wait()


def main():
    def old(path):
        return subprocess.run(['git', '-C', ROOT, 'show', '%s:src/dienst/karte/%s' % (BASELINE, path)],
                              check=True, capture_output=True).stdout
    files = {'/karte/karte.js': ('text/javascript; charset=utf-8', old('karte.js')),
             '/karte/karte.css': ('text/css; charset=utf-8', old('karte.css')),
             '/': ('text/html; charset=utf-8', old('index.html'))}
    results = {}
    runs = [threading.Thread(target=measure, args=('this page', {}, results)),
            threading.Thread(target=measure, args=('page of %s' % BASELINE, files, results))]
    for r in runs:
        r.start()
    for r in runs:
        r.join()

    def fmt(x):
        return '%.2f s' % x if x is not None else '> %.0f s' % LIMIT
    for name, (line, frame, label) in sorted(results.items()):
        print('%-20s time line drawn %-9s frame shown %-9s label %r' % (name, fmt(line), fmt(frame), label))


if __name__ == '__main__':
    main()
