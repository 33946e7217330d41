// Small stroke drawings of the gesture slots (a dot for a tap, an arrow for
// each direction, and two joined strokes for each two-stroke shape), and the
// names of the slots and of the buttons they belong to.

import {svg} from './dom.js';

const step = {up: [0, -1], down: [0, 1], left: [-1, 0], right: [1, 0]};

export const singles = ['tap', 'up', 'down', 'left', 'right'];
export const shapes = ['upLeft', 'upRight', 'downLeft', 'downRight', 'leftUp', 'leftDown', 'rightUp', 'rightDown',
  'upDown', 'downUp', 'leftRight', 'rightLeft'];

// "upLeft" -> ["up", "left"]
export function strokes(result) {
  if (result === 'tap') return [];
  const m = /^(up|down|left|right)(Up|Down|Left|Right)?$/.exec(result);
  if (!m) return [];
  return m[2] ? [m[1], m[2].toLowerCase()] : [m[1]];
}

// The page's names of the buttons that gestures are made with.
export const buttonNames = {back: 'Back button', forward: 'Forward button', gesture: 'Gesture button', modeShift: 'Wheel-mode button'};

export function resultLabel(result) {
  if (!result) return '';
  if (result === 'tap') return 'Tap';
  return strokes(result).map((s) => s[0].toUpperCase() + s.slice(1)).join(' then ');
}

function points(result) {
  const parts = strokes(result);
  const length = parts.length === 1 ? 12 : 9;
  const pts = [[0, 0]];
  parts.forEach((dir, i) => {
    let [x, y] = pts[pts.length - 1];
    const [dx, dy] = step[dir];
    // A stroke that goes back the way it came is drawn beside the first.
    if (i === 1 && dx === -step[parts[0]][0] && dy === -step[parts[0]][1]) {
      x += dy !== 0 ? 4 : 0;
      y += dx !== 0 ? 4 : 0;
      pts.push([x, y]);
    }
    pts.push([x + dx * length, y + dy * length]);
  });
  return pts;
}

export function glyph(result, size = 24) {
  const root = svg('svg', {viewBox: '0 0 24 24', width: size, height: size, class: 'glyph', 'aria-hidden': 'true'});
  if (result === 'tap') {
    root.append(svg('circle', {cx: 12, cy: 12, r: 4, class: 'glyph-dot'}));
    return root;
  }
  const pts = points(result);
  const xs = pts.map((p) => p[0]);
  const ys = pts.map((p) => p[1]);
  const ox = 12 - (Math.min(...xs) + Math.max(...xs)) / 2;
  const oy = 12 - (Math.min(...ys) + Math.max(...ys)) / 2;
  const moved = pts.map(([x, y]) => [x + ox, y + oy]);
  root.append(svg('circle', {cx: moved[0][0], cy: moved[0][1], r: 1.8, class: 'glyph-dot'}));
  root.append(svg('polyline', {points: moved.map((p) => p.join(',')).join(' '), class: 'glyph-line'}));
  const [ex, ey] = moved[moved.length - 1];
  const [px, py] = moved[moved.length - 2];
  const dx = Math.sign(ex - px);
  const dy = Math.sign(ey - py);
  const head = [[ex - dx * 3.5 - dy * 3, ey - dy * 3.5 - dx * 3], [ex, ey], [ex - dx * 3.5 + dy * 3, ey - dy * 3.5 + dx * 3]];
  root.append(svg('polyline', {points: head.map((p) => p.join(',')).join(' '), class: 'glyph-line'}));
  return root;
}
