// A picture of every section in light and dark, kept under build/ for people
// to look at; each must draw without a script error.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {launchBrowser, openPage, panels, screenshotPath, signedInAccount, startHost, updateOffered} from './support.mjs';


for (const colorScheme of ['light', 'dark']) {
  test(`every section draws in ${colorScheme} mode`, async () => {
    const host = await startHost({account: signedInAccount, update: updateOffered});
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
