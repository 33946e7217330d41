// The updates panel tells a check that failed apart from an update that
// failed: the real program looks for updates at an address where nothing
// listens; the page host shows the state the updater publishes when the
// swap script started the old version again after the new one did not come
// up (the real program's window looks for updates at once when it opens,
// which replaces that state within moments).
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {deadAddress, launchBrowser, openPage, screenshotPath, startHost, startKestrilo} from './support.mjs';

async function updateWords(page) {
  await page.click('.sidebar [data-panel="updates"]');
  return {
    stage: await page.getAttribute('#update-state', 'data-stage'),
    headline: await page.textContent('#update-state'),
    detail: await page.textContent('#update-detail'),
    code: await page.getAttribute('#update-state', 'data-error'),
    text: await page.textContent('#panel'),
  };
}

describe('updates panel', () => {
  let browser;
  const apps = [];

  before(async () => { browser = await launchBrowser(); });
  after(async () => {
    await browser?.close();
    for (const app of apps) await app.stop();
  });

  test('a check that failed is not an update that failed', async () => {
    const app = await startKestrilo({env: {KESTRILO_ACCOUNT_URL: await deadAddress()}});
    apps.push(app);
    const page = await openPage(browser, await app.nextAddress());
    // Opening the window looks for updates at once.
    await page.waitForFunction(() => window.__last.update?.update?.state === 'error');
    const words = await updateWords(page);
    assert.equal(words.stage, 'error');
    assert.equal(words.code, 'offline');
    assert.equal(words.headline, 'Kestrilo could not look for updates this time.');
    assert.equal(words.detail, 'The update server cannot be reached.');
    assert.doesNotMatch(`${words.headline} ${words.detail}`, /did not work out|update failed/i);
    // Said in words, not as the code word.
    assert.doesNotMatch(words.text, /Code:|\boffline\b/);
    await page.screenshot({path: screenshotPath('updates-check-failed')});
  });

  // An update that did not work out, as the updater publishes it: the
  // version and what became of it, in words and never as the code word.
  for (const [name, error, detail, screenshot] of [
    ['an update that failed names the version and what became of it', 'install_failed',
      /went back to this one.*not try that version again/, 'updates-install-failed'],
    ['an update refused for a folder another user could change says so in words', 'unsafe_folder',
      /Another user of this computer could change a folder.*nothing was downloaded or installed/],
  ]) {
    test(name, async () => {
      const host = await startHost({update: {version: '0.1.0', state: 'error', available: '9.9.9', error}});
      apps.push(host);
      const page = await openPage(browser, await host.nextAddress());
      await page.waitForFunction(() => window.__last.update);
      const words = await updateWords(page);
      assert.equal(words.stage, 'error');
      assert.equal(words.code, error);
      assert.equal(words.headline, 'Updating to version 9.9.9 did not work out.');
      assert.match(words.detail, detail);
      assert.doesNotMatch(words.text, new RegExp(`Code:|${error}`));
      if (screenshot) await page.screenshot({path: screenshotPath(screenshot)});
    });
  }
});
