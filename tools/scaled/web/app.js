// The live page: one tile per scale, fed by /api/scales and each scale's history once, and by
// /api/events from then on. Everything it needs is served by the gateway itself (no CDN): plant
// networks are often closed.
'use strict';

const CHART_SECONDS = 60;
const MIN_SPAN_STEPS = 20;  // the chart's y range covers at least this many display steps
const tiles = new Map();    // scale name -> tile record

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The grid that gives the tiles the most room in this window: tiles about 1.6 times as wide as
// high, the number of columns chosen for the number of scales.
function layout() {
  const main = document.getElementById('tiles');
  const n = Math.max(1, tiles.size);
  const w = main.clientWidth, h = main.clientHeight;
  let best = {cols: 1, rows: n, score: -1};
  for (let cols = 1; cols <= n; ++cols) {
    const rows = Math.ceil(n / cols);
    const tw = w / cols, th = h / rows;
    const score = Math.min(tw / 1.6, th);
    if (score > best.score) best = {cols, rows, score};
  }
  main.style.setProperty('--cols', best.cols);
  main.style.setProperty('--rows', best.rows);
}

function tileFor(name) {
  let t = tiles.get(name);
  if (t) return t;
  const root = element('section', 'tile');
  root.dataset.scale = name;
  root.dataset.status = 'offline';
  root.dataset.look = 'fault';
  root.dataset.updates = '0';
  const head = element('div', 'head');
  head.append(element('h2', 'name', name));
  const status = element('span', 'status', 'offline');
  head.append(status);
  const reading = element('div', 'reading');
  const value = element('span', 'value', '—');
  const unit = element('span', 'unit', '');
  const mark = element('span', 'mark', '');
  reading.append(value, unit, mark);
  const reason = element('div', 'reason', '');
  const tare = element('div', 'tare', '');
  const canvas = element('canvas', 'chart');
  root.append(head, reading, reason, tare, canvas);
  t = {root, status, value, unit, mark, reason, tare, canvas, points: [], state: 'offline', weight: null,
       why: null, since: null, chartUnit: '', decimals: 3};
  tiles.set(name, t);
  const all = [...tiles.keys()].sort();
  const main = document.getElementById('tiles');
  const next = all[all.indexOf(name) + 1];
  main.insertBefore(root, next ? tiles.get(next).root : null);
  layout();
  return t;
}

function format(v, decimals) {
  const d = Number.isInteger(decimals) && decimals >= 0 && decimals <= 15 ? decimals : 3;
  return Number(v).toFixed(d);
}

function clockText(ms) {
  return new Date(ms).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false});
}

// What the tile says beside its state: the gateway's reason where it gives one, the scale's
// error state while it still sends weights, and a plain word otherwise.
function reasonText(t) {
  if (t.state === 'online') {
    const e = t.weight && t.weight.error;
    return e ? 'error ' + e.code + ': ' + e.meaning : '';
  }
  let text = t.why && t.why.text ? t.why.text : (t.state === 'offline' ? 'no answer from the line' : 'no valid weight');
  const since = Date.parse(t.since || '');
  if (!Number.isNaN(since)) text += ' · since ' + clockText(since);
  return text;
}

function render(t) {
  const w = t.state === 'online' ? t.weight : null;
  let look;
  if (t.state === 'offline') look = 'fault';
  else if (t.state !== 'online') look = t.why && /^error/.test(t.why.code || '') ? 'fault' : 'warn';
  else if (w && w.error) look = 'fault';
  else look = w && !w.stable ? 'moving' : 'ok';
  t.root.dataset.look = look;
  t.root.dataset.status = t.state;
  t.status.textContent = t.state;
  t.root.dataset.stable = w && w.stable ? 'true' : 'false';
  t.reason.textContent = reasonText(t);
  if (!w) {
    // Nothing is current: no figure, no tare, no mark that could be read as a weight.
    t.value.textContent = '—';
    t.unit.textContent = '';
    t.mark.textContent = '';
    t.tare.textContent = '';
    return;
  }
  t.value.textContent = format(w.value, w.decimals);
  t.unit.textContent = w.unit;
  t.mark.textContent = w.stable ? 'STABLE' : 'MOVING';
  const tare = w.tare || {};
  t.tare.textContent = tare.kind && tare.kind !== 'none'
    ? (tare.kind === 'preset' ? 'preset tare ' : 'tare ') + format(tare.tare, w.decimals) + ' ' + tare.unit + ' · net'
    : 'no tare';
}

