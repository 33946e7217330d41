// The page's end of the bridge to Kestrilo. The host hands every message to
// window.kestriloReceive; the page posts its own through
// window.webkit.messageHandlers.kestrilo.postMessage. Both travel as JSON
// text over one WebSocket to the host that served this page. Nothing that
// arrives is ever run as script: it is parsed as JSON and handed over.

const base = location.pathname.slice(0, location.pathname.lastIndexOf('/') + 1);
const address = `ws://${location.host}${base}bridge`;
// How long a connection has to prove that it is Kestrilo's before it is
// closed as a lost one, and how often a lost bridge is tried again.
const proofWithinMs = 5000;
const retryAtMostMs = 1000;

// The key that Kestrilo put into this page when it served it. It never
// leaves the page: each connection's first message must be its HMAC of the
// nonce that the page chose for that connection, so no one but the program
// that served the page, not even another user who takes the port once it
// has gone, is believed or told anything.
const keyElement = document.querySelector('meta[name="kestrilo-bridge-key"]');
const keyText = keyElement ? keyElement.content : '';
keyElement?.remove();
const key = keyText && window.crypto?.subtle
  ? crypto.subtle.importKey('raw', new TextEncoder().encode(keyText), {name: 'HMAC', hash: 'SHA-256'}, false, ['verify'])
    .catch(() => null)
  : Promise.resolve(null);

// Messages waiting for a connection, as {type, text}.
const outbox = [];
const outboxAtMost = 64;
// A change counts as taken only once the host's answer to it has come: a
// browser may go on calling a socket open for a while after its link has
// gone (WebKit does for about a tenth of a second), and what is sent on it
// then goes nowhere. So what was sent on a connection and not answered when
// it ends is sent again, first, on the next one. Each kind is answered by
// one message of its own kind, in the order sent; "ready" is only counted
// (it is said anew on every connection). One the host sends of itself (a
// sync's "state") may be taken for an answer, but only on a link that still
// carries what the page sent before it.
const answerOf = {save: 'status', setDevice: 'state', setScroll: 'status', ready: 'state'};
const sentAgain = new Set(['save', 'setDevice', 'setScroll']);
let unanswered = [];
let socket = null;
let proven = false;
let retry = 250;
let gone = false;

function randomHex(bytes) {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
}

function parsed(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return null;
  return message;
}

// Whether `text` is the proof of the connection opened with `nonce`.
async function proves(text, nonce) {
  const message = parsed(text);
  if (!message || message.type !== 'proof' || typeof message.proof !== 'string' ||
      !/^[0-9a-f]{64}$/.test(message.proof)) return false;
  const verifier = await key;
  if (!verifier) return false;
  const digest = new Uint8Array(message.proof.match(/../g).map((pair) => parseInt(pair, 16)));
  return crypto.subtle.verify('HMAC', verifier, digest, new TextEncoder().encode(nonce));
}

// Kestrilo is gone for good: it said goodbye, or someone else answers on
// its port with what is not the proof. Nothing is tried again.
function giveUp() {
  if (gone) return;
  gone = true;
  outbox.length = 0;
  unanswered = [];
  if (socket) socket.close();
  window.dispatchEvent(new Event('kestrilo-bridge-gone'));
}

function deliver(text) {
  const message = text === null ? null : parsed(text);
  if (!message) return;
  if (message.type === 'goodbye') return giveUp();
  const answered = unanswered.findIndex((sent) => answerOf[sent.type] === message.type);
  if (answered >= 0) unanswered.splice(answered, 1);
  if (typeof window.kestriloReceive === 'function') window.kestriloReceive(message);
}

