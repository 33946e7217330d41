// What every browser test needs: the page host on the simulated desktop in a
// fresh folder (or the program itself from its bundle, beside the local
// account service), Debian's chromium with a fresh profile, and the desktop's
// control socket.
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import {chromium} from 'playwright-core';

const source = process.env.KESTRILO_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
export const artifacts = process.env.KESTRILO_ARTIFACTS || path.join(source, 'build', 'browser-artifacts');
const hostProgram = process.env.KESTRILO_PAGE_HOST || path.join(source, 'build', 'tests', 'browser', 'kestrilo-page-host');
const appProgram = process.env.KESTRILO_APP || path.join(source, 'build', 'Kestrilo.app', 'Contents', 'MacOS', 'Kestrilo');
const serviceProgram = process.env.KESTRILO_ACCOUNT_SERVICE ||
  path.join(source, 'build', 'tools', 'kestrilo-account-service');

// The page's sections, in the sidebar's order.
export const panels = ['mice', 'buttons', 'gestures', 'pausing', 'general', 'account', 'stats', 'updates'];
// A signed-in account with Google linked, and a newer version on offer: what
// shows every part of the Account and the Updates sections.
export const signedInAccount = {signedIn: true, email: 'ada@example.com', name: 'Ada', emailVerified: true,
  google: {email: 'ada@example.com'}, syncing: false, syncedAt: 1765000000000, error: null, server: 'https://account.invalid'};
export const updateOffered = {version: '0.1.0', state: 'available', available: '0.2.0', error: null};

export const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function jsonLine(line) {
  try { return JSON.parse(line); } catch { return undefined; }
}

