// The page's check of a typed key combination reads it as the program does:
// the same names (taken here from the program's own key tables) and the same
// grammar (modifiers, exactly one key, "+" between names).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const source = process.env.KESTRILO_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The page's module loaded as the browser loads it, an ES module: Node before
// 20.10 reads a .js file outside a "type": "module" package as CommonJS.
const keysModule = fs.readFileSync(path.join(source, 'resources', 'wwwroot', 'assets', 'keys.js'));
const {comboProblem, keyNames, modifierNameList} =
  await import(`data:text/javascript;base64,${keysModule.toString('base64')}`);
const tables = fs.readFileSync(path.join(source, 'core', 'model', 'KeyNames.cpp'), 'utf8');

test('the page knows exactly the names of the program\'s key tables', () => {
  const keys = [...tables.matchAll(/\{"([^"]+)",\s*(?:\d+|MediaKey::\w+)\}/g)].map((m) => m[1]);
  const modifiers = [...tables.matchAll(/\{"([^"]+)",\s*event_flags::\w+\}/g)].map((m) => m[1]);
  assert.equal(keys.length, 100);
  assert.equal(modifiers.length, 9);
  assert.deepEqual([...keyNames].sort(), [...keys].sort());
  assert.deepEqual([...modifierNameList].sort(), [...modifiers].sort());
});

test('a combination is read with the program\'s grammar', () => {
  const pressable = ['Cmd+Shift+2', 'cmd + SHIFT + 2', 'A+Ctrl', 'VolumeUp', 'Shift+mute', 'Ctrl+Control+A',
    'PrintScreen', 'Ctrl+Up', 'Alt+F20', '\tCtrl+Equals '];
  for (const combo of pressable) assert.equal(comboProblem(combo), null, combo);
  const refused = [
    ['', /Type a key combination/],
    ['  \t', /Type a key combination/],
    ['Ctrl', /key is missing/],
    ['Ctrl+', /name on both sides/],
    ['Ctrl++A', /name on both sides/],
    ['+A', /name on both sides/],
    ['A+B', /Only one key.*"A" and "B"/],
    ['Ctrl+Foo', /"Foo" is not a key name/],
    ['Ctrl+Banana+', /"Banana" is not a key name/],
    ['Hyper+K', /"Hyper" is not a key name/],
    ['F21', /"F21" is not a key name/],
    ['Ctrl+A\n', /"A\n" is not a key name/],
  ];
  for (const [combo, reason] of refused) assert.match(comboProblem(combo) ?? 'pressable', reason, JSON.stringify(combo));
});