function connect() {
  if (gone) return;
  const nonce = randomHex(32);
  const current = new WebSocket(`${address}?nonce=${nonce}`);
  socket = current;
  proven = false;
  let proofTimer = 0;
  // The first message is checked before any other is looked at; what comes
  // meanwhile waits for the verdict.
  let checking = false;
  const waiting = [];
  let opened = false;
  current.addEventListener('open', () => {
    opened = true;
    // Silence proves nothing either way: a Kestrilo starved of the processor
    // on a busy machine says nothing for a while, as a squatter may. So the
    // connection goes as a lost one does and is tried again; nothing was
    // sent on it, and nothing will be before a proof.
    proofTimer = setTimeout(() => { if (socket === current && !proven) current.close(); }, proofWithinMs);
  });
  current.addEventListener('message', (event) => {
    if (socket !== current || gone) return;
    const text = typeof event.data === 'string' ? event.data : null;
    if (proven) return deliver(text);
    if (checking) return void waiting.push(text);
    checking = true;
    proves(text, nonce).catch(() => false).then((ok) => {
      if (socket !== current || gone) return;
      if (!ok) return giveUp();
      clearTimeout(proofTimer);
      proven = true;
      retry = 250;
      // What the page did while the bridge was down goes first, so that
      // Kestrilo's answer to "ready" already holds it.
      while (outbox.length && current.readyState === WebSocket.OPEN) transmit(current, outbox.shift());
      window.dispatchEvent(new Event('kestrilo-bridge-open'));
      for (const later of waiting.splice(0)) if (socket === current && !gone) deliver(later);
    });
  });
  current.addEventListener('close', () => {
    clearTimeout(proofTimer);
    if (socket !== current) return;
    socket = null;
    proven = false;
    requeue();
    const tryAgain = (what) => {
      window.dispatchEvent(new Event(what));
      if (gone) return;
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, retryAtMostMs);
    };
    // A connection refused before it opened, while the program that served
    // this page still serves it, is one that another page holds (Kestrilo
    // speaks to one page at a time); it is tried again all the same, so this
    // page takes over once that one lets go.
    if (opened || gone) return tryAgain('kestrilo-bridge-closed');
    heldElsewhere().then((held) => {
      if (socket === null) tryAgain(held && !gone ? 'kestrilo-bridge-elsewhere' : 'kestrilo-bridge-closed');
    });
  });
}

// Whether the program that served this page still serves it: its page as it
// is served now carries the same key. Someone else on the port could answer
// the address, but not with the key.
async function heldElsewhere() {
  if (!keyText) return false;
  try {
    const answer = await fetch(`${base}index.html`, {cache: 'no-store', credentials: 'omit', redirect: 'error'});
    if (!answer.ok) return false;
    const served = new DOMParser().parseFromString(await answer.text(), 'text/html');
    return served.querySelector('meta[name="kestrilo-bridge-key"]')?.content === keyText;
  } catch {
    return false;
  }
}

function transmit(current, message) {
  current.send(message.text);
  if (!answerOf[message.type]) return;
  unanswered.push(message);
  if (unanswered.length > outboxAtMost) unanswered.shift();
}

// What the connection that ended took without an answer goes first on the
// next one, before what was done while there was none.
function requeue() {
  const again = unanswered.filter((sent) => sentAgain.has(sent.type));
  unanswered = [];
  outbox.unshift(...again);
  // Past the bound the newest goes, as post() drops it when the outbox is full.
  if (outbox.length > outboxAtMost) outbox.splice(outboxAtMost);
}

function post(body) {
  if (gone) return;
  let text;
  try {
    text = JSON.stringify(body);
  } catch {
    return;
  }
  const message = {type: body?.type, text};
  if (socket && proven && socket.readyState === WebSocket.OPEN) transmit(socket, message);
  else if (outbox.length < outboxAtMost) outbox.push(message);
}

// Only the page itself, never a frame inside another page, speaks to the host.
if (window.top === window) {
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({messageHandlers: Object.freeze({kestrilo: Object.freeze({postMessage: post})})}),
    writable: false,
    configurable: false,
  });
  connect();
}

// The window is closing for good: stop reconnecting.
window.addEventListener('kestrilo-window-closed', () => {
  gone = true;
  if (socket) socket.close();
});

// Links to other sites open in the system's browser, never in this window.
document.addEventListener('click', (event) => {
  const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
  if (!link) return;
  const target = new URL(link.href, location.href);
  if (target.origin === location.origin) return;
  event.preventDefault();
  if (target.protocol === 'http:' || target.protocol === 'https:') window.open(target.href, '_blank', 'noopener,noreferrer');
});
