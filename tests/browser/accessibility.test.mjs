// Every section and the action editor as axe-core (from this folder's own
// package.json) judges them, light and dark: no serious or critical fault,
// and headings that never skip a level. And the Statistics panel, which
// holds nothing to focus, scrolled from the keyboard alone at 800×600.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import {test} from 'node:test';
import {eventually, launchBrowser, openPage, panels, signedInAccount, startHost, updateOffered} from './support.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const now = Date.now();
const stats = {
  gestures: Object.fromEntries(Array.from({length: 12}, (_, i) =>
    [new Date(now - (12 - i) * 86400000).toISOString().slice(0, 10), {'gesture.down': i + 1, 'back.upLeft': 2, 'forward.tap': i % 3}])),
  battery: Object.fromEntries(['MX Master 3S', 'PRO X 2', 'Lift Vertical'].map((name) =>
    [name, [80, 76, 71, 90, 88].map((pct, i) => ({t: now - (5 - i) * 3600000, pct, charging: i === 3}))])),
};

// The faults axe finds on the page as it stands, as "rule (impact): the first elements".
async function faults(page) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => ({id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 4).map((n) => n.target.join(' '))})));
  return found.filter((v) => ['serious', 'critical'].includes(v.impact) || v.id === 'heading-order')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`);
}

for (const colorScheme of ['light', 'dark']) {
  test(`axe finds no serious fault in any section or in the editor, ${colorScheme}`, async () => {
    const host = await startHost({account: signedInAccount, update: updateOffered, files: {'stats.json': stats}});
    const browser = await launchBrowser({colorScheme});
    try {
      const page = await openPage(browser, await host.nextAddress());
      await page.waitForFunction(() => window.__received.includes('games'));
      await page.locator('article.mouse').first().waitFor();
      const found = {};
      for (const panel of panels) {
        await page.click(`.sidebar [data-panel="${panel}"]`);
        if (panel === 'stats') await page.waitForSelector('#panel .chart');
        const seen = await faults(page);
        if (seen.length) found[panel] = seen;
      }
      await page.click('.sidebar [data-panel="buttons"]');
      await page.click('#slot-back-up');
      await page.waitForSelector('dialog.editor[open]');
      const seen = await faults(page);
      if (seen.length) found.editor = seen;
      assert.deepEqual(found, {});
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await host.stop();
    }
  });
}

test('the Statistics panel scrolls from the keyboard at 800×600', async () => {
  const host = await startHost({files: {'stats.json': stats}});
  const browser = await launchBrowser({viewport: {width: 800, height: 600}});
  try {
    const page = await openPage(browser, await host.nextAddress());
    await page.click('.sidebar [data-panel="stats"]');
    await page.waitForSelector('#panel .battery-history');
    const panel = page.locator('#panel');
    const reach = () => panel.evaluate((el) => el.scrollHeight - el.clientHeight);
    assert.ok(await reach() > 200, 'the panel is taller than the window');
    // From the last entry of the sidebar, the next Tab reaches the panel.
    await page.focus('.sidebar [data-panel="updates"]');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'panel');
    await page.keyboard.press('PageDown');
    await page.waitForFunction(() => document.getElementById('panel').scrollTop > 0);
    await page.keyboard.press('End');
    await page.waitForFunction(() => {
      const el = document.getElementById('panel');
      return Math.abs(el.scrollTop - (el.scrollHeight - el.clientHeight)) <= 1;
    });
    // The last battery chart is in view.
    const last = page.locator('#panel .battery-history').last();
    const [box, view] = [await last.boundingBox(), await panel.boundingBox()];
    assert.ok(box.y + box.height <= view.y + view.height + 1, `the last chart ends at ${box.y + box.height} of ${view.y + view.height}`);
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.getElementById('panel').scrollTop === 0);
  } finally {
    await browser.close();
    await host.stop();
  }
});

// What Chromium gives a screen reader: every node of its accessibility tree
// that is not ignored, as {role, name, description}.
async function accessibilityTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {nodes} = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).map((n) => ({role: n.role?.value, name: n.name?.value ?? '',
      description: n.description?.value ?? ''}));
  } finally {
    await cdp.detach();
  }
}

// From now on, each line the page says to a screen reader, in order, as
// "polite: words" or "urgent: words".
async function listenToWhatIsSaid(page) {
  await page.evaluate(() => {
    window.__said = [];
    for (const [id, how] of [['said', 'polite'], ['said-urgently', 'urgent']]) {
      new MutationObserver(() => {
        const text = document.getElementById(id).textContent;
        if (text) window.__said.push(`${how}: ${text}`);
      }).observe(document.getElementById(id), {childList: true, subtree: true, characterData: true});
    }
  });
}
const said = (page) => page.evaluate(() => window.__said);

test('a screen reader is told each control by a name of its own, values as the page shows them, and each message once', async () => {
  const host = await startHost({account: {...signedInAccount, signedIn: false, email: null, name: null, google: null}, update: updateOffered});
  const browser = await launchBrowser();
  // Every text the status line is given, from the start.
  await browser.context.addInitScript(() => {
    window.__statusLine = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        const line = document.getElementById('status-line');
        if (line && (change.target === line || line.contains(change.target))) window.__statusLine.push(line.textContent);
      }
    }).observe(document, {childList: true, subtree: true, characterData: true});
  });
  try {
    const page = await openPage(browser, await host.nextAddress());
    await page.waitForFunction(() => window.__received.includes('games'));
    await page.locator('article.mouse').first().waitFor();
    await listenToWhatIsSaid(page);

    // Mice: each card's controls are named for their mouse.
    let tree = await accessibilityTree(page);
    const controls = tree.filter((n) => ['switch', 'slider', 'spinbutton', 'combobox', 'radiogroup'].includes(n.role));
    assert.ok(controls.length > 20, `only ${controls.length} controls`);
    const names = controls.map((n) => n.name);
    assert.deepEqual(names.filter((name, i) => names.indexOf(name) !== i), [], 'names that several controls share');
    for (const name of ['Reverse the wheel of MX Master 3S', 'Pointer speed of MX Master 3S', 'Pointer speed in DPI of MX Master 3S',
      'Report rate of MX Master 3S', 'Reverse the wheel of PRO X 2']) {
      assert.ok(names.includes(name), `no control named "${name}"`);
    }
    assert.equal(tree.find((n) => n.role === 'main')?.name, 'Mice');
    // A slider that cannot be moved looks so in every engine, not only
    // where the engine greys it by itself.
    const auto = await page.$eval('article.mouse:not(.offline) input[id^="auto-"]:checked', (el) => el.id);
    const sensitivity = auto.replace(/^auto-/, '#sens-');
    await page.click(`#${auto}`);
    await eventually(() => page.isDisabled(sensitivity), 'the sensitivity to be off');
    assert.ok(Number(await page.$eval(sensitivity, (el) => getComputedStyle(el).opacity)) < 1, 'the disabled slider drawn as active');
    await page.click(`#${auto}`);
    await eventually(() => page.isEnabled(sensitivity), 'the sensitivity to be back');

    // Sliders say their value as the page shows it, also while they move; a
    // hint describes its switch and is no part of its name.
    const valueTexts = async (slider, pattern) => {
      for (const step of [null, 'ArrowRight']) {
        if (step) await page.press(slider, step);
        const shown = await page.textContent(`${slider} + output`);
        assert.match(shown, pattern);
        assert.equal(await page.getAttribute(slider, 'aria-valuetext'), shown, `${slider} after ${step}`);
      }
    };
    await page.click('.sidebar [data-panel="general"]');
    await valueTexts('#scroll-speed', /^\d+%$/);
    tree = await accessibilityTree(page);
    assert.equal(tree.find((n) => n.role === 'main')?.name, 'General');
    await page.click('.sidebar [data-panel="gestures"]');
    await valueTexts('#gesture-distance', /^\d+\.\d mm$/);
    tree = await accessibilityTree(page);
    const fire = tree.find((n) => n.role === 'switch' && n.name.startsWith('Run the action as soon as it is recognised'));
    assert.deepEqual([fire?.name, fire?.description], ['Run the action as soon as it is recognised', 'Otherwise it runs when you let go.']);

    // A game is named by its title; its program describes it.
    await page.click('.sidebar [data-panel="pausing"]');
    await page.locator('.games input[type="checkbox"]').first().waitFor();
    tree = await accessibilityTree(page);
    const games = await page.$$eval('.games li', (rows) => rows.map((row) => [row.querySelector('.game-name > span').textContent,
      row.querySelector('.game-name .sub').textContent]));
    for (const [title, program] of games) {
      const box = tree.find((n) => n.role === 'checkbox' && n.name === title);
      assert.ok(box, `no checkbox named "${title}"`);
      if (program !== title) assert.equal(box.description, program);
    }

    // The Buttons panel's tabs control a tab panel named by the chosen tab;
    // the editor is named by the button and the slot.
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-forward');
    const panel = await page.evaluate(() => {
      const tab = document.querySelector('[role="tab"][aria-selected="true"]');
      const controlled = document.getElementById(tab.getAttribute('aria-controls'));
      return {role: controlled?.getAttribute('role'), by: controlled?.getAttribute('aria-labelledby'), tab: tab.id,
        holds: !!controlled?.querySelector('#slot-forward-up')};
    });
    assert.deepEqual(panel, {role: 'tabpanel', by: 'tab-forward', tab: 'tab-forward', holds: true});
    tree = await accessibilityTree(page);
    assert.equal(tree.find((n) => n.role === 'tabpanel')?.name, await page.textContent('#tab-forward'));
    await page.click('#slot-forward-up');
    tree = await accessibilityTree(page);
    assert.equal(tree.find((n) => n.role === 'dialog')?.name, 'Forward button: Up');
    await page.click('#edit-cancel');

    // Live messages: said once each, by elements that were there before.
    const panelLive = () => page.$$eval('#panel [role="status"], #panel [role="alert"], #panel [aria-live="polite"], #panel [aria-live="assertive"]',
      (found) => found.length);
    await page.click('.sidebar [data-panel="mice"]');
    const mouse = await page.evaluate(() => window.__last.devices.devices.find((m) => m.canSetDpi && m.online));
    await page.evaluate((id) => {
      const last = window.__last.devices;
      const resolutions = {...last.resolutions, [id]: {...(last.resolutions?.[id] || {}), refused: 1234}};
      for (let i = 0; i < 3; i += 1) window.kestriloReceive({...last, resolutions});
    }, mouse.id);
    const refusal = `The mouse refused 1234 DPI; it stays at ${mouse.dpi} DPI.`;
    assert.equal(await page.textContent(`#dpi-refused-${mouse.id}`), refusal);
    assert.deepEqual(await said(page), [`polite: ${refusal}`]);
    assert.equal(await panelLive(), 0, 'a live element drawn with the panel');

    await page.click('.sidebar [data-panel="account"]');
    await page.fill('#account-email', 'ada@example.com');
    await page.click('#account-send');
    await page.evaluate(() => {
      window.kestriloReceive({type: 'accountResult', action: 'emailStart', ok: false, error: 'offline'});
      for (let i = 0; i < 2; i += 1) window.kestriloReceive({...window.__last.account});
    });
    assert.match(await page.textContent('#account-problem'), /cannot be reached/);
    assert.equal((await said(page)).filter((line) => /cannot be reached/.test(line)).length, 1, JSON.stringify(await said(page)));
    assert.match((await said(page)).at(-1), /^urgent: The account service cannot be reached/);
    assert.equal(await panelLive(), 0, 'a live element drawn with the panel');

    await page.click('.sidebar [data-panel="updates"]');
    const before = (await said(page)).length;
    for (const stage of ['checking', 'upToDate', 'upToDate']) {
      await page.evaluate((u) => window.kestriloReceive({type: 'update', update: u}), {...updateOffered, state: stage, available: null});
    }
    assert.deepEqual((await said(page)).slice(before), ['polite: Looking for a newer version…', 'polite: Kestrilo is up to date.']);

    await page.click('.sidebar [data-panel="gestures"]');
    await page.evaluate(() => {
      for (const [phase, dx, dy, result] of [['down', 0, 0, null], ['move', 0, -80, null], ['up', 0, -80, 'up']]) {
        window.kestriloReceive({type: 'gesture', button: 'gesture', phase, dx, dy, progress: 1, result, title: null});
      }
    });
    assert.equal((await said(page)).at(-1), `polite: ${await page.textContent('#live-result')}`);

    // The status line was given each text once.
    const lines = await page.evaluate(() => window.__statusLine);
    assert.deepEqual(lines.filter((line, i) => i > 0 && line === lines[i - 1]), [], JSON.stringify(lines));
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
    await host.stop();
  }
});
