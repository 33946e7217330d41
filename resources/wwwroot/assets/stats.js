// Usage statistics: gestures per day and battery history, for this computer
// and, while signed in, every computer of the account.

import {h, svg, card} from './dom.js';
import {state} from './state.js';

function totalsByDay(gestures) {
  return Object.entries(gestures || {})
    .map(([day, counters]) => [day, Object.values(counters || {}).reduce((a, b) => a + (Number(b) || 0), 0)])
    .sort((a, b) => a[0].localeCompare(b[0]));
}

function topCounters(gestures) {
  const totals = {};
  for (const counters of Object.values(gestures || {})) {
    for (const [key, count] of Object.entries(counters || {})) totals[key] = (totals[key] || 0) + (Number(count) || 0);
  }
  return Object.entries(totals).sort((a, b) => b[1] - a[1]).slice(0, 8);
}

function dayChart(days) {
  const last = days.slice(-14);
  const max = Math.max(1, ...last.map((d) => d[1]));
  const width = 28 * Math.max(last.length, 1);
  return svg('svg', {viewBox: `0 0 ${width} 120`, class: 'chart', role: 'img', 'aria-label': 'Gestures per day'},
    last.map(([day, count], i) => {
      const height = Math.round((count / max) * 96);
      const bar = svg('rect', {x: i * 28 + 4, y: 104 - height, width: 20, height, rx: 3, class: 'bar'});
      const title = svg('title');
      title.textContent = `${day}: ${count}`;
      bar.append(title);
      return bar;
    }));
}

function batteryLine(samples) {
  if (!samples.length) return null;
  const t0 = samples[0].t;
  const span = Math.max(1, samples[samples.length - 1].t - t0);
  const pts = samples.map((s) => `${(((s.t - t0) / span) * 300).toFixed(1)},${(100 - Math.max(0, Math.min(100, s.pct))).toFixed(1)}`);
  return svg('svg', {viewBox: '0 0 300 100', class: 'spark', preserveAspectRatio: 'none', 'aria-hidden': 'true'},
    svg('polyline', {points: pts.join(' '), class: 'spark-line'}));
}

function statsBlock(stats) {
  const days = totalsByDay(stats?.gestures);
  const total = days.reduce((a, d) => a + d[1], 0);
  const batteries = Object.entries(stats?.battery || {});
  return [
    h('p', {class: 'big-number'}, String(total), h('span', {class: 'sub'}, ' gestures')),
    days.length ? dayChart(days) : h('p', {class: 'hint'}, 'No gestures counted yet.'),
    topCounters(stats?.gestures).length
      ? h('ul', {class: 'counters'}, topCounters(stats.gestures).map(([key, count]) => h('li', {}, h('span', {}, key.replace('.', ' · ')), h('span', {}, String(count)))))
      : null,
    batteries.length
      ? h('div', {class: 'batteries'}, batteries.map(([name, samples]) => h('div', {class: 'battery-history'},
        h('span', {}, name), batteryLine(samples || []), h('span', {class: 'sub'}, `${samples?.[samples.length - 1]?.pct ?? '–'}%`))))
      : null,
  ];
}

export function renderStats() {
  const message = state.stats;
  const body = h('div', {class: 'panel-body'}, h('div', {class: 'panel-head'}, h('h1', {}, 'Statistics')));
  if (!message) {
    body.append(card(null, h('p', {class: 'hint'}, 'Gathering statistics…')));
    return body;
  }
  body.append(card('This computer', statsBlock(message.stats)));
  for (const computer of message.computers || []) {
    if (computer.self) continue;
    body.append(card(computer.name || computer.id, h('p', {class: 'sub'}, `${computer.platform} · updated ${computer.updatedAt}`), statsBlock(computer.stats)));
  }
  return body;
}
