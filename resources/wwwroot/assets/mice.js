// The mice: one card each with its photo, battery, resolution, report rate,
// SmartShift wheel and wheel directions; a keyboard beside them shows its
// battery only. A card is as tall as what it holds, which is the same
// whether a mouse is online or not, so the page does not jump when mice
// come and go.

import {beingDragged, h, live} from './dom.js';
import {held, hold, say, sayOnce, send, state} from './state.js';

// The model name under which a mouse's settings are kept.
export function modelName(name) {
  let model = name.trim();
  for (;;) {
    const before = model;
    model = model.replace(/\s+for business$/i, '').replace(/\s+b$/i, '').trim();
    if (model === before) return model;
  }
}

const deviceFields = ['dpi', 'reportRateHz', 'smartShift', 'invertScroll', 'invertThumbWheel'];

// Every card has the same controls, so each control's name says which mouse
// it is for ("Reverse the wheel of MX Master 3S"); two mice of one name are
// told apart by how they are reached, and by their place after that.
let cardNames = new Map();
function namesOf(mice) {
  const names = new Map();
  const taken = new Map();
  for (const mouse of mice) {
    let name = mouse.name;
    if (mice.filter((m) => m.name === mouse.name).length > 1 && mouse.receiver) name = `${mouse.name} on ${mouse.receiver}`;
    const seen = (taken.get(name) ?? 0) + 1;
    taken.set(name, seen);
    names.set(mouse.id, seen > 1 ? `${name} (${seen})` : name);
  }
  return names;
}

// A mouse or keyboard that comes or goes between two lists of the host is
// said in a few words ("G502 HERO disconnected"), wherever the page is.
export function sayDeviceChanges(before, after) {
  const was = new Map(before.map((device) => [device.id, device]));
  const now = new Map(after.map((device) => [device.id, device]));
  const [oldNames, newNames] = [namesOf(before), namesOf(after)];
  const words = [
    ...after.filter((device) => device.online && !was.get(device.id)?.online)
      .map((device) => `${newNames.get(device.id)} connected`),
    ...before.filter((device) => device.online && !now.get(device.id)?.online)
      .map((device) => `${oldNames.get(device.id)} disconnected`),
  ];
  if (words.length) say(words.join('. '));
}
function of(label, mouse) {
  return `${label} of ${cardNames.get(mouse.id) ?? mouse.name}`;
}

// What the user wants of this mouse's model: the host's settings, with the
// changes the host has not shown back yet.
function wanted(mouse) {
  const model = modelName(mouse.name);
  const result = {...(state.settings?.devices?.[model] || {})};
  for (const field of deviceFields) {
    const value = held(`device:${model}:${field}`, undefined);
    if (value !== undefined) result[field] = value;
  }
  return result;
}

function setDevice(mouse, change) {
  const model = modelName(mouse.name);
  const next = {...Object.fromEntries(deviceFields.map((f) => [f, null])), ...wanted(mouse), ...change};
  for (const [field, value] of Object.entries(change)) {
    hold(`device:${model}:${field}`, value, 'state', () => state.settings?.devices?.[model]?.[field]);
  }
  const message = {type: 'setDevice', name: mouse.name};
  for (const field of deviceFields) if (next[field] !== null && next[field] !== undefined) message[field] = next[field];
  send(message);
}

function battery(mouse) {
  if (mouse.battery === null || mouse.battery === undefined) {
    return h('div', {class: 'battery unknown'}, h('span', {class: 'battery-text'}, 'Battery unknown'));
  }
  const level = Math.max(0, Math.min(100, mouse.battery));
  const bar = h('span', {class: 'battery-fill'});
  bar.style.setProperty('--level', `${level}%`);
  const words = [`${mouse.batteryApproximate ? 'about ' : ''}${level}%`];
  if (mouse.charging) words.push(mouse.full ? 'charged' : 'charging');
  else if (mouse.externalPower) words.push('on power');
  return h('div', {class: `battery${level <= 15 ? ' low' : ''}${mouse.charging ? ' charging' : ''}`},
    h('span', {class: 'battery-bar', 'aria-hidden': 'true'}, bar),
    h('span', {class: 'battery-text'}, words.join(', ')));
}

// The resolutions a mouse takes, as runs {from, to, step} (step 0: a value
// on its own), from the whole list the host read; a host that sent none
// leaves the lowest, the highest and one step between them.
function dpiRuns(mouse) {
  const choices = state.resolutions?.[mouse.id]?.choices;
  const runs = Array.isArray(choices)
    ? choices.filter((r) => Array.isArray(r) && r.length === 3 && r.every(Number.isFinite))
      .map(([from, to, step]) => ({from, to, step}))
    : [];
  if (runs.length) return runs;
  return [{from: mouse.dpiMin ?? 200, to: mouse.dpiMax ?? 8000, step: mouse.dpiStep || 50}];
}

