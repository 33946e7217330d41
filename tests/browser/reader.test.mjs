// What a screen reader meets as Kestrilo's messages come in, against the page
// host: a control moved from the keyboard keeps its element and says its new
// value once the host has answered, and so does every other control of the
// panel (a reader keeps its place); the numbers beside the sliders are not
// said twice; a mouse that comes or goes is said in a few words; the key
// recorder takes the keys inside an application region, names a key by what
// it types, and says what it recorded; the action editor says its name and
// holds no landmarks of the page. And what the page says by itself: nothing
// of the connection or the version as it loads, a failed sign-in once.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {command, eventually, launchBrowser, openPage, settle, startHost} from './support.mjs';

// What Chromium gives a screen reader of the focused element, and whether
// each of the panel's <output>s is kept out of the accessibility tree.
async function readerView(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {result} = await cdp.send('Runtime.evaluate', {expression: 'document.activeElement'});
    const focused = (await cdp.send('Accessibility.getPartialAXTree', {objectId: result.objectId, fetchRelatives: false})).nodes[0];
    const {root} = await cdp.send('DOM.getDocument', {depth: 0});
    const {nodeIds} = await cdp.send('DOM.querySelectorAll', {nodeId: root.nodeId, selector: '#panel output'});
    const outputs = [];
    for (const nodeId of nodeIds) outputs.push((await cdp.send('Accessibility.getPartialAXTree', {nodeId, fetchRelatives: false})).nodes[0].ignored);
    const property = (name) => focused?.properties?.find((p) => p.name === name)?.value.value;
    return {role: focused?.role?.value, name: focused?.name?.value, value: focused?.value?.value, selected: property('selected'),
      outputsIgnored: outputs};
  } finally {
    await cdp.detach();
  }
}

// The dialog's node of Chromium's tree and the roles of everything in it.
async function dialogTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {nodes} = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const dialog = nodes.find((n) => !n.ignored && n.role?.value === 'dialog');
    const roles = [];
    const walk = (node) => {
      for (const id of node.childIds ?? []) {
        const child = byId.get(id);
        if (!child) continue;
        if (!child.ignored) roles.push(child.role?.value);
        walk(child);
      }
    };
    if (dialog) walk(dialog);
    return {name: dialog?.name?.value, roles};
  } finally {
    await cdp.detach();
  }
}

// From now on, each line the page says to a screen reader, in order, as
// "polite: words" or "urgent: words", from the page's regions and the open
// dialog's alike.
async function listenToWhatIsSaid(page) {
  await page.evaluate(() => {
    window.__said = [];
    const heard = new WeakSet();
    const watch = (el) => {
      if (heard.has(el)) return;
      heard.add(el);
      const how = el.getAttribute('role') === 'alert' ? 'urgent' : 'polite';
      new MutationObserver(() => {
        if (el.textContent) window.__said.push(`${how}: ${el.textContent}`);
      }).observe(el, {childList: true, subtree: true, characterData: true});
    };
    const all = () => document.querySelectorAll('.spoken');
    for (const el of all()) watch(el);
    new MutationObserver(() => { for (const el of all()) watch(el); }).observe(document.body, {childList: true, subtree: true});
  });
}
const said = (page) => page.evaluate(() => window.__said);

