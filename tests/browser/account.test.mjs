// The account panel of the real program in Chromium, against the local
// account service: two sandbox computers, each a Kestrilo of its own with its
// own data folder, sign in to one account with the code mailed to them; a
// binding changed on the first reaches the second through "Sync now"; the
// statistics list both computers; signing out removes this computer's
// statistics from the service before it ends the session.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {bindKillLine, boundToKillLine, command, deadAddress, eventually, launchBrowser, openPage, screenshotPath,
  startAccountService, startKestrilo} from './support.mjs';

const email = 'ada@example.com';

async function gestureUp(app) {
  const mouse = {device: 'bolt', index: 1};
  await eventually(async () => JSON.stringify(await command(app.control, {command: 'hidMouse', ...mouse}))
    .includes('"cid":"0x00C3","diverted":true'), 'the gesture button to be diverted');
  await command(app.control, {command: 'hidPress', ...mouse, button: 'gesture'});
  for (let i = 0; i < 8; i += 1) await command(app.control, {command: 'hidMove', ...mouse, dx: 0, dy: -60});
  await command(app.control, {command: 'hidRelease', ...mouse, button: 'gesture'});
  // Every event has ended its road once the desktop says so.
  await command(app.control, {command: 'idle'});
}

function computerId(app) {
  return app.file('computer.json')?.id;
}