// Lines a child prints, read as objects by `parse` (JSON by default; a line
// it answers nothing for is skipped), waited for by key.
class Lines {
  constructor(stream, parse = jsonLine, who = 'the page host') {
    this.seen = [];
    this.waiters = [];
    this.who = who;
    readline.createInterface({input: stream}).on('line', (line) => {
      const value = parse(line);
      if (value === null || typeof value !== 'object') return;
      this.seen.push(value);
      this.waiters = this.waiters.filter((w) => !(w.key in value && (w.resolve(value[w.key]), true)));
    });
  }
  // The next line with `key` printed after `after` lines (default: any not yet taken).
  next(key, timeout = 15000) {
    const found = this.seen.findIndex((v) => key in v && !v.taken);
    if (found >= 0) { this.seen[found].taken = true; return Promise.resolve(this.seen[found][key]); }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.who} printed no "${key}"`)), timeout);
      this.waiters.push({key, resolve: (v) => {
        clearTimeout(timer);
        const line = this.seen.findLast((s) => key in s);
        if (line) line.taken = true;
        resolve(v);
      }});
    });
  }
}

// `computers`: the other computers of the account, as the service lists
// them; `files`: JSON files to put into the data folder first (name to value).
export async function startHost({account, update, computers, files = {}} = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-page-'));
  const data = path.join(folder, 'data');
  fs.mkdirSync(data);
  for (const [name, value] of Object.entries(files)) fs.writeFileSync(path.join(data, name), JSON.stringify(value, null, 2));
  const args = ['--root', path.join(source, 'resources', 'wwwroot'), '--scenario', path.join(source, 'resources', 'sim', 'devices.json')];
  if (account) args.push('--account', JSON.stringify(account));
  if (update) args.push('--update', JSON.stringify(update));
  if (computers) args.push('--computers', JSON.stringify(computers));
  const child = spawn(hostProgram, args, {
    env: {...process.env, KESTRILO_DATA: data, HOME: folder, XDG_CONFIG_HOME: path.join(folder, 'config'),
      XDG_DATA_HOME: path.join(folder, 'share'), KESTRILO_DIAG: '1', DISPLAY: '', WAYLAND_DISPLAY: ''},
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = new Lines(child.stdout);
  const exited = childExit(child);
  const control = await lines.next('control');
  const host = {
    folder, data, lines, control, child,
    nextAddress: () => lines.next('open'),
    tell: (word) => child.stdin.write(`${word}\n`),
    settings: () => {
      try { return JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8')); } catch { return null; }
    },
    async stop() {
      await end(child, exited, () => child.stdin.end('quit\n'));
      keepLog(data);
      fs.rmSync(folder, {recursive: true, force: true});
    },
    // Ends it at once, as a crash would: nothing of a shutdown, no goodbye
    // to the page.
    async kill() {
      child.kill('SIGKILL');
      await exited;
      keepLog(data);
      fs.rmSync(folder, {recursive: true, force: true});
    },
  };
  return host;
}

// Asks a child to end (`ask`), and kills it when it has not within 10 s; its
// exit code, or the signal that ended it.
async function end(child, exited, ask) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode ?? child.signalCode;
  ask();
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  const code = await exited;
  clearTimeout(timer);
  return code;
}

function childExit(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
}

// The local account service on a free loopback port, its state in a fresh
// folder; `control` speaks to its routes (the request log, the outbox of
// e-mail codes, knobs).
export async function startAccountService() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-service-'));
  const child = spawn(serviceProgram, ['--data', folder, '--port', '0'], {stdio: ['ignore', 'pipe', 'ignore']});
  const exited = childExit(child);
  const lines = new Lines(child.stdout, (line) => {
    const listening = /^listening on (\S+)$/.exec(line);
    return listening ? {url: listening[1]} : undefined;
  }, 'the account service');
  const url = await lines.next('url');
  const service = {
    url, folder,
    async control(method, route, body) {
      const answer = await fetch(url + route, {method, body: body === undefined ? undefined : JSON.stringify(body)});
      const text = await answer.text();
      return text ? JSON.parse(text) : null;
    },
    // The requests it has seen, oldest first, as "METHOD /path".
    async requests() {
      return (await service.control('GET', '/_control/requests')).map((r) => `${r.method} ${r.path}`);
    },
    // The newest sign-in code mailed to `email`.
    async code(email) {
      const sent = (await service.control('GET', '/_control/outbox')).filter((m) => m.email === email);
      return sent.length ? sent[sent.length - 1].code : null;
    },
    async stop() {
      await end(child, exited, () => child.kill('SIGTERM'));
      fs.rmSync(folder, {recursive: true, force: true});
    },
  };
  return service;
}

// The program from its bundle as a sandbox computer of its own: a home,
// data and runtime folder in a fresh folder, no graphical session (so the
// settings window's one-time address is printed), the event tap and the
// virtual mice in use. `env` adds to its environment, `args` are its arguments.
// Each program's diagnostic log, kept beside the screenshots once it has
// ended, so that a failed run can be read afterwards.
const testFile = path.basename(process.argv[1] || 'browser', '.test.mjs');
let programsStarted = 0;
function keepLog(data) {
  const logs = path.join(artifacts, 'logs');
  fs.mkdirSync(logs, {recursive: true});
  programsStarted += 1;
  try {
    fs.copyFileSync(path.join(data, 'diag.log'), path.join(logs, `${testFile}-${programsStarted}.log`));
  } catch {
    // A program that ended before its log was made leaves none.
  }
}

export async function startKestrilo({env = {}, args = []} = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-app-'));
  const data = path.join(folder, 'data');
  const runtime = path.join(folder, 'run');
  fs.mkdirSync(data);
  fs.mkdirSync(runtime, {mode: 0o700});
  // The virtual mice, whatever the caller's environment chose.
  const {KESTRILO_HID: _real, ...inherited} = process.env;
  const child = spawn(appProgram, args, {
    env: {...inherited, HOME: folder, KESTRILO_DATA: data, KESTRILO_HOOKS: '1', KESTRILO_DIAG: '1',
      XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: path.join(folder, 'config'), XDG_DATA_HOME: path.join(folder, 'share'),
      XDG_CACHE_HOME: path.join(folder, 'cache'), DISPLAY: '', WAYLAND_DISPLAY: '', ...env},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = childExit(child);
  const said = (line) => {
    const open = /^Kestrilo settings: (\S+)$/.exec(line);
    if (open) return {open: open[1]};
    const control = /^kestrilo: control socket (.+)$/.exec(line);
    return control ? {control: control[1]} : undefined;
  };
  const output = new Lines(child.stdout, said, 'Kestrilo');
  const errors = new Lines(child.stderr, said, 'Kestrilo');
  let errorText = '';
  child.stderr.on('data', (chunk) => { errorText += chunk; });
  const control = await errors.next('control');
  const app = {
    folder, data, control,
    // What it wrote to its standard error so far.
    errorOutput: () => errorText,
    nextAddress: () => output.next('open'),
    file(name) {
      try { return JSON.parse(fs.readFileSync(path.join(data, name), 'utf8')); } catch { return null; }
    },
    settings: () => app.file('settings.json'),
    // The diagnostic log so far.
    log: () => {
      try { return fs.readFileSync(path.join(data, 'diag.log'), 'utf8'); } catch { return ''; }
    },
    // Once it has ended by itself (Quit): its exit code.
    async ended() {
      const code = await exited;
      keepLog(data);
      fs.rmSync(folder, {recursive: true, force: true});
      return code;
    },
    // Ends it as the system would (SIGTERM runs the shutdown); its exit code.
    async stop() {
      const code = await end(child, exited, () => child.kill('SIGTERM'));
      keepLog(data);
      fs.rmSync(folder, {recursive: true, force: true});
      return code;
    },
  };
  return app;
}

// A loopback address where nothing listens (a port just given back).
export async function deadAddress() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

// An X server of the test's own (Xvfb, without a window manager) on a
// display number it picks itself.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '1600x1000x24'],
    {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
  const exited = childExit(child);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number')), 20000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.on('error', reject);
  });
  return {display, stop: () => end(child, exited, () => child.kill('SIGTERM'))};
}

// A "chromium" for Kestrilo to find first in its PATH, which only notes the
// page it was asked to show (its last argument); `next()` answers the page's
// one-time address, read from that page as the browser would.
export function noteTakingBrowser() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-browser-'));
  const log = path.join(folder, 'asked');
  fs.writeFileSync(path.join(folder, 'chromium'), `#!/bin/sh\nfor a; do page=$a; done\nprintf '%s\\n' "$page" >> '${log}'\n`, {mode: 0o755});
  let taken = 0;
  return {
    path: `${folder}:${process.env.PATH}`,
    async next() {
      const line = await eventually(() => {
        const lines = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
        return lines.length > taken && lines[taken];
      }, 'Kestrilo to open its page in the browser');
      taken += 1;
      const page = decodeURIComponent(new URL(line.replace(/^--app=/, '')).pathname);
      return {argument: line, address: /location\.replace\("([^"]+)"\)/.exec(fs.readFileSync(page, 'utf8'))[1]};
    },
    remove: () => fs.rmSync(folder, {recursive: true, force: true}),
  };
}

