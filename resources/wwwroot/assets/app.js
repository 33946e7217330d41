// The settings page: keeps what the host last said, draws the chosen panel
// from it, and sends the user's changes back. The host speaks first only
// when asked: "ready" brings everything the page draws.

// The bridge first: it must be listening before this module adds its handlers,
// and the whole module graph runs in one go, so no bridge event comes between.
import './bridge.js';
import {renderMice, sayDeviceChanges} from './mice.js';
import {renderButtons, tested} from './buttons.js';
import {renderGestures, showGesture} from './gestures.js';
import {renderPausing} from './pausing.js';
import {renderGeneral} from './general.js';
import {accountAnswered, renderAccount} from './account.js';
import {renderStats} from './stats.js';
import {renderUpdates} from './updates.js';
import {typingField, update} from './dom.js';
import {accountErrorText, answered, hostAnswered, saveSettings, send, setRedraw, state, toast} from './state.js';

const panels = {
  mice: renderMice,
  buttons: renderButtons,
  gestures: renderGestures,
  pausing: renderPausing,
  general: renderGeneral,
  account: renderAccount,
  stats: renderStats,
  updates: renderUpdates,
};
// What each message changes, so that a panel is drawn again only when it shows it.
const shownBy = {
  state: ['mice', 'buttons', 'gestures', 'pausing', 'general'],
  status: ['general', 'mice'],
  devices: ['mice'],
  games: ['pausing'],
  gamePicked: ['pausing'],
  account: ['account'],
  accountResult: ['account'],
  update: ['updates', 'general'],
  stats: ['stats'],
};

let current = new URLSearchParams(location.hash.slice(1)).get('panel') || 'mice';
if (!panels[current]) current = 'mice';
// Chromium ends the typing in a field as it takes the field out of the page,
// with a change event for the text typed so far, which the panel would take
// for the user's choice (half of "1234" saved as 200 DPI). While the panel is
// drawn anew, such changes stop here.
let replacing = false;
document.getElementById('panel').addEventListener('change', (event) => {
  if (replacing) event.stopImmediatePropagation();
}, {capture: true});

// Draws the panel shown from what the host last said. A panel drawn again
// is updated in place: only what changed changes, so the focused control,
// what is typed into it and where a screen reader reads stay as they are.
function redraw(which = current) {
  if (which !== current) return;
  const root = document.getElementById('panel');
  if (!state.settings) {
    root.replaceChildren(document.getElementById('connecting') || '');
    delete root.dataset.shows;
    return;
  }
  const active = document.activeElement;
  const focused = root.contains(active) && active !== root ? active.id : null;
  const scroll = root.scrollTop;
  const drawn = panels[current]();
  replacing = true;
  try {
    if (root.dataset.shows === current && root.firstElementChild && root.childElementCount === 1 &&
        root.firstElementChild.localName === drawn.localName) {
      update(root.firstElementChild, drawn);
    } else {
      root.replaceChildren(drawn);
      root.dataset.shows = current;
    }
  } finally {
    replacing = false;
  }
  root.scrollTop = scroll;
  // A control that is no longer drawn leaves the focus to the one drawn in
  // its place, where there is one.
  if (!focused || root.contains(active)) return;
  const again = document.getElementById(focused);
  if (!again) return;
  again.focus({preventScroll: true});
  if (typingField(again) && again.value.length) again.select();
}

function select(name, focusPanel) {
  if (!panels[name]) return;
  current = name;
  history.replaceState(null, '', `#panel=${name}`);
  for (const b of document.querySelectorAll('.sidebar [data-panel]')) {
    if (b.dataset.panel === name) {
      b.setAttribute('aria-current', 'page');
      // The panel scrolls, so it takes the focus; it is named by its section.
      document.getElementById('panel').setAttribute('aria-label', b.textContent);
    } else {
      b.removeAttribute('aria-current');
    }
  }
  if (name === 'stats') send({type: 'getStats'});
  redraw();
  if (focusPanel) document.getElementById('panel').focus({preventScroll: true});
}

// Sets a text only when it differs: a live region told the same words again
// says them again.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Which notice covers the page: null, "gone" (Kestrilo is not there) or
// "elsewhere" (another window holds the settings).
let notice = null;

function drawChrome() {
  const enabled = document.getElementById('enabled');
  // Neither on nor off until Kestrilo has said which.
  enabled.closest('.master-switch').classList.toggle('unknown', !state.settings);
  enabled.disabled = !state.settings || notice !== null;
  if (state.settings) {
    enabled.checked = !!state.settings.enabled;
    setText(document.getElementById('enabled-text'), state.settings.enabled ? 'Gestures on' : 'Gestures off');
  }
  document.body.classList.toggle('maximized', state.maximized);
  // Drawn only where Kestrilo acts on the window that shows the page: in a
  // tab, or on a desktop it cannot reach, they would do nothing.
  document.getElementById('window-buttons').hidden = !state.windowButtons;
  // Where the window manager does neither, its buttons would do nothing.
  document.getElementById('wb-min').hidden = state.windowMinimizes === false;
  document.getElementById('wb-max').hidden = state.windowZooms === false;
  document.body.classList.toggle('offline', !state.connected);
  const line = document.getElementById('status-line');
  if (!state.connected) setText(line, 'Not connected');
  else if (state.status) setText(line, `Kestrilo ${state.status.version} on Linux${state.status.sandbox ? ' · sandbox' : ''}`);
}

