// The page as a window of its own: once Kestrilo has gone (the page's close
// button, Quit, SIGTERM) it says so and takes its controls away; it draws
// window buttons only where Kestrilo acts on the window that shows it; the
// scroll-speed control keeps quiet where the speed applies; and a wide
// window gives long binding labels its width.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {command, eventually, launchBrowser, noteWhenGone, openPage, screenshotPath, startHost, startKestrilo,
  startRelay, startStandIn} from './support.mjs';

const noticeTitle = 'Kestrilo is not running, or it has closed this window';

// What the page shows of a lost bridge, all at once.
async function goneState(page) {
  return page.evaluate(() => ({
    notice: !document.getElementById('gone').hidden,
    title: document.getElementById('gone-title').textContent,
    text: document.getElementById('gone').textContent.replace(/\s+/g, ' '),
    switchDisabled: document.getElementById('enabled').disabled,
    inert: [document.querySelector('.layout'), document.getElementById('titlebar')].every((el) => el.inert),
  }));
}

// The title switch as a user would try it: nothing changes any more.
async function switchStaysPut(page) {
  const before = await page.isChecked('#enabled');
  await page.locator('.master-switch').click({force: true});
  await page.keyboard.press('Space');
  return (await page.isChecked('#enabled')) === before;
}

async function assertGone(page) {
  await page.waitForSelector('#gone:not([hidden])', {timeout: 15000});
  const shown = await goneState(page);
  assert.equal(shown.title, noticeTitle);
  assert.match(shown.text, /start Kestrilo from your applications menu/);
  assert.match(shown.text, /Open Kestrilo…/);
  assert.equal(shown.switchDisabled, true);
  assert.equal(shown.inert, true);
  assert.ok(await switchStaysPut(page), 'the title switch no longer moves');
}

describe('the page on the simulated desktop', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    page = await openPage(browser, await host.nextAddress());
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('no window buttons are drawn where Kestrilo cannot reach the page\'s window', async () => {
    await page.waitForFunction(() => window.__last.window);
    assert.deepEqual(await page.evaluate(() => window.__last.window), {type: 'window', maximized: false});
    assert.equal(await page.isVisible('#wb-close'), false);
    assert.equal(await page.isVisible('#wb-min'), false);
    assert.equal(await page.isVisible('#wb-max'), false);
    assert.equal(await page.title(), 'Kestrilo');
    // Where it can, the host says so, after the page has carried the mark
    // it looks for in its title.
    await page.evaluate(() => window.kestriloReceive({type: 'window', maximized: false, mark: '0c4f9a1e'}));
    assert.equal(await page.title(), 'Kestrilo · 0c4f9a1e');
    assert.equal(await page.isVisible('#wb-close'), false);
    await page.evaluate(() => window.kestriloReceive({type: 'window', maximized: false, controls: true}));
    assert.equal(await page.title(), 'Kestrilo');
    for (const button of ['#wb-close', '#wb-min', '#wb-max']) assert.equal(await page.isVisible(button), true, button);
    await page.evaluate(() => window.kestriloReceive({type: 'window', maximized: false}));
    assert.equal(await page.isVisible('#wb-close'), false);
  });

  test('the scroll-speed control has no note where the speed applies', async () => {
    await page.click('.sidebar [data-panel="general"]');
    await page.waitForSelector('#scroll-speed');
    assert.equal(await page.isVisible('#scroll-speed-note'), false);
  });

  test('a brief loss of the bridge, back within a moment, leaves the page as it is', async () => {
    await page.evaluate(() => {
      window.dispatchEvent(new Event('kestrilo-bridge-closed'));
      setTimeout(() => window.dispatchEvent(new Event('kestrilo-bridge-open')), 200);
    });
    await page.waitForTimeout(2500);
    assert.equal((await goneState(page)).notice, false);
    assert.equal(await page.isEnabled('#enabled'), true);
  });

  // Last: it ends this page's window.
  test('after the page\'s close button the page says Kestrilo has closed it and locks its controls', async () => {
    // The buttons are there where Kestrilo reaches the window; here the
    // host is told to draw them so that the close button can be pressed.
    await page.evaluate(() => window.kestriloReceive({type: 'window', maximized: false, controls: true}));
    // A browser that keeps the page (a tab it did not open by script).
    await page.evaluate(() => { window.close = () => {}; });
    await page.click('#wb-close');
    await assertGone(page);
    assert.equal(await host.lines.next('closed'), true);
    await page.screenshot({path: screenshotPath('page-gone')});
  });
});

describe('the page of a program that has ended', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const [how, end] of [
    ['Quit in the status menu', async (app) => {
      await command(app.control, {command: 'chooseMenuItem', title: 'Quit'});
      return app.ended();
    }],
    ['SIGTERM', (app) => app.stop()],
  ]) {
    test(`after ${how} the page says within two seconds that Kestrilo is not running, locks its controls and tries no more`, async () => {
      const app = await startKestrilo();
      // Through a relay, so that the port can be taken once the program has
      // gone (the browser's idle connections hold the program's own a while).
      const relay = await startRelay(await app.nextAddress());
      const page = await openPage(browser, relay.address);
      const settings = app.settings();
      await noteWhenGone(page);
      const asked = Date.now();
      assert.equal(await end(app), 0);
      await assertGone(page);
      const told = (await page.evaluate(() => window.__goneAt)) - asked;
      assert.ok(told < 2000, `the notice came ${told} ms after ${how}`);
      // Kestrilo said goodbye: whoever listens on its port now hears nothing
      // of the page, which would otherwise try again every second.
      await relay.stop();
      const standIn = await startStandIn(Number(new URL(page.url()).port), []);
      await page.waitForTimeout(3000);
      await standIn.stop();
      assert.deepEqual(standIn.upgrades, []);
      // Nothing the page still held was changed.
      assert.equal(await page.textContent('#enabled-text'), settings?.enabled === false ? 'Gestures off' : 'Gestures on');
      await page.close();
    });
  }
});

describe('a wide window', () => {
  let host;
  let browser;

  before(async () => {
    const combo = 'Ctrl+Alt+Shift+Cmd+PageDown';
    const action = {type: 'keys', combo, button: null, path: null, args: null, label: null};
    host = await startHost({files: {'settings.json': {buttons: {back: {trigger: 'F13', tap: action, up: action,
      down: action, left: action, right: action, shapes: {upLeft: {...action, label: 'Open the project notes in the editor of the week'}}}}}}});
    browser = await launchBrowser({viewport: {width: 1600, height: 900}});
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('at 1600 px long binding labels use the width and are read whole without hovering', async () => {
    const page = await openPage(browser, await host.nextAddress());
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-back');
    const body = await page.locator('#panel .panel-body').boundingBox();
    assert.ok(body.x + body.width > 1500, `the panel ends at ${Math.round(body.x + body.width)} px of 1600`);
    for (const slot of ['tap', 'up', 'upLeft']) {
      const label = page.locator(`#slot-back-${slot} .slot-action`);
      const shown = await label.evaluate((el) => ({text: el.textContent, clipped: el.scrollHeight > el.clientHeight + 1 ||
        el.scrollWidth > el.clientWidth + 1}));
      assert.equal(shown.clipped, false, `${slot}: "${shown.text}" is cut off`);
    }
    assert.equal(await page.textContent('#slot-back-up .slot-action'), 'Ctrl + Alt + Shift + Cmd + PageDown');
    await page.screenshot({path: screenshotPath('buttons-1600')});
  });
});
