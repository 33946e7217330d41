// Start-up, updates, scroll speed and the state of the gesture tap.

import {h, card, live, toggle} from './dom.js';
import {held, hold, saveSettings, send, state} from './state.js';
import {sessionCard, waylandNote} from './session.js';

export function renderGeneral() {
  const s = state.settings;
  const status = state.status || {};
  const hostScroll = status.scroll || {value: 0.3125, min: 0, max: 1, step: 0.0625};
  const scroll = {...hostScroll, value: held('scroll', hostScroll.value)};
  const scrollId = 'scroll-speed';
  const percent = (value) => `${Math.round(Number(value) * 100)}%`;
  // The slider says its value itself; the percentage beside it is for the eye.
  const out = h('output', {for: scrollId, class: 'value', id: `${scrollId}-shown`, 'aria-hidden': 'true'}, percent(scroll.value));
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'General')),
    sessionCard(status),
    card(null,
      toggle('open-at-login', 'Open Kestrilo when you log in', s.startWithWindows, (v) => { s.startWithWindows = v; saveSettings(); },
        status.sandbox ? 'This is a sandbox instance: the choice is saved, but no autostart entry is written for it.' : null),
      toggle('auto-update', 'Install updates by itself', s.autoUpdate, (v) => { s.autoUpdate = v; saveSettings(); })),
    card('Scrolling',
      h('div', {class: 'field'}, h('label', {for: scrollId}, 'Scroll speed'),
        h('div', {class: 'slider'},
          h('input', {type: 'range', id: scrollId, 'aria-describedby': hostScroll.applies === false ? 'scroll-speed-note' : undefined, min: scroll.min, max: scroll.max, step: scroll.step, value: scroll.value,
            'aria-valuetext': percent(scroll.value),
            oninput: (e) => {
              live(out).textContent = percent(e.target.value);
              e.target.setAttribute('aria-valuetext', percent(e.target.value));
            },
            onchange: (e) => {
              const value = Number(e.target.value);
              hold('scroll', value, 'status', () => state.status?.scroll?.value);
              send({type: 'setScroll', value});
            }}),
          out)),
      // The desktop's scrolling does not follow this speed (X has none).
      hostScroll.applies === false
        ? h('p', {class: 'hint', id: 'scroll-speed-note'}, status.wayland || status.xwayland
          ? 'This setting has no effect in this Wayland session: it has no system scroll speed for Kestrilo to set.'
          : 'This setting has no effect on the X11 desktop: X has no system scroll speed for Kestrilo to set.')
        : null),
    card('Input access',
      status.running
        ? waylandNote(status) || h('p', {class: 'ok'}, 'Kestrilo sees the mouse and keyboard and can run gestures.')
        : h('div', {},
          h('p', {class: 'warn'}, 'Kestrilo is not allowed to watch the input yet, so gestures do not run.'),
          h('button', {type: 'button', class: 'primary', id: 'open-accessibility', onclick: () => send({type: 'openAccessibility'})}, 'Open the privacy settings'))));
}