window.kestriloReceive = (message) => {
  if (!message || typeof message.type !== 'string') return;
  state.received.push(message.type);
  switch (message.type) {
    case 'state':
      state.settings = message.settings;
      state.status = message.status;
      break;
    case 'window':
      state.maximized = !!message.maximized;
      state.windowButtons = message.controls === true;
      state.windowMinimizes = message.minimize !== false;
      state.windowZooms = message.zoom !== false;
      // While Kestrilo looks for the window that shows this page, the
      // window's title carries the mark it looks for.
      document.title = typeof message.mark === 'string' && message.mark ? `Kestrilo · ${message.mark}` : 'Kestrilo';
      break;
    case 'status':
      state.status = message.status;
      break;
    case 'devices': {
      const before = state.devices;
      state.devices = Array.isArray(message.devices) ? message.devices : [];
      // The first list is what there is, not news.
      if (state.received.filter((type) => type === 'devices').length > 1) sayDeviceChanges(before, state.devices);
      state.resolutions = message.resolutions && typeof message.resolutions === 'object' ? message.resolutions : {};
      break;
    }
    case 'games':
      state.games = Array.isArray(message.games) ? message.games : [];
      state.gameDefaults = Array.isArray(message.defaults) ? message.defaults.filter((g) => typeof g?.exe === 'string') : [];
      break;
    case 'account':
      state.account = message.account;
      break;
    case 'accountResult':
      state.accountResult = message;
      if (!accountAnswered(message) && !message.ok && message.error) toast(accountErrorText(message.error, message.retryAfter));
      break;
    case 'update':
      state.update = message.update;
      break;
    case 'stats':
      state.stats = message;
      break;
    case 'gesture':
      showGesture(message);
      return;
    case 'tested':
      tested(message);
      return;
    case 'picked':
      answered('picked', message.path);
      break;
    case 'gamePicked':
      answered('gamePicked', message.game);
      break;
    default:
      return;
  }
  hostAnswered(message.type);
  drawChrome();
  for (const name of shownBy[message.type] || []) redraw(name);
};

// The bridge gone for longer than a reconnection takes: Kestrilo has quit or
// closed this window, and nothing done here would reach it. The page says so
// and takes its controls away until the bridge is back (it keeps trying). The
// moment and a half counts from the loss, whatever the attempts meanwhile;
// a goodbye, or someone else on Kestrilo's port, says so at once. Kestrilo
// refusing the bridge because another window holds it is said at once too,
// as what it is.
const lostAfterMs = 1500;
let lostTimer = 0;

function showNotice(which) {
  clearTimeout(lostTimer);
  lostTimer = 0;
  if (which === notice) return;
  notice = which;
  if (which) {
    for (const dialog of document.querySelectorAll('dialog[open]')) {
      dialog.close();
      dialog.remove();
    }
  }
  const notices = [document.getElementById('gone'), document.getElementById('elsewhere')];
  for (const el of notices) el.hidden = el.id !== which;
  for (const child of document.body.children) if (!notices.includes(child)) child.inert = which !== null;
  document.body.classList.toggle('gone', which !== null);
  drawChrome();
}

window.addEventListener('kestrilo-bridge-open', () => {
  state.connected = true;
  showNotice(null);
  drawChrome();
  send({type: 'ready'});
});
window.addEventListener('kestrilo-bridge-closed', () => {
  state.connected = false;
  drawChrome();
  if (!lostTimer && notice !== 'gone') lostTimer = setTimeout(() => showNotice('gone'), lostAfterMs);
});
window.addEventListener('kestrilo-bridge-elsewhere', () => {
  state.connected = false;
  showNotice('elsewhere');
});
window.addEventListener('kestrilo-bridge-gone', () => {
  state.connected = false;
  showNotice('gone');
});

document.querySelector('.sidebar').addEventListener('click', (event) => {
  const button = event.target.closest('[data-panel]');
  if (button) select(button.dataset.panel, false);
});
// Up and down move between the sections, as in a list.
document.querySelector('.sidebar').addEventListener('keydown', (event) => {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const buttons = [...document.querySelectorAll('.sidebar [data-panel]')];
  const at = buttons.indexOf(document.activeElement);
  if (at < 0) return;
  event.preventDefault();
  const next = buttons[(at + (event.key === 'ArrowDown' ? 1 : buttons.length - 1)) % buttons.length];
  next.focus();
  select(next.dataset.panel, false);
});
document.getElementById('enabled').addEventListener('change', (event) => {
  if (!state.settings) return;
  state.settings.enabled = event.target.checked;
  saveSettings();
  drawChrome();
});
document.getElementById('wb-close').addEventListener('click', () => {
  send({type: 'close'});
  window.dispatchEvent(new Event('kestrilo-window-closed'));
  // Where the browser keeps the page (a window it did not open by script),
  // what is left says that it is closed.
  showNotice('gone');
  window.close();
});
document.getElementById('wb-min').addEventListener('click', () => send({type: 'minimize'}));
document.getElementById('wb-max').addEventListener('click', () => send({type: 'maximize'}));
document.getElementById('titlebar').addEventListener('mousedown', (event) => {
  if (event.button === 0 && event.target === event.currentTarget) send({type: 'drag'});
});

setRedraw(redraw);
select(current, false);
drawChrome();
