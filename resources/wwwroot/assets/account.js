// The account: signing in by e-mail code or with Google, the name and the
// linked Google account, settings sync, and leaving.

import {h, card} from './dom.js';
import {accountErrorText, redraw, sayOnce, send, state} from './state.js';

// The address whose code the service accepted to send (the code step), the
// one whose request is on its way, and why the last request for a code or
// the last code was not taken, in words.
let pendingEmail = null;
let requesting = null;
let problem = null;
// The address last asked for, which stays in its field whatever the answer.
let asked = '';
// A sign-in or link through the browser under way ("signInGoogle" or
// "linkGoogle"), and why the last one did not succeed, in words: both stay
// on the panel until the next try.
let browserWait = null;
let browserProblem = null;
// Why the name typed was not sent.
let nameProblem = null;

// The longest account name taken.
export const maxNameLength = 100;

function nameTrouble(name) {
  if (name.trim() === '') return 'Type a name.';
  const length = [...name].length;
  return length > maxNameLength
    ? `A name of at most ${maxNameLength} characters, please: this one has ${length.toLocaleString('en')}.`
    : null;
}

function when(ms) {
  if (ms === null || ms === undefined) return 'not yet';
  return new Date(ms).toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'});
}

function redrawAccount(focus) {
  if (!document.querySelector('#panel .account-panel')) return;
  redraw('account');
  if (focus) document.getElementById(focus)?.focus();
}

// The answer to one of the page's account requests. The e-mail steps move on
// only when the service took the request; otherwise the panel stays where it
// was and says why. Answers whether the panel has said it (so no toast).
export function accountAnswered(result) {
  if (result.action === 'emailStart' && requesting !== null) {
    const email = requesting;
    requesting = null;
    problem = result.ok ? null : accountErrorText(result.error, result.retryAfter);
    if (result.ok) pendingEmail = email;
    redrawAccount(result.ok ? 'account-code' : 'account-email');
    return true;
  }
  if (result.action === 'emailVerify' && pendingEmail !== null) {
    problem = result.ok ? null : accountErrorText(result.error, result.retryAfter);
    return true;
  }
  if (['signIn', 'signInGoogle', 'linkGoogle'].includes(result.action) && browserWait !== null) {
    browserWait = null;
    browserProblem = result.ok ? null : accountErrorText(result.error, result.retryAfter);
    redrawAccount(null);
    return true;
  }
  return false;
}

// Asks for a sign-in (or a link) through the browser, and says at once that
// it waits for it: the answer comes only once the browser is done.
function throughBrowser(type) {
  browserWait = type;
  browserProblem = null;
  send({type});
  redrawAccount(type === 'linkGoogle' ? 'account-link' : 'account-google');
}

const waitingWords = 'Waiting for you to finish in your browser; Kestrilo goes on by itself once you have.';

// What the panel says of the browser's sign-in: under way, or why it failed.
function browserLine() {
  if (browserWait !== null) return h('p', {class: 'sub browser-line', id: 'account-browser'}, waitingWords);
  return browserProblem ? h('p', {class: 'warn browser-line', id: 'account-browser-problem'}, browserProblem) : null;
}

