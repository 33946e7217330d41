// The page's bridge to Kestrilo across what its link meets: a drop of a
// second (what was changed meanwhile is what the page shows and what is
// saved), a link whose end the browser sees late (what was sent into it is
// sent again), a longer cut (the notice within a moment and a half, gone at
// once when the link is back), a second page beside the one that holds the
// bridge, and someone else on Kestrilo's port once it has ended (the page
// believes and tells it nothing, and stays locked).
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {eventually, launchBrowser, noteWhenGone, openPage, settle, startHost, startRelay, startStandIn} from './support.mjs';

const received = (page, type) => page.evaluate((t) => window.__received.filter((r) => r === t).length, type);
const noticeShown = (page) => page.evaluate(() => !document.getElementById('gone').hidden);

// Counts the page's losses of the bridge (window.__closes).
async function countLosses(page) {
  await page.evaluate(() => {
    window.__closes = 0;
    window.addEventListener('kestrilo-bridge-closed', () => { window.__closes += 1; });
  });
}

describe('the page through a link that drops', () => {
  let host;
  let relay;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    relay = await startRelay(await host.nextAddress());
    browser = await launchBrowser();
    page = await openPage(browser, relay.address);
    await countLosses(page);
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    await host?.stop();
  });

  test('a change made during a drop of a second is what the page shows and saves, after the reconnect and a later change', async () => {
    await page.click('.sidebar [data-panel="gestures"]');
    await page.waitForSelector('#freeze-cursor');
    const was = await page.isChecked('#freeze-cursor');
    const states = await received(page, 'state');
    // The switch is clicked in the page as it sees the link go: two seconds
    // later the page tells the loss and takes its controls away, and a round
    // trip of the test's own can take that long on a busy machine.
    await page.evaluate(() => window.addEventListener('kestrilo-bridge-closed',
      () => document.querySelector('label[for="freeze-cursor"]').click(), {once: true}));
    const cut = Date.now();
    relay.down();
    await page.waitForFunction(() => window.__closes > 0);
    assert.equal(await page.isChecked('#freeze-cursor'), !was);
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, 1000 - (Date.now() - cut))));
    relay.up();
    // Back: the page has said "ready" again and drawn what it was answered.
    await eventually(async () => (await received(page, 'state')) > states, 'the state after the reconnect');
    await settle(page);
    assert.equal(await page.isChecked('#freeze-cursor'), !was, 'the switch as it was set during the drop');
    assert.equal(host.settings()?.freezeCursor, !was);

    const fire = await page.isChecked('#fire-while-holding');
    await page.click('label[for="fire-while-holding"]');
    await eventually(() => host.settings()?.fireWhileHolding === !fire, 'the later change in settings.json');
    await settle(page);
    assert.equal(host.settings()?.freezeCursor, !was, 'the later change keeps the one made during the drop');
    assert.equal(await page.isChecked('#freeze-cursor'), !was);
  });

  test('changes sent on a link that the browser still calls open after its other end has gone are sent again and kept', async () => {
    // A mouse's setting ("setDevice") and one of the whole settings ("save").
    await page.click('.sidebar [data-panel="mice"]');
    const mouse = await page.evaluate(() => {
      const card = document.querySelector('article.mouse:not(.offline):has(input[id^="invertScroll-"])');
      return {id: card.dataset.id, name: card.querySelector('.mouse-name').textContent};
    });
    const model = mouse.name.replace(/\s+b$/i, '');
    const reversed = await page.isChecked(`#invertScroll-${mouse.id}`);
    const states = await received(page, 'state');
    const losses = await page.evaluate(() => window.__closes);
    relay.stall();
    await page.click(`#invertScroll-${mouse.id}`);
    await page.click('.sidebar [data-panel="gestures"]');
    const fire = await page.isChecked('#fire-while-holding');
    await page.click('label[for="fire-while-holding"]');
    assert.equal(await page.evaluate(() => window.__closes), losses, 'the page saw the link go before the changes');
    // The browser sees the link go only now.
    relay.down();
    await page.waitForFunction((n) => window.__closes > n, losses);
    relay.up();
    // Back: the changes reach Kestrilo, and what it answers shows them.
    await eventually(async () => (await received(page, 'state')) > states && host.settings()?.fireWhileHolding === !fire &&
      host.settings()?.devices?.[model]?.invertScroll === !reversed, 'the changes in settings.json', 20000);
    // The answer to the first may be the one to the change sent again; the
    // second comes after all that the page sent on connecting.
    await settle(page);
    await settle(page);
    assert.equal(await page.isChecked('#fire-while-holding'), !fire, 'the switch as it was set on the dead link');
    assert.equal(host.settings()?.fireWhileHolding, !fire);
    assert.equal(host.settings()?.devices?.[model]?.invertScroll, !reversed);
    await page.click('.sidebar [data-panel="mice"]');
    assert.equal(await page.isChecked(`#invertScroll-${mouse.id}`), !reversed);
  });

  test('a cut link is told within two seconds, and the page unlocks as soon as the link is back', async () => {
    await noteWhenGone(page);
    const states = await received(page, 'state');
    const cut = Date.now();
    relay.down();
    await page.waitForSelector('#gone:not([hidden])', {timeout: 15000});
    const told = (await page.evaluate(() => window.__goneAt)) - cut;
    assert.ok(told < 2000, `the notice came ${told} ms after the cut`);
    // Its advice is whole: the page arrived to its last byte.
    assert.match(await page.innerText('#gone p:last-of-type'), /where a panel shows its status menu, Open Kestrilo…\.$/);
    assert.equal(await page.isHidden('#elsewhere'), true);
    // Down long enough that a back-off would have grown past a second.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, 4000 - (Date.now() - cut))));
    const back = Date.now();
    relay.up();
    await page.waitForSelector('#gone', {state: 'hidden', timeout: 15000});
    const unlocked = Date.now() - back;
    assert.ok(unlocked < 2500, `the page unlocked ${unlocked} ms after the link was back`);
    await eventually(async () => (await received(page, 'state')) > states, 'the state after the reconnect');
    assert.equal(await page.isEnabled('#enabled'), true);
  });
});