function keepWindow(t) {
  const oldest = Date.now() - CHART_SECONDS * 1000;
  while (t.points.length > 1 && t.points[1][0] < oldest) t.points.shift();
}

function showState(name, state, why, since) {
  const t = tileFor(name);
  if (state !== 'online' && t.state === 'online') t.points.push([Date.now(), null]);
  // A plain status event carries no reason: the one known stays while the state does.
  if (why !== undefined || state !== t.state) t.why = why || null;
  if (since !== undefined || state !== t.state) t.since = since || null;
  t.state = state;
  if (state !== 'online') t.weight = null;
  render(t);
}

function addPoint(t, at, value, unit, decimals) {
  if (t.chartUnit !== unit) t.points = [];  // another unit: the old values are on another axis
  t.chartUnit = unit;
  t.decimals = decimals;
  const last = t.points[t.points.length - 1];
  t.points.push([last && at < last[0] ? last[0] : at, value]);
  keepWindow(t);
}

function showWeight(name, w, live) {
  const t = tileFor(name);
  if (!w) return;
  t.weight = w;
  if (t.state !== 'online') t.state = 'online';
  render(t);
  if (live) t.root.dataset.updates = String(Number(t.root.dataset.updates) + 1);
  addPoint(t, Date.parse(w.time) || Date.now(), Number(w.value), w.unit, w.decimals);
}

// A round step for an axis that spans `span` with about `count` ticks.
function niceStep(span, count) {
  const raw = span / count;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (raw <= m * p) return m * p;
  return 10 * p;
}

function draw(t) {
  const c = t.canvas;
  const ratio = window.devicePixelRatio || 1;
  const cw = Math.max(1, Math.round(c.clientWidth * ratio)), ch = Math.max(1, Math.round(c.clientHeight * ratio));
  if (c.width !== cw || c.height !== ch) { c.width = cw; c.height = ch; }
  const g = c.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const w = c.clientWidth, h = c.clientHeight;
  const font = Math.max(11, Math.min(18, h / 9));
  const left = font * 4.5, bottom = font * 1.6, top = font * 0.6, right = font * 0.8;
  const pw = Math.max(1, w - left - right), ph = Math.max(1, h - top - bottom);
  g.clearRect(0, 0, w, h);
  g.font = font + 'px system-ui, sans-serif';
  g.fillStyle = '#8b949e';
  g.strokeStyle = '#30363d';
  g.lineWidth = 1;
  g.strokeRect(left + 0.5, top + 0.5, pw - 1, ph - 1);

  const now = Date.now();
  const from = now - CHART_SECONDS * 1000;
  const xOf = (at) => left + ((Math.max(at, from) - from) / (CHART_SECONDS * 1000)) * pw;
  // The time axis: clock times, as many as fit without touching.
  g.textAlign = 'center';
  g.textBaseline = 'top';
  const label = g.measureText('00:00:00').width * 1.4;
  const every = [5, 10, 15, 20, 30, 60].find((s) => (CHART_SECONDS / s) * label <= pw) || 60;
  for (let s = Math.ceil(from / (every * 1000)) * every * 1000; s <= now; s += every * 1000) {
    const x = xOf(s);
    g.beginPath(); g.moveTo(x + 0.5, top); g.lineTo(x + 0.5, top + ph); g.stroke();
    if (x - label / 2.8 >= 0 && x + label / 2.8 <= w) g.fillText(clockText(s), x, top + ph + font * 0.3);
  }

  let lo = Infinity, hi = -Infinity;
  for (const p of t.points) if (p[1] !== null) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
  // What was drawn, for whoever checks the page from outside (the tests).
  c.dataset.unit = t.chartUnit;
  c.dataset.points = String(t.points.filter((p) => p[1] !== null).length);
  c.dataset.gaps = String(t.points.filter((p) => p[1] === null).length);
  if (lo === Infinity) {
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText('no weight in the last minute', left + pw / 2, top + ph / 2);
    return;
  }
  // Noise of a division or two must look like noise, not fill the chart: the range spans at
  // least a few display steps around the values.
  const display = Math.pow(10, -(Number.isInteger(t.decimals) ? t.decimals : 3));
  const minSpan = MIN_SPAN_STEPS * display;
  if (hi - lo < minSpan) { const mid = (hi + lo) / 2; lo = mid - minSpan / 2; hi = mid + minSpan / 2; }
  const pad = (hi - lo) * 0.08;
  lo -= pad; hi += pad;
  c.dataset.lo = String(lo);
  c.dataset.hi = String(hi);
  const yOf = (v) => top + ph - ((v - lo) / (hi - lo)) * ph;
  const step = niceStep(hi - lo, 4);
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  const digits = Math.max(0, Math.min(6, -Math.floor(Math.log10(step))));
  for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) {
    const y = yOf(v);
    g.beginPath(); g.moveTo(left, y + 0.5); g.lineTo(left + pw, y + 0.5); g.stroke();
    g.fillText(v.toFixed(digits), left - font * 0.3, y);
  }
  g.save();
  g.translate(font * 0.7, top + ph / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = 'center';
  g.fillText(t.chartUnit, 0, 0);
  g.restore();

  // A weight holds until the next one (the gateway sends one when it changes, and a heartbeat),
  // so the chart is a step line; a gap (null) breaks it, and the last step is drawn up to now
  // only while the scale is online.
  g.save();
  g.beginPath();
  g.rect(left, top, pw, ph);
  g.clip();
  g.strokeStyle = t.root.dataset.look === 'moving' ? '#d29922' : '#58a6ff';
  g.lineWidth = 2;
  g.beginPath();
  let prev = null;
  for (const p of t.points) {
    if (p[1] === null) {
      // The last weight held until the gap began.
      if (prev !== null) g.lineTo(xOf(p[0]), yOf(prev[1]));
      prev = null;
      continue;
    }
    const x = xOf(p[0]), y = yOf(p[1]);
    if (prev === null) g.moveTo(x, y);
    else { g.lineTo(x, yOf(prev[1])); g.lineTo(x, y); }
    prev = p;
  }
  if (prev !== null && t.state === 'online') g.lineTo(left + pw, yOf(prev[1]));
  g.stroke();
  g.restore();
}