// The values of one run next to `value`: at or below it, and at or above it.
function around(run, value) {
  if (value <= run.from) return [run.from, run.from];
  if (value >= run.to) return [run.to, run.to];
  if (run.step <= 0) return [run.from, run.to];
  const below = run.from + Math.floor((value - run.from) / run.step) * run.step;
  return below === value ? [value, value] : [below, Math.min(run.to, below + run.step)];
}

function candidates(runs, value) {
  return runs.flatMap((run) => around(run, value));
}

// The resolution the mouse takes that lies nearest to `value` (of two as
// near, the higher); the mouse refuses any other, so nothing else is sent.
function nearestDpi(runs, value) {
  let best = null;
  for (const c of candidates(runs, value)) {
    const d = Math.abs(c - value);
    if (best === null || d < Math.abs(best - value) || (d === Math.abs(best - value) && c > best)) best = c;
  }
  return best;
}

// The next resolution the mouse takes from `value` in the direction the
// slider moved (down: at or below it, up: at or above it), so that a step of
// the slider never lands back where it began.
function towardDpi(runs, value, down) {
  const list = candidates(runs, value).filter((c) => (down ? c <= value : c >= value));
  if (!list.length) return nearestDpi(runs, value);
  return down ? Math.max(...list) : Math.min(...list);
}

// The slider's ends and the step its grid needs so that every value the
// mouse takes lies on it.
function sliderScale(runs) {
  const gcd = (a, b) => (b ? gcd(b, a % b) : a);
  const min = Math.min(...runs.map((r) => r.from));
  const max = Math.max(...runs.map((r) => r.to));
  let step = 0;
  for (const r of runs) step = [r.step, r.from - min, r.to - min].reduce(gcd, step);
  return {min, max, step: step || 1};
}

// Why the resolution last typed for a mouse (by id) was not the one sent:
// said beside the field until another is chosen, whatever redraws the panel.
const outOfReach = new Map();

// A resolution the mouse cannot change is not offered at all.
function noDpi(mouse) {
  const id = `dpi-${mouse.id}`;
  return h('div', {class: 'field'}, h('label', {for: id}, 'Pointer speed'),
    h('select', {id, disabled: true, 'aria-label': of('Pointer speed', mouse)}, h('option', {}, 'Not available')));
}

