// tropfblick map page: base map, radar and forecast frames on a time line, temperature and wind
// points. Everything comes from the service that serves this page; no other address is used.
'use strict';

(function () {
  // Colour classes of the precipitation images, lower bound in mm per hour.
  var REGEN = [
    [0.1, '#6eaaff'], [0.5, '#3c78f5'], [1, '#1e50dc'], [2, '#00a03c'],
    [4, '#ffd200'], [8, '#ff7800'], [16, '#e60000'], [32, '#aa00aa'],
  ];
  var NAMENSNENNUNG = [
    '© OpenStreetMap-Mitwirkende (ODbL)',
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

  // ---- map and view in the address fragment ----------------------------------------------------
  var karte = L.map('karte', { zoomSnap: 1, minZoom: 3, maxZoom: 18, attributionControl: false, worldCopyJump: true });
  L.control.attribution({ prefix: 'Leaflet' }).addAttribution(NAMENSNENNUNG.join(' | ')).addTo(karte);

  function ansichtAusFragment() {
    var m = /^#(\d{1,2})\/(-?\d+(?:\.\d+)?)\/(-?\d+(?:\.\d+)?)$/.exec(location.hash);
    if (!m) return false;
    var z = Number(m[1]), lat = Number(m[2]), lon = Number(m[3]);
    if (!(Math.abs(lat) <= 85 && Math.abs(lon) <= 180)) return false;
    karte.setView([lat, lon], Math.max(3, Math.min(18, z)));
    return true;
  }
  function fragmentSchreiben() {
    var c = karte.getCenter();
    var f = '#' + karte.getZoom() + '/' + c.lat.toFixed(4) + '/' + c.lng.toFixed(4);
    if (f !== location.hash) history.replaceState(null, '', f);
  }
  if (!ansichtAusFragment()) karte.fitBounds(OESTERREICH);
  window.addEventListener('hashchange', ansichtAusFragment);

  var grundkarte = L.tileLayer('/osm/{z}/{x}/{y}.png', { maxZoom: 18, zIndex: 1 });
  grundkarte.on('tileerror', function () { hinweis('osm', 'Kartenkacheln konnten nicht geladen werden'); });
  grundkarte.on('tileload', function () { hinweis('osm', null); });
  grundkarte.addTo(karte);

  // ---- legend ------------------------------------------------------------------------------
  $('farben').innerHTML = REGEN.map(function (r) {
    return '<div><i style="background:' + r[1] + '"></i>' + String(r[0]).replace('.', ',') + '</div>';
  }).join('');

  // ---- frames --------------------------------------------------------------------------------
  var bilder = [];     // frames of /index.json: {kind, label, t}
  var nr = -1;         // the frame shown
  var gitter = null;   // [[south, west], [north, east]] of the forecast images
  var radarEbenen = [];
  var vorhersage = null;  // {t, ebene, url}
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

  async function zeigeVorhersage(bild) {
    hinweis('radar', null);
    if (vorhersage && vorhersage.t === bild.t) return;
    var laeuft = { t: bild.t, ebene: null, url: null };
    vorhersageWeg();
    vorhersage = laeuft;
    radarWeg(null);
    try {
      var rechteck = await grenzen(bild.t);
      var antwort = await holen('/fcst/' + bild.t + '.png');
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
    $('etikett').textContent = (bild.kind === 'past' ? 'Radar ' : 'Vorhersage ') + bild.label;
    $('etikett').className = bild.kind === 'past' ? 'radar' : 'vorhersage';
    document.body.setAttribute('data-bild', String(bild.t));
    var fertig = bild.kind === 'past' ? zeigeRadar(bild) : zeigeVorhersage(bild);
    ladePunkte();
    return fertig;
  }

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

  async function ladeIndex() {
    var naechstes = INDEX_NEU_MS;
    try {
      var antwort = await holen('/index.json');
      var doc = await antwort.json();
      var neu = Array.isArray(doc.frames) ? doc.frames.filter(function (f) {
        return f && (f.kind === 'past' || f.kind === 'fcst') && typeof f.t === 'number';
      }) : [];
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
    return L.divIcon({ className: 'punkt', html: '<div class="inhalt">' + html + '</div>', iconSize: null });
  }

  function zeichnePunkte(liste) {
    punkte.clearLayers();
    liste.forEach(function (p) {
      if (!p || typeof p.lat !== 'number' || typeof p.lon !== 'number') return;
      L.marker([p.lat, p.lon], { icon: punktSymbol(p), interactive: false, keyboard: false }).addTo(punkte);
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
      hinweis('punkte', null);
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
    clearTimeout(punkteWarten);
    punkteWarten = setTimeout(ladePunkte, PUNKTE_WARTEN_MS);
  });

  fragmentSchreiben();
  ladeIndex();
})();
