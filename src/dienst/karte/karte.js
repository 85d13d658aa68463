// tropfblick map page: base map, radar, nowcast and forecast frames on a time line, temperature
// and wind points, the user's position, a night map. Everything comes from the service that
// serves this page; no other address is used. Whatever comes from outside (the service's
// documents, the browser's position) is checked before use: the page shows what it can.
'use strict';

(function () {
  // Colour classes of the precipitation images, lower bound in mm per hour.
  var REGEN = [
    [0.1, '#6eaaff'], [0.5, '#3c78f5'], [1, '#1e50dc'], [2, '#00a03c'],
    [4, '#ffd200'], [8, '#ff7800'], [16, '#e60000'], [32, '#aa00aa'],
  ];
  // ... and where the forecast images colour snow apart from rain (same thresholds).
  var SCHNEE = ['#cdcdde', '#b0b0c6', '#9393ae', '#767696', '#5c5c7c', '#424260', '#2a2a42', '#121222'];
  var NAMENSNENNUNG = [
    '© OpenStreetMap-Mitwirkende (ODbL), <a href="https://www.openstreetmap.org/fixthemap">Kartenfehler melden</a>',
    'Radar © RainViewer',
    'Vorhersage und Stationen: GeoSphere Austria (CC BY 4.0)',
    'Wetterdaten: Open-Meteo.com (CC BY 4.0)',
    'Orte: GeoNames (CC BY 4.0)',
  ];
  var OESTERREICH = [[46.37, 9.53], [49.02, 17.16]];
  var SCHRITT_MS = 1000;            // pause between frames while playing
  var BEREIT_HOECHSTENS_MS = 10000;  // playing goes on after this even if a frame is not complete
  var INDEX_NEU_MS = 5 * 60 * 1000;  // the frame list is fetched again this often
  var INDEX_NOCHMAL_MS = 15 * 1000;  // ... and this soon after a failure
  var PUNKTE_WARTEN_MS = 250;        // pause after the map stops moving
  var STAND_NEU_MS = 60 * 1000;      // the service's status is fetched again this often
  var ETIKETT_NEU_MS = 30 * 1000;    // ages on the time line are rewritten this often
  var STANDORT_ZOOM = 12;            // the locate button shows the position at least this close
  var GENAU_HOECHSTENS_M = 50000;    // a wider accuracy circle is drawn this wide, with a note
  var HINWEIS_KURZ_MS = 8000;        // notes about the position go away after this
  var NACHT_SCHLUESSEL = 'tropfblick.nacht';
  var TAGE = { Sun: 'So', Mon: 'Mo', Tue: 'Di', Wed: 'Mi', Thu: 'Do', Fri: 'Fr', Sat: 'Sa' };

  var $ = function (id) { return document.getElementById(id); };

  // ---- notes on the map ----------------------------------------------------------------------
  var hinweise = {};  // source -> text
  function hinweis(quelle, text) {
    if (text) hinweise[quelle] = text; else delete hinweise[quelle];
    var texte = Object.keys(hinweise).map(function (k) { return hinweise[k]; });
    var el = $('hinweis');
    el.textContent = texte.join(' · ');
    el.hidden = texte.length === 0;
  }

  function Fehler(text) { this.text = text; }

  // The answer of a GET to the service, or a Fehler with a German text.
  async function holen(url) {
    var antwort;
    try {
      antwort = await fetch(url, { cache: 'no-store' });
    } catch (e) {
      throw new Fehler('Dienst nicht erreichbar');
    }
    if (antwort.status === 404) throw new Fehler('noch nicht bereit');
    if (!antwort.ok) throw new Fehler('nicht verfügbar (Fehler ' + antwort.status + ')');
    return antwort;
  }
  function fehlertext(e) { return e instanceof Fehler ? e.text : 'unerwartete Antwort'; }

  // ---- times in Austrian time --------------------------------------------------------------------
  var WIEN = new Intl.DateTimeFormat('en-US', { timeZone: 'Europe/Vienna', weekday: 'short',
    hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  // A Unix time (seconds) as it reads in Vienna: {tag: "Do", uhr: "03:00"}.
  function wienerZeit(t) {
    var teile = {};
    WIEN.formatToParts(new Date(t * 1000)).forEach(function (p) { teile[p.type] = p.value; });
    return { tag: TAGE[teile.weekday] || '', uhr: teile.hour + ':' + teile.minute };
  }
  function jetzt() { return Date.now() / 1000; }
  // A Unix time a date can hold (1970 to the year 5138), or null.
  function zeitpunkt(x) { return typeof x === 'number' && x > 0 && x < 1e11 ? x : null; }
  // A span of seconds (at least 0) in minutes, hours or days.
  function spanne(s) {
    if (s < 3600) return Math.round(s / 60) + ' min';
    if (s < 48 * 3600) return Math.round(s / 3600) + ' h';
    return Math.round(s / 86400) + ' d';
  }
  // "Radar 14:20 · vor 6 min", "Vorhersage Do 03:00 · in 11 h".
  function zeitzeile(bild) {
    var z = wienerZeit(bild.t), alter = jetzt() - bild.t;
    var gemessen = bild.kind === 'past';
    var wann = gemessen && alter < 20 * 3600 ? z.uhr : z.tag + ' ' + z.uhr;
    var abstand = alter >= 0 ? 'vor ' + spanne(alter) : 'in ' + spanne(-alter);
    return (gemessen ? 'Radar ' : 'Vorhersage ') + wann + ' · ' + abstand;
  }

  // ---- map and view in the address fragment ----------------------------------------------------
  var karte = L.map('karte', { zoomSnap: 1, minZoom: 3, maxZoom: 18, attributionControl: false, worldCopyJump: true });
  L.control.attribution({ prefix: 'Leaflet' }).addAttribution(NAMENSNENNUNG.join(' | ')).addTo(karte);
  // The official warnings (warnungen.js): their layer button, and the warnings at the position.
  var warnungen = window.TropfblickWarnungen ? window.TropfblickWarnungen.einhaengen({ karte: karte }) : null;

  // ---- where am I: the position marker with its accuracy circle ---------------------------------
  var standort = { lage: null, punkt: null, kreis: null, beobachtung: null, hinweisWeg: null };

  function aufKarte(lat, lon) {
    return typeof lat === 'number' && typeof lon === 'number' && isFinite(lat) && isFinite(lon) &&
      Math.abs(lat) <= 85 && Math.abs(lon) <= 180;
  }
  function standortHinweis(text) {
    hinweis('standort', text);
    clearTimeout(standort.hinweisWeg);
    standort.hinweisWeg = setTimeout(function () { hinweis('standort', null); }, HINWEIS_KURZ_MS);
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
      if (zentrieren) hinweis('standort', null);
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
    if (m[4] !== undefined) standortZeigen(Number(m[4]), Number(m[5]), 0);
    return true;
  }
  function fragmentSchreiben() {
    var c = karte.getCenter();
    var f = '#' + karte.getZoom() + '/' + c.lat.toFixed(4) + '/' + c.lng.toFixed(4);
    if (standort.lage) f += '/' + standort.lage.lat.toFixed(5) + '/' + standort.lage.lng.toFixed(5);
    if (f !== location.hash) history.replaceState(null, '', f);
  }
  if (!ansichtAusFragment()) karte.fitBounds(OESTERREICH);
  window.addEventListener('hashchange', ansichtAusFragment);

  $('standort').onclick = standortSuchen;
  // A long press (a right click) sets the marker by hand; it no longer follows the device.
  karte.on('contextmenu', function (e) {
    standortNichtVerfolgen();
    var lage = e.latlng.wrap();
    standortZeigen(lage.lat, lage.lng, 0);
  });

  // ---- night: the base tiles darkened (radar and forecast colours stay true), dark controls ----
  function nachtSetzen(an, merken) {
    document.documentElement.classList.toggle('nacht', an);
    $('nacht').setAttribute('aria-pressed', String(an));
    if (!merken) return;
    try { localStorage.setItem(NACHT_SCHLUESSEL, an ? '1' : '0'); } catch (e) { /* not kept, still shown */ }
  }
  var nachtGemerkt = null;
  try { nachtGemerkt = localStorage.getItem(NACHT_SCHLUESSEL); } catch (e) { /* nothing kept */ }
  nachtSetzen(nachtGemerkt === '1' || (nachtGemerkt !== '0' && typeof window.matchMedia === 'function' &&
    window.matchMedia('(prefers-color-scheme: dark)').matches), false);
  $('nacht').onclick = function () { nachtSetzen(!document.documentElement.classList.contains('nacht'), true); };

  var grundkarte = L.tileLayer('/osm/{z}/{x}/{y}.png', { maxZoom: 18, zIndex: 1, className: 'grundkarte' });
  grundkarte.on('tileerror', function () { hinweis('osm', 'Kartenkacheln konnten nicht geladen werden'); });
  grundkarte.on('tileload', function () { hinweis('osm', null); });
  grundkarte.addTo(karte);

  // ---- legend ------------------------------------------------------------------------------
  $('farben').innerHTML = REGEN.map(function (r, k) {
    return '<div><i style="background:' + r[1] + '"></i><i class="schnee" style="background:' + SCHNEE[k] + '"></i>' +
      String(r[0]).replace('.', ',') + '</div>';
  }).join('');

  // ---- frames --------------------------------------------------------------------------------
  var bilder = [];     // frames of /index.json and /nowcast.json: {kind: past, now or fcst, label, t}
  var nr = -1;         // the frame shown
  var gitter = null;   // [[south, west], [north, east]] of the forecast images
  var nowcastGitter = null;  // ... and of the nowcast images
  var radarEbenen = [];
  var vorhersage = null;  // {adresse, ebene, url}
  var spielt = 0;  // while playing: the number of this run of the player, else 0
  var laeufe = 0;

  function ausBounds(b) {
    if (!b || typeof b.lat_bot !== 'number' || typeof b.lat_top !== 'number' ||
        typeof b.lon0 !== 'number' || typeof b.lon1 !== 'number') return null;
    return [[b.lat_bot, b.lon0], [b.lat_top, b.lon1]];
  }

  function radarWeg(ausser) {
    radarEbenen = radarEbenen.filter(function (e) {
      if (e === ausser) return true;
      karte.removeLayer(e);
      return false;
    });
  }
  function vorhersageWeg() {
    if (!vorhersage) return;
    if (vorhersage.ebene) karte.removeLayer(vorhersage.ebene);
    if (vorhersage.url) URL.revokeObjectURL(vorhersage.url);
    vorhersage = null;
  }

  // Radar tiles are fetched by the page itself, so that a tile the service cannot fetch just now
  // (503: its RainViewer request budget is spent) is asked for again after the seconds its
  // Retry-After names, as long as the tile is still wanted. Any other failure is the tile's error.
  var RadarKacheln = L.TileLayer.extend({
    createTile: function (coords, done) {
      var ebene = this, bild = document.createElement('img'), adresse = this.getTileUrl(coords);
      bild.alt = '';
      bild.setAttribute('role', 'presentation');
      bild.setAttribute('data-quelle', adresse);
      var gewollt = function () {
        var kachel = ebene._map && ebene._tiles[ebene._tileCoordsToKey(coords)];
        return kachel && kachel.el === bild;
      };
      var laden = function () {
        fetch(adresse, { cache: 'no-store' }).then(function (antwort) {
          var spaeter = Number(antwort.headers.get('Retry-After'));
          if (antwort.status === 503 && spaeter > 0) {
            setTimeout(function () { if (gewollt()) laden(); }, Math.min(spaeter, 300) * 1000);
            return;
          }
          if (!antwort.ok) throw new Fehler('Fehler ' + antwort.status);
          return antwort.blob().then(function (daten) {
            var url = URL.createObjectURL(daten);
            var fertig = function (fehler) { URL.revokeObjectURL(url); done(fehler, bild); };
            bild.onload = function () { fertig(null); };
            bild.onerror = function () { fertig(new Fehler('Bild unlesbar')); };
            bild.src = url;
          });
        }).catch(function (e) { done(e, bild); });
      };
      laden();
      return bild;
    },
  });

  // Resolves once the frame's tiles are all loaded (or failed).
  function zeigeRadar(bild) {
    vorhersageWeg();
    hinweis('vorhersage', null);
    hinweis('radar', null);
    var ebene = new RadarKacheln('/rv/' + bild.t + '/{z}/{x}/{y}.png', { maxZoom: 18, zIndex: 2, opacity: 0.8 });
    var aktuell = function () { return ebene === radarEbenen[radarEbenen.length - 1]; };
    ebene.on('tileerror', function () {
      if (aktuell()) hinweis('radar', 'Radar ' + bild.label + ': Bilder nicht verfügbar');
    });
    // The previous frame stays until this one is complete: no blank map between frames.
    var fertig = new Promise(function (bereit) {
      ebene.on('load', function () {
        if (aktuell()) radarWeg(ebene);
        bereit();
      });
    });
    radarEbenen.push(ebene);
    ebene.addTo(karte);
    return fertig;
  }

  async function grenzen(t) {
    if (gitter) return gitter;
    var antwort = await holen('/bounds.json?t=' + t);
    gitter = ausBounds(await antwort.json());
    if (!gitter) throw new Fehler('Vorhersagegebiet unbekannt');
    return gitter;
  }

  // A forecast hour, or a nowcast step with the nowcast's bounds.
  async function zeigeVorhersage(bild) {
    hinweis('radar', null);
    var adresse = (bild.kind === 'now' ? '/nowcast/' : '/fcst/') + bild.t + '.png';
    if (vorhersage && vorhersage.adresse === adresse) return;
    var laeuft = { adresse: adresse, ebene: null, url: null };
    vorhersageWeg();
    vorhersage = laeuft;
    radarWeg(null);
    try {
      var rechteck = bild.kind === 'now' ? nowcastGitter : await grenzen(bild.t);
      if (!rechteck) throw new Fehler('Gebiet unbekannt');
      var antwort = await holen(adresse);
      var blob = await antwort.blob();
      if (vorhersage !== laeuft) return;
      laeuft.url = URL.createObjectURL(blob);
      laeuft.ebene = L.imageOverlay(laeuft.url, rechteck, { opacity: 0.9, interactive: false }).addTo(karte);
      hinweis('vorhersage', null);
    } catch (e) {
      if (vorhersage === laeuft) hinweis('vorhersage', 'Vorhersage ' + bild.label + ': ' + fehlertext(e));
    }
  }

  // Shows frame i; resolves once it is on the map (or has failed).
  function zeige(i) {
    if (!bilder.length) return Promise.resolve();
    nr = (i + bilder.length) % bilder.length;
    var bild = bilder[nr];
    $('regler').value = String(nr);
    etikettSchreiben();
    document.body.setAttribute('data-bild', String(bild.t));
    var fertig = bild.kind === 'past' ? zeigeRadar(bild) : zeigeVorhersage(bild);
    ladePunkte();
    return fertig;
  }

  function etikettSchreiben() {
    if (nr < 0 || !bilder[nr]) return;
    var bild = bilder[nr];
    $('etikett').textContent = zeitzeile(bild);
    $('etikett').className = bild.kind === 'past' ? 'radar' : 'vorhersage';
  }
  setInterval(etikettSchreiben, ETIKETT_NEU_MS);

  function warten(ms) { return new Promise(function (weiter) { setTimeout(weiter, ms); }); }

  // The player moves on only when the frame shown is complete, so that a forecast that is still
  // being computed is not asked for frame after frame.
  async function abspielen(lauf) {
    while (spielt === lauf) {
      await warten(SCHRITT_MS);
      if (spielt !== lauf) return;
      await Promise.race([zeige(nr + 1), warten(BEREIT_HOECHSTENS_MS)]);
    }
  }

  function spielen(an) {
    spielt = an ? ++laeufe : 0;
    if (an) abspielen(spielt);
    $('spielen').innerHTML = an ? '&#10074;&#10074;' : '&#9654;';
    $('spielen').title = an ? 'Anhalten' : 'Abspielen';
    $('spielen').setAttribute('aria-label', $('spielen').title);
  }

  $('zurueck').onclick = function () { spielen(false); zeige(nr - 1); };
  $('weiter').onclick = function () { spielen(false); zeige(nr + 1); };
  $('spielen').onclick = function () { spielen(!spielt); };
  $('regler').oninput = function () { spielen(false); zeige(Number(this.value)); };

  // The nowcast steps, or none: a service without a nowcast answers 404, and a document that
  // cannot be used counts as none, without a note.
  async function ladeNowcast() {
    try {
      var antwort = await fetch('/nowcast.json', { cache: 'no-store' });
      if (!antwort.ok) return [];
      var doc = await antwort.json();
      var rechteck = ausBounds(doc && doc.bounds);
      if (!rechteck || !Array.isArray(doc.frames)) return [];
      nowcastGitter = rechteck;
      return doc.frames.filter(function (f) {
        return f && zeitpunkt(f.t) !== null;
      }).map(function (f) { return { kind: 'now', label: String(f.label || ''), t: f.t }; });
    } catch (e) {
      return [];
    }
  }

  // Radar frames, then the nowcast steps after the last of them, then the forecast hours after
  // the last nowcast step.
  function zeitleiste(frames, nowcast) {
    var zeit = function (a, b) { return a.t - b.t; };
    var radar = frames.filter(function (f) { return f.kind === 'past'; }).sort(zeit);
    var ende = radar.length ? radar[radar.length - 1].t : -Infinity;
    var schritte = nowcast.filter(function (f) { return f.t > ende; }).sort(zeit);
    if (schritte.length) ende = schritte[schritte.length - 1].t;
    var stunden = frames.filter(function (f) { return f.kind === 'fcst' && f.t > ende; }).sort(zeit);
    return radar.concat(schritte, stunden);
  }

  async function ladeIndex() {
    var naechstes = INDEX_NEU_MS;
    try {
      var antwort = await holen('/index.json');
      var doc = await antwort.json();
      var frames = Array.isArray(doc.frames) ? doc.frames.filter(function (f) {
        return f && (f.kind === 'past' || f.kind === 'fcst') && zeitpunkt(f.t) !== null;
      }) : [];
      var neu = zeitleiste(frames, await ladeNowcast());
      gitter = ausBounds(doc.bounds) || gitter;
      var bisher = nr >= 0 ? bilder[nr].t : null;
      bilder = neu;
      if (!bilder.length) nr = -1;
      $('regler').max = String(Math.max(0, bilder.length - 1));
      hinweis('index', bilder.length ? null : 'Keine Bilder verfügbar');
      var i = -1;
      if (bisher !== null) i = bilder.findIndex(function (f) { return f.t === bisher; });
      if (i < 0) {
        // The newest radar frame first, else the first forecast frame.
        for (var k = 0; k < bilder.length; k++) if (bilder[k].kind === 'past') i = k;
        if (i < 0) i = 0;
        zeige(i);
      } else {
        nr = i;
        $('regler').value = String(nr);
      }
    } catch (e) {
      hinweis('index', 'Bildliste: ' + fehlertext(e));
      naechstes = INDEX_NOCHMAL_MS;
    }
    ladeStand();
    setTimeout(ladeIndex, naechstes);
  }

  // ---- temperature and wind points -------------------------------------------------------------
  var punkte = L.layerGroup().addTo(karte);
  var punkteLaeuft = false, punkteNochmal = false, punkteWarten = null;

  function punkteAdresse() {
    if (nr < 0) return null;
    var b = karte.getBounds();
    var k = function (x, grenze) { return Math.max(-grenze, Math.min(grenze, x)).toFixed(4); };
    return '/points/' + bilder[nr].t + '.json?bbox=' + [k(b.getSouth(), 85), k(b.getWest(), 180),
      k(b.getNorth(), 85), k(b.getEast(), 180)].join(',') + '&z=' + karte.getZoom();
  }

  function zahl(x) { return String(Math.round(x * 10) / 10).replace('.', ','); }

  function punktSymbol(p) {
    var html = '';
    if (typeof p.v === 'number') {
      var rand = typeof p.c === 'string' && /^#[0-9a-f]{6}$/.test(p.c) ? ' style="border-color:' + p.c + '"' : '';
      html += '<div class="wert"' + rand + '>' + zahl(p.v) + '°</div>';
    }
    if (typeof p.w === 'number') {
      // "d" is where the wind comes from; the arrow points where it blows to.
      var pfeil = typeof p.d === 'number'
        ? '<svg class="pfeil" viewBox="0 0 10 10" style="transform:rotate(' + ((p.d + 180) % 360) + 'deg)">' +
          '<path d="M5 0L9.5 5H6.2V10H3.8V5H.5Z"/></svg>' : '';
      html += '<div class="wind">' + pfeil + zahl(p.w) + '</div>';
    }
    var lage = ' data-lage="' + p.lat.toFixed(4) + ',' + p.lon.toFixed(4) + '"';
    return L.divIcon({ className: 'punkt', html: '<div class="inhalt"' + lage + '>' + html + '</div>', iconSize: null });
  }

  function zeichnePunkte(liste) {
    punkte.clearLayers();
    liste.forEach(function (p) {
      if (!p || !aufKarte(p.lat, p.lon)) return;
      L.marker([p.lat, p.lon], { icon: punktSymbol(p), interactive: false, keyboard: false }).addTo(punkte);
    });
    entwirren();
  }

  // No two labels overlap on screen: from the one nearest the view's centre outwards, a label
  // that would overlap one already placed is hidden for this view.
  function entwirren() {
    var mitte = karte.getSize().divideBy(2);
    var liste = [];
    punkte.eachLayer(function (m) {
      var el = m.getElement();
      if (el && el.firstChild) liste.push({ el: el, abstand: karte.latLngToContainerPoint(m.getLatLng()).distanceTo(mitte) });
    });
    liste.sort(function (a, b) { return a.abstand - b.abstand; });
    var belegt = [];
    liste.forEach(function (e) {
      var r = e.el.firstChild.getBoundingClientRect();
      var frei = belegt.every(function (b) {
        return r.right <= b.left || r.left >= b.right || r.bottom <= b.top || r.top >= b.bottom;
      });
      e.el.classList.toggle('verdeckt', !frei);
      if (frei && r.width > 0) belegt.push(r);
    });
  }

  // At most one request in flight; a change meanwhile asks again once it has finished.
  async function ladePunkte() {
    if (punkteLaeuft) { punkteNochmal = true; return; }
    var adresse = punkteAdresse();
    if (!adresse) return;
    punkteLaeuft = true;
    try {
      var antwort = await holen(adresse);
      var doc = await antwort.json();
      if (adresse === punkteAdresse()) zeichnePunkte(Array.isArray(doc.points) ? doc.points : []);
      // Where the values come from when it is not the usual source.
      hinweis('punkte', doc && typeof doc.note === 'string' ? 'Temperatur und Wind: ' + doc.note : null);
    } catch (e) {
      hinweis('punkte', 'Temperatur und Wind: ' + fehlertext(e));
    }
    punkteLaeuft = false;
    if (punkteNochmal) {
      punkteNochmal = false;
      if (punkteAdresse() !== adresse) ladePunkte();
    }
  }

  karte.on('moveend', function () {
    fragmentSchreiben();
    entwirren();
    clearTimeout(punkteWarten);
    punkteWarten = setTimeout(ladePunkte, PUNKTE_WARTEN_MS);
  });

  // ---- when the service last reached its upstreams (/status.json) ------------------------------
  var QUELLEN = { radar: 'Radar', forecast: 'Vorhersage', tiles: 'Karte' };

  // Shows what it can of any document: missing members and wrong types count as unknown.
  function standZeigen(doc) {
    var teile = [];
    Object.keys(QUELLEN).forEach(function (k) {
      var s = doc && typeof doc === 'object' && doc[k] && typeof doc[k] === 'object' ? doc[k] : {};
      var ok = zeitpunkt(s.ok), fehlgeschlagen = zeitpunkt(s.failed);
      var lauf = k === 'forecast' ? zeitpunkt(s.run) : null;
      if (ok !== null) {
        var text = QUELLEN[k] + ' ' + wienerZeit(ok).uhr;
        if (lauf !== null) text += ' (Lauf ' + wienerZeit(lauf).tag + ' ' + wienerZeit(lauf).uhr + ')';
        teile.push(text);
      }
      var erreicht = fehlgeschlagen === null || (ok !== null && ok >= fehlgeschlagen);
      hinweis('stand-' + k, erreicht ? null : QUELLEN[k] + ': Quelle derzeit nicht erreichbar, gezeigt wird Gespeichertes');
    });
    $('stand').textContent = teile.length ? 'Abgerufen: ' + teile.join(' · ') : '';
    // Why the base map loads no new tiles (no contact set), as the service says it.
    var kachelHinweis = doc && doc.tiles && typeof doc.tiles.note === 'string' ? doc.tiles.note : null;
    hinweis('kontakt', kachelHinweis);
  }

  // Also after every fetch of the frame list, which has the service reach RainViewer.
  async function ladeStand() {
    try {
      var antwort = await holen('/status.json');
      standZeigen(await antwort.json());
    } catch (e) {
      // The frame list's note tells when the service itself is gone.
    }
  }
  setInterval(ladeStand, STAND_NEU_MS);

  fragmentSchreiben();
  ladeIndex();
})();
