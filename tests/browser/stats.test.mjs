// The statistics panel drawn from a statistics file of several days and the
// list of a signed-in account's two computers: gestures per day with its
// days and scale, the gestures by button and direction in the page's words,
// each mouse's battery as a line (one reading as a point), and the other
// computer beside this one. Its picture goes to the artifacts.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, openPage, screenshotPath, startHost} from './support.mjs';

const hour = 3600000;
const now = Date.now();
// Battery readings are recent: the store keeps 30 days of them.
const stats = {
  gestures: {
    '2026-03-02': {'gesture.down': 12, 'back.upLeft': 3},
    '2026-03-03': {'gesture.down': 20, 'gesture.tap': 5, 'forward.right': 2},
    // no gestures on the 4th
    '2026-03-05': {'gesture.down': 7, 'gesture.paused': 1},
    '2026-03-06': {'back.upLeft': 9, 'modeShift.tap': 4},
  },
  battery: {
    'MX Master 2S': [80, 76, 71, 90, 88].map((pct, i) => ({t: now - (5 - i) * 24 * hour, pct, charging: i === 3})),
    'Lift Vertical': [{t: now - 2 * hour, pct: 64, charging: false}],
  },
};
const studio = {id: 'a3d1e0f2-7c61-4c8e-9b1a-2f4f8d5e6b70', name: 'Studio PC', platform: 'windows',
  updatedAt: '2026-03-06T18:00:00.000Z',
  stats: {gestures: {'2026-03-01': {'gesture.left': 1}}, battery: {}}};
const account = {signedIn: true, email: 'ada@example.com', name: 'Ada', emailVerified: true, google: null,
  syncing: false, syncedAt: null, error: null, server: 'https://account.invalid'};

describe('statistics panel', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost({account, computers: [studio], files: {'stats.json': stats}});
    browser = await launchBrowser();
    page = await openPage(browser, await host.nextAddress());
    await page.click('.sidebar [data-panel="stats"]');
    await page.waitForSelector('#panel .computer');
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('this computer and the other one of the account stand side by side', async () => {
    const cards = page.locator('#panel .computer');
    assert.equal(await cards.count(), 2);
    assert.match(await cards.nth(0).locator('h2').textContent(), /^This machine\s*This computer$/);
    assert.equal(await cards.nth(1).locator('h2').textContent(), 'Studio PC');
    assert.match(await cards.nth(1).locator('p.sub').first().textContent(), /^Kestrilo for Windows · updated \d+ Mar \d\d:\d\d$/);
    const [a, b] = [await cards.nth(0).boundingBox(), await cards.nth(1).boundingBox()];
    assert.equal(a.y, b.y);
    assert.ok(b.x >= a.x + a.width, 'the other computer stands to the right');
    assert.equal(await page.textContent('#panel .computers-line'), 'This computer and 1 other computer of your account.');
    assert.deepEqual(browser.errors, []);
  });

  test('gestures per day cover every stored day, labelled, on a scale', async () => {
    const chart = page.locator('#panel .computer.self svg.day-chart');
    const bars = await chart.locator('rect.bar').evaluateAll((rects) => rects.map((r) => [r.dataset.day, Number(r.dataset.count)]));
    assert.deepEqual(bars, [['2026-03-02', 15], ['2026-03-03', 27], ['2026-03-04', 0], ['2026-03-05', 8], ['2026-03-06', 13]]);
    const days = await chart.locator('text.day').allTextContents();
    assert.equal(days[0], '2 Mar');
    assert.equal(days[days.length - 1], '6 Mar');
    // The scale runs from 0 to a round number above the busiest day.
    assert.deepEqual(await chart.locator('text.scale').allTextContents(), ['0', '25', '50']);
    const heights = await chart.locator('rect.bar').evaluateAll((rects) => rects.map((r) => Number(r.getAttribute('height'))));
    assert.ok(heights[1] > heights[0] && heights[2] === 0, heights.join(', '));
    assert.equal(await page.locator('#panel .computer.self .big-number').textContent(), '63 gestures over 5 days');
    assert.equal(await page.locator('#panel .computer:not(.self) .big-number').textContent(), '1 gesture over 1 day');
  });

  test('the gestures by button and direction are named as the page names them, most used first', async () => {
    const kinds = await page.locator('#panel .computer.self .kind').evaluateAll((rows) => rows.map((r) =>
      [r.querySelector('.kind-name').textContent, Number(r.querySelector('.kind-count').textContent)]));
    assert.deepEqual(kinds, [
      ['Gesture button · Down', 39], ['Back button · Up then Left', 12], ['Gesture button · Tap', 5],
      ['Wheel-mode button · Tap', 4], ['Forward button · Right', 2], ['Gesture button · Let through while paused', 1]]);
  });

  test('each mouse\'s battery is a line over time, and a single reading a point', async () => {
    const history = (name) => page.locator('#panel .computer.self .battery-history', {hasText: name});
    const master = history('MX Master 2S');
    const line = await master.locator('polyline.battery-line').getAttribute('points');
    assert.equal(line.trim().split(/\s+/).length, 5);
    assert.equal(await master.locator('circle.reading.charging').count(), 1);
    assert.match(await master.locator('.battery-head .sub').textContent(), /^88% at the last of 5 readings$/);
    const lift = history('Lift Vertical');
    assert.equal(await lift.locator('polyline').count(), 0);
    assert.equal(await lift.locator('circle.reading').count(), 1);
    assert.match(await lift.locator('.battery-head .sub').textContent(), /^64% at the last of 1 reading$/);
    assert.deepEqual(await lift.locator('text.scale').allTextContents(), ['0%', '50%', '100%']);
    // The whole panel in one picture: the window as tall as the panel.
    const height = await page.evaluate(() => document.getElementById('panel').scrollHeight + 60);
    await page.setViewportSize({width: 1320, height});
    await page.screenshot({path: screenshotPath('statistics')});
    await page.setViewportSize({width: 1320, height: 840});
  });
});
