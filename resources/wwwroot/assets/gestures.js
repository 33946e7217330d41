// How gestures are recognised, and a live view that draws the stroke of the
// gesture being made: the path so far, each stroke shorter than the gesture
// distance apart from those that count, how close it is to counting, and
// what it did when the button was let go.

import {h, svg, card, live as onPage, toggle} from './dom.js';
import {resultLabel} from './glyphs.js';
import {saveSettings, say, state} from './state.js';

const live = {phase: null, points: [], progress: 0, result: null, title: null, button: null};

const buttonWords = {back: 'Back button', forward: 'Forward button', gesture: 'Gesture button', modeShift: 'Wheel-mode button'};

export function showGesture(event) {
  if (event.phase === 'down') {
    live.points = [[0, 0]];
    live.result = null;
    live.title = null;
  }
  if (event.phase === 'move' || event.phase === 'up') {
    const x = Number(event.dx) || 0;
    const y = Number(event.dy) || 0;
    if (event.phase === 'move' || x !== 0 || y !== 0) live.points.push([x, y]);
  }
  live.phase = event.phase;
  live.button = event.button;
  live.progress = Number(event.progress) || 0;
  live.result = event.result ?? null;
  live.title = event.title ?? null;
  const view = document.getElementById('live-view');
  if (view) {
    drawLive(view);
    // What the gesture did is heard as it is seen; the moves before are not.
    if (event.phase === 'up' || event.phase === 'passthrough') say(liveWords());
  }
}

// The stroke length that counts, in the engine's points (ten to the
// millimetre, never under one millimetre).
function threshold() {
  const mm = Number(state.settings?.gestureDistanceMm);
  return Number.isFinite(mm) && mm * 10 > 10 ? mm * 10 : 10;
}

// The path cut into strokes, each up, down, left or right: a stroke goes on
// while the motion stays within 45 degrees of its direction, as the
// recogniser's strokes do. One that does not reach the gesture distance does
// not count, and is drawn so. As the recogniser measures them, the first
// stroke that counts reaches it from where the button went down (a drift
// before it is part of its way), and each later one from where the stroke
// before it ended; so the verdict is the recogniser's however the moves came
// in, one by one or several at once.
function strokesOf(points) {
  const runs = [];
  const along = {up: ([x, y]) => [-y, Math.abs(x)], down: ([x, y]) => [y, Math.abs(x)],
    left: ([x, y]) => [-x, Math.abs(y)], right: ([x, y]) => [x, Math.abs(y)]};
  for (let i = 1; i < points.length; i += 1) {
    const step = [points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]];
    if (step[0] === 0 && step[1] === 0) continue;
    const last = runs[runs.length - 1];
    if (last) {
      const [forward, across] = along[last.direction](step);
      if (forward > 0 && across <= forward) {
        last.points.push(points[i]);
        continue;
      }
    }
    const direction = Math.abs(step[1]) > Math.abs(step[0]) ? (step[1] > 0 ? 'down' : 'up') : (step[0] > 0 ? 'right' : 'left');
    runs.push({direction, points: [points[i - 1], points[i]]});
  }
  const reach = threshold();
  let counted = false;
  for (const run of runs) {
    const a = counted ? run.points[0] : points[0];
    const b = run.points[run.points.length - 1];
    run.counts = Math.hypot(b[0] - a[0], b[1] - a[1]) >= reach;
    counted = counted || run.counts;
  }
  return runs;
}

function liveWords() {
  if (live.phase === 'down') return `${buttonWords[live.button] || 'Button'} held…`;
  if (live.phase === 'move') return live.progress >= 1 ? 'Let go to run it' : 'Keep moving…';
  if (live.phase === 'up') return live.result ? `${resultLabel(live.result)}${live.title ? ` — ${live.title}` : ''}` : 'Let go without a gesture';
  if (live.phase === 'passthrough') return `Passed on while paused${live.title ? ` (${live.title})` : ''}`;
  return 'Hold a gesture button and move the mouse.';
}

