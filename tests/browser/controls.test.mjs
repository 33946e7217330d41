// Every control of the page that saves, changed once as a user would, against
// the bundle's program as a sandbox instance (one for the whole file): what
// lands in settings.json and, for a mouse's settings, in the virtual mouse
// (the control socket's hidMouse). And what the page refuses or shows apart:
// a resolution the mouse does not take, a combination the program cannot
// press, a keyboard beside the mice, a long binding name, a stroke too short
// to count, and a one-time address used again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {bindKillLine, boundToKillLine, command, eventually, launchBrowser, openPage, screenshotPath, settle,
  startKestrilo} from './support.mjs';

const bolt = {device: 'bolt', index: 1};  // the MX Master 3S
const proX2 = {device: 'lightspeed-2', index: 1};
const gestureButton = '0x00C3';

async function hidMouse(app, which) {
  return (await command(app.control, {command: 'hidMouse', ...which})).mouse;
}

// The MX Master 3S's resolution in the program's last list of mice, as the page has it.
function publishedDpi(page) {
  return page.evaluate(() => window.__last.devices?.devices?.find((m) => m.name.includes('MX Master 3S'))?.dpi);
}

function diverted(mouse, cid) {
  return mouse?.controls?.find((c) => c.cid === cid)?.diverted;
}

// Sets a range input as a drag would end: the value, then input and change.
async function slide(locator, value) {
  await locator.evaluate((input, v) => {
    input.value = String(v);
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.dispatchEvent(new Event('change', {bubbles: true}));
  }, value);
}

// Clicks the row of the switch `id`, sees what `read` takes from settings.json
// turn over, and clicks it back.
async function switchAndBack(page, app, id, read) {
  const now = () => {
    const settings = app.settings();
    return settings && read(settings);
  };
  const was = now();
  for (const wanted of [!was, was]) {
    await page.click(`label[for="${id}"]`);
    await eventually(() => now() === wanted, `#${id} ${wanted ? 'on' : 'off'} in settings.json`);
  }
}

