// Self-update: what the updater is doing or found.

import {h, card} from './dom.js';
import {send, state} from './state.js';

const words = {
  upToDate: 'Kestrilo is up to date.',
  checking: 'Looking for a newer version…',
  downloading: 'Downloading the new version…',
  installing: 'Installing; Kestrilo restarts by itself.',
  available: 'A newer version is ready to install.',
  disabled: 'This copy of Kestrilo does not update itself.',
  error: 'The last update did not work out.',
};
const errors = {
  offline: 'The update server cannot be reached.',
  rejected: 'The update did not pass its signature check.',
  bad_response: 'The update server gave an unexpected answer.',
  download_failed: 'The download broke off.',
  bad_download: 'The download was damaged.',
  unzip_failed: 'The download could not be unpacked.',
  bad_bundle: 'The new version is not a proper app.',
  install_failed: 'The new version could not be put in place.',
};

export function renderUpdates() {
  const update = state.update;
  if (!update) {
    return h('div', {class: 'panel-body'}, h('div', {class: 'panel-head'}, h('h1', {}, 'Updates')),
      card(null, h('p', {class: 'hint'}, 'Updates are not available in this copy of Kestrilo.')));
  }
  const busy = ['checking', 'downloading', 'installing'].includes(update.state);
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Updates')),
    card(null,
      h('p', {class: 'version'}, `Version ${update.version}`),
      h('p', {id: 'update-state', class: update.state === 'error' ? 'warn' : ''},
        words[update.state] || update.state, update.available ? ` (${update.available})` : ''),
      update.error ? h('p', {class: 'sub'}, errors[update.error] || (update.error.startsWith('http_') ? `The server answered ${update.error.slice(5)}.` : update.error)) : null,
      h('div', {class: 'actions'},
        h('button', {type: 'button', class: 'primary', id: 'update-now', disabled: busy || update.state === 'disabled',
          onclick: () => send({type: 'updateNow'})}, update.state === 'available' ? 'Install now' : 'Check now'))));
}
