// The gesture buttons and their slots: a tap, four directions and twelve
// two-stroke shapes, each bound to an action chosen in the action editor.

import {h, card} from './dom.js';
import {buttonNames, glyph, resultLabel, shapes, singles} from './glyphs.js';
import {awaitAnswer, redraw, saveSettings, say, send, state} from './state.js';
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

// What the slot's tooltip says of its action: the program an action opens
// is always named, whatever the name shown (a binding that came by sync may
// call itself "Copy").
function actionTooltip(action) {
  const title = actionTitle(action);
  if (kindOf(action) !== 'run' || !action.path) return title;
  const opens = action.args ? `${action.path} ${action.args}` : action.path;
  return `${title}: opens ${opens}`;
}

function slotButton(buttonId, config, slot) {
  const action = actionOf(config, slot);
  const unset = action.type === 'none';
  return h('button', {type: 'button', class: `slot${unset ? ' unset' : ''}`, id: `slot-${buttonId}-${slot}`,
    dataset: {slot},
    onclick: () => openEditor(buttonId, slot, action)},
  glyph(slot, 28), h('span', {class: 'slot-name'}, resultLabel(slot)),
  h('span', {class: 'slot-action', title: actionTooltip(action)}, actionTitle(action)));
}

export function renderButtons() {
  const ids = buttonIds();
  if (!selected || !ids.includes(selected)) selected = ids[0];
  const config = (state.settings.buttons || {})[selected] || {shapes: {}};
  const tabs = h('div', {class: 'tabs', role: 'tablist', 'aria-label': 'Buttons'},
    ids.map((id) => h('button', {type: 'button', role: 'tab', id: `tab-${id}`, 'aria-selected': String(id === selected),
      'aria-controls': id === selected ? 'button-slots' : undefined,
      tabindex: id === selected ? '0' : '-1',
      onclick: () => { selected = id; redraw('buttons'); document.getElementById(`tab-${id}`).focus(); },
      onkeydown: (e) => {
        if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
        const at = ids.indexOf(id) + (e.key === 'ArrowRight' ? 1 : ids.length - 1);
        document.getElementById(`tab-${ids[at % ids.length]}`).click();
      }}, buttonNames[id] || id)));
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Buttons')),
    tabs,
    h('div', {role: 'tabpanel', id: 'button-slots', 'aria-labelledby': selected ? `tab-${selected}` : undefined},
      card('Hold and move', h('p', {class: 'hint'}, 'Hold the button, move the mouse, let go. A short press without moving is a tap.'),
        h('div', {class: 'slots singles'}, singles.map((s) => slotButton(selected, config, s)))),
      card('Shapes', h('p', {class: 'hint'}, 'Two strokes in one hold, such as up and then left.'),
        h('div', {class: 'slots shapes'}, shapes.map((s) => slotButton(selected, config, s))))));
}

function field(label, control, id) {
  return h('div', {class: 'field'}, h('label', {for: id}, label), control);
}

// The longest name a slot shows.
export const maxLabelLength = 100;

// Why a name cannot be shown on a slot, or null when it can (none is fine).
function labelProblem(label) {
  const length = [...(label || '')].length;
  return length > maxLabelLength
    ? `A name of at most ${maxLabelLength} characters, please: this one has ${length.toLocaleString('en')}.`
    : null;
}

// Why Kestrilo could not open `path`, read as the program reads it (an
// address with a scheme of two characters or more and no blanks, else a
// path from "/" or the home folder's "~"), or null when it can try.
// A path or address as it is saved and tried: without the blanks (tabs
// included) around it, which nothing opens.
export function trimmedPath(path) {
  return (path || '').replace(/^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu, '');
}

export function pathProblem(path) {
  const text = trimmedPath(path);
  if (!text) return 'Type the program, file or address to open, or choose one.';
  const blankOrControl = [...text].some((c) => c.codePointAt(0) <= 0x20 || c.codePointAt(0) === 0x7f);
  if (/^[A-Za-z][A-Za-z0-9+.-]+:/.test(text) && !blankOrControl) return null;
  if (text.startsWith('/') || text.startsWith('~')) return null;
  return `"${text}" is neither a whole path nor an address: give the path from "/" or "~", such as /usr/bin/gimp, ` +
    'or an address such as https://example.com, or choose the program.';
}

