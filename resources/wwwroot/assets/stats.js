// Usage statistics as pictures: gestures per day, the gestures by button
// and direction, and each mouse's battery over time, for this computer and,
// while signed in, beside it every other computer of the account.

import {h, svg, card} from './dom.js';
import {buttonNames, resultLabel} from './glyphs.js';
import {state} from './state.js';

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const dayMs = 86400000;

// Every number of the panel is written one way, in groups of three ("13,557").
export function grouped(n) {
  return Number(n).toLocaleString('en');
}

export function counted(n, one, many = `${one}s`) {
  return `${grouped(n)} ${n === 1 ? one : many}`;
}

// "2026-03-02" -> "2 Mar"
function dayLabel(key) {
  const [, m, d] = key.split('-').map(Number);
  return `${d} ${months[m - 1] ?? '?'}`;
}

function timeLabel(ms) {
  const t = new Date(ms);
  const hh = String(t.getHours()).padStart(2, '0');
  const mm = String(t.getMinutes()).padStart(2, '0');
  return `${t.getDate()} ${months[t.getMonth()]} ${hh}:${mm}`;
}

function utcDay(key) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  return m ? Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : NaN;
}

function keyOf(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

// Every day from the first stored day to the last, with its total; days
// without gestures count 0.
export function gesturesPerDay(gestures) {
  const totals = new Map();
  for (const [day, counters] of Object.entries(gestures || {})) {
    if (Number.isNaN(utcDay(day))) continue;
    totals.set(day, Object.values(counters || {}).reduce((a, b) => a + (Number(b) || 0), 0));
  }
  if (!totals.size) return [];
  const keys = [...totals.keys()].sort();
  const days = [];
  for (let t = utcDay(keys[0]); t <= utcDay(keys[keys.length - 1]); t += dayMs) {
    const key = keyOf(t);
    days.push([key, totals.get(key) || 0]);
  }
  return days;
}

// "gesture.down" -> "Gesture button · Down"; "back.paused" -> "Back button · Let through while paused"
export function counterWords(key) {
  const dot = key.indexOf('.');
  const button = dot < 0 ? key : key.slice(0, dot);
  const what = dot < 0 ? '' : key.slice(dot + 1);
  const buttonWord = buttonNames[button] || (button ? button[0].toUpperCase() + button.slice(1) : '?');
  const whatWord = what === 'paused' ? 'Let through while paused' : (resultLabel(what) || what);
  return whatWord ? `${buttonWord} · ${whatWord}` : buttonWord;
}

// Each counter over all days, most used first (ties in the page's words' order).
export function byKind(gestures) {
  const totals = {};
  for (const counters of Object.values(gestures || {})) {
    for (const [key, count] of Object.entries(counters || {})) totals[key] = (totals[key] || 0) + (Number(count) || 0);
  }
  return Object.entries(totals).filter(([, n]) => n > 0)
    .map(([key, n]) => [counterWords(key), n])
    .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
}

// A round top for a scale from 0 that holds `max`.
function scaleTop(max) {
  if (max <= 1) return 1;
  const p = 10 ** Math.floor(Math.log10(max));
  for (const s of [1, 2, 5, 10]) if (s * p >= max) return s * p;
  return 10 * p;
}

function text(x, y, content, attrs = {}) {
  const el = svg('text', {x, y, ...attrs});
  el.textContent = content;
  return el;
}

function titled(el, words) {
  const title = svg('title');
  title.textContent = words;
  el.append(title);
  return el;
}

// Which tables of a chart's values the user opened (by computer and chart),
// open still when the panel is drawn anew.
const openTables = new Set();

// A chart's values as a table under it, behind a disclosure: the picture
// alone tells no exact number, and a screen reader gets nothing from it.
function valuesTable(key, name, columns, rows) {
  return h('details', {class: 'chart-values', open: openTables.has(key),
    ontoggle: (e) => { if (e.target.open) openTables.add(key); else openTables.delete(key); }},
  h('summary', {}, `${name} as a table`),
  h('table', {'aria-label': name},
    h('thead', {}, h('tr', {}, columns.map((c, i) => h('th', {scope: 'col', class: i ? 'number' : null}, c)))),
    h('tbody', {}, rows.map(([head, ...cells]) =>
      h('tr', {}, h('th', {scope: 'row'}, head), cells.map((c) => h('td', {class: 'number'}, c)))))));
}

function dayChart(days) {
  const W = 480, H = 190, left = 40, right = 8, top = 10, bottom = 26;
  const plotW = W - left - right, plotH = H - top - bottom;
  const most = Math.max(...days.map((d) => d[1]));
  const topValue = scaleTop(most);
  const ticks = topValue % 2 === 0 ? [0, topValue / 2, topValue] : [0, topValue];
  const slot = plotW / days.length;
  const barW = Math.max(1, Math.min(28, slot * 0.7));
  const every = Math.max(1, Math.ceil(days.length / 6));
  const y = (v) => top + plotH - (v / topValue) * plotH;
  const first = days[0][0], last = days[days.length - 1][0];
  return svg('svg', {viewBox: `0 0 ${W} ${H}`, class: 'chart day-chart', role: 'img',
    'aria-label': `Gestures per day from ${dayLabel(first)} to ${dayLabel(last)}, at most ${counted(most, 'gesture')} a day`},
  ticks.map((v) => [
    svg('line', {x1: left, x2: W - right, y1: y(v), y2: y(v), class: v === 0 ? 'axis' : 'grid'}),
    text(left - 6, y(v) + 4, grouped(v), {class: 'tick scale', 'text-anchor': 'end'}),
  ]),
  days.map(([day, count], i) => {
    const x = left + i * slot + (slot - barW) / 2;
    const height = (count / topValue) * plotH;
    return titled(svg('rect', {x: x.toFixed(1), y: y(count).toFixed(1), width: barW.toFixed(1), height: height.toFixed(1),
      rx: Math.min(3, barW / 3).toFixed(1), class: 'bar', 'data-day': day, 'data-count': count}),
    `${dayLabel(day)}: ${counted(count, 'gesture')}`);
  }),
  days.map(([day], i) => (i % every === 0 || i === days.length - 1) && !(i !== days.length - 1 && days.length - 1 - i < every / 2)
    ? text(left + i * slot + slot / 2, H - 8, dayLabel(day), {class: 'tick day', 'text-anchor': 'middle'}) : null));
}

function kindBars(kinds) {
  const most = kinds.length ? kinds[0][1] : 1;
  const shown = kinds.slice(0, 10);
  return h('ol', {class: 'kinds', 'aria-label': 'Gestures by button and direction'},
    shown.map(([words, n]) => {
      const fill = h('span', {class: 'kind-fill'});
      fill.style.setProperty('--share', `${Math.max(2, (n / most) * 100).toFixed(1)}%`);
      return h('li', {class: 'kind'}, h('span', {class: 'kind-name'}, words),
        h('span', {class: 'kind-bar', 'aria-hidden': 'true'}, fill), h('span', {class: 'kind-count'}, grouped(n)));
    }),
    kinds.length > shown.length ? h('li', {class: 'kind more sub'}, `and ${counted(kinds.length - shown.length, 'other kind')}`) : null);
}

function readingWords(s) {
  return `${s.pct}%${s.charging ? ', charging' : ''}`;
}

function batteryChart(name, samples) {
  const W = 480, H = 120, left = 40, right = 12, top = 8, bottom = 24;
  const plotW = W - left - right, plotH = H - top - bottom;
  const t0 = samples[0].t, t1 = samples[samples.length - 1].t;
  const span = t1 - t0;
  const x = (t) => left + (span > 0 ? ((t - t0) / span) * plotW : plotW / 2);
  const y = (pct) => top + plotH - (Math.max(0, Math.min(100, pct)) / 100) * plotH;
  const points = samples.map((s) => [x(s.t), y(s.pct)]);
  return svg('svg', {viewBox: `0 0 ${W} ${H}`, class: 'chart battery-chart', role: 'img',
    'aria-label': `Battery of ${name} from ${timeLabel(t0)} to ${timeLabel(t1)}`},
  [0, 50, 100].map((v) => [
    svg('line', {x1: left, x2: W - right, y1: y(v), y2: y(v), class: v === 0 ? 'axis' : 'grid'}),
    text(left - 6, y(v) + 4, `${v}%`, {class: 'tick scale', 'text-anchor': 'end'}),
  ]),
  points.length > 1
    ? svg('polyline', {points: points.map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' '), class: 'battery-line'})
    : null,
  samples.length <= 60
    ? samples.map((s, i) => titled(svg('circle', {cx: points[i][0].toFixed(1), cy: points[i][1].toFixed(1), r: 3.5,
      class: `reading${s.charging ? ' charging' : ''}`}), `${timeLabel(s.t)}: ${readingWords(s)}`))
    : null,
  span > 0
    ? [text(left, H - 6, timeLabel(t0), {class: 'tick time', 'text-anchor': 'start'}),
      text(W - right, H - 6, timeLabel(t1), {class: 'tick time', 'text-anchor': 'end'})]
    : text(x(t0), H - 6, timeLabel(t0), {class: 'tick time', 'text-anchor': 'middle'}));
}

