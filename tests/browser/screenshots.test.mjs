// A picture of every section in light and dark, kept under build/ for people
// to look at; each must draw without a script error.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {launchBrowser, openPage, screenshotPath, startHost} from './support.mjs';

const panels = ['mice', 'buttons', 'gestures', 'pausing', 'general', 'account', 'stats', 'updates'];

for (const colorScheme of ['light', 'dark']) {
  test(`every section draws in ${colorScheme} mode`, async () => {
    const host = await startHost({
      account: {signedIn: true, email: 'ada@example.com', name: 'Ada', emailVerified: true, google: {email: 'ada@example.com'},
        syncing: false, syncedAt: 1765000000000, error: null, server: 'https://account.invalid'},
      update: {version: '0.1.0', state: 'available', available: '0.2.0', error: null},
    });
    const browser = await launchBrowser({colorScheme});
    try {
      const page = await openPage(browser, await host.nextAddress());
      await page.waitForFunction(() => window.__received.includes('games'));
      await page.locator('article.mouse').first().waitFor();
      for (const panel of panels) {
        await page.click(`.sidebar [data-panel="${panel}"]`);
        await page.waitForSelector(`.sidebar [data-panel="${panel}"][aria-current="page"]`);
        const heading = await page.textContent('#panel h1');
        assert.ok(heading && heading.length > 0, `${panel} has a heading`);
        await page.screenshot({path: screenshotPath(`${panel}-${colorScheme}`)});
      }
      await page.click('.sidebar [data-panel="buttons"]');
      await page.click('#tab-forward');
      await page.click('#slot-forward-up');
      await page.waitForSelector('dialog.editor[open]');
      await page.screenshot({path: screenshotPath(`editor-${colorScheme}`)});
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await host.stop();
    }
  });
}
