// Building elements. Text always goes in as text, never as markup, so a
// mouse or game name can never become part of the page.

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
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

let uid = 0;
export function nextId(prefix) {
  uid += 1;
  return `${prefix}-${uid}`;
}