function link(state, text) {
  const l = document.getElementById('link');
  l.dataset.state = state;
  l.textContent = text;
}

async function getJson(path) {
  const r = await fetch(path, {cache: 'no-store'});
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}

// Everything the gateway knows now: the scales, their states and weights, and the chart history
// it keeps, so that a reload or a gateway that came back shows the same picture.
async function load() {
  const list = await getJson('/api/scales');
  for (const s of list) {
    const t = tileFor(s.name);
    try {
      const h = await getJson('/api/scales/' + encodeURIComponent(s.name) + '/history?seconds=' + CHART_SECONDS);
      t.points = [];
      t.chartUnit = h.unit;
      t.decimals = h.decimals;
      for (const p of h.points) t.points.push([p[0], p[1]]);
      keepWindow(t);
    } catch (e) {
      // A gateway without a history: the chart starts now.
    }
    showState(s.name, s.status, s.reason, s.since);
    if (s.status === 'online' && s.weight) {
      t.weight = s.weight;
      render(t);
    }
  }
}

function start() {
  window.addEventListener('resize', layout);
  const events = new EventSource('/api/events');
  let lost = false;
  events.onopen = () => {
    link('up', 'live');
    if (lost) load().catch(() => link('down', 'gateway not reachable'));
    lost = false;
  };
  events.onerror = () => {
    link('down', 'reconnecting…');
    if (!lost) {
      // What comes while the stream is away is not known: a gap, not the last value held.
      const now = Date.now();
      tiles.forEach((t) => { t.points.push([now, null]); t.state = 'offline'; t.why = {code: 'gateway', text: 'gateway not reachable'}; t.weight = null; render(t); });
    }
    lost = true;
  };
  const state = (e) => {
    const m = JSON.parse(e.data);
    showState(m.scale, m.status, m.reason, m.since);
  };
  events.addEventListener('status', state);
  events.addEventListener('state', state);
  events.addEventListener('weight', (e) => {
    const m = JSON.parse(e.data);
    showWeight(m.scale, m.weight, true);
  });
  const redraw = () => {
    tiles.forEach(draw);
    document.getElementById('clock').textContent = clockText(Date.now());
  };
  load().then(redraw, () => link('down', 'gateway not reachable'));
  setInterval(redraw, 250);
}

start();