// One request to the simulated desktop; its answer.
export function command(socketPath, request) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(socketPath);
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end >= 0) {
        socket.end();
        resolve(JSON.parse(buffer.slice(0, end)));
      }
    });
    socket.on('error', reject);
    socket.write(`${JSON.stringify(request)}\n`);
  });
}

// Polls `probe` (which answers a truthy value when done) without a fixed wait.
// The time-out only guards against a hang: a busy machine may take many
// seconds over a change that still comes, and CTest's time-out of the whole
// file is the bound that counts.
export async function eventually(probe, what, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Everything the page posted before now has been handled by the host, and
// what it answered has arrived: a message sent now is answered after them.
export async function settle(page) {
  const before = await page.evaluate(() => window.__received.filter((t) => t === 'status').length);
  await page.evaluate(() => window.webkit.messageHandlers.kestrilo.postMessage({type: 'setScroll'}));
  await page.waitForFunction((n) => window.__received.filter((t) => t === 'status').length > n, before);
}

// Run in the page before its own scripts: records the type of every message
// the page receives, in order, and the last message of each type.
export function recordMessages() {
  window.__received = [];
  window.__last = {};
  let receive = null;
  Object.defineProperty(window, 'kestriloReceive', {
    configurable: true,
    get() {
      return receive && ((m) => {
        window.__received.push(m.type);
        window.__last[m.type] = m;
        return receive(m);
      });
    },
    set(f) { receive = f; },
  });
}

// `display`: a browser with windows on that X display (else headless);
// `args`: more of its arguments.
export async function launchBrowser({colorScheme = 'light', viewport = {width: 1320, height: 840}, display, args = []} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: !display,
    args: [...chromiumFlags.filter((flag) => !display || flag !== '--headless'), ...args],
    env: display ? {...process.env, DISPLAY: display, WAYLAND_DISPLAY: ''} : undefined, colorScheme, viewport,
  });
  await context.addInitScript(recordMessages);
  const errors = [];
  context.on('weberror', (e) => errors.push(String(e.error())));
  return {
    context, errors,
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

export async function openPage(browser, address) {
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') browser.errors.push(m.text()); });
  await page.goto(address);
  try {
    await page.waitForFunction(() => window.__received.includes('state'));
  } catch (error) {
    // What the page got instead, for the reader of a failed run.
    const seen = await page.evaluate(() => ({title: document.title, received: window.__received,
      text: document.body?.innerText?.slice(0, 300)})).catch((e) => String(e));
    error.message += `\n  the page at ${page.url()}: ${JSON.stringify(seen)}\n  console errors: ${
      JSON.stringify(browser.errors)}`;
    throw error;
  }
  return page;
}

// Binds the back button's up-left shape to Ctrl+Shift+K, labelled "Kill
// line", in the action editor as a user would; answers the combination the
// editor recorded from the keys.
export async function bindKillLine(page) {
  await page.click('.sidebar [data-panel="buttons"]');
  await page.click('#tab-back');
  await page.click('#slot-back-upLeft');
  await page.selectOption('#edit-kind', 'keys');
  await page.click('#edit-record');
  await page.keyboard.press('Control+Shift+K');
  const recorded = await page.inputValue('#edit-combo');
  await page.fill('#edit-label', 'Kill line');
  await page.click('#edit-save');
  return recorded;
}

// Whether `settings` (a settings.json) hold that binding.
export function boundToKillLine(settings) {
  const shape = settings?.buttons?.back?.shapes?.upLeft;
  return shape?.type === 'keys' && shape.combo === 'Ctrl+Shift+K' && shape.label === 'Kill line';
}

// A PNG (as the browser's screenshots are: 8 bits a channel, RGB or RGBA,
// not interlaced) as {width, height, rgba}.
export function pixels(png) {
  const width = png.readUInt32BE(16), height = png.readUInt32BE(20);
  const [depth, type, interlace] = [png[24], png[25], png[28]];
  if (depth !== 8 || (type !== 2 && type !== 6) || interlace) throw new Error(`a PNG of depth ${depth}, type ${type}`);
  const parts = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') parts.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const channels = type === 6 ? 4 : 3;
  const stride = width * channels;
  const lines = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x += 1) {
      const byte = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? lines[y * stride + x - channels] : 0;
      const b = y ? lines[(y - 1) * stride + x] : 0;
      const c = x >= channels && y ? lines[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      lines[y * stride + x] = (byte + predicted) & 255;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    for (let k = 0; k < 3; k += 1) rgba[i * 4 + k] = lines[i * channels + k];
    rgba[i * 4 + 3] = channels === 4 ? lines[i * channels + 3] : 255;
  }
  return {width, height, rgba};
}

// The contrast of two sRGB colours, from 1 (the same) to 21 (black and white).
export function contrast([r1, g1, b1], [r2, g2, b2]) {
  const luminance = (r, g, b) => [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [l1, l2] = [luminance(r1, g1, b1), luminance(r2, g2, b2)].sort((x, y) => y - x);
  return (l1 + 0.05) / (l2 + 0.05);
}

// How many pixels of two pictures of one size differ so that an eye sees
// it: by a contrast of at least 3:1, as a control's state must.
export function visiblyChanged(before, after) {
  if (before.width !== after.width || before.height !== after.height) throw new Error('pictures of two sizes');
  let count = 0;
  for (let i = 0; i < before.rgba.length; i += 4) {
    if (contrast(before.rgba.subarray(i, i + 3), after.rgba.subarray(i, i + 3)) >= 3) count += 1;
  }
  return count;
}

export function screenshotPath(name) {
  fs.mkdirSync(artifacts, {recursive: true});
  return path.join(artifacts, `${name}.png`);
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    const listening = () => {
      server.off('error', failed);
      resolve(server.address().port);
    };
    const failed = (error) => {
      server.off('listening', listening);
      reject(error);
    };
    server.once('error', failed);
    server.once('listening', listening);
    server.listen(port, '127.0.0.1');
  });
}

