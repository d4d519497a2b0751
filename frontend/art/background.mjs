// Draws the launcher's background illustration: a dusk sky over layered
// mountain ridges with a keep on the nearest crag. Deterministic (seeded),
// so the picture only changes when this script does.
import { writeFileSync } from 'node:fs';

const W = 1600, H = 990;
let seed = 20261215;
const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);

function ridge(base, amp, rough, step) {
  let y = base, pts = [`0,${H}`];
  for (let x = 0; x <= W + step; x += step) {
    y += (rand() - 0.5) * rough;
    y += (base - y) * 0.08;
    const ny = y - Math.abs(Math.sin(x / (W / (2 + rand() * 0.2)))) * amp;
    pts.push(`${x},${ny.toFixed(1)}`);
  }
  pts.push(`${W},${H}`);
  return pts.join(' ');
}

const stars = Array.from({ length: 260 }, () => {
  const r = (rand() * 1.2 + 0.3).toFixed(2);
  return `<circle cx="${(rand() * W).toFixed(0)}" cy="${(rand() * H * 0.5).toFixed(0)}" r="${r}" fill="#fff" opacity="${(rand() * 0.7 + 0.2).toFixed(2)}"/>`;
}).join('');

const layers = [
  { base: 560, amp: 120, rough: 26, step: 14, fill: '#3a2a3c' },
  { base: 640, amp: 90, rough: 30, step: 12, fill: '#2a1d2a' },
  { base: 730, amp: 70, rough: 34, step: 10, fill: '#1b1219' },
  { base: 820, amp: 50, rough: 40, step: 8, fill: '#0e090c' },
];

const keep = (x, y) => `<g fill="#07050a">
  <rect x="${x}" y="${y - 120}" width="46" height="140"/>
  <rect x="${x - 60}" y="${y - 70}" width="70" height="90"/>
  <rect x="${x + 40}" y="${y - 90}" width="60" height="110"/>
  <polygon points="${x - 6},${y - 120} ${x + 23},${y - 175} ${x + 52},${y - 120}"/>
  <polygon points="${x + 34},${y - 90} ${x + 70},${y - 135} ${x + 106},${y - 90}"/>
  ${Array.from({ length: 5 }, (_, i) => `<rect x="${x - 60 + i * 15}" y="${y - 80}" width="8" height="10"/>`).join('')}
  <rect x="${x + 16}" y="${y - 95}" width="6" height="12" fill="#e8a54a" opacity="0.9"/>
  <rect x="${x + 62}" y="${y - 60}" width="5" height="10" fill="#e8a54a" opacity="0.8"/>
</g>`;

const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
<defs>
  <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#07060d"/><stop offset="0.35" stop-color="#1d1426"/>
    <stop offset="0.55" stop-color="#5a2a22"/><stop offset="0.68" stop-color="#b0602a"/>
    <stop offset="0.8" stop-color="#3b1f1a"/><stop offset="1" stop-color="#0a0606"/>
  </linearGradient>
  <radialGradient id="sun" cx="0.62" cy="0.6" r="0.35">
    <stop offset="0" stop-color="#ffcf7a" stop-opacity="0.9"/><stop offset="0.25" stop-color="#e07a2c" stop-opacity="0.45"/>
    <stop offset="1" stop-color="#e07a2c" stop-opacity="0"/>
  </radialGradient>
  <linearGradient id="fog" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#c9a46b" stop-opacity="0"/><stop offset="1" stop-color="#c9a46b" stop-opacity="0.18"/>
  </linearGradient>
</defs>
<rect width="${W}" height="${H}" fill="url(#sky)"/>
${stars}
<rect width="${W}" height="${H}" fill="url(#sun)"/>
${layers.map((l, i) => `<polygon points="${ridge(l.base, l.amp, l.rough, l.step)}" fill="${l.fill}"/>` +
  (i < 3 ? `<rect y="${l.base - 140}" width="${W}" height="220" fill="url(#fog)"/>` : '')).join('\n')}
${keep(1180, 760)}
</svg>
`;
writeFileSync('background.svg', svg);
