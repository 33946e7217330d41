// The real program's page, a sandbox instance: "Choose…" in the action
// editor and "Add a game…" on the pausing panel each show the desktop's open
// panel, which the test answers through the control socket as the user would
// (an item, or Cancel); the choice reaches the page, and a game added reaches
// settings.json. The login switch says that a sandbox writes no autostart entry.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {command, eventually, launchBrowser, openPage, settle, startKestrilo} from './support.mjs';

// The panel on screen once it shows `title`.
async function panelShowing(app, title) {
  return eventually(async () => {
    const state = await command(app.control, {command: 'openPanel'});
    return state.showing?.title === title && state.showing;
  }, `the panel "${title}"`);
}

async function answer(app, request) {
  return command(app.control, {command: 'openPanelAnswer', ...request});
}

describe('the program\'s page', () => {
  let app;
  let browser;
  let page;
  let bundle;

  before(async () => {
    browser = await launchBrowser();
    app = await startKestrilo();
    page = await openPage(browser, await app.nextAddress());
    // A game of the user's own: an application bundle in their home folder.
    bundle = path.join(app.folder, 'Games', 'Lantern Run.app');
    fs.mkdirSync(path.join(bundle, 'Contents'), {recursive: true});
    fs.writeFileSync(path.join(bundle, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>lantern</string>
<key>CFBundleName</key><string>Lantern Run</string></dict></plist>`);
  });
  after(async () => {
    await browser?.close();
    assert.equal(await app?.stop(), 0);
  });

  test('choosing a program fills in its path; cancelling keeps what was there', async () => {
    await page.click('.sidebar [data-panel="buttons"]');
    await page.click('#tab-back');
    await page.click('#slot-back-upLeft');
    await page.selectOption('#edit-kind', 'run');
    await page.click('#edit-choose');
    const panel = await panelShowing(app, 'Choose a program');
    assert.deepEqual(panel.allowed, []);
    assert.equal((await answer(app, {path: '/nowhere/at/all'})).ok, false, 'an item that does not exist');
    assert.equal((await answer(app, {path: '/bin/sh'})).ok, true);
    await eventually(async () => (await page.inputValue('#edit-path')) === '/bin/sh', 'the chosen path in the editor');

    await page.click('#edit-choose');
    await panelShowing(app, 'Choose a program');
    await answer(app, {cancel: true});
    await page.waitForFunction(() => window.__last.picked?.path === null);
    assert.equal(await page.inputValue('#edit-path'), '/bin/sh');
    await page.click('#edit-save');
    await eventually(() => app.settings()?.buttons?.back?.shapes?.upLeft?.path === '/bin/sh', 'the program in settings.json');
  });

  test('a game added through the panel is listed and saved; a cancelled panel adds nothing', async () => {
    await page.click('.sidebar [data-panel="pausing"]');
    await page.click('#add-game');
    const panel = await panelShowing(app, 'Add a game');
    assert.deepEqual(panel.allowed.map((k) => [k.patterns, k.executables]), [[['*.desktop', '*.app'], false], [[], true]]);
    const notes = path.join(app.folder, 'notes.txt');
    fs.writeFileSync(notes, 'not a program');
    assert.equal((await answer(app, {path: notes})).ok, false, 'a file that is neither a program nor an application');
    assert.equal((await answer(app, {path: bundle})).ok, true);
    await page.locator('li.game', {hasText: 'Lantern Run'}).waitFor();
    await eventually(() => {
      const settings = app.settings();
      return settings?.games?.includes('lantern') && settings.gamePaths?.lantern === bundle;
    }, 'the game in settings.json');

    assert.equal(await picked(page), 1);
    await page.click('#add-game');
    await panelShowing(app, 'Add a game');
    await answer(app, {cancel: true});
    await eventually(async () => (await command(app.control, {command: 'openPanel'})).showing === null, 'the panel to go');
    await settle(page);
    assert.equal(await picked(page), 1);
    assert.deepEqual(browser.errors, []);
  });

  test('an answer given before the panel shows is kept for it', async () => {
    await answer(app, {path: bundle});
    await page.click('#add-game');
    await eventually(async () => (await picked(page)) === 2, 'the kept answer to be used');
  });

  test('in a sandbox the login switch is saved and says that no autostart entry is written', async () => {
    await page.click('.sidebar [data-panel="general"]');
    const hint = page.locator('label[for="open-at-login"] .row-hint');
    assert.match(await hint.textContent(), /sandbox instance.*no autostart entry is written/);
    await page.click('label[for="open-at-login"]');
    await eventually(() => app.settings()?.startWithWindows === true, 'the switch in settings.json');
    await settle(page);
    assert.equal(fs.existsSync(path.join(app.folder, 'config', 'autostart')), false);
  });
});

function picked(page) {
  return page.evaluate(() => window.__received.filter((t) => t === 'gamePicked').length);
}
