// The gesture buttons and their slots: a tap, four directions and twelve
// two-stroke shapes, each bound to an action chosen in the action editor.

import {h, card} from './dom.js';
import {buttonNames, glyph, resultLabel, shapes, singles} from './glyphs.js';
import {awaitAnswer, redraw, saveSettings, send, state} from './state.js';
import {comboFromEvent, comboProblem, comboText} from './keys.js';

const mediaKeys = [['VolumeUp', 'Volume up'], ['VolumeDown', 'Volume down'], ['VolumeMute', 'Mute'],
  ['PlayPause', 'Play or pause'], ['NextTrack', 'Next track'], ['PrevTrack', 'Previous track']];
const mouseButtons = [['Left', 'Left click'], ['Right', 'Right click'], ['Middle', 'Middle click'], ['Back', 'Back'], ['Forward', 'Forward']];
let selected = null;

function emptyAction() {
  return {type: 'none', combo: null, button: null, path: null, args: null, label: null};
}

function actionOf(config, slot) {
  if (singles.includes(slot)) return config[slot] || emptyAction();
  return config.shapes?.[slot] || emptyAction();
}

// The kind the editor shows for an action.
function kindOf(action) {
  if (action.type === 'keys' && mediaKeys.some(([k]) => k.toLowerCase() === (action.combo || '').toLowerCase())) return 'media';
  if (action.type === 'mouse' && (action.button || '').toLowerCase() === 'smartshift') return 'smartshift';
  return action.type || 'none';
}

export function actionTitle(action) {
  if (action.label) return action.label;
  switch (kindOf(action)) {
    case 'keys': return action.combo ? comboText(action.combo) : 'Keys';
    case 'media': return mediaKeys.find(([k]) => k.toLowerCase() === action.combo.toLowerCase())[1];
    case 'smartshift': return 'Switch wheel mode';
    case 'mouse': return mouseButtons.find(([k]) => k.toLowerCase() === (action.button || '').toLowerCase())?.[1] || action.button || 'Mouse';
    case 'run': return action.path ? action.path.split('/').filter(Boolean).pop() : 'Open';
    default: return 'Nothing';
  }
}

function buttonIds() {
  const ids = new Set(Object.keys(state.settings.buttons || {}));
  for (const mouse of state.devices) for (const b of mouse.divertedButtons || []) ids.add(b);
  const order = ['back', 'forward', 'gesture', 'modeShift'];
  return [...ids].sort((a, b) => (order.indexOf(a) + 1 || 99) - (order.indexOf(b) + 1 || 99));
}

function store(buttonId, slot, action) {
  const buttons = state.settings.buttons || (state.settings.buttons = {});
  const config = buttons[buttonId] || (buttons[buttonId] = {trigger: 'F13', tap: emptyAction(), up: emptyAction(),
    down: emptyAction(), left: emptyAction(), right: emptyAction(), shapes: {}});
  if (singles.includes(slot)) {
    config[slot] = action;
  } else {
    config.shapes = config.shapes || {};
    if (action.type === 'none') delete config.shapes[slot];
    else config.shapes[slot] = action;
  }
  saveSettings();
  redraw('buttons');
}

function slotButton(buttonId, config, slot) {
  const action = actionOf(config, slot);
  const unset = action.type === 'none';
  return h('button', {type: 'button', class: `slot${unset ? ' unset' : ''}`, id: `slot-${buttonId}-${slot}`,
    dataset: {slot}, 'aria-label': `${resultLabel(slot)}: ${actionTitle(action)}`,
    onclick: () => openEditor(buttonId, slot, action)},
  glyph(slot, 28), h('span', {class: 'slot-name'}, resultLabel(slot)),
  h('span', {class: 'slot-action', title: actionTitle(action)}, actionTitle(action)));
}

