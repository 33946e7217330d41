// What every browser test needs: the page host on the simulated desktop in a
// fresh folder, Debian's chromium with a fresh profile, and the desktop's
// control socket.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {chromium} from 'playwright-core';

const source = process.env.KESTRILO_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
export const artifacts = process.env.KESTRILO_ARTIFACTS || path.join(source, 'build', 'browser-artifacts');
const hostProgram = process.env.KESTRILO_PAGE_HOST || path.join(source, 'build', 'tests', 'browser', 'kestrilo-page-host');

export const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Lines the host prints, waited for by key.
class Lines {
  constructor(stream) {
    this.seen = [];
    this.waiters = [];
    readline.createInterface({input: stream}).on('line', (line) => {
      let value;
      try { value = JSON.parse(line); } catch { return; }
      this.seen.push(value);
      this.waiters = this.waiters.filter((w) => !(w.key in value && (w.resolve(value[w.key]), true)));
    });
  }
  // The next line with `key` printed after `after` lines (default: any not yet taken).
  next(key, timeout = 15000) {
    const found = this.seen.findIndex((v) => key in v && !v.taken);
    if (found >= 0) { this.seen[found].taken = true; return Promise.resolve(this.seen[found][key]); }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the page host printed no "${key}"`)), timeout);
      this.waiters.push({key, resolve: (v) => {
        clearTimeout(timer);
        const line = this.seen.findLast((s) => key in s);
        if (line) line.taken = true;
        resolve(v);
      }});
    });
  }
}

export async function startHost({account, update, choose} = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-page-'));
  const data = path.join(folder, 'data');
  fs.mkdirSync(data);
  const args = ['--root', path.join(source, 'resources', 'wwwroot'), '--scenario', path.join(source, 'resources', 'sim', 'devices.json')];
  if (account) args.push('--account', JSON.stringify(account));
  if (update) args.push('--update', JSON.stringify(update));
  if (choose) args.push('--choose', choose);
  const child = spawn(hostProgram, args, {
    env: {...process.env, KESTRILO_DATA: data, HOME: folder, XDG_CONFIG_HOME: path.join(folder, 'config'),
      XDG_DATA_HOME: path.join(folder, 'share'), KESTRILO_DIAG: '1', DISPLAY: '', WAYLAND_DISPLAY: ''},
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = new Lines(child.stdout);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const control = await lines.next('control');
  const host = {
    folder, data, lines, control, child,
    nextAddress: () => lines.next('open'),
    tell: (word) => child.stdin.write(`${word}\n`),
    settings: () => {
      try { return JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8')); } catch { return null; }
    },
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end('quit\n');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(folder, {recursive: true, force: true});
    },
  };
  return host;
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
export async function eventually(probe, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function launchBrowser({colorScheme = 'light', viewport = {width: 1320, height: 840}} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: chromiumFlags, colorScheme, viewport,
  });
  // Records the type of every message the page receives, in order.
  await context.addInitScript(() => {
    window.__received = [];
    let receive = null;
    Object.defineProperty(window, 'kestriloReceive', {
      configurable: true,
      get() { return receive && ((m) => { window.__received.push(m.type); return receive(m); }); },
      set(f) { receive = f; },
    });
  });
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
  await page.waitForFunction(() => window.__received.includes('state'));
  return page;
}

export function screenshotPath(name) {
  fs.mkdirSync(artifacts, {recursive: true});
  return path.join(artifacts, `${name}.png`);
}