// A field's problem line: `show` says a problem (or none) and marks the
// field; `mend` only takes one back while the field is being mended.
function problemLine(field) {
  const line = h('p', {class: 'field-problem warn', id: `${field}-problem`, role: 'alert'});
  const show = (text) => {
    line.textContent = text || '';
    document.getElementById(field)?.setAttribute('aria-invalid', text ? 'true' : 'false');
  };
  return {field, line, show, mend: (text) => { if (line.textContent) show(text); }};
}

// The open editor's handler of the host's answer to "Try it".
let awaitTested = null;
export function tested(answer) {
  if (awaitTested) awaitTested(answer);
}

function openEditor(buttonId, slot, original) {
  let action = {...emptyAction(), ...original};
  let kind = kindOf(action);
  // Named by the button and the slot: every button has the same slots.
  const dialog = h('dialog', {class: 'editor', 'aria-label': `${buttonNames[buttonId] || buttonId}: ${resultLabel(slot)}`});
  const body = h('div', {class: 'editor-body'});

  // Why a field's text cannot be used, under the field; shown when it is
  // left or the action is saved or tried, and again while it is mended.
  const problems = {combo: problemLine('edit-combo'), path: problemLine('edit-path'), label: problemLine('edit-label')};
  // What the action's fields say against saving or trying it (an empty
  // combination only means "Nothing" when saving); the first field to mend
  // takes the focus.
  const usable = (emptyAllowed) => {
    if (kind === 'run') {
      action.path = trimmedPath(action.path) || null;
      const field = document.getElementById('edit-path');
      if (field && field.value !== (action.path ?? '')) field.value = action.path ?? '';
    }
    const found = [];
    if (kind === 'keys' && !(emptyAllowed && !action.combo)) found.push(['combo', comboProblem(action.combo)]);
    if (kind === 'run') found.push(['path', pathProblem(action.path)]);
    if (kind !== 'none') found.push(['label', labelProblem(action.label)]);
    for (const [name, text] of found) problems[name].show(text);
    const first = found.find(([, text]) => text);
    if (first) document.getElementById(problems[first[0]].field)?.focus();
    return !first;
  };
  // The name shown as the page filled it in (the action's own, or none):
  // it follows a change of kind, where a name the user typed stays.
  let labelTyped = false;
  // The answer to "Try it", said in the dialog when the action failed.
  const tried = h('p', {class: 'warn tried', id: 'edit-tried', role: 'alert'});
  awaitTested = (answer) => {
    tried.textContent = answer && answer.ok === false
      ? `That did not work: ${answer.error || 'Kestrilo could not run it.'}`
      : '';
  };

  const draw = () => {
    const parts = [];
    if (kind === 'keys') {
      const combo = h('input', {type: 'text', id: 'edit-combo', value: action.combo || '', placeholder: 'Ctrl+Shift+T',
        spellcheck: 'false', autocomplete: 'off', 'aria-describedby': 'edit-combo-problem',
        oninput: (e) => {
          action.combo = e.target.value.trim() || null;
          problems.combo.mend(action.combo ? comboProblem(action.combo) : null);
        },
        onchange: () => problems.combo.show(action.combo ? comboProblem(action.combo) : null)});
      // The keys are taken inside an application region, which a screen
      // reader hands every key to (in its browse mode it would take them for
      // its own commands); it stands in the Record button's place while it
      // listens, and what it starts and records is said.
      const recorder = h('span', {class: 'recorder', id: 'edit-recorder', role: 'application', tabindex: '-1',
        'aria-label': 'Key recorder', hidden: true,
        onkeydown: (e) => {
          e.preventDefault();
          e.stopPropagation();
          if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
            finish('Nothing recorded.');
            return;
          }
          const text = comboFromEvent(e);
          if (!text) return;
          action.combo = text;
          combo.value = text;
          problems.combo.show(null);
          finish(`Recorded ${text}.`);
        },
        onkeyup: (e) => e.preventDefault(),
        // The focus gone elsewhere (a click, the window left) ends it.
        onblur: () => { if (!recorder.hidden) finish(null); }},
      'Press the keys…');
      const finish = (words) => {
        recorder.hidden = true;
        record.hidden = false;
        if (words) {
          record.focus();
          say(words);
        }
      };
      const record = h('button', {type: 'button', class: 'secondary', id: 'edit-record', onclick: () => {
        record.hidden = true;
        recorder.hidden = false;
        recorder.focus();
        say('Recording: press the key combination, or Escape to stop.');
      }}, 'Record');
      parts.push(field('Keys', h('div', {class: 'inline'}, combo, record, recorder), 'edit-combo'), problems.combo.line);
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
        spellcheck: 'false', 'aria-describedby': 'edit-path-problem',
        oninput: (e) => {
          action.path = e.target.value || null;
          problems.path.mend(pathProblem(action.path));
        },
        onchange: () => { if (action.path) problems.path.show(pathProblem(action.path)); }});
      const choose = h('button', {type: 'button', class: 'secondary', id: 'edit-choose', onclick: () => {
        awaitAnswer('picked', (chosen) => {
          if (chosen) {
            action.path = chosen;
            path.value = chosen;
            problems.path.show(pathProblem(chosen));
          }
          choose.focus();
        });
        send({type: 'pickProgram'});
      }}, 'Choose…');
      parts.push(field('Program, file or address', h('div', {class: 'inline'}, path, choose), 'edit-path'), problems.path.line);
      parts.push(field('Arguments', h('input', {type: 'text', id: 'edit-args', value: action.args || '', spellcheck: 'false',
        oninput: (e) => { action.args = e.target.value || null; }}), 'edit-args'));
    }
    if (kind !== 'none') {
      parts.push(field('Name shown', h('input', {type: 'text', id: 'edit-label', value: action.label || '', placeholder: 'Optional',
        'aria-describedby': 'edit-label-problem',
        oninput: (e) => {
          action.label = e.target.value || null;
          labelTyped = true;
          problems.label.mend(labelProblem(action.label));
        },
        onchange: () => problems.label.show(labelProblem(action.label))}), 'edit-label'), problems.label.line);
    }
    body.replaceChildren(...parts);
  };

  const kinds = [['none', 'Nothing'], ['keys', 'Key combination'], ['media', 'Media key'], ['mouse', 'Mouse click'],
    ['smartshift', 'Switch wheel mode'], ['run', 'Open a program, file or address']];
  const kindSelect = h('select', {id: 'edit-kind', onchange: (e) => {
    kind = e.target.value;
    for (const line of Object.values(problems)) line.show(null);
    tried.textContent = '';
    const label = labelTyped ? action.label : null;
    action = {...emptyAction(), label};
    if (kind === 'keys' || kind === 'media') action.type = 'keys';
    if (kind === 'mouse' || kind === 'smartshift') action.type = 'mouse';
    if (kind === 'smartshift') action.button = 'SmartShift';
    if (kind === 'run') action.type = 'run';
    draw();
  }}, kinds.map(([k, name]) => h('option', {value: k, selected: k === kind}, name)));

  const finished = () => {
    awaitTested = null;
    dialog.close();
    dialog.remove();
    document.getElementById(`slot-${buttonId}-${slot}`)?.focus();
  };
  dialog.append(
    h('form', {method: 'dialog', onsubmit: (e) => {
      e.preventDefault();
      if (!usable(true)) return;
      // A combination emptied leaves the slot doing nothing, and so named.
      store(buttonId, slot, kind === 'keys' && !action.combo ? emptyAction() : action);
      finished();
    }},
      // Plain blocks, not a header and a footer: inside a dialog those would
      // be announced as the page's banner and content information.
      h('div', {class: 'editor-head'}, glyph(slot, 32),
        h('div', {}, h('h2', {id: 'editor-title'}, resultLabel(slot)), h('p', {class: 'sub'}, buttonNames[buttonId] || buttonId))),
      field('Action', kindSelect, 'edit-kind'),
      body,
      tried,
      h('div', {class: 'editor-foot'},
        h('button', {type: 'button', class: 'secondary', id: 'edit-test', onclick: () => {
          tried.textContent = '';
          if (usable(false)) send({type: 'test', action});
        }}, 'Try it'),
        h('span', {class: 'spacer'}),
        h('button', {type: 'button', class: 'secondary', id: 'edit-cancel', onclick: finished}, 'Cancel'),
        h('button', {type: 'submit', class: 'primary', id: 'edit-save'}, 'Save'))),
    h('div', {class: 'spoken', id: 'edit-said', role: 'status'}),
    h('div', {class: 'spoken', id: 'edit-said-urgently', role: 'alert'}));
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); finished(); });
  draw();
  document.body.append(dialog);
  dialog.showModal();
  kindSelect.focus();
}