// A relay between the page and its host, as a link that drops would be: the
// page is opened through it (`address`), its port standing for the host's
// in both directions (the same number of digits, so no length changes);
// down() cuts every connection through it and refuses new ones until up().
// stall() cuts the host's side only: the page's side stays open and what
// the page sends on it goes nowhere, as on a link a browser has not yet
// seen go (down() ends that side too).
export async function startRelay(openAddress) {
  const target = new URL(openAddress);
  const hostSide = `127.0.0.1:${target.port}`;
  const links = new Set();
  let refusing = false;
  let pageSide = '';
  const server = net.createServer((client) => {
    if (refusing) return client.destroy();
    const upstream = net.connect(Number(target.port), '127.0.0.1');
    const link = {client, upstream, stalled: false};
    links.add(link);
    const close = (socket) => () => {
      if (link.stalled && socket === upstream) return;
      client.destroy();
      upstream.destroy();
      links.delete(link);
    };
    for (const socket of [client, upstream]) {
      socket.on('close', close(socket));
      socket.on('error', close(socket));
    }
    client.on('data', (chunk) => {
      if (!link.stalled) upstream.write(Buffer.from(chunk.toString('latin1').replaceAll(pageSide, hostSide), 'latin1'));
    });
    upstream.on('data', (chunk) => {
      if (!link.stalled) client.write(Buffer.from(chunk.toString('latin1').replaceAll(hostSide, pageSide), 'latin1'));
    });
  });
  let port;
  do port = await listen(server, 0); while (String(port).length !== target.port.length && await new Promise(
    (resolve) => server.close(() => resolve(true))));
  pageSide = `127.0.0.1:${port}`;
  const cut = () => {
    for (const link of links) {
      link.client.destroy();
      link.upstream.destroy();
    }
    links.clear();
  };
  return {
    address: `http://${pageSide}${target.pathname}`,
    down() {
      refusing = true;
      cut();
    },
    up() { refusing = false; },
    stall() {
      refusing = true;
      for (const link of links) {
        link.stalled = true;
        link.upstream.destroy();
      }
    },
    stop: () => new Promise((resolve) => {
      cut();
      server.close(resolve);
    }),
  };
}

