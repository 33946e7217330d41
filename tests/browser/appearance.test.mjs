// What shows a control's state where the page's own colours are not what
// the user sees: in forced colours (a high-contrast theme) every switch, the
// chosen wheel mode and the bars of the battery and of the statistics still
// show on from off, full from empty; the focus ring of the wheel mode stands
// out from its checked segment; with reduced motion nothing moves. Each is
// judged on pictures of the control, as an eye would.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, openPage, panels, pixels, screenshotPath, startHost, visiblyChanged} from './support.mjs';

const now = Date.now();
const stats = {
  gestures: {[new Date(now).toISOString().slice(0, 10)]: {'gesture.down': 30, 'back.upLeft': 6}},
  battery: {'MX Master 3S': [{t: now - 3600000, pct: 70, charging: false}]},
};

// The control as it shows, with a margin round it for a ring outside it.
async function picture(page, selector, margin = 5) {
  const box = await page.locator(selector).boundingBox();
  return pixels(await page.screenshot({clip: {x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin,
    height: box.height + 2 * margin}}));
}

// How many pixels of `selector` visibly differ between its two states, into
// which `put` (run in the page on the element) puts it: put(el, false), and
// put(el, true).
async function changedBy(page, selector, put) {
  await page.$eval(selector, put, false);
  const before = await picture(page, selector);
  await page.$eval(selector, put, true);
  return visiblyChanged(before, await picture(page, selector));
}

const switched = (input, on) => { input.checked = on; };
const freeSpin = (group, on) => { group.querySelector(`input[value="${on ? 'free' : 'ratchet'}"]`).checked = true; };
// A battery's level or a statistics bar's share, at none or at all.
const filled = (bar, full) => {
  for (const property of ['--level', '--share']) bar.firstElementChild.style.setProperty(property, full ? '100%' : '0%');
};

describe('the page in forced colours', () => {
  let host;
  let browser;
  let page;
  let mouse;

  before(async () => {
    host = await startHost({files: {'stats.json': stats}});
    browser = await launchBrowser();
    page = await openPage(browser, await host.nextAddress());
    await page.emulateMedia({forcedColors: 'active', reducedMotion: 'reduce'});
    await page.locator('article.mouse:not(.offline) .segmented').first().waitFor();
    mouse = await page.$eval('article.mouse:not(.offline):has(.segmented)', (el) => el.dataset.id);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('each switch shows on apart from off', async () => {
    const switches = {mice: ['#enabled', `#invertScroll-${mouse}`, `#auto-${mouse}`], general: ['#open-at-login', '#auto-update']};
    const seen = {};
    for (const [panel, selectors] of Object.entries(switches)) {
      await page.click(`.sidebar [data-panel="${panel}"]`);
      for (const selector of selectors) {
        await page.waitForSelector(selector);
        seen[selector] = await changedBy(page, selector, switched);
      }
      await page.screenshot({path: screenshotPath(`${panel}-forced-colors`)});
    }
    // The knob alone is some 250 pixels.
    assert.deepEqual(Object.entries(seen).filter(([, n]) => n < 150), []);
  });

  test('the chosen wheel mode shows which it is', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const group = `article[data-id="${mouse}"] .segmented`;
    const n = await changedBy(page, group, freeSpin);
    assert.ok(n > 300, `${n} pixels tell Ratchet from Free spin`);
  });

  test('the battery and the bars of the statistics show how full they are', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const battery = `article[data-id="${mouse}"] .battery-bar`;
    await page.waitForSelector(battery);
    const levelShown = await changedBy(page, battery, filled);
    await page.click('.sidebar [data-panel="stats"]');
    const bar = '#panel .kind:first-child .kind-bar';
    await page.waitForSelector(bar);
    const shareShown = await changedBy(page, bar, filled);
    await page.screenshot({path: screenshotPath('stats-forced-colors')});
    assert.ok(levelShown > 150 && shareShown > 400, `the battery's fill: ${levelShown} pixels, the bar's: ${shareShown}`);
  });
});

describe('the page with its own colours', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost({});
    browser = await launchBrowser();
    page = await openPage(browser, await host.nextAddress());
    await page.locator('article.mouse:not(.offline) .segmented').first().waitFor();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the focus ring of the wheel mode stands out from its checked segment', async () => {
    const mouse = await page.$eval('article.mouse:not(.offline):has(.segmented)', (el) => el.dataset.id);
    const group = `article[data-id="${mouse}"] .segmented`;
    // From the switch after it, as the keyboard gets there.
    await page.focus(`#auto-${mouse}`);
    const before = await picture(page, group);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.matches('.segmented input:checked:focus-visible')), true);
    const n = visiblyChanged(before, await picture(page, group));
    assert.ok(n > 200, `the ring changes ${n} pixels visibly`);
  });

  test('with reduced motion nothing on any panel moves, not even a switch\'s knob', async () => {
    await page.emulateMedia({reducedMotion: 'reduce'});
    const moving = {};
    for (const panel of panels) {
      await page.click(`.sidebar [data-panel="${panel}"]`);
      await page.waitForSelector(`.sidebar [data-panel="${panel}"][aria-current="page"]`);
      const seen = await page.evaluate(() => [...document.querySelectorAll('*')].flatMap((el) => [null, '::before', '::after']
        .filter((pseudo) => {
          const style = getComputedStyle(el, pseudo);
          const times = `${style.transitionDuration},${style.animationDuration}`.split(',').map((t) => parseFloat(t) || 0);
          return Math.max(...times) > 0;
        })
        .map((pseudo) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${pseudo ?? ''}`)));
      if (seen.length) moving[panel] = seen.slice(0, 5);
    }
    assert.deepEqual(moving, {});
  });
});
