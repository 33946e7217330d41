// When gestures rest: while a game from the list is in front, and while any
// application is in full screen.

import {h, card, toggle} from './dom.js';
import {awaitAnswer, saveSettings, send, state} from './state.js';

function gameRow(game, listed) {
  const id = `game-${game.exe.replace(/[^A-Za-z0-9_-]/g, '_')}`;
  return h('li', {class: 'game'},
    game.icon && game.icon.startsWith('data:image/png;base64,') ? h('img', {src: game.icon, alt: '', width: 32, height: 32}) : h('span', {class: 'game-icon', 'aria-hidden': 'true'}),
    h('label', {for: id, class: 'game-name'}, h('span', {id: `${id}-title`}, game.title || game.exe),
      h('span', {class: 'sub', id: `${id}-program`}, game.path || game.exe)),
    // Named by the game; its program describes it.
    h('input', {type: 'checkbox', id, checked: listed, 'aria-labelledby': `${id}-title`, 'aria-describedby': `${id}-program`,
      onchange: (e) => {
      const games = new Set(state.settings.games);
      if (e.target.checked) games.add(game.exe); else games.delete(game.exe);
      state.settings.games = [...games];
      saveSettings();
    }}));
}

// Names this page has listed: one taken off the list that nothing else
// knows of (neither a default, nor added with its path, nor found) stays
// until the page is opened anew, so that it can be ticked again.
const shown = new Set();

// Every game known: found by the scan (with its icon and path), then those
// Kestrilo knows by name, those added by hand and those on the pause list,
// each once, whether it is ticked or not.
function knownGames(s) {
  const rows = new Map();
  const add = (game) => { if (!rows.has(game.exe)) rows.set(game.exe, game); };
  for (const game of state.games || []) add(game);
  for (const game of state.gameDefaults) add({exe: game.exe, title: game.title, path: null});
  for (const [exe, path] of Object.entries(s.gamePaths || {})) add({exe, title: exe, path});
  for (const exe of [...s.games, ...shown]) add({exe, title: exe, path: null});
  for (const exe of rows.keys()) shown.add(exe);
  return [...rows.values()];
}

export function renderPausing() {
  const s = state.settings;
  const listed = new Set(s.games);
  const games = knownGames(s);
  const list = games.length
    ? h('ul', {class: 'games'}, games.map((g) => gameRow(g, listed.has(g.exe))))
    : h('p', {class: 'hint'}, state.games === null ? 'Looking for games…' : 'No games found.');
  return h('div', {class: 'panel-body'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Pausing')),
    card(null,
      toggle('pause-games', 'Rest while a game is in front', s.pauseInGames, (v) => { s.pauseInGames = v; saveSettings(); }),
      toggle('pause-fullscreen', 'Rest while an app is in full screen', s.pauseInFullscreen, (v) => { s.pauseInFullscreen = v; saveSettings(); })),
    card('Games',
      h('div', {class: 'actions'},
        h('button', {type: 'button', class: 'secondary', id: 'add-game', onclick: () => {
          awaitAnswer('gamePicked', (game) => {
            if (!game || !game.exe) return;
            if (!s.games.includes(game.exe)) s.games.push(game.exe);
            if (game.path) s.gamePaths = {...(s.gamePaths || {}), [game.exe]: game.path};
            state.games = [...(state.games || []).filter((g) => g.exe !== game.exe), game];
            saveSettings();
          });
          send({type: 'pickGame'});
        }}, 'Add a game…'),
        h('button', {type: 'button', class: 'secondary', id: 'rescan-games', onclick: () => { state.games = null; send({type: 'refreshGames'}); }}, 'Look again')),
      list));
}
