// Every section and the action editor as axe-core (from this folder's own
// package.json) judges them, light and dark: no serious or critical fault,
// and headings that never skip a level. And the Statistics panel, which
// holds nothing to focus, scrolled from the keyboard alone at 800×600.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import {test} from 'node:test';
import {launchBrowser, openPage, startHost} from './support.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const panels = ['mice', 'buttons', 'gestures', 'pausing', 'general', 'account', 'stats', 'updates'];
const account = {signedIn: true, email: 'ada@example.com', name: 'Ada', emailVerified: true, google: {email: 'ada@example.com'},
  syncing: false, syncedAt: 1765000000000, error: null, server: 'https://account.invalid'};
const update = {version: '0.1.0', state: 'available', available: '0.2.0', error: null};
const now = Date.now();
const stats = {
  gestures: Object.fromEntries(Array.from({length: 12}, (_, i) =>
    [new Date(now - (12 - i) * 86400000).toISOString().slice(0, 10), {'gesture.down': i + 1, 'back.upLeft': 2, 'forward.tap': i % 3}])),
  battery: Object.fromEntries(['MX Master 3S', 'PRO X 2', 'Lift Vertical'].map((name) =>
    [name, [80, 76, 71, 90, 88].map((pct, i) => ({t: now - (5 - i) * 3600000, pct, charging: i === 3}))])),
};

// The faults axe finds on the page as it stands, as "rule (impact): the first elements".
async function faults(page) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => ({id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 4).map((n) => n.target.join(' '))})));
  return found.filter((v) => ['serious', 'critical'].includes(v.impact) || v.id === 'heading-order')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`);
}

for (const colorScheme of ['light', 'dark']) {
  test(`axe finds no serious fault in any section or in the editor, ${colorScheme}`, async () => {
    const host = await startHost({account, update, files: {'stats.json': stats}});
    const browser = await launchBrowser({colorScheme});
    try {
      const page = await openPage(browser, await host.nextAddress());
      await page.waitForFunction(() => window.__received.includes('games'));
      await page.locator('article.mouse').first().waitFor();
      const found = {};
      for (const panel of panels) {
        await page.click(`.sidebar [data-panel="${panel}"]`);
        if (panel === 'stats') await page.waitForSelector('#panel .chart');
        const seen = await faults(page);
        if (seen.length) found[panel] = seen;
      }
      await page.click('.sidebar [data-panel="buttons"]');
      await page.click('#slot-back-up');
      await page.waitForSelector('dialog.editor[open]');
      const seen = await faults(page);
      if (seen.length) found.editor = seen;
      assert.deepEqual(found, {});
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await host.stop();
    }
  });
}

test('the Statistics panel scrolls from the keyboard at 800×600', async () => {
  const host = await startHost({files: {'stats.json': stats}});
  const browser = await launchBrowser({viewport: {width: 800, height: 600}});
  try {
    const page = await openPage(browser, await host.nextAddress());
    await page.click('.sidebar [data-panel="stats"]');
    await page.waitForSelector('#panel .battery-history');
    const panel = page.locator('#panel');
    const reach = () => panel.evaluate((el) => el.scrollHeight - el.clientHeight);
    assert.ok(await reach() > 200, 'the panel is taller than the window');
    // From the last entry of the sidebar, the next Tab reaches the panel.
    await page.focus('.sidebar [data-panel="updates"]');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'panel');
    await page.keyboard.press('PageDown');
    await page.waitForFunction(() => document.getElementById('panel').scrollTop > 0);
    await page.keyboard.press('End');
    await page.waitForFunction(() => {
      const el = document.getElementById('panel');
      return Math.abs(el.scrollTop - (el.scrollHeight - el.clientHeight)) <= 1;
    });
    // The last battery chart is in view.
    const last = page.locator('#panel .battery-history').last();
    const [box, view] = [await last.boundingBox(), await panel.boundingBox()];
    assert.ok(box.y + box.height <= view.y + view.height + 1, `the last chart ends at ${box.y + box.height} of ${view.y + view.height}`);
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.getElementById('panel').scrollTop === 0);
  } finally {
    await browser.close();
    await host.stop();
  }
});