// `who`: which computer's statistics these are.
function statsBlock(stats, who) {
  const days = gesturesPerDay(stats?.gestures);
  const total = days.reduce((a, d) => a + d[1], 0);
  const batteries = Object.entries(stats?.battery || {})
    .map(([name, list]) => [name, (Array.isArray(list) ? list : []).filter((s) => Number.isFinite(s?.t) && Number.isFinite(s?.pct))
      .sort((a, b) => a.t - b.t)])
    .filter(([, list]) => list.length)
    .sort((a, b) => a[0].localeCompare(b[0]));
  return [
    h('p', {class: 'big-number'}, grouped(total),
      h('span', {class: 'sub'}, total === 1 ? ' gesture' : ' gestures',
        days.length ? ` over ${counted(days.length, 'day')}` : '')),
    days.length
      ? [h('h3', {class: 'chart-title'}, 'Gestures per day'), dayChart(days),
        valuesTable(`${who}:days`, 'Gestures per day', ['Day', 'Gestures'],
          days.map(([day, count]) => [dayLabel(day), grouped(count)])),
        h('h3', {class: 'chart-title'}, 'By button and direction'), kindBars(byKind(stats.gestures))]
      : h('p', {class: 'hint'}, 'No gestures counted yet.'),
    h('h3', {class: 'chart-title'}, 'Battery'),
    batteries.length
      ? h('div', {class: 'batteries'}, batteries.map(([name, samples]) => {
        const lastReading = samples[samples.length - 1];
        return h('div', {class: 'battery-history'},
          h('div', {class: 'battery-head'}, h('span', {class: 'battery-name'}, name),
            h('span', {class: 'sub'}, `${lastReading.pct}% at the last of ${counted(samples.length, 'reading')}`)),
          batteryChart(name, samples),
          valuesTable(`${who}:battery:${name}`, `Battery of ${name}`, ['Time', 'Battery'],
            samples.map((s) => [timeLabel(s.t), readingWords(s)])));
      }))
      : h('p', {class: 'hint'}, 'No battery readings yet.'),
  ];
}

