// Allow-list cleaning of news bodies, done on the browser's own HTML parser.
// The parsed document is inert: nothing in it runs or loads.
import { isAllowedUrl } from './urls.js';

const HTML_NS = 'http://www.w3.org/1999/xhtml';

export const ALLOWED_ELEMENTS = new Set([
  'p', 'br', 'hr', 'span', 'div', 'strong', 'em', 'b', 'i', 'u', 's', 'small', 'sub', 'sup',
  'a', 'img', 'ul', 'ol', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'code',
  'figure', 'figcaption', 'table', 'thead', 'tbody', 'tr', 'td', 'th', 'caption',
]);

// Dropped together with everything inside them.
export const REMOVED_ELEMENTS = [
  'script', 'style', 'iframe', 'object', 'embed', 'noscript', 'template', 'svg', 'math', 'form',
  'input', 'button', 'select', 'textarea', 'link', 'meta', 'base', 'audio', 'video', 'source',
  'track', 'applet', 'frame', 'frameset',
];

const ALLOWED_ATTRIBUTES = { a: ['href'], img: ['src', 'alt'] };
const URL_ATTRIBUTES = new Set(['href', 'src']);

export function sanitizeHtml(text) {
  const doc = new DOMParser().parseFromString(text == null ? '' : String(text), 'text/html');
  const body = doc.body;
  if (!body) return '';

  for (const el of body.querySelectorAll(REMOVED_ELEMENTS.join(','))) el.remove();

  // Last to first, so an unwrapped element's children have been seen already
  // and stay in place.
  const all = Array.from(body.querySelectorAll('*'));
  for (let i = all.length - 1; i >= 0; i -= 1) {
    const el = all[i];
    if (el.namespaceURI !== HTML_NS || !ALLOWED_ELEMENTS.has(el.localName)) {
      el.replaceWith(...el.childNodes);
    }
  }

  // An element parsed with an "is" attribute keeps that value after the
  // attribute is removed, and the serialiser writes it back out; a fresh
  // element of the same name carries no such value.
  for (const el of Array.from(body.querySelectorAll('[is]'))) {
    const fresh = doc.createElement(el.localName);
    for (const name of ALLOWED_ATTRIBUTES[el.localName] || []) {
      const value = el.getAttribute(name);
      if (value !== null) fresh.setAttribute(name, value);
    }
    fresh.append(...el.childNodes);
    el.replaceWith(fresh);
  }

  for (const el of body.querySelectorAll('*')) {
    const allowed = ALLOWED_ATTRIBUTES[el.localName] || [];
    for (const attr of Array.from(el.attributes)) {
      const name = attr.name.toLowerCase();
      if (!allowed.includes(name) || (URL_ATTRIBUTES.has(name) && !isAllowedUrl(attr.value))) {
        el.removeAttribute(attr.name);
      }
    }
  }
  return body.innerHTML;
}