describe('the page as a screen reader meets it', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    page = await openPage(browser, await host.nextAddress());
    await page.waitForFunction(() => window.__received.includes('devices'));
    await listenToWhatIsSaid(page);
  });
  after(async () => {
    assert.deepEqual(browser?.errors, []);
    await browser?.close();
    await host?.stop();
  });

  const mxMaster = async () => page.locator('article.mouse', {hasText: 'MX Master 3S'}).first().getAttribute('data-id');
  // Each slider, one step to the right from the keyboard: `saved` reads the
  // value the host keeps from settings.json, `says` the words the slider
  // should say for its value.
  const sliders = [
    {panel: 'mice', slider: async () => `#dpi-${await mxMaster()}`, says: (v) => `${v} DPI`,
      saved: (s, v) => s?.devices?.['MX Master 3S']?.dpi === Number(v)},
    {panel: 'general', slider: async () => '#scroll-speed', says: (v) => `${Math.round(Number(v) * 100)}%`,
      saved: () => true},
    {panel: 'gestures', slider: async () => '#gesture-distance', says: (v) => `${Number(v).toFixed(1)} mm`,
      saved: (s, v) => s?.gestureDistanceMm === Number(v)},
  ];
  for (const {panel, slider: find, says, saved} of sliders) {
    test(`one step of the ${panel} panel's slider is sent, and the host's answer changes it and every other control in place`, async () => {
      await page.click(`.sidebar [data-panel="${panel}"]`);
      const slider = await find();
      await eventually(() => page.isEnabled(slider), 'the slider to be usable');
      await page.focus(slider);
      await settle(page);
      const before = await page.evaluate(() => {
        window.__controls = [...document.querySelectorAll('#panel input, #panel select, #panel button, #panel article')];
        window.__focused = document.activeElement;
        return {states: window.__received.filter((t) => t === 'state').length, value: document.activeElement.value};
      });
      await page.keyboard.press('ArrowRight');
      const moved = await page.inputValue(slider);
      assert.notEqual(moved, before.value);
      await eventually(() => saved(host.settings(), moved), `${moved} kept by the host`);
      // The host's answers to the step, and to the marker behind them.
      await settle(page);
      if (panel === 'mice') {
        await page.waitForFunction((n) => window.__received.filter((t) => t === 'state').length > n, before.states);
        await eventually(() => page.evaluate((v) => window.__last.devices.devices.some((m) => m.name === 'MX Master 3S' && m.dpi === Number(v)), moved),
          'the mouse to be listed at its new resolution');
      }
      const kept = await page.evaluate(() => ({
        focused: document.activeElement === window.__focused && window.__focused.isConnected,
        replaced: window.__controls.filter((el) => !el.isConnected).map((el) => el.id || el.getAttribute('aria-label') || el.localName),
      }));
      assert.deepEqual(kept, {focused: true, replaced: []});
      assert.equal(await page.inputValue(slider), moved);
      // The value a reader is given, and the words it says for it (which
      // Chromium passes on to the desktop's accessibility bus but does not
      // show in its own tree).
      const view = await readerView(page);
      assert.deepEqual([view.role, view.value], ['slider', Number(moved)]);
      assert.equal(await page.getAttribute(slider, 'aria-valuetext'), says(moved));
      // The number beside the slider is for the eye: the slider says it.
      assert.ok(view.outputsIgnored.length > 0 && view.outputsIgnored.every(Boolean), JSON.stringify(view.outputsIgnored));
    });
  }

  test('a focused resolution field takes a new value from the host, unless the user is typing into it', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const field = `#dpi-value-${await mxMaster()}`;
    await settle(page);
    // A state whose MX Master 3S resolution is `dpi`, as a sync would bring.
    const arrive = (dpi) => page.evaluate((dpi) => {
      const last = window.__last.state;
      const settings = structuredClone(last.settings);
      settings.devices['MX Master 3S'] = {...settings.devices['MX Master 3S'], dpi};
      window.kestriloReceive({...last, settings});
    }, dpi);
    const kept = await page.evaluate(() => window.__last.state);
    for (const [typed, dpi, shown] of [[null, 1800, '1800'], ['12', 2000, '12']]) {
      await page.focus(field);
      if (typed) await page.fill(field, typed);
      await page.evaluate((f) => { window.__field = document.querySelector(f); }, field);
      await arrive(dpi);
      assert.equal(await page.inputValue(field), shown, `typed ${typed}`);
      assert.ok(await page.evaluate(() => document.activeElement === window.__field), 'the field lost the focus');
    }
    // What was typed goes back to what the page shows, which sends nothing,
    // and the host's own state comes back.
    await page.fill(field, '2000');
    await page.press(field, 'Tab');
    await page.evaluate((last) => window.kestriloReceive(last), kept);
  });

  test('a Buttons tab chosen with the arrow keys is the one focused and said selected, among the same tabs', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-back');
    await page.evaluate(() => { window.__tabs = [...document.querySelectorAll('[role="tab"]')]; });
    await page.keyboard.press('ArrowRight');
    const tabs = await page.evaluate(() => ({
      same: window.__tabs.every((tab) => tab.isConnected),
      focused: document.activeElement.id,
    }));
    assert.deepEqual(tabs, {same: true, focused: 'tab-forward'});
    const view = await readerView(page);
    assert.deepEqual([view.role, view.name, view.selected], ['tab', 'Forward button', true]);
  });

  test('a mouse unplugged and plugged in again is said in a few words, once each, and the other cards keep their place', async () => {
    await page.click('.sidebar [data-panel="mice"]');
    const card = page.locator('article.mouse', {hasText: 'G502 HERO'}).first();
    await card.waitFor();
    await page.evaluate(() => { window.__cards = [...document.querySelectorAll('#panel article.mouse')]; });
    const from = (await said(page)).length;
    for (const [request, words] of [['hidUnplug', 'G502 HERO disconnected'], ['hidPlug', 'G502 HERO connected']]) {
      await command(host.control, {command: request, device: 'g502'});
      await eventually(async () => (await said(page)).includes(`polite: ${words}`), `"${words}" said`);
    }
    await card.waitFor();
    await settle(page);
    assert.deepEqual((await said(page)).slice(from), ['polite: G502 HERO disconnected', 'polite: G502 HERO connected']);
    const others = await page.evaluate(() => window.__cards.filter((c) => !c.textContent.includes('G502 HERO'))
      .every((c) => c.isConnected));
    assert.ok(others, 'a card of another mouse was drawn anew');
  });

  async function openKeysEditor() {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-forward');
    await page.click('#slot-forward-down');
    await page.selectOption('#edit-kind', 'keys');
  }
  const closeEditor = () => page.click('#edit-cancel');

  test('the editor is named as it opens and holds no banner or content information of its own', async () => {
    await openKeysEditor();
    const tree = await dialogTree(page);
    assert.equal(tree.name, 'Forward button: Down');
    assert.deepEqual(tree.roles.filter((role) => ['banner', 'contentinfo'].includes(role)), []);
    await closeEditor();
  });

  test('the recorder takes the keys inside an application region, says that it listens and what it recorded', async () => {
    await openKeysEditor();
    await page.click('#edit-record');
    const region = await page.evaluate(() => [document.activeElement.getAttribute('role'),
      document.activeElement.closest('dialog') !== null]);
    assert.deepEqual(region, ['application', true]);
    await page.keyboard.press('Control+Shift+K');
    assert.equal(await page.inputValue('#edit-combo'), 'Ctrl+Shift+K');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-record');
    const lines = await said(page);
    assert.match(lines.at(-2), /^polite: Recording: press the key combination/);
    assert.equal(lines.at(-1), 'polite: Recorded Ctrl+Shift+K.');
    // Escape stops it with nothing recorded.
    await page.click('#edit-record');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#edit-combo'), 'Ctrl+Shift+K');
    assert.equal((await said(page)).at(-1), 'polite: Nothing recorded.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-record');
    await closeEditor();
  });

  test('a key is recorded by what it types where the key table names that, else by where it sits', async () => {
    await openKeysEditor();
    for (const [init, recorded] of [
      [{key: 'z', code: 'KeyY', ctrlKey: true}, 'Ctrl+Z'],  // the German Z
      [{key: 'я', code: 'KeyZ', ctrlKey: true}, 'Ctrl+Z'],  // the Russian я, where a US keyboard has Z
    ]) {
      await page.click('#edit-record');
      await page.evaluate((init) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown',
        {...init, bubbles: true, cancelable: true})), init);
      assert.equal(await page.inputValue('#edit-combo'), recorded, JSON.stringify(init));
    }
    await closeEditor();
  });
});