describe('account panel', () => {
  let service;
  let first;
  let second;
  let browsers = [];
  let pages;

  before(async () => {
    // A browser each, as on two computers (a tab in the background would
    // not draw); they start first, since a window's address lasts 30 s.
    browsers = await Promise.all([launchBrowser(), launchBrowser()]);
    service = await startAccountService();
    const env = {KESTRILO_ACCOUNT_URL: service.url};
    [first, second] = await Promise.all([startKestrilo({env}), startKestrilo({env})]);
    pages = new Map();
    pages.set(first, await openPage(browsers[0], await first.nextAddress()));
    pages.set(second, await openPage(browsers[1], await second.nextAddress()));
  });
  after(async () => {
    await Promise.all(browsers.map((b) => b.close()));
    const ends = await Promise.all([first?.stop(), second?.stop()]);
    await service?.stop();
    assert.deepEqual(ends, [0, 0], 'both computers quit cleanly');
  });

  test('a gesture on the first computer is counted there before any sign-in', async () => {
    const page = pages.get(first);
    await gestureUp(first);
    await page.click('.sidebar [data-panel="stats"]');
    await eventually(async () => /^1 gesture over 1 day$/.test(await page.textContent('#panel .big-number') ?? ''),
      'the statistics to count the gesture');
  });

  test('each computer signs in with the code mailed to it', async () => {
    for (const app of [first, second]) {
      const page = pages.get(app);
      await page.click('.sidebar [data-panel="account"]');
      await page.fill('#account-email', email);
      const before = await service.code(email);
      await page.click('#account-send');
      const code = await eventually(async () => {
        const newest = await service.code(email);
        return newest !== before && newest;
      }, 'the service to mail a code');
      await page.fill('#account-code', code);
      // The first computer's first pull is slow, so that its end comes while
      // the user types a name.
      if (app === first) {
        await service.control('POST', '/_control/knobs', {method: 'GET', path: '/api/settings', delayMs: 2000, times: 1});
      }
      await page.click('#account-verify');
      await page.waitForSelector(`#panel .account-email:has-text("${email}")`);
      if (app === first) {
        await page.waitForSelector('#sync-line:has-text("Syncing")');
        const drawn = await page.evaluate(() => window.__received.length);
        await page.fill('#account-name', 'Ada');
        await page.waitForSelector('#sync-line:has-text("Last synced")');
        assert.ok(await page.evaluate((n) => window.__received.slice(n).includes('account'), drawn),
          'the sync ended after the name was typed');
        assert.equal(await page.inputValue('#account-name'), 'Ada', 'what was typed is still there');
        await page.click('#account-rename');
        await eventually(() => app.file('session.sandbox.json')?.user?.name === 'Ada', 'the new name in the session');
      }
      await eventually(async () => /^Last synced (?!not yet)/.test(await page.textContent('#sync-line') ?? ''),
        'the first sync after signing in');
      assert.equal(app.file('session.sandbox.json')?.user?.email, email);
      if (app === first) {
        // Its statistics went up with the sign-in; the second computer reads them later.
        const pushed = `PUT /api/stats/${computerId(first)}`;
        await eventually(async () => (await service.requests()).includes(pushed), pushed);
      }
    }
    assert.notEqual(computerId(first), computerId(second));
    await pages.get(second).screenshot({path: screenshotPath('account-signed-in')});
  });

  test('a binding changed on the first computer appears on the second after sync now', async () => {
    await bindKillLine(pages.get(first));
    // The change goes up 2 s after the last edit.
    await eventually(async () => {
      const state = await service.control('GET', '/_control/state');
      return JSON.stringify(state.settings).includes('Kill line');
    }, 'the binding on the service', 20000);

    assert.equal(boundToKillLine(second.settings()), false, 'the second computer has not pulled yet');
    const other = pages.get(second);
    await other.click('.sidebar [data-panel="account"]');
    await other.evaluate(() => { delete window.__last.accountResult; });
    await other.click('#sync-now');
    await other.waitForFunction(() => window.__last.accountResult?.action === 'syncNow');
    assert.equal(await other.evaluate(() => window.__last.accountResult.ok), true);
    await other.waitForSelector('#sync-line:has-text("Last synced")');
    assert.ok(boundToKillLine(second.settings()), 'the binding in the second computer\'s settings.json');
    await other.click('.sidebar [data-panel="buttons"]');
    await other.click('#tab-back');
    assert.match(await other.textContent('#slot-back-upLeft'), /Kill line/);
  });

  test('the statistics panel lists both computers', async () => {
    const page = pages.get(second);
    await page.click('.sidebar [data-panel="stats"]');
    const computers = await eventually(async () => {
      const listed = await page.evaluate(() => window.__last.stats?.computers ?? null);
      return listed?.length === 2 && listed;
    }, 'two computers in the statistics');
    const self = computers.find((c) => c.self);
    const firstOne = computers.find((c) => !c.self);
    assert.equal(self.id, computerId(second));
    assert.equal(firstOne.id, computerId(first));
    // The first computer's card shows its gesture.
    const card = page.locator('#panel .computer:not(.self)');
    assert.equal(await card.locator('h2').textContent(), firstOne.name);
    assert.match(await card.locator('.big-number').textContent(), /^1 gesture over 1 day$/);
    await page.screenshot({path: screenshotPath('account-statistics'), fullPage: true});
    for (const browser of browsers) assert.deepEqual(browser.errors, []);
  });

  test('a name of blanks or of more than 100 characters is not sent, and the panel says why', async () => {
    const page = pages.get(first);
    await page.click('.sidebar [data-panel="account"]');
    await page.waitForSelector('#account-name');
    await service.control('DELETE', '/_control/requests');
    for (const [name, reason] of [['x'.repeat(2000), /at most 100 characters.*2,000/], ['   ', /Type a name/]]) {
      await page.fill('#account-name', name);
      await page.click('#account-rename');
      assert.match(await page.textContent('#account-name-problem'), reason);
      assert.equal(await page.getAttribute('#account-name', 'aria-invalid'), 'true');
      assert.equal(await page.isVisible('#account-result'), false, 'no "Done."');
    }
    const renamed = 'Ada Lovelace';
    await page.fill('#account-name', renamed);
    assert.equal(await page.textContent('#account-name-problem'), '', 'the words go as the name is mended');
    await page.click('#account-rename');
    await page.waitForSelector('#account-result');
    const patches = (await service.requests()).filter((r) => r.startsWith('PATCH '));
    assert.deepEqual(patches, ['PATCH /api/account/me'], 'only the mended name was sent');
    assert.equal(first.file('session.sandbox.json')?.user?.name, renamed);
  });

  test('signing out removes this computer\'s statistics from the service, then the session', async () => {
    const page = pages.get(second);
    await service.control('DELETE', '/_control/requests');
    await page.click('.sidebar [data-panel="account"]');
    await page.click('#account-signout');
    await page.waitForSelector('#account-email');
    const expected = [`DELETE /api/stats/${computerId(second)}`, 'POST /api/account/logout'];
    // A statistics push may still be on its way; the order of these two is what counts.
    await eventually(async () => (await service.requests()).filter((r) => !r.startsWith('PUT ')).length >= 2,
      'the deletion and the logout');
    assert.deepEqual((await service.requests()).filter((r) => !r.startsWith('PUT ')), expected);
    assert.equal(fs.existsSync(path.join(second.data, 'session.sandbox.json')), false);
    // The other computer keeps its own sign-in.
    assert.equal(first.file('session.sandbox.json')?.user?.email, email);
  });
});

