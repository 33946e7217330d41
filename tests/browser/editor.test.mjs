// The action editor's checks, against the page host: what "Open a program,
// file or address" can open, what "Try it" met, the length of a slot's name,
// a name the page filled in following a change of kind, a long problem
// wrapped inside the dialog, and the path's field in line at 800 px.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {eventually, launchBrowser, openPage, screenshotPath, settle, startHost} from './support.mjs';

describe('action editor', () => {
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

  // The editor of the forward button's tap, set to open something.
  async function openRunEditor() {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-forward');
    await page.click('#slot-forward-tap');
    await page.selectOption('#edit-kind', 'run');
  }
  const savedTap = () => host.settings()?.buttons?.forward?.tap;

  test('a path is saved without the blanks around it, and the slot\'s tooltip names what a binding opens, whatever its name', async () => {
    await openRunEditor();
    await page.fill('#edit-path', '\t /usr/bin/env\t');
    await page.fill('#edit-label', 'Copy');
    await page.click('#edit-save');
    await eventually(() => savedTap()?.path === '/usr/bin/env', 'the path saved without its blanks');
    assert.equal(savedTap().label, 'Copy');
    const slot = page.locator('#slot-forward-tap .slot-action');
    assert.equal(await slot.textContent(), 'Copy');
    assert.equal(await slot.getAttribute('title'), 'Copy: opens /usr/bin/env');
    // One that arrives from elsewhere (a sync), with its arguments.
    await page.evaluate(() => {
      const last = window.__last.state;
      window.__kept = last;
      const settings = structuredClone(last.settings);
      settings.buttons.forward.tap = {type: 'run', combo: null, button: null, path: '/usr/bin/rm', args: '-rf ~', label: 'Paste'};
      window.kestriloReceive({...last, settings});
    });
    assert.equal(await slot.getAttribute('title'), 'Paste: opens /usr/bin/rm -rf ~');
    await page.evaluate(() => window.kestriloReceive(window.__kept));
  });

  test('a path that cannot be opened is not saved, and the editor says why', async () => {
    await openRunEditor();
    await settle(page);
    const before = JSON.stringify(host.settings());
    for (const [path, reason] of [
      ['', /Type the program, file or address/],
      ['   ', /Type the program, file or address/],
      ['gimp', /"gimp" is neither a whole path nor an address.*\/usr\/bin\/gimp/],
      ['bin/gimp --new', /"bin\/gimp --new" is neither/],
      ['C:\\Games\\x.exe', /is neither/],
      ['https://example.com/a b', /is neither/],
    ]) {
      await page.fill('#edit-path', path);
      await page.click('#edit-save');
      assert.match(await page.textContent('#edit-path-problem'), reason, JSON.stringify(path));
      assert.equal(await page.getAttribute('#edit-path', 'aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-path', 'the field to mend');
      assert.ok(await page.isVisible('dialog.editor[open]'), 'the editor stays open');
    }
    await settle(page);
    assert.equal(JSON.stringify(host.settings()), before, 'nothing saved');
    // Mended, the words go as it is typed; a path from "~" and an address are taken too.
    await page.fill('#edit-path', '/usr/bin/env');
    assert.equal(await page.textContent('#edit-path-problem'), '');
    for (const path of ['~/notes.txt', 'mailto:ada@example.com', '/usr/bin/env']) {
      await page.fill('#edit-path', path);
      await page.click('#edit-save');
      await eventually(() => savedTap()?.type === 'run' && savedTap()?.path === path, `${path} saved`);
      await page.click('#slot-forward-tap');
    }
    await page.click('#edit-cancel');
  });

  test('"Try it" of something that cannot be opened says so in the dialog', async () => {
    await openRunEditor();
    await page.fill('#edit-path', '/nowhere/gimp');
    await page.click('#edit-test');
    await eventually(async () => /No such file or directory/.test(await page.textContent('#edit-tried') ?? ''),
      'the failure in the dialog');
    // What opens says nothing; the words of the failure go with a new try.
    await page.fill('#edit-path', 'https://example.com/');
    await page.click('#edit-test');
    await page.waitForFunction(() => window.__received.filter((t) => t === 'tested').length >= 2);
    assert.equal(await page.textContent('#edit-tried'), '');
    assert.equal(await page.isVisible('#edit-tried'), false);
    await page.click('#edit-cancel');
  });

  test('a name longer than 100 characters is not saved, with words', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-back');
    await page.click('#slot-back-left');
    await settle(page);
    const before = JSON.stringify(host.settings());
    await page.fill('#edit-label', 'x'.repeat(3000));
    await page.click('#edit-save');
    assert.match(await page.textContent('#edit-label-problem'), /at most 100 characters.*3,000/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-label');
    await settle(page);
    assert.equal(JSON.stringify(host.settings()), before, 'nothing saved');
    const name = 'n'.repeat(100);
    await page.fill('#edit-label', name);
    assert.equal(await page.textContent('#edit-label-problem'), '');
    await page.click('#edit-save');
    await eventually(() => host.settings()?.buttons?.back?.left?.label === name, 'a name of 100 characters saved');
  });

  test('a name the page filled in follows a change of kind; one the user typed stays', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-back');
    await page.click('#slot-back-up');
    assert.equal(await page.inputValue('#edit-label'), 'Shottr area');
    await page.selectOption('#edit-kind', 'run');
    assert.equal(await page.inputValue('#edit-label'), '');
    await page.fill('#edit-path', '/usr/bin/gimp');
    await page.click('#edit-save');
    await eventually(() => host.settings()?.buttons?.back?.up?.type === 'run', 'the run action saved');
    assert.equal(host.settings().buttons.back.up.label, null);
    assert.equal(await page.textContent('#slot-back-up .slot-action'), 'gimp');

    await page.click('#slot-back-up');
    await page.fill('#edit-label', 'Draw');
    await page.selectOption('#edit-kind', 'media');
    assert.equal(await page.inputValue('#edit-label'), 'Draw');
    await page.click('#edit-cancel');
  });

  test('a long unknown key name\'s words wrap inside the dialog', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-back');
    await page.click('#slot-back-down');
    await page.selectOption('#edit-kind', 'keys');
    await page.fill('#edit-combo', `Ctrl+${'Q'.repeat(240)}`);
    await page.click('#edit-save');
    const problem = page.locator('#edit-combo-problem');
    assert.match(await problem.textContent(), /is not a key name/);
    const fit = await problem.evaluate((el) => {
      const dialog = el.closest('dialog').getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return {scroll: el.scrollWidth, client: el.clientWidth, right: box.right, edge: dialog.right};
    });
    assert.ok(fit.scroll <= fit.client + 1 && fit.right <= fit.edge, `the words are cut: ${JSON.stringify(fit)}`);
    await page.click('#edit-cancel');
  });

  test('at 800 px the path\'s field is as wide as the fields below it and in line with them', async () => {
    await page.setViewportSize({width: 800, height: 600});
    try {
      await openRunEditor();
      const box = async (selector) => page.locator(selector).boundingBox();
      const [path, args, label] = [await box('#edit-path'), await box('#edit-args'), await box('#edit-label')];
      const choose = await box('#edit-choose');
      assert.ok(Math.abs(path.x - args.x) <= 1 && Math.abs(args.x - label.x) <= 1,
        `the fields start at ${path.x}, ${args.x} and ${label.x}`);
      assert.ok(path.width >= 150, `the path's field is ${path.width} px wide`);
      assert.ok(choose.x + choose.width <= args.x + args.width + 1, 'Choose… ends with the fields below');
      await page.screenshot({path: screenshotPath('editor-run-800')});
      await page.click('#edit-cancel');
    } finally {
      await page.setViewportSize({width: 1320, height: 840});
    }
  });
});