describe('the page opened a second time while the first holds the bridge', () => {
  let host;
  let browser;
  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('says the settings are open in another window, not that Kestrilo has gone, and takes over once that one closes', async () => {
    const first = await openPage(browser, await host.nextAddress());
    // The same address pasted into another tab.
    const second = await browser.context.newPage();
    await second.goto(first.url());
    await noteWhenGone(second);
    await second.waitForSelector('#elsewhere:not([hidden])', {timeout: 15000});
    assert.match(await second.innerText('#elsewhere'), /open in another window[\s\S]*switch to the other tab or window/);
    // Whole to its last sentence, the end of the page.
    assert.match(await second.innerText('#elsewhere p:last-of-type'), /Once it is closed, this one takes over\.$/);
    assert.equal(await second.isDisabled('#enabled'), true);
    // Never told whether gestures are on, its switch says neither.
    assert.equal(await second.textContent('#enabled-text'), 'Gestures');
    assert.equal(await second.$eval('.master-switch', (el) => el.classList.contains('unknown')), true);
    // Past the moment and a half after which a lost link is told, and
    // through more than one refused attempt, it says the same.
    await second.waitForTimeout(2500);
    assert.equal(await second.isHidden('#gone'), true);
    assert.equal(await second.isVisible('#elsewhere'), true);
    assert.equal(await second.evaluate(() => window.__goneAt), 0);

    // The first goes on working meanwhile.
    const freeze = await first.isEnabled('#enabled') && await first.isChecked('#enabled');
    await first.click('label.master-switch');
    await eventually(() => host.settings()?.enabled === !freeze, 'the first page\'s change in settings.json');
    assert.equal(await first.isHidden('#elsewhere'), true);

    await first.close();
    await second.waitForSelector('#elsewhere', {state: 'hidden', timeout: 15000});
    await second.waitForFunction(() => window.__received.includes('state'));
    assert.equal(await second.isHidden('#gone'), true);
    assert.equal(await second.isChecked('#enabled'), !freeze);
    await second.click('label.master-switch');
    await eventually(() => host.settings()?.enabled === freeze, 'the second page\'s change in settings.json');
    await second.close();
  });
});

describe('someone else on the port of a Kestrilo that has ended', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  const forged = {type: 'state', settings: {enabled: false, buttons: {}}, status: {}};
  const account = {type: 'account', account: {signedIn: false, expired: true, email: 'someone@example.com'}};
  for (const [what, says] of [
    ['says nothing', []],
    ['sends state and account at once', [forged, account]],
    ['sends a made-up proof, then state', [{type: 'proof', proof: '0'.repeat(64)}, forged]],
  ]) {
    test(`a stand-in that ${what} is believed nothing and told nothing; the page stays locked`, async () => {
      // Through a relay, whose port (unlike the program's, which the
      // browser's idle connections hold for a while after the program has
      // gone) the stand-in can take as soon as it is free.
      const host = await startHost();
      const relay = await startRelay(await host.nextAddress());
      const page = await openPage(browser, relay.address);
      const port = Number(new URL(page.url()).port);
      // Ended as a crash would: no goodbye, so the page tries again.
      await host.kill();
      await relay.stop();
      // What the host sent before it ended (the answers to "ready" go on
      // arriving after the first state) has reached the page once it tells
      // the link is lost.
      await eventually(() => noticeShown(page), 'the page to tell the link is lost');
      const shownBefore = await page.textContent('#enabled-text');
      const receivedBefore = await page.evaluate(() => window.__received.length);
      const standIn = await startStandIn(port, says.map((m) => JSON.stringify(m)));
      try {
        await eventually(() => standIn.upgrades.length > 0, 'the page to try the stand-in');
        // The page has ended the connection that proved nothing.
        await eventually(() => standIn.closed > 0, 'the page to leave the stand-in', 20000);
        assert.equal(await noticeShown(page), true);
        // Nothing it held reached anyone. An answer that is not the proof
        // ends the tries; silence is a lost connection, tried again with a
        // nonce of its own each time.
        await page.waitForTimeout(2500);
        if (says.length) assert.equal(standIn.upgrades.length, 1, `the page tried again: ${standIn.upgrades.join(', ')}`);
        else await eventually(() => standIn.upgrades.length > 1, 'the page to try the silent one again', 10000);
        assert.deepEqual(standIn.heard, []);
        for (const upgrade of standIn.upgrades) assert.match(upgrade, /\/bridge\?nonce=[0-9a-f]{64}$/);
        assert.equal(new Set(standIn.upgrades).size, standIn.upgrades.length, 'a nonce used twice');
        assert.equal(await page.evaluate(() => window.__received.length), receivedBefore);
        assert.equal(await noticeShown(page), true);
        assert.equal(await page.isDisabled('#enabled'), true);
        assert.equal(await page.textContent('#enabled-text'), shownBefore);
      } finally {
        await standIn.stop();
        await page.close();
      }
    });
  }
});
