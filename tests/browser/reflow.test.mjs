// The page in a window of 320 × 256 CSS px, what a 400 % zoom of an
// ordinary screen leaves: every section and the status line can be reached,
// no panel (nor the editor) scrolls sideways, nothing is cut off at the
// right, and each panel can be scrolled to its end; so can the notice that
// Kestrilo has gone. Pictures of each go to the artifacts.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {launchBrowser, openPage, panels, screenshotPath, signedInAccount, startHost, updateOffered} from './support.mjs';

const now = Date.now();
const stats = {
  gestures: Object.fromEntries(Array.from({length: 12}, (_, i) =>
    [new Date(now - (12 - i) * 86400000).toISOString().slice(0, 10), {'gesture.down': 1000 * i + 1, 'back.upLeft': 2, 'modeShift.paused': i}])),
  battery: {'MX Master 3S': [80, 76, 71, 90, 88].map((pct, i) => ({t: now - (5 - i) * 3600000, pct, charging: i === 3}))},
};

// Whether a user can bring `selector` into the window with the mouse wheel
// (turned over where it is, across) and hit it there; a script could scroll
// even what the user cannot.
async function reachable(page, selector) {
  await page.evaluate(() => {
    for (const el of [document.scrollingElement, ...document.querySelectorAll('*')]) el.scrollTop = 0;
  });
  const inView = () => page.$eval(selector, (el) => {
    const box = el.getBoundingClientRect();
    const [x, y] = [box.left + box.width / 2, box.top + box.height / 2];
    return box.width > 0 && box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth &&
      el.contains(document.elementFromPoint(x, y)) ? true : Math.min(Math.max(x, 1), innerWidth - 1);
  });
  for (let turn = 0; turn < 100; turn += 1) {
    const seen = await inView();
    if (seen === true) return true;
    await page.mouse.move(seen, 200);
    await page.mouse.wheel(0, 120);
  }
  return false;
}

// What of the page (or of `root`) overflows a window as narrow as this one,
// in words: what scrolls or is clipped sideways, and what reaches past the
// window's right edge (an element's box or a line of its text).
function overflowing(rootSelector) {
  const width = document.documentElement.clientWidth;
  const root = rootSelector ? document.querySelector(rootSelector) : document.body;
  const named = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}` +
    ` "${(el.textContent || '').trim().slice(0, 24)}"`;
  const found = [];
  if (document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth) {
    found.push(`the page scrolls sideways: ${document.scrollingElement.scrollWidth} px`);
  }
  for (const el of [root, ...root.querySelectorAll('*')]) {
    const style = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    // A chart scales to its box; what is heard only is out of sight on purpose.
    if (!box.width || !box.height || style.visibility !== 'visible' || el.closest('svg, .spoken')) continue;
    // Form fields scroll their own text; a box of a pixel is hidden on purpose.
    const field = ['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName);
    if (!field && el.clientWidth > 1 && style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) {
      found.push(`${named(el)} ${style.overflowX === 'hidden' || style.overflowX === 'clip' ? 'cuts' : 'scrolls'} ` +
        `${el.scrollWidth - el.clientWidth} px sideways`);
    }
    if (box.right > width + 0.5) found.push(`${named(el)} ends at ${Math.round(box.right)} px`);
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const right = Math.max(...[...range.getClientRects()].map((r) => r.right));
      if (right > width + 0.5) found.push(`the text "${node.textContent.trim().slice(0, 24)}" ends at ${Math.round(right)} px`);
    }
  }
  return found.slice(0, 8);
}

test('at 320 × 256 CSS px every section is reached, and no panel scrolls sideways or is cut at the right', async () => {
  const host = await startHost({account: signedInAccount, update: updateOffered, files: {'stats.json': stats}});
  const browser = await launchBrowser({viewport: {width: 320, height: 256}});
  let running = true;
  try {
    const page = await openPage(browser, await host.nextAddress());
    await page.waitForFunction(() => window.__received.includes('games'));
    await page.locator('article.mouse').first().waitFor();
    await page.waitForFunction(() => document.getElementById('status-line').textContent.startsWith('Kestrilo'));

    const found = {};
    for (const selector of [...panels.map((p) => `.sidebar [data-panel="${p}"]`), '#status-line', '#enabled']) {
      if (!await reachable(page, selector)) (found.unreached ??= []).push(selector);
    }
    for (const panel of panels) {
      // As a user would: the section scrolled to and clicked where it shows.
      await page.click(`.sidebar [data-panel="${panel}"]`);
      await page.waitForSelector(`.sidebar [data-panel="${panel}"][aria-current="page"]`);
      if (panel === 'stats') {
        await page.waitForSelector('#panel .chart');
        for (const summary of await page.locator('#panel .chart-values summary').all()) await summary.click();
      }
      const seen = await page.evaluate(overflowing, null);
      if (seen.length) found[panel] = seen;
      // The panel's end can be scrolled to.
      await page.evaluate(() => {
        const all = [...document.querySelectorAll('#panel *')].filter((el) => el.getBoundingClientRect().height > 0);
        all.at(-1).dataset.end = '';
      });
      if (!await reachable(page, '#panel [data-end]')) (found[panel] ??= []).push('its end cannot be scrolled to');
      await page.screenshot({path: screenshotPath(`${panel}-320`), fullPage: true});
    }
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#slot-back-up');
    await page.waitForSelector('dialog.editor[open]');
    const seen = await page.evaluate(overflowing, 'dialog.editor');
    if (seen.length) found.editor = seen;
    if (!await reachable(page, '#edit-save')) (found.editor ??= []).push('its Save button cannot be scrolled to');
    await page.screenshot({path: screenshotPath('editor-320')});
    await page.keyboard.press('Escape');
    assert.deepEqual(browser.errors, []);

    running = false;
    await host.kill();
    await page.waitForSelector('#gone:not([hidden])');
    const notice = await page.evaluate(overflowing, '#gone');
    if (notice.length) found.gone = notice;
    for (const part of ['#gone h1', '#gone p:last-of-type']) {
      if (!await reachable(page, part)) (found.gone ??= []).push(`${part} cannot be scrolled to`);
    }
    await page.screenshot({path: screenshotPath('gone-320')});
    assert.deepEqual(found, {});
  } finally {
    await browser.close();
    if (running) await host.stop();
  }
});
