// What every panel shares: what the host last said, the road back to it,
// and the values the user set that the host has not confirmed yet. The
// panels and app.js import this; it imports none of them.

export const state = {
  settings: null,
  status: null,
  devices: [],
  resolutions: {},  // by mouse id: "choices" (runs of [from, to, step]) and "refused"
  games: null,
  gameDefaults: [],  // the games Kestrilo knows by name: {exe, title}
  account: null,
  accountResult: null,
  update: null,
  stats: null,
  maximized: false,
  windowButtons: false,  // the host acts on the window that shows the page
  connected: false,
  received: [],  // the types of the messages in the order they came (for the tests)
};

export function send(message) {
  window.webkit?.messageHandlers?.kestrilo?.postMessage(message);
}

// Sends the whole settings after a change made on the page.
export function saveSettings() {
  if (state.settings) send({type: 'save', settings: state.settings});
}

const waiting = {picked: [], gamePicked: []};

// Runs `callback` with the next answer of this kind ("picked", "gamePicked").
export function awaitAnswer(kind, callback) {
  waiting[kind].push(callback);
}

// Hands an answer to the one waiting for it (app.js, as it arrives).
export function answered(kind, value) {
  const callback = waiting[kind].shift();
  if (callback) callback(value);
}

// Draws a panel anew when it is the one shown; app.js supplies the drawing.
let drawPanel = () => {};
export function redraw(which) {
  drawPanel(which);
}
export function setRedraw(draw) {
  drawPanel = draw;
}

// A value the user chose that the host answers with a message of its own
// ("state" after "setDevice", "status" after "setScroll") stays the user's
// until the host holds it: an answer to an earlier change of the same
// control (a quick run of slider steps) would otherwise draw the control
// back and lose the steps after it. Each change waits for one answer; the
// value is the host's again once the host shows it, or once every change
// has been answered (the host kept something else: that is the truth).
const unconfirmed = new Map();

// Keeps `value` for `key` until the host's `read()` shows it; `answer` is
// the type of the message that answers the change.
export function hold(key, value, answer, read) {
  const entry = unconfirmed.get(key);
  unconfirmed.set(key, {value, answer, read, outstanding: (entry?.outstanding ?? 0) + 1});
}

// The user's value for `key` while it is not confirmed, else `host`.
export function held(key, host) {
  return unconfirmed.has(key) ? unconfirmed.get(key).value : host;
}

// After a message of `type` from the host has been taken in.
export function hostAnswered(type) {
  for (const [key, entry] of unconfirmed) {
    if (entry.answer !== type) continue;
    entry.outstanding -= 1;
    if (entry.outstanding <= 0 || same(entry.read(), entry.value)) unconfirmed.delete(key);
  }
}

function same(a, b) {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

// What a screen reader is told as it happens. The panels are drawn anew on
// every message, and a live element drawn anew with its words already in is
// said again by some readers and not at all by others; so the words go into
// one of two elements that are there from the start, each time as a new line
// (the same words again are news again).
// While a modal dialog is open the rest of the page is hidden from a screen
// reader, so the dialog's own pair of such elements takes the words.
export function say(text, urgently = false) {
  const dialog = document.querySelector('dialog[open]');
  const el = dialog?.querySelector(urgently ? '.spoken[role="alert"]' : '.spoken[role="status"]') ??
    document.getElementById(urgently ? 'said-urgently' : 'said');
  if (!el || !text) return;
  const line = document.createElement('p');
  line.textContent = text;
  el.replaceChildren(line);
}

// Says what a panel shows under `key` when it is not what was last said for
// it; null when it shows nothing (so the same words later are said again).
const spoken = new Map();
export function sayOnce(key, text, urgently = false) {
  if (!text) {
    spoken.delete(key);
    return;
  }
  if (spoken.get(key) === text) return;
  spoken.set(key, text);
  say(text, urgently);
}

export function toast(text) {
  const el = document.getElementById('toast');
  el.textContent = text;
  el.classList.add('shown');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => el.classList.remove('shown'), 2600);
}

// The words for an account failure's code word; `retryAfter`, in seconds,
// when the service said when to try again.
export function accountErrorText(code, retryAfter) {
  const words = {
    offline: 'The account service cannot be reached. Check the network connection and try again.',
    expired: 'Your sign-in has expired. Please sign in again.',
    not_signed_in: 'Please sign in first.',
    invalid_request: 'That request was not accepted.',
    invalid_email: 'That does not look like an e-mail address.',
    invalid_code: 'That code is not right, or it is no longer valid. Check it, or ask for a new one.',
    timeout: 'The sign-in took too long.',
    signin_failed: 'The sign-in did not succeed.',
    bad_response: 'The account service gave an answer Kestrilo does not understand.',
    conflict: 'The settings changed elsewhere at the same time.',
    too_large: 'The settings are too large for the account service to keep.',
    http_413: 'The settings are too large for the account service to keep.',
    reply_too_large: 'The settings the account service sent are larger than it keeps for anyone, so Kestrilo left them unread. Your settings here are unchanged.',
  };
  const later = Number.isInteger(retryAfter) && retryAfter > 0
    ? ` Try again in ${retryAfter === 1 ? 'a second' : retryAfter < 120 ? `${retryAfter} seconds` : `${Math.ceil(retryAfter / 60)} minutes`}.`
    : '';
  if (words[code]) return words[code] + later;
  if (code === 'http_429' || code === 'rate_limited') return `The account service is busy with too many requests.${later || ' Try again in a while.'}`;
  if (/^http_5\d\d$/.test(code)) return `The account service has a problem of its own right now.${later || ' Try again later.'}`;
  if (/^http_\d+$/.test(code)) return `The account service refused the request.${later}`;
  return `The account service did not take the request.${later}`;
}
