// The settings page in Debian's Firefox ESR as well, driven over WebDriver
// BiDi by puppeteer-core: it opens and gets the program's first state, a
// setting changed on it is saved, a gesture on the virtual mouse is
// drawn live, and a slider step answered by the host leaves the page's
// controls in place. Left out where the machine has no firefox-esr.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import puppeteer from 'puppeteer-core';
import {command, eventually, recordMessages, screenshotPath, startHost} from './support.mjs';

const firefox = '/usr/bin/firefox-esr';
const mouse = {device: 'bolt', index: 1};

describe('settings page in Firefox ESR', {skip: !fs.existsSync(firefox) && 'no firefox-esr on this machine'}, () => {
  let host;
  let profile;
  let browser;
  let page;
  const errors = [];

  before(async () => {
    host = await startHost();
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-firefox-'));
    browser = await puppeteer.launch({browser: 'firefox', executablePath: firefox, headless: true,
      protocol: 'webDriverBiDi', userDataDir: profile, defaultViewport: {width: 1320, height: 840}});
    page = (await browser.pages())[0] ?? await browser.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.evaluateOnNewDocument(recordMessages);
    await page.goto(await host.nextAddress());
    await page.waitForFunction(() => window.__received.includes('state'), {timeout: 60000});
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    if (profile) fs.rmSync(profile, {recursive: true, force: true});
  });

  test('the page opens with the program\'s state, its mice and its games', async () => {
    await page.waitForFunction(() => window.__received.includes('games'), {timeout: 60000});
    const received = await page.evaluate(() => window.__received);
    assert.deepEqual(received.filter((t) => ['state', 'devices'].includes(t)).slice(0, 2), ['state', 'devices']);
    await page.waitForSelector('article.mouse');
    assert.equal(await page.$eval('#panel h1', (el) => el.textContent), 'Mice');
    assert.deepEqual(errors, []);
  });

  test('a switch turned on the page is saved to settings.json', async () => {
    await page.click('.sidebar [data-panel="gestures"]');
    await page.waitForSelector('#freeze-cursor');
    const before = await page.$eval('#freeze-cursor', (el) => el.checked);
    await page.click('#freeze-cursor');
    await eventually(() => host.settings()?.freezeCursor === !before, `freezeCursor ${!before} in settings.json`);
  });

  test('a gesture made on the virtual mouse is drawn live', async () => {
    await page.click('.sidebar [data-panel="gestures"]');
    await eventually(async () => JSON.stringify(await command(host.control, {command: 'hidMouse', ...mouse}))
      .includes('"cid":"0x00C3","diverted":true'), 'the gesture button to be diverted');
    await command(host.control, {command: 'hidPress', ...mouse, button: 'gesture'});
    await page.waitForSelector('#live-view:not([data-phase="idle"])');
    for (let i = 0; i < 8; i += 1) await command(host.control, {command: 'hidMove', ...mouse, dx: 0, dy: -60});
    await page.waitForSelector('#live-view[data-phase="move"], #live-view[data-phase="up"]');
    await command(host.control, {command: 'hidRelease', ...mouse, button: 'gesture'});
    await page.waitForSelector('#live-view[data-phase="up"][data-result="up"]');
    assert.match(await page.$eval('#live-result', (el) => el.textContent), /^Up/);
    await page.screenshot({path: screenshotPath('firefox-gesture-live')});
    assert.deepEqual(errors, []);
  });

  test('a resolution step from the keyboard is saved, and the host\'s answer leaves the slider and every control in place', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    await page.waitForSelector('article.mouse');
    const id = await page.$$eval('article.mouse', (cards) => cards.find((c) => c.textContent.includes('MX Master 3S')).dataset.id);
    const slider = `#dpi-${id}`;
    await page.waitForSelector(`${slider}:not([disabled])`);
    await page.focus(slider);
    const states = await page.evaluate(() => {
      window.__controls = [...document.querySelectorAll('#panel input, #panel select, #panel button, #panel article')];
      window.__focused = document.activeElement;
      return window.__received.filter((t) => t === 'state').length;
    });
    const start = await page.$eval(slider, (el) => Number(el.value));
    await page.keyboard.press('ArrowRight');
    const moved = await page.$eval(slider, (el) => Number(el.value));
    assert.ok(moved > start, `${moved} after ${start}`);
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === moved, `${moved} DPI in settings.json`);
    await page.waitForFunction((n) => window.__received.filter((t) => t === 'state').length > n, {}, states);
    await page.waitForFunction((v) => window.__last.devices.devices.some((m) => m.name === 'MX Master 3S' && m.dpi === v), {}, moved);
    const kept = await page.evaluate(() => ({
      focused: document.activeElement === window.__focused && window.__focused.isConnected,
      replaced: window.__controls.filter((el) => !el.isConnected).map((el) => el.id || el.localName),
      says: document.activeElement.getAttribute('aria-valuetext'),
    }));
    assert.deepEqual(kept, {focused: true, replaced: [], says: `${moved} DPI`});
  });
});
