// The real program on the X11 desktop of an X server of the test's own, with
// the virtual mice: it hands its page to the first "chromium" of its PATH,
// here one that only notes the page, which the test then opens as that
// browser would. In an app window of a real Chromium on that X server the
// page draws window buttons that act on that window; in a headless browser
// (as in a tab) it draws none. The scroll-speed control says that it has no
// effect on X11. The window carries the program's own class.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {eventually, launchBrowser, noteTakingBrowser, openPage, screenshotPath, startKestrilo, startXvfb}
  from './support.mjs';

describe('the page on the X11 desktop', () => {
  let xvfb;
  const started = [];
  const browsers = [];

  // A program of its own on the test's X server, without a session bus.
  async function startOnX11() {
    const shows = noteTakingBrowser();
    const app = await startKestrilo({env: {DISPLAY: xvfb.display, KESTRILO_DESKTOP: 'x11', KESTRILO_HID: 'sim',
      PATH: shows.path, DBUS_SESSION_BUS_ADDRESS: ''}});
    started.push({app, shows});
    return {app, shows};
  }

  before(async () => { xvfb = await startXvfb(); });
  after(async () => {
    for (const browser of browsers) await browser.close();
    for (const {app, shows} of started) {
      assert.equal(await app.stop(), 0);
      shows.remove();
    }
    await xvfb?.stop();
  });

  // No window manager runs on the test's X server, so none says that it
  // minimizes or zooms (_NET_SUPPORTED): the close button alone is drawn.
  test('in an app window of its own the page draws the window buttons that act there, and the scroll speed says it has no effect', async () => {
    const {app, shows} = await startOnX11();
    const {argument} = await shows.next();
    assert.match(argument, /^--app=file:\/\//);
    const browser = await launchBrowser({display: xvfb.display, args: [argument]});
    browsers.push(browser);
    const page = await eventually(() => browser.context.pages().find((p) => p.url().startsWith('http://127.0.0.1')),
      'the page in the app window', 30000);
    await page.waitForSelector('#wb-close', {state: 'visible', timeout: 30000});
    for (const button of ['#wb-min', '#wb-max']) assert.equal(await page.isVisible(button), false, button);
    assert.equal(await page.title(), 'Kestrilo');
    const shownIn = app.log().match(/page: shown in window (0x[0-9a-f]+); its window buttons act on it/);
    assert.ok(shownIn, 'the window found');
    // The program's own class, which the menu entry's StartupWMClass names,
    // not one made of the page's path (which holds the home folder and
    // differs at every launch).
    const windowClass = () => execFileSync('xprop', ['-display', xvfb.display, '-id', shownIn[1], 'WM_CLASS'],
      {encoding: 'utf8'}).trim();
    await eventually(() => windowClass() === 'WM_CLASS(STRING) = "kestrilo", "Kestrilo"' || null,
      `the window's class (${windowClass()})`, 10000);

    await page.click('.sidebar [data-panel="general"]');
    assert.match(await page.textContent('#scroll-speed-note'), /no effect on the X11 desktop/);
    // Without a session bus no panel shows the status item: the window offers its Quit.
    assert.equal(await page.isVisible('#quit-kestrilo'), true);
    assert.match(app.errorOutput(), /Kestrilo: no panel shows Kestrilo's status item in this session/);
    assert.equal(await page.getAttribute('#scroll-speed', 'aria-describedby'), 'scroll-speed-note');
    await page.screenshot({path: screenshotPath('x11-app-window')});
  });

  test('where the window shows more than the page (a headless browser, as a tab), no window buttons', async () => {
    const {app, shows} = await startOnX11();
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = await openPage(browser, (await shows.next()).address);
    await eventually(() => /page: no window shows the page alone/.test(app.log()), 'the search for the window to end');
    await page.waitForFunction(() => window.__last.window && !('mark' in window.__last.window));
    assert.equal(await page.isVisible('#wb-close'), false);
    assert.equal(await page.isVisible('#wb-min'), false);
    assert.equal(await page.title(), 'Kestrilo');
  });

  // The speed has no effect here: it lasts for the run, and no preferences
  // file is written for it.
  test('a change of the scroll speed writes no preferences file', async () => {
    const {app, shows} = await startOnX11();
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = await openPage(browser, (await shows.next()).address);
    await page.click('.sidebar [data-panel="general"]');
    await page.locator('#scroll-speed').evaluate((input) => {
      input.value = '0.75';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      input.dispatchEvent(new Event('change', {bubbles: true}));
    });
    await page.waitForFunction(() => window.__last.status?.status?.scroll?.value === 0.75);
    await eventually(() => /scroll: set 0\.75, reads back 0\.75/.test(app.log()), 'the speed set');
    const folder = path.join(app.folder, 'config', 'kestrilo-sim');
    assert.equal(fs.existsSync(folder), false, `${folder} was made`);
  });
});
