// The page as the desktop session leaves it: where no panel shows the
// status item (a session bus of the test's own, with no status watcher on
// it), the program says so on standard error and the General panel offers
// the menu's Quit, which quits; and in a half-width tiled window (640 px)
// every panel scrolls only downwards.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, describe, test} from 'node:test';
import {eventually, launchBrowser, noteTakingBrowser, openPage, startHost, startKestrilo, startXvfb}
  from './support.mjs';

// A private session bus: dbus-daemon on a socket in a folder of its own,
// up once it takes a connection.
async function startSessionBus() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrilo-bus-'));
  const socket = path.join(folder, 'session.sock');
  const config = path.join(folder, 'session.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  const child = spawn('/usr/bin/dbus-daemon', ['--nofork', '--nopidfile', `--config-file=${config}`], {stdio: 'ignore'});
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await eventually(() => new Promise((resolve) => {
    const probe = net.createConnection(socket);
    probe.on('connect', () => { probe.destroy(); resolve(true); });
    probe.on('error', () => resolve(false));
  }), 'the session bus to listen');
  return {
    address: `unix:path=${socket}`,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(folder, {recursive: true, force: true});
    },
  };
}

describe('the page where no panel shows the status item', () => {
  const stops = [];
  after(async () => {
    for (const stop of stops.reverse()) await stop();
  });

  test('standard error says so, and the General panel offers Quit, which quits', async () => {
    const xvfb = await startXvfb();
    stops.push(() => xvfb.stop());
    const bus = await startSessionBus();
    stops.push(() => bus.stop());
    const shows = noteTakingBrowser();
    stops.push(() => shows.remove());
    const app = await startKestrilo({env: {DISPLAY: xvfb.display, KESTRILO_DESKTOP: 'x11', KESTRILO_HID: 'sim',
      PATH: shows.path, DBUS_SESSION_BUS_ADDRESS: bus.address, DBUS_SYSTEM_BUS_ADDRESS: ''}});
    let ended = false;
    stops.push(async () => { if (!ended) await app.stop(); });
    const browser = await launchBrowser();
    stops.push(() => browser.close());
    const page = await openPage(browser, (await shows.next()).address);

    await eventually(() => /no StatusNotifierWatcher on the session bus/.test(app.log()), 'the item to find no panel');
    await page.click('.sidebar [data-panel="general"]');
    await page.waitForSelector('#quit-kestrilo', {state: 'visible', timeout: 30000});
    assert.match(await page.textContent('#status-item-note'), /No panel shows Kestrilo’s status item/);
    assert.match(await page.textContent('#status-item-note'), /second launch/);
    assert.equal(await page.isVisible('#enabled'), true, 'the title bar\'s gestures switch');
    await page.click('#quit-kestrilo');
    assert.equal(await app.ended(), 0);
    ended = true;
    assert.match(app.errorOutput(), /Kestrilo: no panel shows Kestrilo's status item in this session/);
  });
});

describe('the page in a half-width window', () => {
  let host;
  let browser;
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('at 640 px wide every panel scrolls only downwards', async () => {
    host = await startHost();
    browser = await launchBrowser({viewport: {width: 640, height: 800}});
    const page = await openPage(browser, await host.nextAddress());
    const panels = await page.$$eval('.sidebar [data-panel]', (buttons) => buttons.map((b) => b.dataset.panel));
    assert.ok(panels.includes('mice'));
    for (const panel of panels) {
      await page.click(`.sidebar [data-panel="${panel}"]`);
      if (panel === 'mice') await page.locator('article.mouse', {hasText: 'MX Master 3S'}).first().waitFor();
      const sideways = await page.evaluate(() => [document.scrollingElement, ...document.querySelectorAll('.layout, .panel')]
        .filter((el) => el.scrollWidth > el.clientWidth)
        .map((el) => `${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`));
      assert.deepEqual(sideways, [], `the ${panel} panel scrolls sideways`);
    }
  });
});

describe('the General panel in a Wayland session', () => {
  // The host's status in each kind of Wayland session, as it sends it there.
  const sessions = [
    {name: 'without an X server', status: {wayland: true}, note: /cannot reach Wayland windows/},
    {name: 'on its Xwayland', status: {xwayland: true}, note: /reach X11 applications only, never Wayland windows/},
  ];
  for (const session of sessions) {
    test(`${session.name}: says where gestures' key actions land, and that the scroll speed has no effect`, async () => {
      const host = await startHost();
      const browser = await launchBrowser();
      try {
        const page = await openPage(browser, await host.nextAddress());
        await page.click('.sidebar [data-panel="general"]');
        await page.waitForSelector('#scroll-speed');
        assert.equal(await page.isVisible('#wayland-note'), false);
        await page.evaluate((extra) => {
          const status = window.__last.state.status;
          window.kestriloReceive({type: 'status', status: {...status, running: true, ...extra,
            scroll: {...status.scroll, applies: false}}});
        }, session.status);
        assert.match(await page.textContent('#wayland-note'), session.note);
        assert.equal(await page.isVisible('.ok'), false, 'no word that gestures run as usual');
        assert.match(await page.textContent('#scroll-speed-note'), /no effect in this Wayland session/);
      } finally {
        await browser.close();
        await host.stop();
      }
    });
  }
});
