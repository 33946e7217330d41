// What this desktop session does not give Kestrilo, said on the General
// panel: a panel that shows no status item (or none of its menu) leaves the
// page to offer what that menu would, and a Wayland session (also through
// its Xwayland) keeps its windows from gestures' keys and clicks.

import {h, card} from './dom.js';
import {send} from './state.js';

const withoutItem = {
  notShown: 'No panel shows Kestrilo\u2019s status item in this session, so its menu is not there. Switch gestures ' +
    'on and off in the title bar, open this window again with a second launch of Kestrilo or with kestrilo://open, ' +
    'and quit Kestrilo here.',
  withoutMenu: 'The panel shows Kestrilo\u2019s status item but not its menu: a click on the item opens this window. ' +
    'Switch gestures on and off in the title bar, and quit Kestrilo here.',
};

export function sessionCard(status) {
  const why = withoutItem[status?.statusItem];
  if (!why) return null;
  return card('Status menu',
    h('p', {class: 'hint', id: 'status-item-note'}, why),
    h('div', {class: 'row'},
      h('button', {type: 'button', class: 'secondary', id: 'quit-kestrilo', 'aria-describedby': 'status-item-note', onclick: () => send({type: 'quit'})},
        'Quit Kestrilo')));
}

// In place of the line that gestures run: where their actions land.
export function waylandNote(status) {
  if (status?.wayland) {
    return h('p', {class: 'warn', id: 'wayland-note'},
      'Kestrilo sees the mouse and recognises gestures, but in this Wayland session their key actions and clicks ' +
      'cannot reach Wayland windows: Wayland lets no program press keys in another\u2019s windows. The mice\u2019s ' +
      'settings, the status item and the battery alerts work.');
  }
  if (status?.xwayland) {
    return h('p', {class: 'warn', id: 'wayland-note'},
      'Kestrilo sees the mouse and keyboard and runs gestures, but this is a Wayland session: their key actions ' +
      'and clicks reach X11 applications only, never Wayland windows (Wayland lets no program press keys in ' +
      'another\u2019s windows). The mice\u2019s settings, the status item and the battery alerts work.');
  }
  return null;
}