export function renderButtons() {
  const ids = buttonIds();
  if (!selected || !ids.includes(selected)) selected = ids[0];
  const config = (state.settings.buttons || {})[selected] || {shapes: {}};
  const tabs = h('div', {class: 'tabs', role: 'tablist', 'aria-label': 'Buttons'},
    ids.map((id) => h('button', {type: 'button', role: 'tab', id: `tab-${id}`, 'aria-selected': String(id === selected),
      tabindex: id === selected ? '0' : '-1',
      onclick: () => { selected = id; document.getElementById('panel').replaceChildren(renderButtons()); document.getElementById(`tab-${id}`).focus(); },
      onkeydown: (e) => {
        if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
        const at = ids.indexOf(id) + (e.key === 'ArrowRight' ? 1 : ids.length - 1);
        document.getElementById(`tab-${ids[at % ids.length]}`).click();
      }}, buttonNames[id] || id)));
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Buttons')),
    tabs,
    card('Hold and move', h('p', {class: 'hint'}, 'Hold the button, move the mouse, let go. A short press without moving is a tap.'),
      h('div', {class: 'slots singles'}, singles.map((s) => slotButton(selected, config, s)))),
    card('Shapes', h('p', {class: 'hint'}, 'Two strokes in one hold, such as up and then left.'),
      h('div', {class: 'slots shapes'}, shapes.map((s) => slotButton(selected, config, s)))));
}

function field(label, control, id) {
  return h('div', {class: 'field'}, h('label', {for: id}, label), control);
}

