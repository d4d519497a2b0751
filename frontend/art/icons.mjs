// Draws the window-control icons as SVG. make-art.sh renders them to PNG.
import { writeFileSync } from 'node:fs';

const svg = (body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="28" height="28" viewBox="0 0 24 24">${body}</svg>\n`;

// Gear: a ring of eight teeth around a disc with a round hole.
const teeth = Array.from({ length: 8 }, (_, i) =>
  `<rect x="10.2" y="1.6" width="3.6" height="5" rx="0.8" transform="rotate(${i * 45} 12 12)"/>`).join('');
const settings = svg(
  `<defs><mask id="m"><rect width="24" height="24" fill="#fff"/><circle cx="12" cy="12" r="3.4" fill="#000"/></mask></defs>` +
  `<g fill="#fff" mask="url(#m)">${teeth}<circle cx="12" cy="12" r="7.6"/></g>`);
const close = svg(
  `<g stroke="#fff" stroke-width="2.2" stroke-linecap="round"><line x1="5" y1="5" x2="19" y2="19"/><line x1="19" y1="5" x2="5" y2="19"/></g>`);
const minimize = svg(`<line x1="5" y1="12.5" x2="19" y2="12.5" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>`);

for (const [name, text] of Object.entries({ settings, close, minimize })) writeFileSync(`${name}.svg`, text);
