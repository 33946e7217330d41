// The page's check of a typed key combination reads it as the program does:
// the same names (taken here from the program's own key tables) and the same
// grammar (modifiers, exactly one key, "+" between names). And a recorded
// key press is named as the program presses names: by what the key typed on
// the user's layout, by its place only where it typed nothing named.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const source = process.env.KESTRILO_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The page's module loaded as the browser loads it, an ES module: Node before
// 20.10 reads a .js file outside a "type": "module" package as CommonJS.
const keysModule = fs.readFileSync(path.join(source, 'resources', 'wwwroot', 'assets', 'keys.js'));
const {comboFromEvent, comboProblem, keyNames, modifierNameList} =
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

test('a key press is named by what it typed where the key table has a name for it, else by its place', () => {
  // As a browser reports them: `key` what the layout typed, `code` where the
  // key sits on a US keyboard; AltGr in getModifierState.
  const press = ({altGr = false, ...init}) => ({ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...init,
    getModifierState: (which) => which === 'AltGraph' && altGr});
  const cases = [
    // us: as it is.
    [{key: 'k', code: 'KeyK', ctrlKey: true, shiftKey: true}, 'Ctrl+Shift+K'],
    [{key: 'T', code: 'KeyT', shiftKey: true, metaKey: true, altKey: true}, 'Alt+Shift+Cmd+T'],
    [{key: '1', code: 'Digit1', ctrlKey: true}, 'Ctrl+1'],
    [{key: 'F20', code: 'F20'}, 'F20'],
    [{key: 'ArrowUp', code: 'ArrowUp', ctrlKey: true}, 'Ctrl+Up'],
    [{key: ' ', code: 'Space'}, 'Space'],
    [{key: 'Escape', code: 'Escape', shiftKey: true}, 'Shift+Esc'],
    [{key: '=', code: 'Equal', ctrlKey: true}, 'Ctrl+Equals'],
    [{key: '`', code: 'Backquote'}, 'Backquote'],
    [{key: '\\', code: 'Backslash'}, 'Backslash'],
    [{key: "'", code: 'Quote'}, 'Quote'],
    // A shifted symbol has no name of its own: the place, with the Shift
    // held, which types it again.
    [{key: '!', code: 'Digit1', shiftKey: true}, 'Shift+1'],
    [{key: '?', code: 'Slash', ctrlKey: true, shiftKey: true}, 'Ctrl+Shift+Slash'],
    // de: Z and Y change places, Slash is Shift+7, [ is AltGr+8.
    [{key: 'z', code: 'KeyY', ctrlKey: true}, 'Ctrl+Z'],
    [{key: 'y', code: 'KeyZ', ctrlKey: true}, 'Ctrl+Y'],
    [{key: '/', code: 'Digit7', shiftKey: true}, 'Shift+Slash'],
    [{key: '[', code: 'Digit8', altGr: true}, 'BracketLeft'],
    // fr: A, Z, Q and W elsewhere, the digits shifted.
    [{key: 'a', code: 'KeyQ', ctrlKey: true}, 'Ctrl+A'],
    [{key: 'q', code: 'KeyA', ctrlKey: true}, 'Ctrl+Q'],
    [{key: 'w', code: 'KeyZ'}, 'W'],
    [{key: '1', code: 'Digit1', shiftKey: true}, 'Shift+1'],
    // Dvorak: the Z where a US keyboard has Slash.
    [{key: 'z', code: 'Slash', ctrlKey: true}, 'Ctrl+Z'],
    // ru and gr: no Latin letter typed, so the place.
    [{key: 'я', code: 'KeyZ', ctrlKey: true}, 'Ctrl+Z'],
    [{key: 'Я', code: 'KeyZ', ctrlKey: true, shiftKey: true}, 'Ctrl+Shift+Z'],
    [{key: 'ζ', code: 'KeyZ', ctrlKey: true}, 'Ctrl+Z'],
    // Nothing to name: modifiers alone, a key of neither kind, and an AltGr
    // symbol without a name (its place would send the key without AltGr).
    [{key: 'Control', code: 'ControlLeft', ctrlKey: true}, null],
    [{key: 'AltGraph', code: 'AltRight', altGr: true}, null],
    [{key: 'CapsLock', code: 'CapsLock'}, null],
    [{key: '@', code: 'KeyQ', altGr: true}, null],
  ];
  for (const [init, named] of cases) assert.equal(comboFromEvent(press(init)), named, JSON.stringify(init));
  for (const [, named] of cases) if (named) assert.equal(comboProblem(named), null, named);
});
