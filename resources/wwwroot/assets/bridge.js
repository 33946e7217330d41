// The page's end of the bridge to Kestrilo. The host hands every message to
// window.kestriloReceive; the page posts its own through
// window.webkit.messageHandlers.kestrilo.postMessage. Both travel as JSON
// text over one WebSocket to the host that served this page. Nothing that
// arrives is ever run as script: it is parsed as JSON and handed over.

const base = location.pathname.slice(0, location.pathname.lastIndexOf('/') + 1);
const address = `ws://${location.host}${base}bridge`;
const outbox = [];
let socket = null;
let retry = 250;
let gone = false;

function deliver(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
  if (typeof window.kestriloReceive === 'function') window.kestriloReceive(message);
}

function connect() {
  if (gone) return;
  socket = new WebSocket(address);
  socket.addEventListener('open', () => {
    retry = 250;
    window.dispatchEvent(new Event('kestrilo-bridge-open'));
    while (outbox.length && socket.readyState === WebSocket.OPEN) socket.send(outbox.shift());
  });
  socket.addEventListener('message', (event) => {
    if (typeof event.data === 'string') deliver(event.data);
  });
  socket.addEventListener('close', () => {
    socket = null;
    window.dispatchEvent(new Event('kestrilo-bridge-closed'));
    if (gone) return;
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 5000);
  });
}

function post(body) {
  let text;
  try {
    text = JSON.stringify(body);
  } catch {
    return;
  }
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  else if (outbox.length < 64) outbox.push(text);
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