// The slider for quick changes and a field for an exact value; both send
// the nearest resolution the mouse takes, and each shows what was sent. A
// resolution the mouse refused is said under them, beside the one it kept;
// they still show it, as it stays the one saved and is written again.
function dpiControl(mouse) {
  if (!mouse.canSetDpi) return noDpi(mouse);
  const id = `dpi-${mouse.id}`;
  const runs = dpiRuns(mouse);
  const {min, max, step} = sliderScale(runs);
  const refused = state.resolutions?.[mouse.id]?.refused ?? null;
  const refusal = refused !== null && refused !== mouse.dpi
    ? `The mouse refused ${refused} DPI${mouse.dpi != null ? `; it stays at ${mouse.dpi} DPI` : ''}.` : null;
  // Heard once, when it comes: the card is drawn anew with it on every message.
  sayOnce(`refused:${mouse.id}`, refusal);
  const value = wanted(mouse).dpi ?? mouse.dpi ?? mouse.defaultDpi ?? min;
  const disabled = !mouse.online;
  let shown = value;
  // The handlers reach the field and the slider as the page has them: an
  // update keeps the page's own elements in place of those drawn here.
  const show = (dpi) => {
    shown = dpi;
    const [field, slider] = [live(typed), live(input)];
    field.value = String(dpi);
    field.dataset.sent = String(dpi);
    // Firefox fires no change at the end of a step whose value the page
    // set meanwhile, even to the same value.
    if (slider.value !== String(dpi)) slider.value = String(dpi);
    slider.setAttribute('aria-valuetext', `${dpi} DPI`);
  };
  const choose = (dpi) => {
    show(dpi);
    setDevice(mouse, {dpi});
  };
  // The resolution the last step from the keyboard sent, which its change
  // event (where one comes) does not send again.
  let stepped = null;
  // It describes the field; what it says is heard once, as it is said.
  const reach = h('p', {class: 'field-note', id: `dpi-reach-${mouse.id}`}, outOfReach.get(mouse.id) ?? '');
  // Up and Down (and the field's own arrows) go to the next resolution the
  // mouse takes in their direction, as the slider does; the field's grid
  // alone would land between two of them where the mouse has two ranges.
  const stepTo = (down) => {
    const next = towardDpi(runs, shown + (down ? -1 : 1), down);
    if (next === shown) return;
    tell(null);
    choose(next);
  };
  const tell = (words) => {
    if (words) outOfReach.set(mouse.id, words); else outOfReach.delete(mouse.id);
    live(reach).textContent = words ?? '';
    live(typed).setAttribute('aria-invalid', words ? 'true' : 'false');
    say(words);
  };
  const typed = h('input', {type: 'number', id: `dpi-value-${mouse.id}`, class: 'number', min, max, step, value,
    disabled, inputmode: 'numeric', 'aria-label': of('Pointer speed in DPI', mouse), 'aria-describedby': reach.id,
    'aria-invalid': outOfReach.has(mouse.id) ? 'true' : 'false', dataset: {sent: String(value)},
    onkeydown: (e) => {
      if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
      e.preventDefault();
      stepTo(e.key === 'ArrowDown');
    },
    // A step of the field's own arrow buttons, which no key announces.
    oninput: (e) => {
      if (e.inputType || e.target.value.trim() === '') return;
      const number = Number(e.target.value);
      if (Number.isFinite(number) && number !== shown) stepTo(number < shown);
    },
    onchange: (e) => {
      const number = Number(e.target.value);
      if (e.target.value.trim() === '' || !Number.isFinite(number)) {
        e.target.value = String(shown);
        return;
      }
      if (number === shown) return;
      // Out of the mouse's reach: the nearest end is taken, and the field says why.
      tell(number < min || number > max ? `${number} DPI is out of reach: the mouse allows ${min} to ${max}.` : null);
      choose(nearestDpi(runs, number));
    }});
  const input = h('input', {
    type: 'range', id, min, max, step, value, disabled,
    'aria-label': of('Pointer speed', mouse), 'aria-valuetext': `${value} DPI`,
    // A step from the keyboard (or a screen reader) is sent as it comes:
    // where the page moved the slider on to a resolution the mouse takes,
    // Firefox fires no change for it. A drag is sent once let go.
    oninput: (e) => {
      const moved = Number(e.target.value);
      const dpi = moved === shown ? moved : towardDpi(runs, moved, moved < shown);
      if (beingDragged(e.target)) return show(dpi);
      tell(null);
      choose(dpi);
      stepped = dpi;
    },
    onchange: () => {
      const dpi = nearestDpi(runs, Number(live(input).value));
      if (dpi === stepped) return;
      tell(null);
      choose(dpi);
    },
    onpointerup: () => { stepped = null; },
  });
  return [h('div', {class: 'field'}, h('label', {for: id}, 'Pointer speed'),
    h('div', {class: 'slider'}, input, h('span', {class: 'value exact'}, typed, h('span', {class: 'unit'}, 'DPI')))),
  reach,
  refusal ? h('p', {class: 'warn refused', id: `dpi-refused-${mouse.id}`}, refusal) : null];
}

function reportRate(mouse) {
  const rates = mouse.supportedReportRatesHz || [];
  const id = `rate-${mouse.id}`;
  const value = wanted(mouse).reportRateHz ?? mouse.reportRateHz;
  const select = h('select', {id, disabled: !mouse.online || rates.length === 0, 'aria-label': of('Report rate', mouse),
    onchange: (e) => setDevice(mouse, {reportRateHz: Number(e.target.value)})},
  rates.length === 0 ? h('option', {}, value ? `${value} Hz` : 'Not available') : null,
  rates.map((r) => h('option', {value: r, selected: r === value}, `${r} Hz`)));
  return h('div', {class: 'field'}, h('label', {for: id}, 'Report rate'), select);
}

