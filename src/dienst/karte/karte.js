// tropfblick map page: base map, radar, nowcast and forecast frames on a time line, temperature
// and wind points, the user's position, a night map. Everything comes from the service that
// serves this page; no other address is used. Whatever comes from outside (the service's
// documents, the browser's position) is checked before use: the page shows what it can.
//
// The script is ES5 with XMLHttpRequest only, so that the phone's own old WebKit runs it: no
// Promise, no fetch, no Intl; times in Austrian time are computed here.
(function () {
  'use strict';

  // Colour classes of the precipitation images, lower bound in mm per hour.
  var REGEN = [
    [0.1, '#6eaaff'], [0.5, '#3c78f5'], [1, '#1e50dc'], [2, '#00a03c'],
    [4, '#ffd200'], [8, '#ff7800'], [16, '#e60000'], [32, '#aa00aa']
  ];
  // ... and where the forecast images colour snow apart from rain (same thresholds).
  var SCHNEE = ['#cdcdde', '#b0b0c6', '#9393ae', '#767696', '#5c5c7c', '#424260', '#2a2a42', '#121222'];
  // The radar tiles' colours: RainViewer's scheme 2, every 5 dBZ from 15 to 55 dBZ, with the rain
  // rate of each step (Marshall-Palmer, rounded), and its snow colours every 10 dBZ from 10 dBZ.
  var RADAR_REGEN = [
    ['0,3', '#88ddee'], ['0,6', '#00a3e0'], ['1,3', '#0077aa'], ['2,7', '#005588'], ['5,6', '#ffee00'],
    ['12', '#ffaa00'], ['24', '#ff4400'], ['49', '#c10000'], ['100', '#ffaaff']
  ];
  var RADAR_SCHNEE = ['#bfffff', '#7fbfff', '#4f8fff', '#2f6fff', '#0f4fff', '#002fff'];
  var NAMENSNENNUNG = [
    '© OpenStreetMap-Mitwirkende (ODbL), <a href="https://www.openstreetmap.org/fixthemap">Kartenfehler melden</a>',
    'Radar © RainViewer',
    'Vorhersage und Stationen: GeoSphere Austria (CC BY 4.0)',
    'Wetterdaten: Open-Meteo.com (CC BY 4.0)',
    'Orte: GeoNames (CC BY 4.0)'
  ];
  var OESTERREICH = [[46.37, 9.53], [49.02, 17.16]];
  var SCHRITT_MS = 1000;             // pause between frames while playing
  var BEREIT_HOECHSTENS_MS = 10000;  // playing goes on after this even if a frame is not complete
  var NOCHMAL_MS = 2 * 60 * 1000;    // a frame that failed is left out of playing this long
  var ANFRAGE_MS = 20000;            // a document request is given up after this
  var INDEX_NEU_MS = 5 * 60 * 1000;  // the frame list and the nowcast are fetched again this often
  var INDEX_BALD_MS = 20 * 1000;     // ... and this soon while they are empty or failed
  var PUNKTE_WARTEN_MS = 250;        // pause after the map stops moving
  var STAND_NEU_MS = 60 * 1000;      // the service's status is fetched again this often
  var PUNKTE_NOCHMAL_MS = 2000;      // points answered while the service still fetched: asked again
  var ETIKETT_NEU_MS = 30 * 1000;    // ages on the time line are rewritten this often
  var STANDORT_ZOOM = 12;
  var ORT_ZELLE_M = 1000;            // the rain panel asks again once the position moved this far
  var ORT_NOCHMAL_MS = 15 * 1000;    // ... and this soon while the model's hours are not held yet            // the locate button shows the position at least this close
  var GENAU_HOECHSTENS_M = 50000;    // a wider accuracy circle is drawn this wide, with a note
  var HINWEIS_KURZ_MS = 8000;        // notes about the position go away after this
  var LEISTE_PX = 52;                // height of the time line
  var NACHT_SCHLUESSEL = 'tropfblick.nacht';
  var TAGE = ['So', 'Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa'];
  var KEIN_DIENST = 'Dienst nicht erreichbar';

  function $(id) { return document.getElementById(id); }
  function jetztMs() { return new Date().getTime(); }
  function jetzt() { return jetztMs() / 1000; }
  function klasse(el, name, an) {
    var namen = (el.getAttribute('class') || '').split(/\s+/), neu = [];
    for (var i = 0; i < namen.length; i++) if (namen[i] && namen[i] !== name) neu.push(namen[i]);
    if (an) neu.push(name);
    el.setAttribute('class', neu.join(' '));
  }
  function hatKlasse(el, name) { return (' ' + (el.getAttribute('class') || '') + ' ').indexOf(' ' + name + ' ') >= 0; }
  function rahmen(el) {
    if (!el || el.style.display === 'none') return null;
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? r : null;
  }

  // ---- the status line: one note per source, each text once, closable ---------------------------
  // notiz(source, text) sets or (text null) clears the note of one source. Notes come in the order
  // of NOTIZ_ORDNUNG, then in the order they were first set; a text two sources share is said once.
  // The line sits between the map and the time line, so it covers no control; closed, it stays
  // closed until its text changes.
  var NOTIZ_ORDNUNG = ['dienst', 'verbindung', 'index', 'bild', 'punkte', 'standort'];
  var notizen = {}, notizFolge = [], notizZu = null;

  function notizText() {
    var quellen = NOTIZ_ORDNUNG.slice(), texte = [], i;
    for (i = 0; i < notizFolge.length; i++) if (quellen.indexOf(notizFolge[i]) < 0) quellen.push(notizFolge[i]);
    for (i = 0; i < quellen.length; i++) {
      var t = notizen[quellen[i]];
      if (t && texte.indexOf(t) < 0) texte.push(t);
    }
    // Without the service every other failure is the same one.
    if (notizen.dienst) texte = [notizen.dienst];
    return texte.join(' · ');
  }
  function notizZeichnen() {
    var el = $('hinweis'), text = notizText();
    var zeigen = text !== '' && text !== notizZu;
    $('hinweis-text').textContent = text;
    el.style.display = zeigen ? 'block' : 'none';
    var unten = LEISTE_PX + (zeigen ? el.offsetHeight : 0);
    if ($('karte').style.bottom !== unten + 'px') {
      $('karte').style.bottom = unten + 'px';
      if (karte) karte.invalidateSize({ animate: false });
    }
    if (karte) entwirren();
  }
  function notiz(quelle, text) {
    text = text ? String(text) : null;
    if ((notizen[quelle] || null) === text) return;
    if (text) {
      notizen[quelle] = text;
      if (notizFolge.indexOf(quelle) < 0) notizFolge.push(quelle);
    } else {
      delete notizen[quelle];
    }
    if (notizText() === '') notizZu = null;
    notizZeichnen();
  }

  // ---- requests to the service -----------------------------------------------------------------
  // fertig(error text or null, body text). A request the service does not answer at all marks the
  // service as gone; any answer marks it as there.
  function holen(adresse, fertig) {
    var xhr = new XMLHttpRequest(), vorbei = false, uhr = null;
    function ende(fehler, text) {
      if (vorbei) return;
      vorbei = true;
      clearTimeout(uhr);
      fertig(fehler, text);
    }
    uhr = setTimeout(function () {
      ende('keine Antwort');
      try { xhr.abort(); } catch (e) { /* already over */ }
    }, ANFRAGE_MS);
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4 || vorbei) return;
      var status = xhr.status;
      if (!status) {
        notiz('dienst', KEIN_DIENST);
        ende(KEIN_DIENST);
        return;
      }
      notiz('dienst', null);
      if (status === 404) ende('noch nicht bereit');
      else if (status < 200 || status > 299) ende('nicht verfügbar (Fehler ' + status + ')');
      else ende(null, xhr.responseText);
    };
    try {
      xhr.open('GET', adresse, true);
      xhr.send(null);
    } catch (e) {
      ende(KEIN_DIENST);
    }
  }
  // fertig(error text or null, document): a body that is not JSON is an error too.
  function holeJson(adresse, fertig) {
    holen(adresse, function (fehler, text) {
      if (fehler) { fertig(fehler, null); return; }
      var doc;
      try { doc = JSON.parse(text); } catch (e) { fertig('unlesbare Antwort', null); return; }
      fertig(null, doc);
    });
  }
  function objekt(x) { return x !== null && typeof x === 'object' && !(x instanceof Array) ? x : null; }
  function liste(x) { return x instanceof Array ? x : []; }

  // ---- times in Austrian time --------------------------------------------------------------------
  // Central European time, summer time from the last Sunday of March to the last Sunday of
  // October, each at 01:00 UTC.
  function letzterSonntag(jahr, monat) {
    var d = new Date(Date.UTC(jahr, monat + 1, 0, 1));
    d.setUTCDate(d.getUTCDate() - d.getUTCDay());
    return d.getTime();
  }
  function zwei(n) { return (n < 10 ? '0' : '') + n; }
  // A Unix time (seconds) as it reads in Vienna: {tag: "Do", uhr: "03:00"}.
  function wienerZeit(t) {
    var ms = t * 1000, jahr = new Date(ms).getUTCFullYear();
    var sommer = ms >= letzterSonntag(jahr, 2) && ms < letzterSonntag(jahr, 9);
    var d = new Date(ms + (sommer ? 2 : 1) * 3600000);
    return { tag: TAGE[d.getUTCDay()], uhr: zwei(d.getUTCHours()) + ':' + zwei(d.getUTCMinutes()) };
  }
  // A Unix time a date can hold (1970 to the year 5138), or null.
  function zeitpunkt(x) { return typeof x === 'number' && x > 0 && x < 1e11 ? x : null; }
  // A span of seconds (at least 0) in minutes, hours or days.
  function spanne(s) {
    if (s < 3600) return Math.round(s / 60) + ' min';
    if (s < 48 * 3600) return Math.round(s / 3600) + ' h';
    return Math.round(s / 86400) + ' d';
  }
  function wann(t, mitTag) {
    var z = wienerZeit(t);
    return mitTag ? z.tag + ' ' + z.uhr : z.uhr;
  }
  // "Radar 14:20 · vor 6 min", "Vorhersage Do 03:00 · in 11 h".
  function zeitzeile(bild) {
    var alter = jetzt() - bild.t, gemessen = bild.kind === 'past';
    var abstand = alter >= 0 ? 'vor ' + spanne(alter) : 'in ' + spanne(-alter);
    return (gemessen ? 'Radar ' : 'Vorhersage ') + wann(bild.t, !gemessen || alter >= 20 * 3600) + ' · ' + abstand;
  }
  function bildName(bild) { return (bild.kind === 'past' ? 'Radar ' : 'Vorhersage ') + wann(bild.t, bild.kind !== 'past'); }

  // ---- the map ---------------------------------------------------------------------------------
  var karte = null;
  karte = L.map('karte', { zoomSnap: 1, minZoom: 3, maxZoom: 18, attributionControl: false, worldCopyJump: true });
  L.control.attribution({ prefix: 'Leaflet' }).addAttribution(NAMENSNENNUNG.join(' | ')).addTo(karte);
  // Radar, nowcast and forecast above the night pane, which lies over the base map.
  karte.createPane('nacht').style.zIndex = 250;
  karte.createPane('wetter').style.zIndex = 300;
  $('hinweis-zu').onclick = function () { notizZu = notizText(); notizZeichnen(); };
  // The official warnings (warnungen.js): their layer button, and the warnings at the position.
  // They come first in the panel of the position (below).
  var warnungen = window.TropfblickWarnungen ? window.TropfblickWarnungen.einhaengen({
    karte: karte,
    tafel: function (element) {
      if (element.parentNode !== $('ort-warnungen')) $('ort-warnungen').appendChild(element);
      $('ort').hidden = false;
    }
  }) : null;

  // ---- where am I: the position marker with its accuracy circle ---------------------------------
  var standort = { lage: null, punkt: null, kreis: null, beobachtung: null, hinweisWeg: null };
  // The rain panel's position, nowcast run, request, timer, and whether it has notified.
  var ort = { bereit: false, lage: null, lauf: null, anfrage: 0, uhr: null, nochmal: 0, gemeldet: false };

  function aufKarte(lat, lon) {
    return typeof lat === 'number' && typeof lon === 'number' && isFinite(lat) && isFinite(lon) &&
      Math.abs(lat) <= 85 && Math.abs(lon) <= 180;
  }
  function standortHinweis(text) {
    notiz('standort', text);
    clearTimeout(standort.hinweisWeg);
    standort.hinweisWeg = setTimeout(function () { notiz('standort', null); }, HINWEIS_KURZ_MS);
  }

  // Puts the marker at (lat, lon) with an accuracy circle of `genau` metres (none when unknown).
  // False, with a note, for a position the map cannot show.
  function standortZeigen(lat, lon, genau) {
    if (!aufKarte(lat, lon)) {
      standortHinweis('Standort liegt außerhalb der Karte');
      return false;
    }
    var radius = typeof genau === 'number' && isFinite(genau) && genau > 0 ? genau : 0;
    if (radius > GENAU_HOECHSTENS_M) {
      standortHinweis('Standort nur ungefähr bekannt (± ' + Math.round(radius / 1000) + ' km)');
      radius = GENAU_HOECHSTENS_M;
    }
    standort.lage = L.latLng(lat, lon);
    if (!standort.punkt) {
      standort.kreis = L.circle(standort.lage, { radius: radius, className: 'standort-kreis', interactive: false }).addTo(karte);
      standort.punkt = L.circleMarker(standort.lage, { radius: 7, className: 'standort-punkt', interactive: false }).addTo(karte);
    } else {
      standort.kreis.setLatLng(standort.lage).setRadius(radius);
      standort.punkt.setLatLng(standort.lage);
    }
    fragmentSchreiben();
    if (warnungen) warnungen.standort(lat, lon);
    ortFolgen();
    return true;
  }
  function standortNichtVerfolgen() {
    if (standort.beobachtung === null) return;
    navigator.geolocation.clearWatch(standort.beobachtung);
    standort.beobachtung = null;
  }
  function standortZentrieren() {
    karte.setView(standort.lage, Math.max(karte.getZoom(), STANDORT_ZOOM));
  }

  // The first tap follows the position while the page is open and centres the map on its first
  // fix; a later tap centres it again.
  function standortSuchen() {
    if (standort.beobachtung !== null) {
      if (standort.lage) standortZentrieren();
      return;
    }
    if (!navigator.geolocation) {
      standortHinweis('Standort nicht verfügbar');
      return;
    }
    var zentrieren = true;
    standort.beobachtung = navigator.geolocation.watchPosition(function (position) {
      var c = position && position.coords;
      if (!c) return;
      if (zentrieren) notiz('standort', null);
      if (!standortZeigen(c.latitude, c.longitude, c.accuracy) || !zentrieren) return;
      zentrieren = false;
      standortZentrieren();
    }, function (fehler) {
      var code = fehler && fehler.code;
      // While following, a position lost for a moment is waited for; only a refusal ends it.
      if (code !== 1 && !zentrieren) return;
      standortNichtVerfolgen();
      standortHinweis(code === 1 ? 'Standort nicht freigegeben' : 'Standort nicht verfügbar');
    }, { enableHighAccuracy: true, maximumAge: 10000, timeout: 30000 });
  }

  // ---- the view (and the marker) in the address fragment: #z/lat/lon[/markerlat/markerlon] --------
  function ansichtAusFragment() {
    var zahl = '(-?\\d+(?:\\.\\d+)?)';
    var m = new RegExp('^#(\\d{1,2})/' + zahl + '/' + zahl + '(?:/' + zahl + '/' + zahl + ')?$').exec(location.hash);
    if (!m) return false;
    var z = Number(m[1]), lat = Number(m[2]), lon = Number(m[3]);
    if (!aufKarte(lat, lon)) return false;
    karte.setView([lat, lon], Math.max(3, Math.min(18, z)));
    if (m[4] !== undefined && m[4] !== '') standortZeigen(Number(m[4]), Number(m[5]), 0);
    return true;
  }
  function fragmentSchreiben() {
    var c = karte.getCenter();
    var f = '#' + karte.getZoom() + '/' + c.lat.toFixed(4) + '/' + c.lng.toFixed(4);
    if (standort.lage) f += '/' + standort.lage.lat.toFixed(5) + '/' + standort.lage.lng.toFixed(5);
    if (f === location.hash) return;
    if (window.history && history.replaceState) history.replaceState(null, '', f);
    else location.replace(f);
  }
  if (!ansichtAusFragment()) karte.fitBounds(OESTERREICH);
  if (window.addEventListener) window.addEventListener('hashchange', ansichtAusFragment, false);

  $('standort').onclick = standortSuchen;
  // A long press (a right click) sets the marker by hand; it no longer follows the device.
  karte.on('contextmenu', function (e) {
    standortNichtVerfolgen();
    var lage = e.latlng.wrap();
    standortZeigen(lage.lat, lage.lng, 0);
  });

  // ---- night: the base map darkened (radar and forecast colours stay true), dark controls --------
  // Where the browser has CSS filters the base tiles are inverted; elsewhere a dark translucent
  // pane lies between the base map and the weather layers.
  var FILTER = (function () {
    var s = document.createElement('div').style;
    s.cssText = 'filter:invert(1);-webkit-filter:invert(1)';
    return !!(s.filter || s.webkitFilter);
  }());
  var nachtSchleier = L.rectangle([[-89, -540], [89, 540]], {
    pane: 'nacht', stroke: false, fillColor: '#000', fillOpacity: 0.55, interactive: false, className: 'nachtschleier'
  });
  function nachtIst() { return hatKlasse(document.documentElement, 'nacht'); }
  function nachtSetzen(an, merken) {
    klasse(document.documentElement, 'nacht', an);
    klasse(document.documentElement, 'filter', FILTER);
    $('nacht').setAttribute('aria-pressed', String(an));
    if (an && !FILTER) nachtSchleier.addTo(karte); else karte.removeLayer(nachtSchleier);
    if (!merken) return;
    try { localStorage.setItem(NACHT_SCHLUESSEL, an ? '1' : '0'); } catch (e) { /* not kept, still shown */ }
  }
  var nachtGemerkt = null;
  try { nachtGemerkt = localStorage.getItem(NACHT_SCHLUESSEL); } catch (e) { /* nothing kept */ }
  var dunkel = false;
  try { dunkel = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches; } catch (e) { /* none */ }
  nachtSetzen(nachtGemerkt === '1' || (nachtGemerkt !== '0' && dunkel), false);
  $('nacht').onclick = function () { nachtSetzen(!nachtIst(), true); };

  // Base tiles that fail are told by the status line from /status.json, asked again at once.
  var standBald = null;
  var grundkarte = L.tileLayer('/osm/{z}/{x}/{y}.png', { maxZoom: 18, zIndex: 1, className: 'grundkarte' });
  grundkarte.on('tileerror', function () {
    if (standBald === null) standBald = setTimeout(function () { standBald = null; ladeStand(); }, 1000);
  });
  grundkarte.addTo(karte);

  // ---- legend: the scale of the frame shown ------------------------------------------------------
  function legendeZeile(farben, text) {
    var html = '<div>';
    for (var i = 0; i < farben.length; i++) if (farben[i]) html += '<i style="background:' + farben[i] + '"></i>';
    return html + text + '</div>';
  }
  var legendeArt = null;
  function legendeSetzen(art) {
    if (art === legendeArt) return;
    legendeArt = art;
    var html = '', i;
    if (art === 'radar') {
      html += '<div class="titel">Radar mm/h</div>';
      for (i = 0; i < RADAR_REGEN.length; i++) html += legendeZeile([RADAR_REGEN[i][1]], RADAR_REGEN[i][0]);
      html += '<div class="schneezeile">';
      for (i = 0; i < RADAR_SCHNEE.length; i++) html += '<i style="background:' + RADAR_SCHNEE[i] + '"></i>';
      html += ' Schnee</div>';
    } else {
      html += '<div class="titel">Niederschlag mm/h</div><div class="kopf">Regen · Schnee</div>';
      for (i = 0; i < REGEN.length; i++) html += legendeZeile([REGEN[i][1], SCHNEE[i]], String(REGEN[i][0]).replace('.', ','));
    }
    $('farben').innerHTML = html;
    $('legende').setAttribute('data-art', art);
    entwirren();
  }
  legendeSetzen('radar');

  // ---- frames --------------------------------------------------------------------------------
  // The time line: radar frames of /index.json, the nowcast steps after the newest of them, then
  // the forecast hours after the last step; forecast hours only while the forecast's area is
  // known (no forecast is promised before one exists).
  var index = { radar: [], stunden: [], gitter: null, geladen: false };
  var nowcast = { schritte: [], gitter: null };
  var bilder = [];       // {kind: past, now or fcst, t}
  var nr = -1;           // the frame shown
  var vonHand = false;   // the user chose the frame
  var fehlgeschlagen = {};   // kind + t -> when its layer last failed (ms)
  var vorhersageFehler = 0;  // when a forecast hour last failed (ms): the forecast as a whole
  var wetter = [];       // weather layers on the map: {ebene, fertig}; the last one is the frame shown
  var anzeige = 0;       // counts the frames shown
  var spielt = 0, laeufe = 0;

  function ausBounds(b) {
    b = objekt(b);
    if (!b) return null;
    var s = b.lat_bot, n = b.lat_top, w = b.lon0, o = b.lon1;
    if (!aufKarte(s, w) || !aufKarte(n, o) || s >= n || w >= o) return null;
    return [[s, w], [n, o]];
  }
  function schluessel(bild) { return bild.kind + bild.t; }

  function zeitleisteBauen() {
    var nachZeit = function (a, b) { return a.t - b.t; };
    var radar = index.radar.slice().sort(nachZeit);
    var ende = radar.length ? radar[radar.length - 1].t : -1;
    var schritte = nowcast.gitter ? nowcast.schritte.filter(function (f) { return f.t > ende; }).sort(nachZeit) : [];
    if (schritte.length) ende = schritte[schritte.length - 1].t;
    var stunden = index.gitter ? index.stunden.filter(function (f) { return f.t > ende; }).sort(nachZeit) : [];
    return radar.concat(schritte, stunden);
  }

  // A new time line keeps the frame shown if it is still on it; else (or while the page chose the
  // frame itself) the newest radar frame, else the first step.
  function zeitleisteNeu() {
    var bisher = nr >= 0 ? bilder[nr] : null;
    bilder = zeitleisteBauen();
    $('regler').max = String(Math.max(0, bilder.length - 1));
    $('regler').disabled = bilder.length === 0;
    var i = -1, k;
    if (bisher) for (k = 0; k < bilder.length; k++) if (schluessel(bilder[k]) === schluessel(bisher)) i = k;
    if (i >= 0 && (vonHand || bisher.kind === 'past')) {
      nr = i;
      $('regler').value = String(nr);
      return;
    }
    for (k = 0; k < bilder.length; k++) if (bilder[k].kind === 'past') i = k;
    if (i < 0 && bilder.length) i = 0;
    if (i >= 0) {
      zeige(i);
    } else {
      nr = -1;
      $('etikett').textContent = index.geladen ? 'Noch keine Bilder' : 'lädt …';
      $('etikett').className = '';
    }
  }

  function wetterWeg(ausser) {
    wetter = wetter.filter(function (w) {
      if (w === ausser) return true;
      karte.removeLayer(w.ebene);
      return false;
    });
  }
  // A frame's layer is added beside the one shown; once it is complete (or has failed) the others go,
  // so there is no blank map between frames. Layers of frames skipped in between go at once.
  function wetterDazu(ebene) {
    wetter = wetter.filter(function (w) {
      if (w.fertig) return true;
      karte.removeLayer(w.ebene);
      return false;
    });
    var w = { ebene: ebene, fertig: false };
    wetter.push(w);
    ebene.addTo(karte);
    return w;
  }

  // Radar tiles are fetched by the page itself where the browser can, so that a tile the service
  // cannot fetch just now (503: its RainViewer request budget is spent) is asked for again after the
  // seconds its Retry-After names, as long as the tile is still wanted. Any other failure is the
  // tile's error. A browser without blob answers loads the tile as a plain image.
  var BLOB = typeof window.URL !== 'undefined' && typeof URL.createObjectURL === 'function' &&
    typeof window.Blob !== 'undefined' && 'responseType' in new XMLHttpRequest();
  var RadarKacheln = L.TileLayer.extend({
    // A tile no longer wanted (the view or the frame changed) is not fetched to its end.
    initialize: function (adresse, optionen) {
      L.TileLayer.prototype.initialize.call(this, adresse, optionen);
      this.on('tileunload', function (e) {
        var xhr = e.tile && e.tile.anfrage;
        if (xhr && xhr.readyState !== 4) xhr.abort();
      });
    },
    createTile: function (coords, done) {
      var ebene = this, bild = document.createElement('img'), adresse = this.getTileUrl(coords);
      bild.alt = '';
      bild.setAttribute('role', 'presentation');
      bild.setAttribute('data-quelle', adresse);
      var gewollt = function () {
        var kachel = ebene._map && ebene._tiles[ebene._tileCoordsToKey(coords)];
        return kachel && kachel.el === bild;
      };
      var zeigen = function (url, freigeben) {
        bild.onload = function () { if (freigeben) URL.revokeObjectURL(url); done(null, bild); };
        bild.onerror = function () { if (freigeben) URL.revokeObjectURL(url); done(new Error('Bild unlesbar'), bild); };
        bild.src = url;
      };
      var laden = function () {
        var xhr = new XMLHttpRequest();
        xhr.onreadystatechange = function () {
          if (xhr.readyState !== 4) return;
          var spaeter = Number(xhr.getResponseHeader('Retry-After'));
          if (xhr.status === 503 && spaeter > 0) {
            setTimeout(function () { if (gewollt()) laden(); }, Math.min(spaeter, 300) * 1000);
          } else if (xhr.status === 200 && xhr.response instanceof window.Blob) {
            zeigen(URL.createObjectURL(xhr.response), true);
          } else if (xhr.status === 200) {
            zeigen(adresse, false);  // no blob answers after all: the tile as a plain image
          } else {
            done(new Error('Fehler ' + xhr.status), bild);
          }
        };
        xhr.open('GET', adresse, true);
        try { xhr.responseType = 'blob'; } catch (e) { /* answered as text, shown as a plain image */ }
        xhr.send(null);
        bild.anfrage = xhr;
      };
      if (BLOB) laden(); else zeigen(adresse, false);
      return bild;
    }
  });

  function zeigeRadar(bild, ende) {
    var ebene = new RadarKacheln('/rv/' + bild.t + '/{z}/{x}/{y}.png', { maxZoom: 18, opacity: 0.8, pane: 'wetter' });
    var geladen = 0, fehler = 0, w;
    ebene.on('tileload', function () { geladen++; });
    ebene.on('tileerror', function () { fehler++; });
    ebene.on('load', function () {
      if (w.fertig) return;
      w.fertig = true;
      if (wetter[wetter.length - 1] === w) wetterWeg(w);
      ende(fehler === 0 || geladen > 0);
    });
    w = wetterDazu(ebene);
  }

  // A forecast hour, or a nowcast step with the nowcast's area.
  function zeigeUeberlagerung(bild, ende) {
    var rechteck = bild.kind === 'now' ? nowcast.gitter : index.gitter;
    if (!rechteck) { wetterWeg(null); ende(false); return; }
    var ebene = L.imageOverlay((bild.kind === 'now' ? '/nowcast/' : '/fcst/') + bild.t + '.png', rechteck,
      { opacity: 0.9, interactive: false, pane: 'wetter' });
    var w;
    var fertig = function (ok) {
      if (w.fertig) return;
      w.fertig = true;
      if (wetter[wetter.length - 1] === w) wetterWeg(ok ? w : null);
      ende(ok);
    };
    ebene.on('load', function () { fertig(true); });
    ebene.on('error', function () { fertig(false); });
    w = wetterDazu(ebene);
  }

  // Shows frame i; fertig(ok) once it is on the map or has failed. A frame's note goes when
  // another frame is shown.
  function zeige(i, fertig) {
    if (!bilder.length) return;
    nr = (i + bilder.length) % bilder.length;
    var bild = bilder[nr], diese = ++anzeige;
    $('regler').value = String(nr);
    etikettSchreiben();
    document.body.setAttribute('data-bild', String(bild.t));
    notiz('bild', null);
    legendeSetzen(bild.kind === 'past' ? 'radar' : 'vorhersage');
    var ende = function (ok) {
      if (ok) {
        delete fehlgeschlagen[schluessel(bild)];
        if (bild.kind === 'fcst') vorhersageFehler = 0;
      } else {
        fehlgeschlagen[schluessel(bild)] = jetztMs();
        if (bild.kind === 'fcst') vorhersageFehler = jetztMs();
        if (diese === anzeige) notiz('bild', bildName(bild) + ': nicht verfügbar');
      }
      if (fertig) fertig(ok);
    };
    if (bild.kind === 'past') zeigeRadar(bild, ende); else zeigeUeberlagerung(bild, ende);
    ladePunkte();
  }

  function etikettSchreiben() {
    if (nr < 0 || !bilder[nr]) return;
    var bild = bilder[nr];
    $('etikett').textContent = zeitzeile(bild);
    $('etikett').className = bild.kind === 'past' ? 'radar' : 'vorhersage';
  }
  setInterval(etikettSchreiben, ETIKETT_NEU_MS);

  // ---- playing: frames that failed a short while ago are left out (and tried again later); while
  // the forecast fails, all its hours are, so playing loops over radar and nowcast.
  function spielbar(bild) {
    var zuletzt = fehlgeschlagen[schluessel(bild)];
    if (zuletzt && jetztMs() - zuletzt < NOCHMAL_MS) return false;
    return !(bild.kind === 'fcst' && vorhersageFehler && jetztMs() - vorhersageFehler < NOCHMAL_MS);
  }
  function naechstesBild() {
    for (var k = 1; k <= bilder.length; k++) {
      var i = (nr + k) % bilder.length;
      if (spielbar(bilder[i])) return i;
    }
    return -1;
  }
  // The player moves on only when the frame shown is complete, so that a forecast that is still
  // being computed is not asked for frame after frame.
  function spielSchritt(lauf) {
    if (spielt !== lauf) return;
    var i = naechstesBild();
    if (i < 0) { setTimeout(function () { spielSchritt(lauf); }, SCHRITT_MS); return; }
    var weiter = false, uhr = null;
    var danach = function () {
      if (weiter) return;
      weiter = true;
      clearTimeout(uhr);
      setTimeout(function () { spielSchritt(lauf); }, SCHRITT_MS);
    };
    uhr = setTimeout(danach, BEREIT_HOECHSTENS_MS);
    zeige(i, danach);
  }
  function spielen(an) {
    spielt = an ? ++laeufe : 0;
    if (an) {
      vonHand = true;
      var lauf = spielt;
      setTimeout(function () { spielSchritt(lauf); }, SCHRITT_MS);
    }
    $('spielen').innerHTML = an ? '&#10074;&#10074;' : '&#9654;';
    $('spielen').title = an ? 'Anhalten' : 'Abspielen';
    $('spielen').setAttribute('aria-label', $('spielen').title);
  }

  function vonHandZeigen(i) { spielen(false); vonHand = true; zeige(i); }
  $('zurueck').onclick = function () { vonHandZeigen(nr - 1); };
  $('weiter').onclick = function () { vonHandZeigen(nr + 1); };
  $('spielen').onclick = function () { if (bilder.length) spielen(!spielt); };
  $('regler').onchange = $('regler').oninput = function () {
    if (Number(this.value) !== nr) vonHandZeigen(Number(this.value));
  };

  // ---- the documents behind the time line: each is drawn as it arrives -------------------------
  var indexUhr = null, nowcastUhr = null, grenzenLaeuft = false;
  // The body's data-bild, data-index, data-nowcast, data-stand and data-punkte attributes say which
  // frame is shown and which documents were read: for the user's own scripts and the tests.
  var gelesen = { index: 0, stand: 0, ort: 0 };

  function ladeIndex() {
    clearTimeout(indexUhr);
    holeJson('/index.json', function (fehler, doc) {
      var bald = false;
      doc = objekt(doc);
      if (fehler || !doc) {
        notiz('index', fehler === KEIN_DIENST ? null : 'Bildliste: ' + (fehler || 'unlesbare Antwort'));
        bald = true;
      } else {
        notiz('index', null);
        var radar = [], stunden = [];
        liste(doc.frames).forEach(function (f) {
          f = objekt(f);
          if (!f || zeitpunkt(f.t) === null) return;
          if (f.kind === 'past') radar.push({ kind: 'past', t: f.t });
          else if (f.kind === 'fcst') stunden.push({ kind: 'fcst', t: f.t });
        });
        index.radar = radar;
        index.stunden = stunden;
        index.gitter = ausBounds(doc.bounds) || index.gitter;
        index.geladen = true;
        bald = !radar.length || !index.gitter;
        if (!index.gitter && stunden.length) ladeGrenzen(stunden[0].t);
        zeitleisteNeu();
      }
      document.body.setAttribute('data-index', String(++gelesen.index));
      ladeStand();
      indexUhr = setTimeout(ladeIndex, bald ? INDEX_BALD_MS : INDEX_NEU_MS);
    });
  }

  // While the index knows no forecast area, the service is asked for it (which has it fetch the
  // forecast); the forecast hours come onto the time line once it is known.
  function ladeGrenzen(t) {
    if (grenzenLaeuft) return;
    grenzenLaeuft = true;
    holeJson('/bounds.json?t=' + t, function (fehler, doc) {
      grenzenLaeuft = false;
      var rechteck = fehler ? null : ausBounds(doc);
      if (!rechteck || index.gitter) return;
      index.gitter = rechteck;
      zeitleisteNeu();
    });
  }

  // The nowcast steps, or none: a service without a nowcast answers 404, and a document that
  // cannot be used counts as none, without a note.
  function ladeNowcast() {
    clearTimeout(nowcastUhr);
    holeJson('/nowcast.json', function (fehler, doc) {
      doc = objekt(doc);
      var rechteck = doc ? ausBounds(doc.bounds) : null, schritte = [];
      if (rechteck) {
        liste(doc.frames).forEach(function (f) {
          f = objekt(f);
          if (f && zeitpunkt(f.t) !== null) schritte.push({ kind: 'now', t: f.t });
        });
      }
      if (doc && zeitpunkt(doc.run) !== null && doc.run !== ort.lauf) {
        ort.lauf = doc.run;
        if (ort.lage) ortLaden();
      }
      nowcast.gitter = schritte.length ? rechteck : null;
      nowcast.schritte = schritte;
      zeitleisteNeu();
      document.body.setAttribute('data-nowcast', String(schritte.length));
      nowcastUhr = setTimeout(ladeNowcast, schritte.length ? INDEX_NEU_MS : INDEX_BALD_MS);
    });
  }

  // ---- temperature and wind points -------------------------------------------------------------
  var punkte = L.layerGroup().addTo(karte);
  var punkteLaeuft = false, punkteNochmal = false, punkteWarten = null, punkteGezeichnet = null, punkteNeu = null;

  function punkteAdresse() {
    if (nr < 0 || !bilder[nr]) return null;
    var b = karte.getBounds();
    var k = function (x, grenze) { return Math.max(-grenze, Math.min(grenze, x)).toFixed(4); };
    return '/points/' + bilder[nr].t + '.json?bbox=' + [k(b.getSouth(), 85), k(b.getWest(), 180),
      k(b.getNorth(), 85), k(b.getEast(), 180)].join(',') + '&z=' + karte.getZoom();
  }

  function zahl(x) { return String(Math.round(x * 10) / 10).replace('.', ','); }
  function endlich(x) { return typeof x === 'number' && isFinite(x); }

  function punktSymbol(p) {
    var html = '';
    if (endlich(p.v)) {
      var rand = typeof p.c === 'string' && /^#[0-9a-f]{6}$/.test(p.c) ? ' style="border-color:' + p.c + '"' : '';
      html += '<div class="wert"' + rand + '>' + zahl(p.v) + '°</div>';
    }
    if (endlich(p.w)) {
      // "d" is where the wind comes from; the arrow points where it blows to.
      var drehung = endlich(p.d) ? 'rotate(' + ((p.d + 180) % 360) + 'deg)' : null;
      var pfeil = drehung
        ? '<svg class="pfeil" viewBox="0 0 10 10" style="-webkit-transform:' + drehung + ';transform:' + drehung + '">' +
          '<path d="M5 0L9.5 5H6.2V10H3.8V5H.5Z"/></svg>' : '';
      html += '<div class="wind">' + pfeil + zahl(p.w) + '</div>';
    }
    var lage = ' data-lage="' + p.lat.toFixed(4) + ',' + p.lon.toFixed(4) + '"';
    return L.divIcon({ className: 'punkt', html: '<div class="inhalt"' + lage + '>' + html + '</div>', iconSize: null });
  }

  function zeichnePunkte(daten) {
    punkte.clearLayers();
    daten.forEach(function (p) {
      p = objekt(p);
      if (!p || !aufKarte(p.lat, p.lon)) return;
      L.marker([p.lat, p.lon], { icon: punktSymbol(p), interactive: false, keyboard: false }).addTo(punkte);
    });
    entwirren();
  }

  // No label overlaps another label or a control (buttons, legend, attribution, status line, time
  // line), and none sticks out of the map: from the one nearest the view's centre outwards, a label
  // that would overlap one already placed or a control is hidden for this view.
  var STEUERUNG = ['.leaflet-control-zoom', '#knoepfe', '#legende', '.leaflet-control-attribution', '#hinweis', '#leiste'];
  function entwirren() {
    if (!punkte) return;
    var feld = $('karte').getBoundingClientRect();
    var mitte = karte.getSize().divideBy(2);
    var eintraege = [], belegt = [];
    STEUERUNG.forEach(function (wahl) {
      var r = rahmen(document.querySelector(wahl));
      if (r) belegt.push(r);
    });
    punkte.eachLayer(function (m) {
      var el = m.getElement();
      if (el && el.firstChild) eintraege.push({ el: el, abstand: karte.latLngToContainerPoint(m.getLatLng()).distanceTo(mitte) });
    });
    eintraege.sort(function (a, b) { return a.abstand - b.abstand; });
    eintraege.forEach(function (e) {
      var r = e.el.firstChild.getBoundingClientRect();
      var frei = r.left >= feld.left && r.right <= feld.right && r.top >= feld.top && r.bottom <= feld.bottom;
      for (var i = 0; frei && i < belegt.length; i++) {
        var b = belegt[i];
        if (!(r.right <= b.left || r.left >= b.right || r.bottom <= b.top || r.top >= b.bottom)) frei = false;
      }
      klasse(e.el, 'verdeckt', !frei);
      if (frei && r.width > 0) belegt.push(r);
    });
  }

  // At most one request in flight; a change meanwhile asks again once it has finished.
  function ladePunkte() {
    if (punkteLaeuft) { punkteNochmal = true; return; }
    var adresse = punkteAdresse();
    if (!adresse || adresse === punkteGezeichnet) return;
    punkteLaeuft = true;
    holeJson(adresse, function (fehler, doc) {
      // "pending": the service answered from what it holds while it still fetches: the points
      // shown so far, and the same address asked again in a moment.
      var vorlaeufig = !fehler && objekt(doc) && doc.pending === true;
      if (!fehler && adresse === punkteAdresse()) {
        zeichnePunkte(liste(objekt(doc) && doc.points));
        if (vorlaeufig) {
          if (!punkteNeu) punkteNeu = setTimeout(function () { punkteNeu = null; ladePunkte(); }, PUNKTE_NOCHMAL_MS);
        } else {
          punkteGezeichnet = adresse;
          document.body.setAttribute('data-punkte', adresse);
        }
      }
      // A failure, or where the values come from when it is not the usual source.
      var anmerkung = !fehler && objekt(doc) && typeof doc.note === 'string' ? doc.note : null;
      notiz('punkte', fehler && fehler !== KEIN_DIENST ? 'Temperatur und Wind: ' + fehler :
        anmerkung ? 'Temperatur und Wind: ' + anmerkung : null);
      punkteLaeuft = false;
      if (punkteNochmal) {
        punkteNochmal = false;
        if (punkteAdresse() !== adresse) ladePunkte();
      }
    });
  }

  karte.on('moveend', function () {
    fragmentSchreiben();
    entwirren();
    clearTimeout(punkteWarten);
    punkteWarten = setTimeout(ladePunkte, PUNKTE_WARTEN_MS);
  });
  karte.on('resize', entwirren);

  // ---- when the service last reached its upstreams (/status.json) ------------------------------
  var QUELLEN = { radar: 'Radar', forecast: 'Vorhersage', tiles: 'Karte' };

  // Shows what it can of any document: missing members and wrong types count as unknown. The
  // legend's last line says when each source was last reached; one note says which cannot be
  // reached now.
  function standZeigen(doc) {
    var teile = [], fern = [], gespeichert = false;
    doc = objekt(doc) || {};
    ['radar', 'forecast', 'tiles'].forEach(function (k) {
      var s = objekt(doc[k]) || {};
      var ok = zeitpunkt(s.ok), fehlgeschlagenAm = zeitpunkt(s.failed);
      var lauf = k === 'forecast' ? zeitpunkt(s.run) : null;
      if (ok !== null) teile.push(QUELLEN[k] + ' ' + wann(ok, false) + (lauf !== null ? ' (Lauf ' + wann(lauf, true) + ')' : ''));
      if (fehlgeschlagenAm !== null && (ok === null || ok < fehlgeschlagenAm)) {
        fern.push(QUELLEN[k]);
        if (ok !== null) gespeichert = true;
      }
    });
    $('stand').textContent = teile.length ? 'Abgerufen: ' + teile.join(' · ') : '';
    var text = null;
    if (fern.length) {
      text = 'Keine Verbindung' + (fern.length < 3 ? ' (' + fern.join(', ') + ')' : '') +
        (gespeichert ? ': gezeigt wird, was gespeichert ist' : '');
    }
    notiz('verbindung', text);
    // Why the base map loads no new tiles (no contact set), as the service says it.
    var kacheln = objekt(doc.tiles);
    notiz('kontakt', kacheln && typeof kacheln.note === 'string' ? kacheln.note : null);
    entwirren();
  }

  function ladeStand() {
    holeJson('/status.json', function (fehler, doc) {
      // Without the service the status line says so already.
      if (!fehler) standZeigen(doc);
      document.body.setAttribute('data-stand', String(++gelesen.stand));
    });
  }
  setInterval(ladeStand, STAND_NEU_MS);
  if (window.addEventListener) window.addEventListener('resize', function () { notizZeichnen(); }, false);

  // For other parts of the page (a file of their own): the map and the status line.
  window.tropfblick = { karte: karte, notiz: notiz };

  // ---- rain at the position: the sentence and the bars of /place.json ---------------------------
  // Asked when the position is set, when it moves more than a nowcast cell, and when a new
  // nowcast run comes; the body's data-ort counts the documents drawn.
  function ortFolgen() {
    if (!ort.bereit || !standort.lage) return;
    if (ort.lage && ort.lage.distanceTo(standort.lage) <= ORT_ZELLE_M) return;
    ort.lage = standort.lage;
    ort.nochmal = 0;
    ortLaden();
  }
  function ortLaden() {
    var lage = ort.lage, nr = ++ort.anfrage;
    clearTimeout(ort.uhr);
    $('ort').hidden = false;
    holeJson('/place.json?lat=' + lage.lat.toFixed(5) + '&lon=' + lage.lng.toFixed(5), function (fehler, doc) {
      if (nr !== ort.anfrage) return;
      doc = objekt(doc);
      var satz = doc && typeof doc.text === 'string' ? doc.text : 'Für diesen Ort gibt es keine Kurzfristvorhersage';
      $('ort-satz').textContent = satz;
      ortBalken(doc);
      document.body.setAttribute('data-ort', String(++gelesen.ort));
      document.body.setAttribute('data-ort-text', satz);
      ortMelden(doc);
      // The model's hours are fetched in the background: the next request has them.
      if (doc && doc.forecast === null && ort.nochmal < 3) {
        ort.nochmal++;
        ort.uhr = setTimeout(ortLaden, ORT_NOCHMAL_MS);
      }
    });
  }
  function balkenFarbe(mmh, schnee) {
    var farbe = null;
    for (var i = 0; i < REGEN.length; i++) if (mmh >= REGEN[i][0]) farbe = schnee ? SCHNEE[i] : REGEN[i][1];
    return farbe;
  }
  function ortBalken(doc) {
    var html = '', jetztT = jetzt(), ende = jetztT, n = 0, marke = -1;
    var nc = doc ? objekt(doc.nowcast) : null, fc = doc ? objekt(doc.forecast) : null;
    function balken(mmh, schnee, klasse) {
      var farbe = balkenFarbe(mmh, schnee);
      var hoehe = farbe ? Math.max(3, Math.round(Math.min(1, Math.sqrt(mmh / 32)) * 30)) : 1;
      html += '<i class="' + klasse + '" style="height:' + hoehe + 'px;background:' + (farbe || '#999') + '"></i>';
      n++;
    }
    liste(nc && nc.steps).forEach(function (s) {
      s = objekt(s);
      if (!s || zeitpunkt(s.t) === null || typeof s.mmh !== 'number' || s.t + 900 <= jetztT) return;
      if (marke < 0) marke = n * 7 + Math.round(Math.max(0, jetztT - s.t) / 900 * 6);
      balken(s.mmh, false, 'jetzt');
      ende = s.t + 900;
    });
    liste(fc && fc.hours).forEach(function (h) {
      h = objekt(h);
      if (!h || zeitpunkt(h.t) === null || typeof h.mm !== 'number' || h.t <= ende) return;
      if (marke < 0) marke = 0;
      balken(h.mm, h.snow === true, 'stunde');
    });
    if (marke >= 0) html += '<b style="left:' + marke + 'px" title="jetzt"></b>';
    $('ort-balken').innerHTML = html;
    $('ort-balken').setAttribute('data-balken', String(n));
  }
  // "Regen in 20 Minuten", once while the page is open, when the user asked for it.
  function ortMelden(doc) {
    if (!$('ort-melden').checked || ort.gemeldet || !doc || zeitpunkt(doc.rain_from) === null) return;
    var minuten = Math.round((doc.rain_from - jetzt()) / 60);
    if (minuten < 1 || minuten > 30) return;
    try {
      new window.Notification('Regen in ' + minuten + ' Minuten');
      ort.gemeldet = true;
      document.body.setAttribute('data-gemeldet', 'Regen in ' + minuten + ' Minuten');
    } catch (e) { /* not offered after all */ }
  }
  if (window.Notification && typeof window.Notification.requestPermission === 'function') {
    $('ort-melden-zeile').hidden = false;
    $('ort-melden').onchange = function () {
      var kasten = this;
      if (!kasten.checked || window.Notification.permission === 'granted') { if (kasten.checked && ort.lage) ortLaden(); return; }
      var antwort = function (erlaubt) {
        if (erlaubt !== 'granted') kasten.checked = false;
        else if (ort.lage) ortLaden();
      };
      var r = window.Notification.requestPermission(antwort);
      if (r && typeof r.then === 'function') r.then(antwort);
    };
  }
  $('ort-zu').onclick = function () { $('ort').hidden = true; };
  ort.bereit = true;
  ortFolgen();

  fragmentSchreiben();
  notizZeichnen();
  ladeIndex();
  ladeNowcast();
}());