function drawLive(view) {
  const size = 220;
  const middle = size / 2;
  const extent = Math.max(30, ...live.points.map(([x, y]) => Math.max(Math.abs(x), Math.abs(y))));
  const scale = (middle - 22) / extent;
  const place = ([x, y]) => [middle + x * scale, middle + y * scale];
  const pts = live.points.map(place);
  const strokes = strokesOf(live.points);
  const ring = 2 * Math.PI * 100;
  const shown = Math.max(0, Math.min(1, live.progress));
  const done = live.phase === 'up' && live.result;
  const graphic = svg('svg', {viewBox: `0 0 ${size} ${size}`, width: size, height: size, class: 'live-graphic', 'aria-hidden': 'true'},
    svg('circle', {cx: middle, cy: middle, r: 100, class: 'live-ring-back'}),
    svg('circle', {cx: middle, cy: middle, r: 100, class: `live-ring${shown >= 1 ? ' full' : ''}`,
      'stroke-dasharray': `${ring * shown} ${ring}`, transform: `rotate(-90 ${middle} ${middle})`}),
    svg('line', {x1: middle, y1: 24, x2: middle, y2: size - 24, class: 'live-axis'}),
    svg('line', {x1: 24, y1: middle, x2: size - 24, y2: middle, class: 'live-axis'}),
    strokes.map((stroke) => svg('polyline', {
      points: stroke.points.map((p) => place(p).map((v) => v.toFixed(1)).join(',')).join(' '),
      class: `live-stroke${stroke.counts ? '' : ' short'}${done && stroke.counts ? ' done' : ''}`})),
    pts.length ? svg('circle', {cx: pts[pts.length - 1][0], cy: pts[pts.length - 1][1], r: 6, class: 'live-head'}) : null);
  const words = liveWords();
  view.dataset.phase = live.phase || 'idle';
  view.dataset.points = String(live.points.length);
  view.dataset.strokes = strokes.map((st) => `${st.direction}${st.counts ? '' : ':short'}`).join(' ');
  view.dataset.result = live.result || '';
  view.replaceChildren(graphic, h('p', {class: 'live-words', id: 'live-result'}, words));
}

export function renderGestures() {
  const s = state.settings;
  const distanceId = 'gesture-distance';
  const millimetres = (value) => `${Number(value).toFixed(1)} mm`;
  // The slider says its value itself; the distance beside it is for the eye.
  const out = h('output', {for: distanceId, class: 'value', id: `${distanceId}-shown`, 'aria-hidden': 'true'},
    millimetres(s.gestureDistanceMm));
  const view = h('div', {class: 'live', id: 'live-view', role: 'img', 'aria-label': 'Live view of the gesture being made'});
  drawLive(view);
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Gestures')),
    h('div', {class: 'columns'},
      card('Recognition',
        h('div', {class: 'field'}, h('label', {for: distanceId}, 'Distance before a stroke counts'),
          h('div', {class: 'slider'},
            h('input', {type: 'range', id: distanceId, min: 1, max: 20, step: 0.5, value: s.gestureDistanceMm,
              'aria-valuetext': millimetres(s.gestureDistanceMm),
              oninput: (e) => {
                onPage(out).textContent = millimetres(e.target.value);
                e.target.setAttribute('aria-valuetext', millimetres(e.target.value));
              },
              onchange: (e) => { s.gestureDistanceMm = Number(e.target.value); saveSettings(); }}),
            out)),
        toggle('freeze-cursor', 'Keep the pointer still while gesturing', s.freezeCursor,
          (v) => { s.freezeCursor = v; saveSettings(); }),
        toggle('fire-while-holding', 'Run the action as soon as it is recognised', s.fireWhileHolding,
          (v) => { s.fireWhileHolding = v; saveSettings(); }, 'Otherwise it runs when you let go.'),
        toggle('trigger-keys', 'Start gestures from the trigger keys', s.triggerMode === 'keys',
          (v) => { s.triggerMode = v ? 'keys' : 'mouse'; saveSettings(); }, 'For mice whose buttons send keys.')),
      card('Live view', view)));
}