function frame(text) {
  const payload = Buffer.from(text);
  const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8,
    payload.length & 255]);
  return Buffer.concat([head, payload]);
}

// One frame of a client at the start of `buffer`: its opcode, unmasked
// payload and length; nothing while it is not whole.
function clientFrame(buffer) {
  if (buffer.length < 2) return null;
  let length = buffer[1] & 127;
  let at = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    at = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    at = 10;
  }
  const masked = (buffer[1] & 128) !== 0;
  const mask = masked ? buffer.subarray(at, at + 4) : null;
  if (masked) at += 4;
  if (buffer.length < at + length) return null;
  const payload = Buffer.from(buffer.subarray(at, at + length));
  if (mask) for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
  return {opcode: buffer[0] & 15, payload, length: at + length};
}

// Someone else's server on `port` once Kestrilo has let it go, speaking the
// bridge as Kestrilo does, without its proof: it takes every WebSocket
// upgrade and sends `says` at once. `upgrades` holds the address of each
// upgrade, `heard` every message the page sent, `closed` how many of its
// connections have ended.
export async function startStandIn(port, says) {
  const standIn = {upgrades: [], heard: [], closed: 0};
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('latin1');
        buffer = buffer.subarray(end + 4);
        const key = /^sec-websocket-key:\s*(\S+)/im.exec(head)?.[1];
        if (!key) return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
        standIn.upgrades.push(head.split(' ')[1]);
        const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
        socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
        upgraded = true;
        for (const text of says) socket.write(frame(text));
      }
      for (let next = clientFrame(buffer); next; next = clientFrame(buffer)) {
        buffer = buffer.subarray(next.length);
        if (next.opcode === 1 || next.opcode === 2) standIn.heard.push(next.payload.toString());
        if (next.opcode === 8) socket.end();
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      standIn.closed += 1;
    });
  });
  // As someone waiting for the port would: a connection of what held it may
  // keep it a moment after its end.
  for (const end = Date.now() + 5000; ;) {
    try {
      await listen(server, port);
      break;
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  standIn.stop = () => new Promise((resolve) => {
    for (const socket of sockets) socket.destroy();
    server.close(resolve);
  });
  return standIn;
}

// From now on, the page notes when its notice that Kestrilo has gone shows
// (window.__goneAt, in the clock of Date.now(), which node shares).
export async function noteWhenGone(page) {
  await page.evaluate(() => {
    const notice = document.getElementById('gone');
    window.__goneAt = 0;
    new MutationObserver(() => {
      if (!notice.hidden && !window.__goneAt) window.__goneAt = Date.now();
    }).observe(notice, {attributes: true, attributeFilter: ['hidden']});
  });
}