describe('what the page says by itself', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost({account: {signedIn: false, email: null, name: null, emailVerified: false, google: null,
      syncing: false, syncedAt: null, error: null, server: 'https://account.invalid'}});
    browser = await launchBrowser();
    // Every text any live region of the page holds, from the start.
    await browser.context.addInitScript(() => {
      window.__live = [];
      const live = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
      new MutationObserver((changes) => {
        for (const change of changes) {
          const node = change.target.nodeType === Node.ELEMENT_NODE ? change.target : change.target.parentElement;
          const region = node?.closest(live);
          if (region?.textContent) window.__live.push(region.textContent);
        }
      }).observe(document, {childList: true, subtree: true, characterData: true});
    });
    page = await openPage(browser, await host.nextAddress());
    await page.waitForFunction(() => window.__received.includes('games'));
  });
  after(async () => {
    assert.deepEqual(browser?.errors, []);
    await browser?.close();
    await host?.stop();
  });

  test('neither the connection nor the version is said as the page loads', async () => {
    await page.waitForFunction(() => /^Kestrilo \S+ on Linux/.test(document.getElementById('status-line').textContent));
    const lines = await page.evaluate(() => window.__live);
    assert.deepEqual(lines.filter((line) => /Not connected|on Linux/.test(line)), []);
  });

  test('a sign-in that cannot reach the service is said once, and the address field keeps the focus it had', async () => {
    await page.click('.sidebar [data-panel="account"]');
    await page.fill('#account-email', 'ada@example.com');
    await page.click('#account-send');
    await page.evaluate(() => {
      window.__field = document.activeElement;
      window.__live = [];
    });
    assert.equal(await page.evaluate(() => window.__field.id), 'account-email');
    await page.evaluate(() => window.kestriloReceive({type: 'accountResult', action: 'emailStart', ok: false, error: 'offline'}));
    assert.match(await page.textContent('#account-problem'), /cannot be reached/);
    const after = await page.evaluate(() => ({same: document.activeElement === window.__field && window.__field.isConnected,
      said: window.__live.filter((line) => /cannot be reached/.test(line)).length}));
    assert.deepEqual(after, {same: true, said: 1});
  });
});