function openEditor(buttonId, slot, original) {
  let action = {...emptyAction(), ...original};
  let kind = kindOf(action);
  const dialog = h('dialog', {class: 'editor', 'aria-labelledby': 'editor-title'});
  const body = h('div', {class: 'editor-body'});

  // Why the typed combination cannot be pressed, beside its field; shown
  // when the field is left, and again while it is being mended.
  const problem = h('p', {class: 'field-problem warn', id: 'edit-combo-problem', role: 'alert'});
  const showProblem = (text) => {
    problem.textContent = text || '';
    document.getElementById('edit-combo')?.setAttribute('aria-invalid', text ? 'true' : 'false');
  };
  // Whether the combination may be saved or tried; an empty one only means
  // "Nothing" when saving.
  const comboUsable = (emptyAllowed) => {
    if (kind !== 'keys') return true;
    if (emptyAllowed && !action.combo) return true;
    const text = comboProblem(action.combo);
    showProblem(text);
    if (text) document.getElementById('edit-combo')?.focus();
    return !text;
  };

  const draw = () => {
    const parts = [];
    if (kind === 'keys') {
      const combo = h('input', {type: 'text', id: 'edit-combo', value: action.combo || '', placeholder: 'Ctrl+Shift+T',
        spellcheck: 'false', autocomplete: 'off', 'aria-describedby': 'edit-combo-problem',
        oninput: (e) => {
          action.combo = e.target.value.trim() || null;
          if (problem.textContent) showProblem(action.combo ? comboProblem(action.combo) : null);
        },
        onchange: () => showProblem(action.combo ? comboProblem(action.combo) : null)});
      const record = h('button', {type: 'button', class: 'secondary', id: 'edit-record', onclick: () => {
        record.textContent = 'Press the keys…';
        record.classList.add('recording');
        const listener = (e) => {
          e.preventDefault();
          e.stopPropagation();
          if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) { finish(); return; }
          const text = comboFromEvent(e);
          if (!text) return;
          action.combo = text;
          combo.value = text;
          showProblem(null);
          finish();
        };
        const finish = () => {
          window.removeEventListener('keydown', listener, true);
          record.textContent = 'Record';
          record.classList.remove('recording');
          record.focus();
        };
        window.addEventListener('keydown', listener, true);
      }}, 'Record');
      parts.push(field('Keys', h('div', {class: 'inline'}, combo, record), 'edit-combo'), problem);
    } else if (kind === 'media') {
      if (!mediaKeys.some(([k]) => k === action.combo)) action.combo = mediaKeys[0][0];
      parts.push(field('Media key', h('select', {id: 'edit-media', onchange: (e) => { action.combo = e.target.value; }},
        mediaKeys.map(([k, name]) => h('option', {value: k, selected: k === action.combo}, name))), 'edit-media'));
    } else if (kind === 'mouse') {
      if (!mouseButtons.some(([k]) => k.toLowerCase() === (action.button || '').toLowerCase())) action.button = 'Middle';
      parts.push(field('Click', h('select', {id: 'edit-mouse', onchange: (e) => { action.button = e.target.value; }},
        mouseButtons.map(([k, name]) => h('option', {value: k, selected: k.toLowerCase() === action.button.toLowerCase()}, name))), 'edit-mouse'));
    } else if (kind === 'smartshift') {
      parts.push(h('p', {class: 'hint'}, 'Switches the wheel of the mouse you gestured with between ratchet and free spin.'));
    } else if (kind === 'run') {
      const path = h('input', {type: 'text', id: 'edit-path', value: action.path || '', placeholder: '/usr/bin/gimp, a file or https://…',
        spellcheck: 'false', oninput: (e) => { action.path = e.target.value || null; }});
      const choose = h('button', {type: 'button', class: 'secondary', id: 'edit-choose', onclick: () => {
        awaitAnswer('picked', (chosen) => {
          if (chosen) { action.path = chosen; path.value = chosen; }
          choose.focus();
        });
        send({type: 'pickProgram'});
      }}, 'Choose…');
      parts.push(field('Program, file or address', h('div', {class: 'inline'}, path, choose), 'edit-path'));
      parts.push(field('Arguments', h('input', {type: 'text', id: 'edit-args', value: action.args || '', spellcheck: 'false',
        oninput: (e) => { action.args = e.target.value || null; }}), 'edit-args'));
    }
    if (kind !== 'none') {
      parts.push(field('Name shown', h('input', {type: 'text', id: 'edit-label', value: action.label || '', placeholder: 'Optional',
        oninput: (e) => { action.label = e.target.value || null; }}), 'edit-label'));
    }
    body.replaceChildren(...parts);
  };

  const kinds = [['none', 'Nothing'], ['keys', 'Key combination'], ['media', 'Media key'], ['mouse', 'Mouse click'],
    ['smartshift', 'Switch wheel mode'], ['run', 'Open a program, file or address']];
  const kindSelect = h('select', {id: 'edit-kind', onchange: (e) => {
    kind = e.target.value;
    problem.textContent = '';
    const label = action.label;
    action = {...emptyAction(), label};
    if (kind === 'keys' || kind === 'media') action.type = 'keys';
    if (kind === 'mouse' || kind === 'smartshift') action.type = 'mouse';
    if (kind === 'smartshift') action.button = 'SmartShift';
    if (kind === 'run') action.type = 'run';
    draw();
  }}, kinds.map(([k, name]) => h('option', {value: k, selected: k === kind}, name)));

  const finished = () => { dialog.close(); dialog.remove(); document.getElementById(`slot-${buttonId}-${slot}`)?.focus(); };
  dialog.append(
    h('form', {method: 'dialog', onsubmit: (e) => {
      e.preventDefault();
      if (!comboUsable(true)) return;
      // A combination emptied leaves the slot doing nothing, and so named.
      store(buttonId, slot, kind === 'keys' && !action.combo ? emptyAction() : action);
      finished();
    }},
      h('header', {class: 'editor-head'}, glyph(slot, 32),
        h('div', {}, h('h2', {id: 'editor-title'}, resultLabel(slot)), h('p', {class: 'sub'}, buttonNames[buttonId] || buttonId))),
      field('Action', kindSelect, 'edit-kind'),
      body,
      h('footer', {class: 'editor-foot'},
        h('button', {type: 'button', class: 'secondary', id: 'edit-test', onclick: () => {
          if (comboUsable(false)) send({type: 'test', action});
        }}, 'Try it'),
        h('span', {class: 'spacer'}),
        h('button', {type: 'button', class: 'secondary', id: 'edit-cancel', onclick: finished}, 'Cancel'),
        h('button', {type: 'submit', class: 'primary', id: 'edit-save'}, 'Save'))));
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); finished(); });
  draw();
  document.body.append(dialog);
  dialog.showModal();
  kindSelect.focus();
}
