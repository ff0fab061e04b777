// The live page: one tile per scale, fed by /api/scales once and by /api/events from then on.
// Everything it needs is served by the gateway itself (no CDN): plant networks are often closed.
'use strict';

const CHART_SECONDS = 60;
const tiles = new Map();  // scale name -> tile record

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function tileFor(name) {
  let t = tiles.get(name);
  if (t) return t;
  const root = element('section', 'tile');
  root.dataset.scale = name;
  root.dataset.status = 'offline';
  root.dataset.updates = '0';
  const head = element('div', 'head');
  head.append(element('h2', 'name', name));
  const status = element('span', 'status', 'offline');
  head.append(status);
  const reading = element('div', 'reading');
  const value = element('span', 'value', '—');
  const unit = element('span', 'unit', '');
  const stable = element('span', 'stable', '');
  stable.title = 'stable';
  reading.append(value, unit, stable);
  const tare = element('div', 'tare', '');
  const canvas = element('canvas', 'chart');
  canvas.width = 320;
  canvas.height = 90;
  root.append(head, reading, tare, canvas);
  t = {root, status, value, unit, stable, tare, canvas, points: [], state: 'offline'};
  tiles.set(name, t);
  const all = [...tiles.keys()].sort();
  const main = document.getElementById('tiles');
  const next = all[all.indexOf(name) + 1];
  main.insertBefore(root, next ? tiles.get(next).root : null);
  return t;
}

function format(v, decimals) {
  const d = Number.isInteger(decimals) && decimals >= 0 && decimals <= 15 ? decimals : 3;
  return Number(v).toFixed(d);
}

function showStatus(name, state) {
  const t = tileFor(name);
  t.state = state;
  t.root.dataset.status = state;
  t.status.textContent = state;
  if (state !== 'online') {
    t.value.textContent = '—';
    t.stable.textContent = '';
    t.root.dataset.stable = 'false';
  }
}

function showWeight(name, w, live) {
  const t = tileFor(name);
  if (!w) return;
  t.value.textContent = format(w.value, w.decimals);
  t.unit.textContent = w.unit;
  t.stable.textContent = w.stable ? '▲ stable' : '';
  t.root.dataset.stable = w.stable ? 'true' : 'false';
  const tare = w.tare || {};
  t.tare.textContent = tare.kind && tare.kind !== 'none'
    ? (tare.kind === 'preset' ? 'preset tare ' : 'tare ') + format(tare.tare, w.decimals) + ' ' + tare.unit + ' · net'
    : 'no tare';
  if (w.error) t.tare.textContent += ' · error ' + w.error.code + ': ' + w.error.meaning;
  if (live) t.root.dataset.updates = String(Number(t.root.dataset.updates) + 1);
  const at = Date.parse(w.time) || Date.now();
  t.points.push([at, Number(w.value)]);
  const oldest = Date.now() - CHART_SECONDS * 1000;
  while (t.points.length > 1 && t.points[1][0] < oldest) t.points.shift();
}

function draw(t) {
  const c = t.canvas;
  const g = c.getContext('2d');
  const w = c.width, h = c.height;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#d0d7de';
  g.strokeRect(0.5, 0.5, w - 1, h - 1);
  if (t.points.length < 1) return;
  const now = Date.now();
  let lo = Infinity, hi = -Infinity;
  for (const p of t.points) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
  if (hi - lo < 1e-9) { hi += 0.5; lo -= 0.5; }
  const pad = (hi - lo) * 0.1;
  lo -= pad; hi += pad;
  g.strokeStyle = t.state === 'online' ? '#0969da' : '#8c959f';
  g.lineWidth = 2;
  g.beginPath();
  // A weight holds until the next one: the gateway sends a weight when it changes (and a
  // heartbeat), so the chart is a step line, the last step drawn up to now while online.
  const xOf = (at) => w - ((now - at) / (CHART_SECONDS * 1000)) * w;
  const yOf = (v) => h - ((v - lo) / (hi - lo)) * h;
  t.points.forEach((p, i) => {
    const x = Math.max(0, xOf(p[0])), y = yOf(p[1]);
    if (i === 0) {
      g.moveTo(x, y);
    } else {
      g.lineTo(x, yOf(t.points[i - 1][1]));
      g.lineTo(x, y);
    }
  });
  if (t.state === 'online') g.lineTo(w, yOf(t.points[t.points.length - 1][1]));
  g.stroke();
  g.fillStyle = '#57606a';
  g.font = '11px sans-serif';
  g.fillText(format(hi - pad, 3), 4, 12);
  g.fillText(format(lo + pad, 3), 4, h - 4);
}

function link(state, text) {
  const l = document.getElementById('link');
  l.dataset.state = state;
  l.textContent = text;
}

async function start() {
  try {
    const list = await (await fetch('/api/scales', {cache: 'no-store'})).json();
    for (const s of list) {
      showStatus(s.name, s.status);
      showWeight(s.name, s.weight, false);
    }
  } catch (e) {
    link('down', 'gateway not reachable');
  }
  const events = new EventSource('/api/events');
  events.onopen = () => link('up', 'live');
  events.onerror = () => link('down', 'reconnecting…');
  events.addEventListener('status', (e) => {
    const m = JSON.parse(e.data);
    showStatus(m.scale, m.status);
  });
  events.addEventListener('weight', (e) => {
    const m = JSON.parse(e.data);
    showWeight(m.scale, m.weight, true);
  });
  setInterval(() => tiles.forEach(draw), 250);
}

start();