describe('account panel without the account service', () => {
  let app;
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser();
    app = await startKestrilo({env: {KESTRILO_ACCOUNT_URL: await deadAddress()}});
    page = await openPage(browser, await app.nextAddress());
  });
  after(async () => {
    await browser?.close();
    assert.equal(await app?.stop(), 0);
  });

  test('signed out, the panel does not say it is signed in', async () => {
    await page.click('.sidebar [data-panel="account"]');
    await page.waitForSelector('#account-email');
    assert.doesNotMatch(await page.textContent('#panel'), /Signed in/);
  });

  test('a code the service was never asked for is not waited for: the panel stays with the address and says why', async () => {
    await page.click('.sidebar [data-panel="account"]');
    await page.fill('#account-email', email);
    await page.click('#account-send');
    await page.waitForFunction(() => window.__last.accountResult?.action === 'emailStart');
    assert.equal(await page.evaluate(() => window.__last.accountResult.ok), false);
    await page.waitForSelector('#account-problem');
    assert.equal(await page.isVisible('#account-code'), false, 'no field for a code that was not sent');
    assert.doesNotMatch(await page.textContent('#panel'), /code sent to/i);
    assert.equal(await page.inputValue('#account-email'), email);
    assert.equal(await page.isEnabled('#account-send'), true);
    const why = await page.textContent('#account-problem');
    assert.match(why, /cannot be reached/);
    assert.doesNotMatch(why, /offline|Code:/);
    // Still there once a toast would have gone.
    await page.waitForTimeout(3000);
    assert.equal(await page.textContent('#account-problem'), why);
    await page.screenshot({path: screenshotPath('account-offline')});

    // A new try that the browser's own check stops takes the old words away.
    await page.fill('#account-email', 'not an address');
    await page.click('#account-send');
    await eventually(async () => (await page.locator('#account-problem').count()) === 0, 'the old words gone');
    assert.equal(await page.evaluate(() => document.getElementById('account-email').validity.valid), false);
  });

  test('"Sign in with Google" says at once that it waits for the browser, and a failure stays on the panel', async () => {
    await page.click('.sidebar [data-panel="account"]');
    await page.click('#account-google');
    assert.match(await page.textContent('#account-browser'), /Waiting for you to finish in your browser/);
    // The answer comes once the sign-in has given up (after minutes): here
    // the page is handed the one it would get.
    await page.evaluate(() => window.kestriloReceive({type: 'accountResult', action: 'signInGoogle', ok: false, error: 'timeout'}));
    await page.waitForSelector('#account-browser-problem');
    assert.equal(await page.locator('#account-browser').count(), 0);
    const why = await page.textContent('#account-browser-problem');
    assert.match(why, /took too long/);
    assert.equal(await page.locator('#toast.shown').count(), 0, 'said on the panel, not in a passing toast');
    // Still there once a toast would have gone, and while the panel is drawn anew.
    await page.waitForTimeout(3000);
    await page.click('.sidebar [data-panel="general"]');
    await page.click('.sidebar [data-panel="account"]');
    assert.equal(await page.textContent('#account-browser-problem'), why);
  });
});