function when(text) {
  const t = Date.parse(text);
  return Number.isNaN(t) ? text : timeLabel(t);
}

const platforms = {mac: 'Kestrilo for Mac', windows: 'Kestrilo for Windows'};

export function renderStats() {
  const message = state.stats;
  const body = h('div', {class: 'panel-body'}, h('div', {class: 'panel-head'}, h('h1', {}, 'Statistics')));
  if (!message) {
    body.append(card(null, h('p', {class: 'hint'}, 'Gathering statistics…')));
    return body;
  }
  const computers = Array.isArray(message.computers) ? message.computers : null;
  if (!computers) {
    body.append(card('This computer', statsBlock(message.stats, 'self')));
    return body;
  }
  // Signed in: this computer first, the others of the account beside it.
  const own = computers.find((c) => c.self);
  const others = computers.filter((c) => !c.self);
  const entries = [own || {self: true, name: 'This computer', stats: message.stats}, ...others];
  body.append(h('p', {class: 'sub computers-line'},
    others.length ? `This computer and ${counted(others.length, 'other computer')} of your account.` : 'Only this computer has sent statistics to your account so far.'));
  body.append(h('div', {class: 'columns computers'}, entries.map((computer) =>
    h('section', {class: `card computer${computer.self ? ' self' : ''}`, 'aria-label': computer.name || computer.id},
      h('h2', {}, computer.name || computer.id, computer.self ? h('span', {class: 'badge'}, 'This computer') : null),
      h('p', {class: 'sub'}, [platforms[computer.platform] || computer.platform, computer.updatedAt ? `updated ${when(computer.updatedAt)}` : null]
        .filter(Boolean).join(' · ')),
      statsBlock(computer.stats, computer.self ? 'self' : computer.id)))));
  return body;
}
