// The statistics panel drawn from a statistics file of several days and the
// list of a signed-in account's two computers: gestures per day with its
// days and scale, the gestures by button and direction in the page's words,
// each mouse's battery as a line (one reading as a point), the values of
// each chart in a table, every number grouped alike, and the other computer
// beside this one. Its picture goes to the artifacts.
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

// The tables Chromium's accessibility tree gives a screen reader, in order,
// as [name, rows], each row the names of its cells.
async function tables(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {nodes} = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const below = (node, roles) => (node.childIds || []).flatMap((id) => {
      const child = byId.get(id);
      if (!child) return [];
      return !child.ignored && roles.includes(child.role?.value) ? [child] : below(child, roles);
    });
    return nodes.filter((n) => !n.ignored && n.role?.value === 'table').map((table) => [table.name?.value,
      below(table, ['row']).map((row) => below(row, ['columnheader', 'rowheader', 'cell']).map((cell) => cell.name?.value ?? ''))]);
  } finally {
    await cdp.detach();
  }
}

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

  test('each chart\'s values are in a table a screen reader reaches, open still when the panel is drawn anew', async () => {
    // Opened, and a message from Kestrilo before the disclosures' toggle
    // events have come.
    await page.evaluate(() => {
      for (const summary of document.querySelectorAll('#panel .chart-values summary')) summary.click();
      window.kestriloReceive(window.__last.stats);
    });
    assert.equal(await page.locator('#panel .chart-values:not([open])').count(), 0);
    const time = /^\d{1,2} [A-Z][a-z]{2} \d\d:\d\d$/;
    const found = (await tables(page)).filter(([name]) => /^(Gestures per day|Battery of (MX Master 2S|Lift Vertical))$/.test(name))
      .map(([name, rows]) => [name, rows.map(([head, ...cells]) => [time.test(head) ? 'a time' : head, ...cells])]);
    assert.deepEqual(found, [
      ['Gestures per day', [['Day', 'Gestures'], ['2 Mar', '15'], ['3 Mar', '27'], ['4 Mar', '0'], ['5 Mar', '8'], ['6 Mar', '13']]],
      ['Battery of Lift Vertical', [['Time', 'Battery'], ['a time', '64%']]],
      ['Battery of MX Master 2S', [['Time', 'Battery'], ['a time', '80%'], ['a time', '76%'], ['a time', '71%'],
        ['a time', '90%, charging'], ['a time', '88%']]],
      ['Gestures per day', [['Day', 'Gestures'], ['1 Mar', '1']]],
    ]);
  });

  test('every number of the panel is grouped in thousands, as its total is', async () => {
    const signedIn = await page.evaluate(() => window.__last.stats);
    try {
      await page.evaluate((stats) => window.kestriloReceive({type: 'stats', stats}), {
        gestures: {'2026-03-02': {'gesture.down': 12000, 'back.upLeft': 1000}, '2026-03-03': {'gesture.down': 345, 'forward.right': 212}},
        battery: {}});
      const panel = page.locator('#panel');
      assert.equal(await panel.locator('.big-number').textContent(), '13,557 gestures over 2 days');
      assert.deepEqual(await panel.locator('text.scale').allTextContents(), ['0', '10,000', '20,000']);
      assert.match(await panel.locator('svg.day-chart').getAttribute('aria-label'), /at most 13,000 gestures a day$/);
      assert.deepEqual(await panel.locator('.kind-count').allTextContents(), ['12,345', '1,000', '212']);
      for (const summary of await page.locator('#panel .chart-values:not([open]) summary').all()) await summary.click();
      assert.deepEqual((await tables(page)).find(([name]) => name === 'Gestures per day')?.[1],
        [['Day', 'Gestures'], ['2 Mar', '13,000'], ['3 Mar', '557']]);
    } finally {
      await page.evaluate((message) => window.kestriloReceive(message), signedIn);
    }
  });
});
