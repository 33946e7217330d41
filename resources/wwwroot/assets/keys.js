// Key combinations as Kestrilo writes them ("Ctrl+Shift+T", "Cmd+Left"):
// modifiers first, then one key, joined by "+".

const named = {
  Tab: 'Tab', Enter: 'Enter', Escape: 'Esc', ' ': 'Space', Backspace: 'Backspace', Delete: 'Delete', Insert: 'Insert',
  Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', ArrowLeft: 'Left', ArrowUp: 'Up',
  ArrowRight: 'Right', ArrowDown: 'Down', PrintScreen: 'PrintScreen', ScrollLock: 'ScrollLock', Pause: 'Pause',
};
const byCode = {
  Minus: 'Minus', Equal: 'Equals', Comma: 'Comma', Period: 'Period', Slash: 'Slash', Semicolon: 'Semicolon',
  Quote: 'Quote', BracketLeft: 'BracketLeft', BracketRight: 'BracketRight', Backslash: 'Backslash', Backquote: 'Backquote',
};
const modifierKeys = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS', 'AltGraph']);

// The combination of one key press, or nothing while only modifiers are held.
export function comboFromEvent(event) {
  if (modifierKeys.has(event.key)) return null;
  let key = null;
  if (/^Key[A-Z]$/.test(event.code)) key = event.code.slice(3);
  else if (/^Digit[0-9]$/.test(event.code)) key = event.code.slice(5);
  else if (/^F([1-9]|1[0-9]|20)$/.test(event.key)) key = event.key;
  else if (byCode[event.code]) key = byCode[event.code];
  else if (named[event.key]) key = named[event.key];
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