function signedOut(account) {
  const emailForm = h('form', {class: 'stack', onsubmit: (e) => {
    e.preventDefault();
    const email = e.target.elements.email.value.trim();
    if (!email || requesting !== null) return;
    requesting = email;
    asked = email;
    pendingEmail = null;
    problem = null;
    send({type: 'emailStart', email});
    redrawAccount('account-email');
  }},
  h('label', {for: 'account-email'}, 'E-mail address'),
  h('div', {class: 'inline'},
    h('input', {type: 'email', id: 'account-email', name: 'email', autocomplete: 'email', required: true,
      value: requesting ?? pendingEmail ?? asked, 'aria-describedby': 'account-problem',
      // A new try that the browser's own check stopped: what the last one
      // met no longer stands beside the browser's words.
      oninvalid: () => {
        problem = null;
        document.getElementById('account-problem')?.remove();
      }}),
    h('button', {type: 'submit', class: 'primary', id: 'account-send', disabled: requesting !== null},
      requesting !== null ? 'Sending…' : pendingEmail ? 'Send a new code' : 'Send a code')));
  const codeForm = pendingEmail
    ? h('form', {class: 'stack', onsubmit: (e) => {
      e.preventDefault();
      problem = null;
      send({type: 'emailVerify', email: pendingEmail, code: e.target.elements.code.value.trim()});
    }},
    h('label', {for: 'account-code'}, `The code sent to ${pendingEmail}`),
    h('div', {class: 'inline'},
      h('input', {type: 'text', id: 'account-code', name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', required: true}),
      h('button', {type: 'submit', class: 'primary', id: 'account-verify'}, 'Sign in')))
    : null;
  return [
    card('Sign in', h('p', {class: 'hint', id: 'account-intro'},
      'Sign in, and your settings follow you to every computer you sign in on, and each computer adds its statistics.'),
    emailForm,
    requesting !== null ? h('p', {class: 'sub', id: 'account-sending'}, `Asking the account service to send a code to ${requesting}…`) : null,
    problem ? h('p', {class: 'warn', id: 'account-problem'}, problem) : null,
    codeForm,
    h('div', {class: 'divider'}, h('span', {}, 'or')),
    h('button', {type: 'button', class: 'secondary wide', id: 'account-google', onclick: () => throughBrowser('signInGoogle')},
      'Sign in with Google'),
    browserLine()),
    account?.error ? h('p', {class: 'warn'}, accountErrorText(account.error)) : null,
  ];
}

function signedIn(account) {
  const nameForm = h('form', {class: 'inline', onsubmit: (e) => {
    e.preventDefault();
    const name = e.target.elements.name.value;
    nameProblem = nameTrouble(name);
    // The answer to an earlier request no longer stands beside this one.
    state.accountResult = null;
    if (!nameProblem) send({type: 'rename', name});
    redrawAccount('account-name');
  }},
  h('input', {type: 'text', id: 'account-name', name: 'name', value: account.name || '', placeholder: 'Your name', 'aria-label': 'Name',
    'aria-describedby': 'account-name-problem', 'aria-invalid': nameProblem ? 'true' : 'false',
    oninput: (e) => {
      if (!nameProblem) return;
      nameProblem = nameTrouble(e.target.value);
      const line = document.getElementById('account-name-problem');
      if (line) line.textContent = nameProblem ?? '';
      e.target.setAttribute('aria-invalid', nameProblem ? 'true' : 'false');
    }}),
  h('button', {type: 'submit', class: 'secondary', id: 'account-rename'}, 'Rename'));
  return [
    card('Account',
      h('p', {class: 'account-email'}, account.email || '', account.emailVerified ? h('span', {class: 'badge'}, 'verified') : null),
      nameForm,
      h('p', {class: 'warn field-note', id: 'account-name-problem'}, nameProblem ?? ''),
      h('div', {class: 'field'},
        h('span', {class: 'label'}, account.google ? `Google: ${account.google.email}` : 'Google not linked'),
        account.google
          ? h('button', {type: 'button', class: 'secondary', id: 'account-unlink', onclick: () => send({type: 'unlinkGoogle'})}, 'Unlink')
          : h('button', {type: 'button', class: 'secondary', id: 'account-link', onclick: () => throughBrowser('linkGoogle')}, 'Link Google')),
      browserLine()),
    card('Settings sync',
      h('p', {class: 'sync-line', id: 'sync-line'}, account.syncing ? 'Syncing…' : `Last synced ${when(account.syncedAt)}`),
      account.error ? h('p', {class: 'warn'}, accountErrorText(account.error)) : null,
      h('div', {class: 'actions'},
        h('button', {type: 'button', class: 'primary', id: 'sync-now', disabled: !!account.syncing, onclick: () => send({type: 'syncNow'})}, 'Sync now'))),
    card('Leave',
      h('div', {class: 'actions'},
        h('button', {type: 'button', class: 'secondary', id: 'account-signout', onclick: () => send({type: 'signOut'})}, 'Sign out'),
        h('button', {type: 'button', class: 'danger', id: 'account-delete', onclick: () => {
          if (confirm('Delete your Kestrilo account and everything stored with it?')) send({type: 'deleteAccount'});
        }}, 'Delete account'))),
  ];
}

export function renderAccount() {
  const account = state.account;
  if (account?.signedIn) {
    pendingEmail = null;
    requesting = null;
    problem = null;
    asked = '';
    if (browserWait === 'signInGoogle') browserWait = null;
  } else if (browserWait === 'linkGoogle') {
    browserWait = null;
  }
  const result = state.accountResult;
  // The panel is drawn anew on every message of the account: what it says
  // is heard once, when it first says it.
  const isSignedIn = !!account?.signedIn;
  sayOnce('account-problem', isSignedIn ? null : problem, true);
  sayOnce('account-name-problem', isSignedIn ? nameProblem : null, true);
  sayOnce('account-browser', browserWait !== null ? waitingWords : null);
  sayOnce('account-browser-problem', browserWait === null ? browserProblem : null, true);
  return h('div', {class: 'panel-body account-panel'},
    h('div', {class: 'panel-head'}, h('h1', {}, 'Account & sync')),
    account === null
      ? card(null, h('p', {class: 'hint'}, 'The account is not available in this copy of Kestrilo.'))
      : account.signedIn ? signedIn(account) : signedOut(account),
    result && result.ok ? h('p', {class: 'ok', id: 'account-result'}, 'Done.') : null,
    account?.server ? h('p', {class: 'sub server'}, `Account service: ${account.server}`) : null);
}
