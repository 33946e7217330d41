// Key combinations as Kestrilo writes them ("Ctrl+Shift+T", "Cmd+Left"):
// modifiers first, then one key, joined by "+".

const named = {
  Tab: 'Tab', Enter: 'Enter', Escape: 'Esc', ' ': 'Space', Backspace: 'Backspace', Delete: 'Delete', Insert: 'Insert',
  Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', ArrowLeft: 'Left', ArrowUp: 'Up',
  ArrowRight: 'Right', ArrowDown: 'Down', PrintScreen: 'PrintScreen', ScrollLock: 'ScrollLock', Pause: 'Pause',
  '-': 'Minus', '=': 'Equals', ',': 'Comma', '.': 'Period', '/': 'Slash', ';': 'Semicolon', '\'': 'Quote',
  '[': 'BracketLeft', ']': 'BracketRight', '\\': 'Backslash', '`': 'Backquote',
};
const byCode = {
  Minus: 'Minus', Equal: 'Equals', Comma: 'Comma', Period: 'Period', Slash: 'Slash', Semicolon: 'Semicolon',
  Quote: 'Quote', BracketLeft: 'BracketLeft', BracketRight: 'BracketRight', Backslash: 'Backslash', Backquote: 'Backquote',
};
const modifierKeys = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS', 'AltGraph']);

// The name of what a key typed (`event.key`), where the key table has one.
function typedName(key) {
  if (/^[A-Za-z]$/.test(key)) return key.toUpperCase();
  if (/^[0-9]$/.test(key) || /^F([1-9]|1[0-9]|20)$/.test(key)) return key;
  return Object.hasOwn(named, key) ? named[key] : null;
}

// The name of where the key sits (`event.code`, as on a US keyboard).
function placeName(code) {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return Object.hasOwn(byCode, code) ? byCode[code] : null;
}

// The combination of one key press, or nothing while only modifiers are held
// or the key has no name. Kestrilo presses a name as the key that types it
// on the keyboard's layout, so a key is named by what it typed: the German
// Z (where a US keyboard has Y) is "Z", the French A is "A". Where it typed
// nothing the table names, a letter of another alphabet (я, ζ) or a shifted
// symbol ("!" of Shift+1), it is named by its place, as shortcuts on those
// layouts go by the Latin key: Ctrl+я is "Ctrl+Z", and Shift+1 is "Shift+1",
// which types "!" again where it was recorded. The held modifiers are kept
// as they are, Shift too: what a gesture sends is the press that was
// recorded. A symbol typed with AltGr that the table does not name has no
// name at all: its place would send the key without AltGr.
export function comboFromEvent(event) {
  if (modifierKeys.has(event.key)) return null;
  const key = typedName(event.key) ??
    (event.getModifierState?.('AltGraph') ? null : placeName(event.code));
  if (!key) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Cmd');
  parts.push(key);
  return parts.join('+');
}

// How a combination is shown: the same words, with thin spaces around "+".
export function comboText(combo) {
  return combo.split('+').map((p) => p.trim()).filter(Boolean).join(' + ');
}

// The names Kestrilo reads in a combination, in any letter case: modifiers,
// then the keys (letters, main-row digits, F1 to F20, named and media keys).
const modifierNames = new Set(['ctrl', 'control', 'shift', 'alt', 'option', 'opt', 'win', 'cmd', 'command']);
export const keyNames = [
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789',
  ...Array.from({length: 20}, (_, i) => `F${i + 1}`),
  'Tab', 'Enter', 'Return', 'Esc', 'Escape', 'Space', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp',
  'PageDown', 'Left', 'Up', 'Right', 'Down', 'PrintScreen', 'ScrollLock', 'Pause', 'Minus', 'Equals', 'Comma',
  'Period', 'Slash', 'Semicolon', 'Quote', 'BracketLeft', 'BracketRight', 'Backslash', 'Backquote',
  'PlayPause', 'MediaPlayPause', 'NextTrack', 'MediaNext', 'MediaNextTrack', 'PrevTrack', 'MediaPrev',
  'MediaPrevTrack', 'MediaPrevious', 'VolumeUp', 'VolumeDown', 'VolumeMute', 'Mute',
];
export const modifierNameList = [...modifierNames];
const keySet = new Set(keyNames.map((k) => k.toLowerCase()));

// Blanks as Kestrilo trims them: spaces and tabs, never a line break.
function trimBlanks(text) {
  return text.replace(/^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu, '');
}

// Why Kestrilo could not press `combo`, read as the program reads it
// (modifiers and exactly one key, joined by "+"), or null when it can.
export function comboProblem(combo) {
  if (trimBlanks(combo ?? '') === '') return 'Type a key combination, such as Ctrl+Shift+T.';
  let key = null;
  for (const raw of combo.split('+')) {
    const piece = trimBlanks(raw);
    if (piece === '') return 'Every "+" needs a name on both sides.';
    if (modifierNames.has(piece.toLowerCase())) continue;
    if (!keySet.has(piece.toLowerCase())) return `"${piece}" is not a key name Kestrilo knows.`;
    if (key !== null) return `Only one key besides the modifiers: "${key}" and "${piece}" are two.`;
    key = piece;
  }
  if (key === null) return 'A key is missing after the modifiers.';
  return null;
}
