// Building elements. Text always goes in as text, never as markup, so a
// mouse or game name can never become part of the page.

// The handlers of each element built here, by event type. An element that
// `update` keeps in place takes the handlers of the one drawn in its stead,
// so that they act on what the newest drawing knew.
const handlers = new WeakMap();
function dispatch(event) {
  handlers.get(this)?.[event.type]?.call(this, event);
}
function listen(el, type, handler) {
  let own = handlers.get(el);
  if (!own) handlers.set(el, own = {});
  own[type] = handler;
  el.addEventListener(type, dispatch);
}

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') listen(el, key.slice(2), value);
    else if (key === 'value' || key === 'checked' || key === 'disabled' || key === 'selected') el[key] = value;
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

const svgNS = 'http://www.w3.org/2000/svg';

export function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(svgNS, tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value !== undefined && value !== null) el.setAttribute(key, String(value));
  }
  for (const child of children.flat(Infinity)) if (child) el.append(child);
  return el;
}

// A labelled on/off switch; its hint describes it and is no part of its name.
export function toggle(id, label, checked, onchange, hint) {
  return h('div', {class: 'row'},
    h('label', {class: 'switch-row', for: id},
      h('span', {class: 'row-text'}, h('span', {class: 'row-label', id: `${id}-label`}, label),
        hint ? h('span', {class: 'row-hint', id: `${id}-hint`}, hint) : null),
      h('input', {type: 'checkbox', role: 'switch', id, checked: !!checked, 'aria-labelledby': `${id}-label`,
        'aria-describedby': hint ? `${id}-hint` : undefined, onchange: (e) => onchange(e.target.checked)}),
      h('span', {class: 'switch-track', 'aria-hidden': 'true'})));
}

export function card(title, ...children) {
  return h('section', {class: 'card'}, title ? h('h2', {}, title) : null, ...children);
}


// The element of the page that `el` was drawn as: a handler of one drawing
// reaches its neighbours through this, since `update` may have kept the
// page's own elements in their stead (found by id).
export function live(el) {
  return el.isConnected ? el : (el.id && document.getElementById(el.id)) || el;
}

// A field that takes typed text, whose value is the user's until they leave it.
export function typingField(el) {
  return el instanceof HTMLTextAreaElement ||
    (el instanceof HTMLInputElement && ['text', 'email', 'search', 'url', 'tel', 'password', 'number'].includes(el.type));
}

// The range slider a pointer holds (its drag goes on whatever comes meanwhile).
let dragged = null;
document.addEventListener('pointerdown', (event) => {
  dragged = event.target instanceof HTMLInputElement && event.target.type === 'range' ? event.target : null;
}, {capture: true});
document.addEventListener('pointerup', () => { dragged = null; }, {capture: true});
document.addEventListener('pointercancel', () => { dragged = null; }, {capture: true});
export function beingDragged(el) {
  return el === dragged;
}

// What a drawn element is matched by among its siblings: its id, else the
// id of the thing it shows (a mouse's card), else its tag and first class
// (the classes after the first say how it looks: "offline", "low").
function keyOf(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return `#${node.nodeType}`;
  if (node.id) return `${node.localName}#${node.id}`;
  if (node.dataset?.id) return `${node.localName}@${node.dataset.id}`;
  return `${node.localName}.${node.classList?.[0] ?? ''}`;
}

// Makes `target`, an element of the page, look and act as `source`, a fresh
// drawing of it, changing only what differs: each element, text and control
// the two have in common stays the page's own, so that a screen reader keeps
// its place and the focus stays where it is. What the user is typing into
// the focused field, and the value of a slider being dragged, stay theirs.
export function update(target, source) {
  // Read before the attributes change: data-sent marks what the page itself
  // put into the field.
  const typing = target === document.activeElement && typingField(target) && target.value !== target.dataset.sent;
  // A disclosure is the user's to open and close: its toggle event comes a
  // task after the click, so a drawing made in between does not know of it yet.
  const kept = (name) => name === 'open' && target instanceof HTMLDetailsElement;
  for (const {name} of [...target.attributes]) if (!source.hasAttribute(name) && !kept(name)) target.removeAttribute(name);
  for (const {name, value} of source.attributes) if (target.getAttribute(name) !== value && !kept(name)) target.setAttribute(name, value);
  const own = handlers.get(source);
  if (own) {
    for (const type of Object.keys(own)) target.addEventListener(type, dispatch);
    handlers.set(target, own);
  } else {
    handlers.delete(target);
  }
  updateChildren(target, source);
  if (target instanceof HTMLInputElement) {
    if (target.checked !== source.checked) target.checked = source.checked;
    if (!typing && target !== dragged && target.value !== source.value) target.value = source.value;
  } else if (target instanceof HTMLSelectElement) {
    if (target.selectedIndex !== source.selectedIndex) target.selectedIndex = source.selectedIndex;
  } else if (target instanceof HTMLTextAreaElement) {
    if (target !== document.activeElement && target.value !== source.value) target.value = source.value;
  }
  if ('disabled' in target && target.disabled !== source.disabled) target.disabled = source.disabled;
}

function updateChildren(target, source) {
  const fresh = [...source.childNodes];
  // How many of the fresh children still to place have each key: an old
  // child one of them will take is kept for it, the others go.
  const wanted = new Map();
  for (const node of fresh) wanted.set(keyOf(node), (wanted.get(keyOf(node)) ?? 0) + 1);
  let at = target.firstChild;
  for (const node of fresh) {
    const key = keyOf(node);
    wanted.set(key, wanted.get(key) - 1);
    let match = at;
    while (match && keyOf(match) !== key) match = match.nextSibling;
    if (!match) {
      target.insertBefore(node, at);
      continue;
    }
    // Those passed over that nothing later takes go; the others wait.
    for (let skipped = at; skipped && skipped !== match;) {
      const next = skipped.nextSibling;
      if (!wanted.get(keyOf(skipped))) {
        if (skipped === at) at = next;
        skipped.remove();
      }
      skipped = next;
    }
    if (match === at) at = at.nextSibling;
    else target.insertBefore(match, at);
    if (node.nodeType === Node.ELEMENT_NODE) update(match, node);
    else if (match.nodeValue !== node.nodeValue) match.nodeValue = node.nodeValue;
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}
