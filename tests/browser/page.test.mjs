// The settings page in Chromium against the page host on the simulated
// desktop: loading, the order of the first messages, edits that reach the
// settings file and the virtual mouse, and the live gesture view.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {bindKillLine, boundToKillLine, command, eventually, launchBrowser, openPage, screenshotPath, settle, startHost}
  from './support.mjs';

const account = {signedIn: false, email: null, name: null, emailVerified: false, google: null, syncing: false,
  syncedAt: null, error: null, server: 'https://account.invalid'};
const update = {version: '0.1.0', state: 'upToDate', available: null, error: null};

describe('settings page', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost({account, update});
    browser = await launchBrowser();
    page = await openPage(browser, await host.nextAddress());
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('ready brings state, window, devices, account and update, and the games after them', async () => {
    await page.waitForFunction(() => window.__received.includes('games'));
    const received = await page.evaluate(() => window.__received);
    const first = received.filter((t) => ['state', 'window', 'devices', 'account', 'update', 'games'].includes(t));
    assert.deepEqual(first.slice(0, 5), ['state', 'window', 'devices', 'account', 'update']);
    assert.ok(first.indexOf('games') > 4, `games came at ${first.indexOf('games')}`);
    assert.equal(await page.title(), 'Kestrilo');
    assert.deepEqual(browser.errors, []);
  });

  test('the mice are listed with their photos', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    await card.waitFor();
    const photo = card.locator('img.photo');
    await eventually(() => photo.evaluate((img) => img.complete && img.naturalWidth > 0), 'the photo to load');
  });

  test('the mice panel without a mouse says where to look when a plugged receiver stays missing', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    await page.evaluate(() => {
      window.__mice = window.__last.devices;
      window.kestriloReceive({...window.__mice, devices: []});
    });
    const empty = page.locator('.mouse.placeholder');
    await empty.waitFor();
    assert.match(await empty.innerText(),
      /standard error and diag\.log say why, most often a missing udev rule \(70-kestrilo\.rules\)/);
    await page.evaluate(() => window.kestriloReceive(window.__mice));
    await page.locator('article.mouse', {hasText: 'MX Master 3S'}).first().waitFor();
  });

  test('the pointer-speed slider writes the virtual mouse', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const slider = card.locator('input[type="range"][id^="dpi-"]');
    await eventually(() => slider.isEnabled(), 'the slider to be usable');
    const device = await card.getAttribute('data-id');
    await slider.evaluate((input) => {
      input.value = '1600';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      input.dispatchEvent(new Event('change', {bubbles: true}));
    });
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === 1600, 'the DPI in settings.json');
    await eventually(async () => {
      const answer = await command(host.control, {command: 'hidMouse', device: 'bolt', index: 1});
      return answer.mouse?.dpi === 1600;
    }, `the virtual mouse ${device} at 1600 DPI`);
    // The page shows what the host now holds.
    await eventually(async () => (await slider.inputValue()) === '1600', 'the slider to show 1600');
  });

  test('quick slider steps and a typed value are saved as the mouse takes them, however late the host answers', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const slider = card.locator('input[type="range"][id^="dpi-"]');
    await eventually(() => slider.isEnabled(), 'the slider to be usable');
    const start = Number(await slider.inputValue());
    const step = Number(await slider.getAttribute('step'));
    // The host's answers wait until the test lets them through, so that each
    // step's answer arrives after the user's next step, as on a busy host.
    await page.evaluate(() => {
      const deliver = window.kestriloReceive;
      const own = Object.getOwnPropertyDescriptor(window, 'kestriloReceive');
      window.__restore = () => Object.defineProperty(window, 'kestriloReceive', own);
      window.__late = [];
      window.__release = (n) => { for (const m of window.__late.splice(0, n)) deliver(m); };
      Object.defineProperty(window, 'kestriloReceive', {configurable: true, set() {},
        get: () => (m) => { window.__late.push(m); }});
    });
    const answers = () => page.evaluate(() => window.__late.filter((m) => m.type === 'state').length);
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await eventually(async () => (await answers()) === 2, 'the answers to two steps');
    for (const later of [1, 1]) {
      await page.evaluate((n) => {
        // Up to and including the n-th "state" (with its "window").
        let states = 0;
        const at = window.__late.findIndex((m) => m.type === 'state' && ++states === n);
        window.__release(at + 2);
      }, later);
      await page.keyboard.press('ArrowRight');
    }
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === start + 4 * step,
      `${start + 4 * step} DPI in settings.json`);
    // In one go: an answer arriving between the two would be held for good.
    await page.evaluate(() => {
      window.__release(window.__late.length);
      window.__restore();
    });
    assert.equal(Number(await slider.inputValue()), start + 4 * step);

    // A value typed into the field goes to the nearest of the mouse's steps,
    // which the field then shows.
    const field = card.locator('input[type="number"][id^="dpi-value-"]');
    await field.fill('1234');
    await field.press('Enter');
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === 1250, '1250 DPI in settings.json');
    await eventually(async () => (await field.inputValue()) === '1250', 'the field to show 1250');
    // One beyond the mouse's range is the range's end.
    await field.fill('99999');
    await field.press('Enter');
    const max = Number(await slider.getAttribute('max'));
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === max, `${max} DPI in settings.json`);
    // Back where it was, for the gestures drawn later.
    await field.fill(String(start));
    await field.press('Enter');
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === start, `${start} DPI again`);
  });

  test('a value being typed stays the user\'s while a message draws the panel anew, and Enter saves it', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const field = card.locator('input[type="number"][id^="dpi-value-"]');
    const slider = card.locator('input[type="range"][id^="dpi-"]');
    await eventually(() => field.isEnabled(), 'the field to be usable');
    const dpi = () => host.settings()?.devices?.['MX Master 3S']?.dpi;
    const start = dpi();
    // Typed before the message, typed after it, and what the mouse takes.
    for (const [before, rest, taken] of [['12', '34', 1250], ['1010', '', 1000]]) {
      const saved = dpi();
      await field.fill(before);
      await page.evaluate(() => window.kestriloReceive(window.__last.devices));
      await settle(page);
      assert.equal(dpi(), saved, `nothing saved while "${before}" is being typed`);
      assert.equal(await field.inputValue(), before);
      for (const key of rest) await field.press(key);
      await field.press('Enter');
      await eventually(() => dpi() === taken, `${taken} DPI in settings.json`);
      await eventually(async () => (await field.inputValue()) === String(taken), `the field to show ${taken}`);
      assert.equal(await slider.inputValue(), String(taken));
    }
    // Back where it was, for the gestures drawn later.
    await field.fill(String(start));
    await field.press('Enter');
    await eventually(() => dpi() === start, `${start} DPI again`);
  });

  test('a resolution selected to be typed over stays selected while a message draws the panel anew, so the keys replace it', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const field = card.locator('input[type="number"][id^="dpi-value-"]');
    await eventually(() => field.isEnabled(), 'the field to be usable');
    const dpi = () => host.settings()?.devices?.['MX Master 3S']?.dpi;
    const start = Number(await field.inputValue());
    await field.selectText();
    await page.evaluate(() => window.kestriloReceive(window.__last.devices));
    await settle(page);
    // Not "1234" in front of the value (beyond the mouse's reach, so its
    // highest resolution).
    await page.keyboard.type('1234');
    assert.equal(await field.inputValue(), '1234');
    await page.keyboard.press('Enter');
    await eventually(() => dpi() === 1250, '1250 DPI in settings.json');
    // Back where it was, for the gestures drawn later.
    await field.fill(String(start));
    await field.press('Enter');
    await eventually(() => dpi() === start, `${start} DPI again`);
  });

  test('on a mouse with two step markers a typed and a slid resolution are saved, shown and written as the mouse takes them, and a refused one is said, kept and written when the mouse comes back', async () => {
    // The PRO X 2's list: by 10 from 100 to 1000, by 50 on to 32000.
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'PRO X 2'}).first();
    const field = card.locator('input[type="number"][id^="dpi-value-"]');
    const slider = card.locator('input[type="range"][id^="dpi-"]');
    await eventually(() => field.isEnabled(), 'the field to be usable');
    const dpi = () => host.settings()?.devices?.['PRO X 2']?.dpi;
    const atMouse = async () => (await command(host.control, {command: 'hidMouse', device: 'lightspeed-2', index: 1})).mouse?.dpi;
    const everywhere = async (value, how) => {
      await eventually(() => dpi() === value, `${value} DPI in settings.json (${how})`);
      await eventually(async () => (await atMouse()) === value, `the mouse at ${value} DPI (${how})`);
      await eventually(async () => (await field.inputValue()) === String(value), `the field to show ${value} (${how})`);
      assert.equal(await slider.inputValue(), String(value), how);
    };
    for (const [typed, taken] of [['1234', 1250], ['994', 990], ['32000', 32000]]) {
      await field.fill(typed);
      await field.press('Enter');
      await everywhere(taken, `typed ${typed}`);
    }
    // One step of the slider down from the top is the next value the mouse takes.
    await slider.focus();
    await page.keyboard.press('ArrowLeft');
    await everywhere(31950, 'one step left from 32000');
    await page.keyboard.press('ArrowLeft');
    await everywhere(31900, 'another step left');

    // A value on the list that the mouse still answers with an error.
    await command(host.control, {command: 'hidFault', device: 'lightspeed-2', kind: 'hidpp20Error', deviceIndex: 1,
      feature: 0x2202, function: 6, code: 2});
    try {
      await field.fill('2000');
      await field.press('Enter');
      const refused = card.locator('.refused');
      await eventually(async () => (await refused.count()) === 1 &&
        (await refused.textContent()) === 'The mouse refused 2000 DPI; it stays at 31900 DPI.', 'the refusal on the card');
      // The answer was the mouse's moment, not the user's choice.
      assert.equal(dpi(), 2000, 'settings.json keeps the value saved');
      assert.equal(await field.inputValue(), '2000');
      assert.equal(await atMouse(), 31900);
    } finally {
      await command(host.control, {command: 'hidClearFaults', device: 'lightspeed-2'});
    }
    // Back in reach, the mouse is given the saved value, and the line goes.
    await command(host.control, {command: 'hidDisconnect', device: 'lightspeed-2', index: 1});
    await eventually(async () => (await card.getAttribute('class')).split(' ').includes('offline'), 'the mouse out of reach');
    await command(host.control, {command: 'hidConnect', device: 'lightspeed-2', index: 1});
    await eventually(() => field.isEnabled(), 'the mouse back');
    await everywhere(2000, 'after the mouse came back');
    await eventually(async () => (await card.locator('.refused').count()) === 0, 'the refusal line gone');
    await field.fill('1600');
    await field.press('Enter');
    await everywhere(1600, 'typed after the refusal');
  });

  test('on the PRO X 2 the field\'s Up and Down go to the next resolution the mouse takes and save it', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'PRO X 2'}).first();
    const field = card.locator('input[type="number"][id^="dpi-value-"]');
    await eventually(() => field.isEnabled(), 'the field to be usable');
    const saved = (value, how) => eventually(async () => host.settings()?.devices?.['PRO X 2']?.dpi === value &&
      (await field.inputValue()) === String(value), `${value} DPI saved and shown (${how})`);
    await field.fill('1250');
    await field.press('Enter');
    await saved(1250, 'typed');
    // Either side of 1000 the steps differ: 50 above it, 10 below.
    for (const [key, value] of [['ArrowUp', 1300], ['ArrowDown', 1250], ['ArrowDown', 1200], ['ArrowDown', 1150],
      ['ArrowDown', 1100], ['ArrowDown', 1050], ['ArrowDown', 1000], ['ArrowDown', 990], ['ArrowUp', 1000], ['ArrowUp', 1050]]) {
      await field.press(key);
      await saved(value, `${key} to ${value}`);
    }
  });

  test('a typed resolution out of the mouse\'s reach is taken at its end, and the field says what the mouse allows', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const field = card.locator('input[type="number"][id^="dpi-value-"]');
    const note = card.locator('[id^="dpi-reach-"]');
    await eventually(() => field.isEnabled(), 'the field to be usable');
    for (const [typed, taken] of [['99999999999', 8000], ['-5', 200]]) {
      await field.fill(typed);
      await field.press('Enter');
      await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === taken, `${taken} DPI in settings.json`);
      await eventually(async () => (await note.textContent()) === `${typed} DPI is out of reach: the mouse allows 200 to 8000.`,
        `the words beside the field for ${typed}`);
      assert.equal(await field.getAttribute('aria-invalid'), 'true');
      // They stay while the panel is drawn anew.
      await page.click('#refresh-devices');
      await settle(page);
      assert.match(await note.textContent(), /the mouse allows 200 to 8000/);
    }
    await field.fill('1600');
    await field.press('Enter');
    await eventually(() => host.settings()?.devices?.['MX Master 3S']?.dpi === 1600, '1600 DPI in settings.json');
    assert.equal(await note.textContent(), '');
    assert.equal(await field.getAttribute('aria-invalid'), 'false');
  });

  test('an unticked game stays listed, whatever draws the list anew, and ticking it puts it back on the pause list', async () => {
    await page.click('.sidebar [data-panel="pausing"]');
    await page.waitForFunction(() => window.__received.includes('games'));
    const row = (exe) => page.locator('#panel li.game', {has: page.locator(`input[id="game-${exe}"]`)});
    for (const exe of ['dota2', 'Minecraft']) {
      await page.uncheck(`#game-${exe}`);
      await eventually(() => host.settings()?.games && !host.settings().games.includes(exe), `${exe} off the list in settings.json`);
    }
    // Another panel, a new scan: both are still there, unticked.
    await page.click('.sidebar [data-panel="general"]');
    await page.click('.sidebar [data-panel="pausing"]');
    const scans = await page.evaluate(() => window.__received.filter((t) => t === 'games').length);
    await page.click('#rescan-games');
    await page.waitForFunction((n) => window.__received.filter((t) => t === 'games').length > n, scans);
    for (const exe of ['dota2', 'Minecraft']) {
      assert.equal(await row(exe).count(), 1, `${exe} listed`);
      assert.equal(await page.isChecked(`#game-${exe}`), false, `${exe} unticked`);
    }
    assert.match(await row('dota2').textContent(), /Dota 2/);
    await page.check('#game-dota2');
    await eventually(() => host.settings()?.games?.includes('dota2'), 'dota2 back in settings.json');
    assert.equal(await page.isChecked('#game-dota2'), true);
    assert.equal(await page.isChecked('#game-Minecraft'), false);
  });

  test('a mouse whose resolution cannot be set says so, as its report rate does', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'M720 Triathlon'}).first();
    await card.waitFor();
    const resolution = card.locator('select[id^="dpi-"]');
    await eventually(async () => (await resolution.count()) === 1, 'the resolution shown as a field of its own');
    assert.equal((await resolution.textContent()).trim(), 'Not available');
    assert.equal(await resolution.isDisabled(), true);
    assert.equal(await card.locator('input[type="range"][id^="dpi-"]').count(), 0, 'no slider');
    assert.equal(await card.locator('input[type="number"][id^="dpi-value-"]').count(), 0, 'no number');
    assert.equal((await card.locator('select[id^="rate-"]').textContent()).trim(), 'Not available');
    assert.doesNotMatch(await card.textContent(), /\d+\s*DPI/);
  });

  test('a binding edited in the action editor is saved to settings.json', async () => {
    assert.equal(await bindKillLine(page), 'Ctrl+Shift+K');
    await eventually(() => boundToKillLine(host.settings()), 'the shape binding in settings.json');
    assert.match(await page.textContent('#slot-back-upLeft'), /Kill line/);
    // Focus returns to the slot, so the keyboard user is where they were.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'slot-back-upLeft');
  });

  test('a gesture made on the virtual mouse is drawn live', async () => {
    await page.click('.sidebar [data-panel="gestures"]');
    await eventually(async () => {
      const answer = await command(host.control, {command: 'hidMouse', device: 'bolt', index: 1});
      return JSON.stringify(answer).includes('"cid":"0x00C3","diverted":true');
    }, 'the gesture button to be diverted');
    await command(host.control, {command: 'hidPress', device: 'bolt', index: 1, button: 'gesture'});
    await page.waitForSelector('#live-view:not([data-phase="idle"])');
    // Far enough to count whatever resolution an earlier test left the mouse at.
    for (let i = 0; i < 8; i += 1) await command(host.control, {command: 'hidMove', device: 'bolt', index: 1, dx: 0, dy: -60});
    // Running the action while the button is still held ends the stroke early.
    await page.waitForSelector('#live-view[data-phase="move"], #live-view[data-phase="up"]');
    await command(host.control, {command: 'hidRelease', device: 'bolt', index: 1, button: 'gesture'});
    await page.waitForSelector('#live-view[data-phase="up"][data-result="up"]');
    assert.ok(Number(await page.getAttribute('#live-view', 'data-points')) > 2);
    assert.match(await page.textContent('#live-result'), /^Up/);
    await page.screenshot({path: screenshotPath('gesture-live')});
  });

  test('the live view judges each stroke as the recogniser does, however its moves arrive', async () => {
    await page.click('.sidebar [data-panel="gestures"]');
    // The distance this test reckons with, set here: 5 mm, fifty points.
    await page.locator('#gesture-distance').evaluate((input) => {
      input.value = '5';
      input.dispatchEvent(new Event('change', {bubbles: true}));
    });
    await eventually(() => host.settings()?.gestureDistanceMm === 5, '5 mm in settings.json');
    await settle(page);
    const gesture = (phase, [dx, dy], result = null) =>
      ({type: 'gesture', button: 'gesture', phase, dx, dy, progress: Math.hypot(dx, dy) / 50, result, title: null});
    // The recogniser's totals of each hold, and what it fired: a drift up
    // then right until the whole way from the press reaches the distance
    // (which fires a right stroke shorter than the distance on its own);
    // a first stroke up, then one right too short from its corner.
    const rows = [
      {what: 'a drift, then right, move by move', path: [[0, -20], [15, -20], [30, -20], [46, -20]], result: 'right',
        strokes: 'up:short right'},
      {what: 'the same, its moves taken together', path: [[0, -20], [46, -20]], result: 'right', strokes: 'up:short right'},
      {what: 'up, then right short of its corner', path: [[0, -30], [0, -55], [20, -55], [30, -55]], result: 'up',
        strokes: 'up right:short'},
      {what: 'the same, its moves taken together', path: [[0, -55], [30, -55]], result: 'up', strokes: 'up right:short'},
    ];
    for (const row of rows) {
      const moves = row.path.slice(0, -1);
      const end = row.path[row.path.length - 1];
      await page.evaluate((messages) => { for (const m of messages) window.kestriloReceive(m); },
        [gesture('down', [0, 0]), ...moves.map((p) => gesture('move', p)), gesture('up', end, row.result)]);
      assert.equal(await page.getAttribute('#live-view', 'data-result'), row.result, row.what);
      assert.equal(await page.getAttribute('#live-view', 'data-strokes'), row.strokes, row.what);
    }
  });

  test('the statistics count the gesture just made', async () => {
    await page.click('.sidebar [data-panel="stats"]');
    await page.waitForSelector('#panel .big-number');
    assert.match(await page.textContent('#panel .big-number'), /^[1-9]\d* gestures? over 1 day$/);
    assert.match(await page.textContent('#panel .kinds'), /Gesture button · Up/);
    // Gestures per day: a bar for today's count.
    const days = await page.$$eval('#panel svg.day-chart rect.bar', (bars) => bars.map((b) => Number(b.dataset.count)));
    assert.equal(days.length, 1);
    assert.ok(days[0] >= 1, days.join(', '));
    // The battery history of the virtual mice, under their names, with the last reading.
    const batteries = await page.$$eval('#panel .battery-head', (rows) => rows.map((r) => r.textContent));
    assert.ok(batteries.some((b) => /^MX Master 3S\d+% at the last of \d+ readings?$/.test(b)), batteries.join(' | '));
  });

  test('a mouse that goes out of reach keeps its place', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const before = await card.boundingBox();
    await command(host.control, {command: 'hidDisconnect', device: 'bolt', index: 1});
    await page.waitForSelector('article.mouse.offline');
    const after = await page.locator('article.mouse', {hasText: 'MX Master 3S'}).first().boundingBox();
    assert.deepEqual(after, before);
    await command(host.control, {command: 'hidConnect', device: 'bolt', index: 1});
  });

  test('every section can be reached with the keyboard', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    await page.focus('.sidebar [data-panel="mice"]');
    const reached = [];
    for (let i = 0; i < 7; i += 1) {
      await page.keyboard.press('ArrowDown');
      reached.push(await page.evaluate(() => document.activeElement.dataset.panel));
    }
    assert.deepEqual(reached, ['buttons', 'gestures', 'pausing', 'general', 'account', 'stats', 'updates']);
    assert.equal(await page.getAttribute('.sidebar [data-panel="updates"]', 'aria-current'), 'page');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.sidebar') === null), true);
  });
});