describe('every control that saves, on the real program', () => {
  let app;
  let browser;
  let page;
  let address;
  const device = (model) => app.settings()?.devices?.[model];

  before(async () => {
    browser = await launchBrowser();
    app = await startKestrilo();
    address = await app.nextAddress();
    page = await openPage(browser, address);
    await page.waitForFunction(() => window.__received.includes('devices'));
  });
  after(async () => {
    assert.deepEqual(browser?.errors, []);
    await browser?.close();
    assert.equal(await app?.stop(), 0);
  });

  test('the title switch turns gestures off and gives the gesture button back, then on again', async () => {
    await eventually(async () => diverted(await hidMouse(app, bolt), gestureButton) === true, 'the gesture button diverted');
    await page.click('#enabled');
    await eventually(() => app.settings()?.enabled === false, 'enabled false in settings.json');
    // The page shows what the program's next state says, a moment after the file.
    await eventually(async () => (await page.textContent('#enabled-text')) === 'Gestures off', '"Gestures off" on the page');
    await eventually(async () => diverted(await hidMouse(app, bolt), gestureButton) === false, 'the gesture button given back');

    await page.click('#enabled');
    await eventually(() => app.settings()?.enabled === true, 'enabled true in settings.json');
    await eventually(async () => (await page.textContent('#enabled-text')) === 'Gestures on', '"Gestures on" on the page');
    await eventually(async () => diverted(await hidMouse(app, bolt), gestureButton) === true, 'the gesture button diverted again');
  });

  test('mice: resolution, wheel and report rate reach settings.json and the mouse', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const id = await card.getAttribute('data-id');
    const slider = card.locator(`#dpi-${id}`);
    const field = card.locator(`#dpi-value-${id}`);
    await eventually(() => slider.isEnabled(), 'the slider to be usable');

    await slide(slider, 1600);
    await eventually(() => device('MX Master 3S')?.dpi === 1600, '1600 DPI in settings.json');
    await eventually(async () => (await hidMouse(app, bolt)).dpi === 1600, 'the mouse at 1600 DPI');

    // A value the mouse does not list goes to its nearest step, which the
    // field shows and the mouse takes.
    for (const [typed, taken, leave] of [[1234, 1250, 'Enter'], [1000, 1000, 'Tab']]) {
      // Typed once the card shows what the program holds: its answer to the
      // change before would draw the card anew between selecting the old
      // text and typing over it.
      await eventually(async () => (await publishedDpi(page)) === Number(await field.inputValue()),
        'the card to show the mouse as the program has it');
      await field.fill(String(typed));
      await field.press(leave);
      await eventually(() => device('MX Master 3S')?.dpi === taken, `${taken} DPI in settings.json`);
      await eventually(async () => (await hidMouse(app, bolt)).dpi === taken, `the mouse at ${taken} DPI`);
      assert.equal(await field.inputValue(), String(taken));
      assert.equal(await slider.inputValue(), String(taken));
    }

    // SmartShift: off (the mouse's threshold byte 255), on again, a new sensitivity.
    await page.click(`#auto-${id}`);
    await eventually(() => device('MX Master 3S')?.smartShift?.auto === false, 'SmartShift off in settings.json');
    await eventually(async () => (await hidMouse(app, bolt)).smartShift.autoDisengage === 255, 'SmartShift off on the mouse');
    await page.click(`#auto-${id}`);
    await eventually(() => device('MX Master 3S')?.smartShift?.auto === true, 'SmartShift on in settings.json');
    await eventually(() => card.locator(`#sens-${id}`).isEnabled(), 'the sensitivity to be usable');
    await slide(card.locator(`#sens-${id}`), 30);
    await eventually(() => device('MX Master 3S')?.smartShift?.sensitivity === 30, 'sensitivity 30 in settings.json');
    await eventually(async () => (await hidMouse(app, bolt)).smartShift.autoDisengage === 30, 'sensitivity 30 on the mouse');

    // The wheel mode is the mouse's alone (1 free spin, 2 ratchet).
    await page.click(`label[for="wheel-free-${id}"]`);
    await eventually(async () => (await hidMouse(app, bolt)).smartShift.mode === 1, 'the wheel in free spin');
    await page.click(`label[for="wheel-ratchet-${id}"]`);
    await eventually(async () => (await hidMouse(app, bolt)).smartShift.mode === 2, 'the wheel ratcheting again');

    await page.click(`#invertScroll-${id}`);
    await eventually(() => device('MX Master 3S')?.invertScroll === true, 'the wheel reversed in settings.json');
    await eventually(async () => ((await hidMouse(app, bolt)).hiResWheelMode & 4) === 4, 'the wheel reversed on the mouse');
    await page.click(`#invertThumbWheel-${id}`);
    await eventually(() => device('MX Master 3S')?.invertThumbWheel === true, 'the thumb wheel reversed in settings.json');
    await eventually(async () => (await hidMouse(app, bolt)).thumbWheelDirection === 1, 'the thumb wheel reversed on the mouse');

    // The report rate, on the mouse that offers several.
    const pro = page.locator('article.mouse', {hasText: 'PRO X 2'}).first();
    const rate = pro.locator('select[id^="rate-"]');
    await eventually(() => rate.isEnabled(), 'the report rate to be usable');
    await rate.selectOption('2000');
    await eventually(() => device('PRO X 2')?.reportRateHz === 2000, '2000 Hz in settings.json');
    await eventually(async () => (await hidMouse(app, proX2)).rateIndex === 4, 'the mouse at 2000 Hz');
  });

  test('the keyboard beside the mouse has a card with its name, connection and battery only', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const keyboard = page.locator('article.mouse', {hasText: 'MX Keys S'});
    await keyboard.waitFor();
    assert.equal(await keyboard.getAttribute('class'), 'mouse keyboard');
    assert.equal(await keyboard.locator('input, select, img').count(), 0, 'no photo and no pointer controls');
    assert.match(await keyboard.textContent(), /^MX Keys S\s*Bolt\s*70%$/);
    // Cards are as tall as what they hold, not stretched to the tallest.
    const mouse = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const [keyboardBox, mouseBox] = [await keyboard.boundingBox(), await mouse.boundingBox()];
    assert.ok(keyboardBox.height < mouseBox.height / 2, `${keyboardBox.height} against ${mouseBox.height}`);
    for (const card of await page.locator('article.mouse').all()) {
      const [height, content] = await card.evaluate((el) => {
        const style = getComputedStyle(el);
        const inner = [...el.children].reduce((sum, c) => sum + c.getBoundingClientRect().height +
          parseFloat(getComputedStyle(c).marginBottom), 0);
        return [el.getBoundingClientRect().height,
          inner + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + 2];
      });
      assert.ok(Math.abs(height - content) < 2, `a card of ${height} px holds ${content} px`);
    }
    await page.screenshot({path: screenshotPath('controls-mice')});
  });

  test('buttons: every kind of action the editor offers is saved', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-gesture');
    const rows = [
      {slot: 'up', kind: 'keys', fill: {'#edit-combo': 'cmd + shift + 4'}, want: {type: 'keys', combo: 'cmd + shift + 4'}},
      {slot: 'down', kind: 'media', select: {'#edit-media': 'VolumeMute'}, want: {type: 'keys', combo: 'VolumeMute'}},
      {slot: 'left', kind: 'mouse', select: {'#edit-mouse': 'Back'}, want: {type: 'mouse', button: 'Back'}},
      {slot: 'right', kind: 'smartshift', want: {type: 'mouse', button: 'SmartShift'}},
      {slot: 'tap', kind: 'run', fill: {'#edit-path': '/usr/bin/env', '#edit-args': '--version', '#edit-label': 'Env'},
        want: {type: 'run', path: '/usr/bin/env', args: '--version', label: 'Env'}},
    ];
    for (const row of rows) {
      await page.click(`#slot-gesture-${row.slot}`);
      await page.selectOption('#edit-kind', row.kind);
      for (const [selector, value] of Object.entries(row.fill || {})) await page.fill(selector, value);
      for (const [selector, value] of Object.entries(row.select || {})) await page.selectOption(selector, value);
      await page.click('#edit-save');
      await eventually(() => {
        const saved = app.settings()?.buttons?.gesture?.[row.slot];
        return saved && Object.entries(row.want).every(([k, v]) => saved[k] === v);
      }, `the ${row.kind} action on ${row.slot} in settings.json`);
    }
    // A shape set to nothing is taken out.
    assert.equal(await bindKillLine(page), 'Ctrl+Shift+K');
    await eventually(() => boundToKillLine(app.settings()), 'the shape in settings.json');
    await page.click('#slot-back-upLeft');
    await page.selectOption('#edit-kind', 'none');
    await page.click('#edit-save');
    await eventually(() => app.settings()?.buttons?.back?.shapes?.upLeft === undefined, 'the shape taken out');
  });

  test('a combination the program cannot press is not saved, and the editor says why', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-gesture');
    await page.click('#slot-gesture-up');
    await page.selectOption('#edit-kind', 'keys');
    const saved = JSON.stringify(app.settings());
    const rows = [
      ['Ctrl+Banana+', /"Banana" is not a key name/],
      ['Ctrl+', /needs a name on both sides/],
      ['A+B', /Only one key.*"A" and "B"/],
      ['Ctrl+Shift', /key is missing/],
      ['Hyper+K', /"Hyper" is not a key name/],
    ];
    for (const [combo, reason] of rows) {
      await page.fill('#edit-combo', combo);
      await page.click('#edit-save');
      assert.match(await page.textContent('#edit-combo-problem'), reason, combo);
      assert.equal(await page.getAttribute('#edit-combo', 'aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-combo', 'the field to mend');
      assert.ok(await page.isVisible('dialog.editor[open]'), 'the editor stays open');
      // "Try it" sends nothing the program cannot press either.
      await page.click('#edit-test');
      assert.match(await page.textContent('#edit-combo-problem'), reason, combo);
    }
    await settle(page);
    assert.equal(JSON.stringify(app.settings()), saved, 'nothing saved');

    // Mended, the reason goes as it is typed, and it saves.
    await page.fill('#edit-combo', 'Ctrl+Shift+Equals');
    assert.equal(await page.textContent('#edit-combo-problem'), '');
    await page.click('#edit-save');
    await eventually(() => app.settings()?.buttons?.gesture?.up?.combo === 'Ctrl+Shift+Equals', 'the mended combination');
  });

  test('a slot whose combination is emptied goes back to "Nothing"', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-gesture');
    await page.click('#slot-gesture-up');
    await page.fill('#edit-label', 'Zoom in');
    await page.click('#edit-save');
    await eventually(() => app.settings()?.buttons?.gesture?.up?.label === 'Zoom in', 'the label in settings.json');
    await page.click('#slot-gesture-up');
    await page.fill('#edit-combo', '  ');
    await page.click('#edit-save');
    await eventually(() => app.settings()?.buttons?.gesture?.up?.type === 'none', 'the slot doing nothing');
    assert.equal(app.settings().buttons.gesture.up.label, null);
    assert.equal(await page.textContent('#slot-gesture-up .slot-action'), 'Nothing');
  });

  test('a long binding name wraps to two lines and is given whole as the title', async () => {
    const label = 'Shottr area screenshot';
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-gesture');
    await page.click('#slot-gesture-down');
    await page.fill('#edit-label', label);
    await page.click('#edit-save');
    await eventually(() => app.settings()?.buttons?.gesture?.down?.label === label, 'the name in settings.json');
    try {
      for (const width of [1100, 820]) {
        await page.setViewportSize({width, height: 840});
        const shown = page.locator('#slot-gesture-down .slot-action');
        assert.equal(await shown.getAttribute('title'), label);
        const fit = await shown.evaluate((el) => ({
          lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
          height: [el.scrollHeight, el.clientHeight], width: [el.scrollWidth, el.clientWidth],
        }));
        assert.ok(fit.height[0] <= fit.height[1] + 1 && fit.width[0] <= fit.width[1] + 1,
          `the name is cut at ${width} px: ${JSON.stringify(fit)}`);
        assert.ok(fit.lines <= 2, `${fit.lines} lines at ${width} px`);
        await page.screenshot({path: screenshotPath(`controls-buttons-${width}`)});
      }
    } finally {
      await page.setViewportSize({width: 1320, height: 840});
    }
  });

  test('gestures: the distance and the three switches are saved', async () => {
    await page.click('.sidebar [data-panel="gestures"]');
    await slide(page.locator('#gesture-distance'), 6.5);
    await eventually(() => app.settings()?.gestureDistanceMm === 6.5, '6.5 mm in settings.json');
    assert.equal(await page.textContent('output[for="gesture-distance"]'), '6.5 mm');
    await switchAndBack(page, app, 'freeze-cursor', (s) => s.freezeCursor);
    await switchAndBack(page, app, 'fire-while-holding', (s) => s.fireWhileHolding);
    await switchAndBack(page, app, 'trigger-keys', (s) => s.triggerMode === 'keys');
  });

  test('a first stroke shorter than the gesture distance is drawn as not counting', async () => {
    // The resolution the strokes are measured in, set here whatever the
    // tests before left: the program and the mouse at 1000 DPI.
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'MX Master 3S'}).first();
    const slider = card.locator(`#dpi-${await card.getAttribute('data-id')}`);
    await eventually(() => slider.isEnabled(), 'the slider to be usable');
    await slide(slider, 1000);
    await eventually(async () => (await hidMouse(app, bolt)).dpi === 1000 && (await publishedDpi(page)) === 1000,
      'the program and the mouse at 1000 DPI');
    await page.click('.sidebar [data-panel="gestures"]');
    await eventually(async () => diverted(await hidMouse(app, bolt), gestureButton) === true, 'the gesture button diverted');
    const {dpi} = await hidMouse(app, bolt);
    const reach = app.settings().gestureDistanceMm * 10;  // in points, ten to the millimetre
    const counts = (points) => Math.round(points * dpi / 254);
    await command(app.control, {command: 'hidPress', ...bolt, button: 'gesture'});
    await page.waitForSelector('#live-view[data-phase="down"]');
    // Up by under half the distance, seen by the page, then far to the right.
    await command(app.control, {command: 'hidMove', ...bolt, dx: 0, dy: -counts(reach * 0.4)});
    await page.waitForSelector('#live-view[data-phase="move"]');
    for (let i = 0; i < 3; i += 1) await command(app.control, {command: 'hidMove', ...bolt, dx: counts(reach), dy: 0});
    await command(app.control, {command: 'hidRelease', ...bolt, button: 'gesture'});
    await page.waitForSelector('#live-view[data-phase="up"][data-result="right"]');
    assert.equal(await page.getAttribute('#live-view', 'data-strokes'), 'up:short right');
    assert.equal(await page.locator('#live-view polyline.live-stroke.short').count(), 1);
    assert.equal(await page.locator('#live-view polyline.live-stroke:not(.short)').count(), 1);
    assert.match(await page.textContent('#live-result'), /^Right/);
    await page.screenshot({path: screenshotPath('controls-short-stroke')});
  });

  test('pausing: both switches and a game of the list are saved', async () => {
    await page.click('.sidebar [data-panel="pausing"]');
    await switchAndBack(page, app, 'pause-games', (s) => s.pauseInGames);
    await switchAndBack(page, app, 'pause-fullscreen', (s) => s.pauseInFullscreen);
    const bundle = path.join(app.folder, 'Games', 'Lantern Run.app');
    fs.mkdirSync(path.join(bundle, 'Contents'), {recursive: true});
    fs.writeFileSync(path.join(bundle, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>lantern</string>
<key>CFBundleName</key><string>Lantern Run</string></dict></plist>`);
    await command(app.control, {command: 'openPanelAnswer', path: bundle});
    await page.click('#add-game');
    await eventually(() => app.settings()?.games?.includes('lantern'), 'the game in settings.json');
    await page.click('#game-lantern');
    await eventually(() => app.settings()?.games?.includes('lantern') === false, 'the game off the list');
  });

  test('general: login, updates and the scroll speed are saved', async () => {
    await page.click('.sidebar [data-panel="general"]');
    await switchAndBack(page, app, 'open-at-login', (s) => s.startWithWindows);
    await switchAndBack(page, app, 'auto-update', (s) => s.autoUpdate);
    // The scroll speed is the system's: the program answers with what took effect.
    await slide(page.locator('#scroll-speed'), 0.75);
    await page.waitForFunction(() => window.__last.status?.status?.scroll?.value === 0.75);
    assert.equal(await page.textContent('output[for="scroll-speed"]'), '75%');
  });

  test('a one-time address opened again explains itself and holds no secret', async () => {
    const secret = new URL(page.url()).pathname.split('/')[1];
    assert.ok(secret.length >= 32, page.url());
    const again = await browser.context.newPage();
    try {
      const answer = await again.goto(address);
      assert.equal(answer.status(), 403);
      assert.equal(await again.textContent('h1'), 'This address has been used or has expired');
      const words = await again.textContent('main');
      assert.match(words, /Open Kestrilo…/);
      assert.match(words, /kestrilo:\/\/open/);
      assert.equal((await again.content()).includes(secret), false);
      // Its own style applies under its policy: a card on the page's colours.
      assert.equal(await again.evaluate(() => getComputedStyle(document.querySelector('main')).borderRadius), '12px');
      await again.screenshot({path: screenshotPath('used-address')});
    } finally {
      await again.close();
    }
  });
});
