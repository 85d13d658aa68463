// tropfblick map page: the official weather warnings of GeoSphere Austria. ES5 only (the phone's
// browser is an old WebKit): no arrow functions, let/const, classes, template literals, fetch,
// Promise or Intl; requests by XMLHttpRequest, times from the service's own labels.
//
// Interface to the page's main script (karte.js), all of it:
//
//   var warnungen = TropfblickWarnungen.einhaengen({
//     karte: map,          // the Leaflet map (L.Map); required
//     knoepfe: element,    // where the layer button goes (default: #knoepfe)
//     legende: element,    // where the legend line goes (default: #legende)
//     tafel: function (element) { ... }  // optional: puts `element` (the warnings at the
//                          // position) first in the page's own position panel; without it the
//                          // warnings have a panel of their own
//   });
//   warnungen.standort(lat, lon);  // the user's position was set (locate button or long press)
//
// The layer (its own button, off at first) fills each warned area by its level, yellow, orange
// or red, translucent so that the weather layers stay readable; a tap on an area names the
// warning. At the position the warnings there come first, their texts on demand. Whatever comes
// from the service is checked before use.
'use strict';

(function () {
  var FARBEN = { 1: '#f5d400', 2: '#ff8c00', 3: '#e3001b' };  // yellow, orange, red
  var STUFEN = { 1: 'gelb', 2: 'orange', 3: 'rot' };
  var NAMENSNENNUNG = 'Warnungen: GeoSphere Austria (CC BY 4.0), Umrisse umprojiziert (EPSG:31287 → WGS84)';
  var NEU_MS = 5 * 60 * 1000;        // the layer is asked again this often while it is on
  var NOCHMAL_MS = 60 * 1000;        // ... and this soon after a failure
  var ORT_NAH_M = 300;               // a position this close to the last one asked is the same
  var ORT_NEU_MS = 10 * 60 * 1000;   // ... unless it was asked this long ago
  var STIL = [
    '#warnungen-knopf { font-size: 17px; }',
    '#warnungen-knopf[aria-pressed="true"] { background: #fff3c4; border-color: #e3a000; }',
    '.nacht #warnungen-knopf[aria-pressed="true"] { background: #5a4a10; color: #fc6; }',
    '#warnlegende { margin-top: 3px; border-top: 1px solid #bbb; padding-top: 2px; max-width: 150px; font-size: 10px; }',
    '#warnlegende[hidden], #warntafel[hidden], .warnung .warntexte[hidden] { display: none; }',
    '#warnlegende i { width: 10px; height: 8px; margin: 0 2px 0 4px; opacity: .7; }',
    '#warntafel { position: absolute; z-index: 1000; left: 54px; right: 10px; bottom: 62px; max-height: 45%;',
    '  overflow: auto; padding: 6px 8px; border-radius: 6px; background: rgba(255, 255, 255, .95);',
    '  box-shadow: 0 1px 4px rgba(0, 0, 0, .4); font-size: 13px; }',
    '.nacht #warntafel { background: rgba(25, 25, 35, .95); color: #ddd; }',
    '#warntafel .zu { float: right; border: 0; background: none; font-size: 18px; line-height: 1; cursor: pointer; color: inherit; }',
    '.warnhier .kopf { font-weight: bold; margin-bottom: 3px; }',
    '.warnung { margin: 3px 0; padding-left: 6px; border-left: 6px solid #999; }',
    '.warnung button.mehr { margin-left: 4px; padding: 0 4px; font-size: 11px; cursor: pointer; }',
    '.warnung .warntexte { white-space: pre-line; font-size: 12px; margin-top: 2px; }',
    '.warnhier .notiz { font-style: italic; }'
  ].join('\n');

  function el(name, klasse, text) {
    var e = document.createElement(name);
    if (klasse) e.className = klasse;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The JSON document of a GET to the service: fertig(fehlertext, doc), fehlertext null on success.
  function holen(url, fertig) {
    var x = new XMLHttpRequest();
    x.open('GET', url, true);
    x.onreadystatechange = function () {
      if (x.readyState !== 4) return;
      if (x.status !== 200) {
        fertig(x.status === 0 ? 'Dienst nicht erreichbar' : 'nicht verfügbar (Fehler ' + x.status + ')', null);
        return;
      }
      var doc = null;
      try { doc = JSON.parse(x.responseText); } catch (e) { doc = null; }
      if (!doc || typeof doc !== 'object') fertig('unerwartete Antwort', null); else fertig(null, doc);
    };
    x.send(null);
  }

  // The hidden attribute, set and taken away (old engines know no `hidden` property).
  function verbergen(e, ja) {
    if (ja) e.setAttribute('hidden', ''); else e.removeAttribute('hidden');
  }

  function zahl(x) { return typeof x === 'number' && isFinite(x) ? x : null; }
  function stufe(x) { return x === 1 || x === 2 || x === 3 ? x : null; }
  function jetzt() { return new Date().getTime() / 1000; }
  function alter(s) {
    if (s < 90) return 'gerade eben';
    if (s < 5400) return 'vor ' + Math.round(s / 60) + ' min';
    return 'vor ' + Math.round(s / 3600) + ' h';
  }

  // A feature of /warnings.json that can be drawn now, or null.
  function zeichenbar(f, t) {
    var p = f && f.properties, g = f && f.geometry;
    if (!p || !g || g.type !== 'MultiPolygon' || !(g.coordinates instanceof Array)) return null;
    if (!stufe(p.level) || zahl(p.start) === null || zahl(p.end) === null) return null;
    if (p.end <= t || p.start > t) return null;  // over, or not yet on
    return f;
  }

  function einhaengen(optionen) {
    var karte = optionen.karte;
    var knoepfe = optionen.knoepfe || document.getElementById('knoepfe');
    var legende = optionen.legende || document.getElementById('legende');
    var stil = el('style');
    stil.textContent = STIL;
    document.getElementsByTagName('head')[0].appendChild(stil);

    // ---- the layer ---------------------------------------------------------------------------
    var an = false, ebene = null, naechstes = null, laeuft = false;
    var knopf = el('button', '', '⚠');
    knopf.id = 'warnungen-knopf';
    knopf.type = 'button';
    knopf.title = 'Amtliche Warnungen';
    knopf.setAttribute('aria-label', 'Amtliche Warnungen');
    knopf.setAttribute('aria-pressed', 'false');
    if (knoepfe) knoepfe.appendChild(knopf);

    var zeile = el('div');
    zeile.id = 'warnlegende';
    verbergen(zeile, true);
    if (legende) legende.appendChild(zeile);

    function legendeSchreiben(doc, fehler) {
      while (zeile.firstChild) zeile.removeChild(zeile.firstChild);
      zeile.appendChild(document.createTextNode('Warnungen'));
      for (var s = 1; s <= 3; s++) {
        var i = el('i');
        i.style.background = FARBEN[s];
        zeile.appendChild(document.createTextNode(' '));
        zeile.appendChild(i);
        zeile.appendChild(document.createTextNode(STUFEN[s]));
      }
      var text = '';
      if (fehler) text = 'nicht abrufbar: ' + fehler;
      else if (doc && typeof doc.note === 'string') text = doc.note;
      else if (doc && zahl(doc.fetched) !== null) text = 'abgerufen ' + alter(Math.max(0, jetzt() - doc.fetched));
      text += (text ? ' · ' : '') + 'keine Warnung im Hochgebirge: nicht erfasst';
      zeile.appendChild(el('div', 'stand', text));
    }

    function zeichnen(doc) {
      if (ebene) karte.removeLayer(ebene);
      var t = jetzt(), liste = [];
      var features = doc.features instanceof Array ? doc.features : [];
      for (var k = 0; k < features.length; k++) if (zeichenbar(features[k], t)) liste.push(features[k]);
      // Higher levels on top.
      liste.sort(function (a, b) { return a.properties.level - b.properties.level; });
      ebene = L.geoJSON({ type: 'FeatureCollection', features: liste }, {
        attribution: NAMENSNENNUNG,
        style: function (f) {
          var farbe = FARBEN[f.properties.level];
          return { color: farbe, weight: 1.5, opacity: 0.9, fillColor: farbe, fillOpacity: 0.3, className: 'warnflaeche' };
        },
        onEachFeature: function (f, l) {
          var text = typeof f.properties.label === 'string' ? f.properties.label : 'Warnung';
          l.bindPopup(text);
          l.on('add', function () {
            var e = l.getElement && l.getElement();
            if (e) e.setAttribute('data-warnung', String(f.properties.id));
          });
        }
      }).addTo(karte);
      document.body.setAttribute('data-warnungen', String(liste.length));
    }

    function laden() {
      clearTimeout(naechstes);
      if (!an || laeuft) return;
      laeuft = true;
      holen('/warnings.json', function (fehler, doc) {
        laeuft = false;
        if (!an) return;
        if (!fehler) zeichnen(doc);
        legendeSchreiben(doc, fehler);
        // Not fetched yet (the service had nothing): asked again as after a failure.
        var bald = fehler || !doc || zahl(doc.fetched) === null;
        naechstes = setTimeout(laden, bald ? NOCHMAL_MS : NEU_MS);
      });
    }

    function setzen(ein) {
      an = ein;
      knopf.setAttribute('aria-pressed', String(ein));
      verbergen(zeile, !ein);
      if (ein) {
        legendeSchreiben(null, null);
        laden();
      } else {
        clearTimeout(naechstes);
        if (ebene) karte.removeLayer(ebene);
        ebene = null;
        document.body.removeAttribute('data-warnungen');
      }
    }
    knopf.onclick = function () { setzen(!an); };

    // ---- at the position ---------------------------------------------------------------------
    var eigeneTafel = null, zuletzt = null;  // {lat, lon, zeit} of the last position asked
    var inhalt = el('div', 'warnhier');

    function zeigen() {
      if (optionen.tafel) {
        optionen.tafel(inhalt);
        return;
      }
      if (!eigeneTafel) {
        eigeneTafel = el('div');
        eigeneTafel.id = 'warntafel';
        var zu = el('button', 'zu', '×');
        zu.type = 'button';
        zu.title = 'Schließen';
        zu.setAttribute('aria-label', 'Schließen');
        zu.onclick = function () { verbergen(eigeneTafel, true); };
        eigeneTafel.appendChild(zu);
        eigeneTafel.appendChild(inhalt);
        document.body.appendChild(eigeneTafel);
      }
      verbergen(eigeneTafel, false);
    }

    function leeren() { while (inhalt.firstChild) inhalt.removeChild(inhalt.firstChild); }

    function warnungZeigen(w) {
      var e = el('div', 'warnung');
      e.style.borderLeftColor = FARBEN[w.level];
      e.setAttribute('data-warnung', String(w.id));
      e.appendChild(el('span', 'titel', typeof w.label === 'string' ? w.label : 'Warnung'));
      var texte = el('div', 'warntexte');
      verbergen(texte, true);
      var teile = [w.text, w.auswirkungen ? 'Auswirkungen:\n' + w.auswirkungen : '',
        w.empfehlungen ? 'Empfehlungen:\n' + w.empfehlungen : ''];
      texte.textContent = teile.filter(function (s) { return typeof s === 'string' && s; }).join('\n\n');
      if (texte.textContent) {
        var mehr = el('button', 'mehr', 'Details');
        mehr.type = 'button';
        mehr.setAttribute('aria-expanded', 'false');
        mehr.onclick = function () {
          var zu = !texte.hasAttribute('hidden');
          verbergen(texte, zu);
          mehr.textContent = zu ? 'Details' : 'weniger';
          mehr.setAttribute('aria-expanded', String(!zu));
        };
        e.appendChild(mehr);
      }
      e.appendChild(texte);
      return e;
    }

    function hierZeigen(fehler, doc) {
      leeren();
      var ort = doc && doc.municipality && typeof doc.municipality.name === 'string' ? doc.municipality.name : '';
      inhalt.appendChild(el('div', 'kopf', 'Amtliche Warnungen' + (ort ? ' · ' + ort : '')));
      var liste = doc && doc.warnings instanceof Array ? doc.warnings : [];
      var gezeigt = 0;
      for (var k = 0; k < liste.length; k++) {
        var w = liste[k];
        if (!w || !stufe(w.level) || zahl(w.end) === null || w.end <= jetzt()) continue;
        inhalt.appendChild(warnungZeigen(w));
        gezeigt++;
      }
      var notiz = fehler ? 'Warnungen derzeit nicht abrufbar' : (doc && typeof doc.note === 'string' ? doc.note : '');
      if (!notiz && !gezeigt) notiz = 'Keine amtliche Warnung.';
      if (notiz) inhalt.appendChild(el('div', 'notiz', notiz));
      inhalt.setAttribute('data-zustand', fehler ? 'fehler' : String(doc.state || ''));
      zeigen();
    }

    function standort(lat, lon) {
      if (typeof lat !== 'number' || typeof lon !== 'number' || !isFinite(lat) || !isFinite(lon)) return;
      var t = new Date().getTime();
      if (zuletzt && t - zuletzt.zeit < ORT_NEU_MS &&
          L.latLng(lat, lon).distanceTo(L.latLng(zuletzt.lat, zuletzt.lon)) < ORT_NAH_M) return;
      zuletzt = { lat: lat, lon: lon, zeit: t };
      leeren();
      inhalt.appendChild(el('div', 'kopf', 'Amtliche Warnungen'));
      inhalt.appendChild(el('div', 'notiz', 'lädt …'));
      inhalt.setAttribute('data-zustand', 'laedt');
      zeigen();
      holen('/warnings/here.json?lat=' + lat.toFixed(5) + '&lon=' + lon.toFixed(5), function (fehler, doc) {
        if (!zuletzt || zuletzt.lat !== lat || zuletzt.lon !== lon) return;  // a newer position is asked
        if (fehler) zuletzt = null;  // asked again next time
        hierZeigen(fehler, doc);
      });
    }

    return { standort: standort, setzen: setzen };
  }

  window.TropfblickWarnungen = { einhaengen: einhaengen };
})();