function smartShift(mouse) {
  const info = mouse.smartShift || {};
  if (!info.supported) {
    return h('div', {class: 'field muted'}, h('span', {class: 'label'}, 'SmartShift'), h('span', {}, 'Not on this mouse'));
  }
  const settings = wanted(mouse).smartShift || {auto: !!info.auto, sensitivity: info.sensitivity ?? 50};
  const name = `wheel-${mouse.id}`;
  const mode = h('div', {class: 'segmented', role: 'radiogroup', 'aria-label': of('Wheel mode', mouse)},
    ['ratchet', 'free'].map((m) => {
      const id = `wheel-${m}-${mouse.id}`;
      return [h('input', {type: 'radio', name, id, value: m, checked: info.wheelMode === m, disabled: !mouse.online,
        onchange: () => send({type: 'setWheelMode', device: mouse.name, mode: m})}),
      h('label', {for: id}, m === 'ratchet' ? 'Ratchet' : 'Free spin')];
    }));
  const autoId = `auto-${mouse.id}`;
  const sensId = `sens-${mouse.id}`;
  // The slider says its value itself; the number beside it is for the eye.
  const sensOut = h('output', {for: sensId, class: 'value', id: `${sensId}-shown`, 'aria-hidden': 'true'},
    String(settings.sensitivity));
  return h('div', {class: 'smartshift'},
    h('div', {class: 'field'}, h('span', {class: 'label'}, 'Wheel'), mode),
    h('div', {class: 'field'},
      h('label', {for: autoId}, 'Shift to free spin by itself'),
      h('input', {type: 'checkbox', role: 'switch', id: autoId, checked: !!settings.auto, disabled: !mouse.online,
        'aria-label': of('Shift to free spin by itself', mouse),
        onchange: (e) => setDevice(mouse, {smartShift: {auto: e.target.checked, sensitivity: settings.sensitivity}})})),
    h('div', {class: 'field'},
      h('label', {for: sensId}, 'Sensitivity'),
      h('div', {class: 'slider'},
        h('input', {type: 'range', id: sensId, min: 1, max: 50, step: 1, value: settings.sensitivity,
          'aria-label': of('Sensitivity', mouse),
          disabled: !mouse.online || !settings.auto,
          oninput: (e) => { live(sensOut).textContent = e.target.value; },
          onchange: (e) => setDevice(mouse, {smartShift: {auto: settings.auto, sensitivity: Number(e.target.value)}})}),
        sensOut)));
}

function directions(mouse) {
  const w = wanted(mouse);
  const row = (key, label, read) => {
    const id = `${key}-${mouse.id}`;
    return h('div', {class: 'field'}, h('label', {for: id}, label),
      h('input', {type: 'checkbox', role: 'switch', id, checked: !!(w[key] ?? read), disabled: !mouse.online,
        'aria-label': of(label, mouse),
        onchange: (e) => setDevice(mouse, {[key]: e.target.checked})}));
  };
  return [row('invertScroll', 'Reverse the wheel', mouse.invertScroll),
    mouse.invertThumbWheel !== null && mouse.invertThumbWheel !== undefined
      ? row('invertThumbWheel', 'Reverse the thumb wheel', mouse.invertThumbWheel) : null];
}

// A keyboard paired beside a mouse: what it is, how it is reached and its
// battery; it has nothing of a mouse's to set.
function keyboardCard(mouse) {
  return h('article', {class: `mouse keyboard${mouse.online ? '' : ' offline'}`, dataset: {id: mouse.id}, 'aria-label': mouse.name},
    h('div', {class: 'mouse-title'},
      h('h2', {class: 'mouse-name'}, mouse.name),
      h('p', {class: 'sub'}, `${mouse.receiver}${mouse.online ? '' : ' · asleep or out of reach'}`),
      battery(mouse)));
}

function mouseCard(mouse) {
  if (mouse.kind === 'keyboard') return keyboardCard(mouse);
  const photo = h('img', {class: 'photo', src: `assets/photos/${mouse.kind || 'other'}.png`, alt: '', width: 112, height: 112});
  return h('article', {class: `mouse${mouse.online ? '' : ' offline'}`, dataset: {id: mouse.id}, 'aria-label': mouse.name},
    h('div', {class: 'mouse-head'}, photo,
      h('div', {class: 'mouse-title'},
        h('h2', {class: 'mouse-name'}, mouse.name),
        h('p', {class: 'sub'}, `${mouse.receiver}${mouse.online ? '' : ' · asleep or out of reach'}`),
        battery(mouse),
        mouse.optionsPlusRunning ? h('p', {class: 'warn'}, 'Another mouse program holds the buttons.') : null)),
    h('div', {class: 'mouse-body'}, dpiControl(mouse), reportRate(mouse), smartShift(mouse), directions(mouse)));
}

export function renderMice() {
  const mice = state.devices;
  cardNames = namesOf(mice);
  const list = h('div', {class: 'mice'},
    mice.length
      ? mice.map(mouseCard)
      : h('div', {class: 'mouse placeholder'}, h('p', {}, 'No mouse found yet.'),
        h('p', {class: 'sub'}, 'Plug in a receiver or switch the mouse on; it shows up here by itself.'),
        h('p', {class: 'sub'}, 'Plugged in but not shown? Kestrilo\'s standard error and diag.log say why, most often a missing udev rule (70-kestrilo.rules).')));
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Mice'),
      h('button', {type: 'button', class: 'secondary', id: 'refresh-devices', onclick: () => send({type: 'refreshDevices'})}, 'Look again')),
    list);
}
