// Self-update: what the updater is doing or found. A check that failed is
// told apart from an update that failed: the code word says which.

import {h, card} from './dom.js';
import {say, send, state} from './state.js';

// The code words of a check that did not get a usable answer; every other
// one belongs to fetching or putting in place a version that was found.
const checkErrors = {
  offline: 'The update server cannot be reached.',
  bad_response: 'The update server gave an answer Kestrilo does not understand.',
  rejected: 'The update information did not pass its signature check, so nothing was downloaded.',
};
const updateErrors = {
  download_failed: 'The download broke off.',
  bad_download: 'The download did not match what was announced, so it was thrown away.',
  unzip_failed: 'The download could not be unpacked.',
  bad_bundle: 'What was downloaded is not a proper copy of Kestrilo.',
  install_failed: 'The new version did not start, so Kestrilo went back to this one. It will not try that version again until Kestrilo is opened anew.',
  unsafe_folder: 'Another user of this computer could change a folder the update goes through, so nothing was downloaded or installed. The diagnostic log names the folder.',
};

function isCheckError(code) {
  return code in checkErrors || /^http_\d+$/.test(code);
}

// The headline and the detail for the published state.
export function updateWords(update) {
  const version = update.available;
  switch (update.state) {
    case 'upToDate': return ['Kestrilo is up to date.', null];
    case 'checking': return ['Looking for a newer version…', null];
    case 'downloading': return [`Downloading version ${version ?? 'new'}…`, null];
    case 'installing': return [`Installing version ${version ?? 'new'}; Kestrilo restarts by itself.`, null];
    case 'available': return [`Version ${version} is ready to install.`, null];
    case 'disabled': {
      const why = state.status?.sandbox
        ? 'A sandbox instance never installs updates; it still looks for them and shows what it finds.'
        : 'Only the copy in Applications of your home folder updates itself; this one still looks for newer versions and shows what it finds.';
      return ['This copy of Kestrilo does not update itself.', version ? `Version ${version} is out. ${why}` : why];
    }
    case 'error': {
      const code = update.error ?? '';
      if (isCheckError(code)) {
        const why = checkErrors[code] ?? `The update server answered with an error (${code.slice(5)}).`;
        return ['Kestrilo could not look for updates this time.',
          version ? `${why} Version ${version} was found before.` : why];
      }
      if (code in updateErrors) {
        return [version ? `Updating to version ${version} did not work out.` : 'The update did not work out.', updateErrors[code]];
      }
      return ['Something went wrong with updates.', 'Kestrilo tries again at its next check; Check now tries at once.'];
    }
    default: return [update.state, null];
  }
}

let lastWords = null;

export function renderUpdates() {
  const update = state.update;
  if (!update) {
    return h('div', {class: 'panel-body'}, h('div', {class: 'panel-head'}, h('h1', {}, 'Updates')),
      card(null, h('p', {class: 'hint'}, 'Updates are not available in this copy of Kestrilo.')));
  }
  const busy = ['checking', 'downloading', 'installing'].includes(update.state);
  const [headline, detail] = updateWords(update);
  // What a check or an update came to is heard as it changes while the
  // panel is shown; what the panel said when it was opened is read with it.
  const words = detail ? `${headline} ${detail}` : headline;
  if (lastWords !== null && words !== lastWords) say(words);
  lastWords = words;
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Updates')),
    card(null,
      h('p', {class: 'version'}, `Version ${update.version}`),
      // The code word stays out of the text: the words say what happened.
      h('p', {id: 'update-state', class: update.state === 'error' ? 'warn' : '',
        dataset: update.error ? {stage: update.state, error: update.error} : {stage: update.state}}, headline),
      detail ? h('p', {id: 'update-detail', class: 'sub'}, detail) : null,
      h('div', {class: 'actions'},
        h('button', {type: 'button', class: 'primary', id: 'update-now', disabled: busy,
          onclick: () => send({type: 'updateNow'})}, update.state === 'available' ? 'Install now' : 'Check now'))));
}
