// The finished page at the window's size: what a person would see go wrong
// (parts pushed out of the window, the heading font not loaded, characters
// drawn as missing-glyph boxes), checked on each screen; the screenshots are
// saved for review in test-artifacts/.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { artifacts, dist, MANIFEST, stillFrame, usePages } from './harness.js';

const { open } = usePages();

beforeAll(() => {
  mkdirSync(artifacts, { recursive: true });
});

const NEWS = [
  { title: 'Winter Festival begins in Heron Ford', date: '12 Dec 2026', url: 'https://localhost/news/winter-festival', image: 'https://media.localhost/festival.jpg', content: '<p>Lanterns, sledge races and a <b>new mount</b> until the first thaw.</p>' },
  { title: 'Patch 1.2.0 — The Sunken Road', date: '1 Dec 2026', url: 'https://localhost/news/patch-1-2-0', content: '<p>A new dungeon below Vyrn Keep, class balance changes and over forty fixes.</p>' },
  { title: 'Realm maintenance completed', date: '28 Nov 2026', url: 'https://localhost/news/maintenance', content: 'All realms are back online. Thank you for your patience.' },
];

const ADDONS = [
  { name: 'Atlas Map', description: 'World map with coordinates and zone levels', version: '3.4.1', path: 'addons/AtlasMap.zip', folder: 'AtlasMap', size: 120000, hash: 'd'.repeat(64) },
  { name: 'Quest Helper', description: 'Tracks objectives and shows where to go next', version: '2.0.0', path: 'addons/QuestHelper.zip', folder: 'QuestHelper-main', size: 340000, hash: '' },
  { name: 'Bag Sorter', description: 'One click to sort every bag and the bank', version: '1.1', path: 'addons/BagSorter.zip', size: 50000, hash: '' },
  { name: 'Damage Meter', description: 'Per-fight damage and healing breakdown', version: '', path: 'addons/DamageMeter.zip', folder: 'DamageMeter', dependencies: ['LibCore'], size: 90000, hash: '' },
  { name: 'LibCore', description: 'Shared library used by several addons', version: '5.0', path: 'addons/LibCore.zip', folder: 'LibCore', size: 20000, hash: '' },
];

async function launcher(extra = {}) {
  const picture = readFileSync(join(dist, '..', 'assets', 'background.jpg'));
  const handle = await open({
    clock: true,
    routes: { 'https://media.localhost/**': (route) => route.fulfill({ status: 200, contentType: 'image/jpeg', body: picture }) },
    answers: {
      FetchNews: { value: NEWS },
      FetchLauncherInfo: { value: { latest_launcher_version: '0.8.12', maintenance_mode: false, news_banner: 'Double experience all weekend — until Monday 06:00 UTC.' } },
      InstalledVersion: { value: '1.2.0' },
      FetchRemoteManifest: { value: { ...MANIFEST, addons: ADDONS } },
      ListInstalledAddons: { value: ['AtlasMap', 'QuestHelper', 'LibCore'] },
      ...extra,
    },
  });
  const { page } = handle;
  await page.waitForSelector('.news-banner');
  await page.evaluate(() => document.fonts.ready);
  return handle;
}

// Visible elements that stick out of the 1100 × 680 window. Content inside a
// scrolling box (news feed, addon list) may run past the box; the box itself
// may not. Returns a description of each offender.
function outsideWindow(page) {
  return page.evaluate(() => {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const bad = [];
    const scrolls = (el) => {
      const s = getComputedStyle(el);
      return /(auto|scroll)/.test(s.overflowY + s.overflowX);
    };
    const walk = (el, clipped) => {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return;
      const r = el.getBoundingClientRect();
      if (!clipped && r.width > 0 && r.height > 0 && style.position !== 'fixed'
        && (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5)) {
        bad.push(`${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${el.className} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
      for (const child of el.children) walk(child, clipped || (el !== document.body && scrolls(el)));
    };
    walk(document.body, false);
    const doc = document.documentElement;
    if (doc.scrollWidth > W || doc.scrollHeight > H) bad.push(`document scrolls: ${doc.scrollWidth} × ${doc.scrollHeight}`);
    return bad;
  });
}

// The heading font is one the page loaded itself, and headings use it.
function headingFont(page, selector) {
  return page.evaluate((sel) => ({
    loaded: [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Cinzel' && f.status === 'loaded'),
    family: getComputedStyle(document.querySelector(sel)).fontFamily.split(',')[0].replace(/["']/g, '').trim(),
  }), selector);
}

// Characters of the page's texts (visible or not) that the browser can only
// draw as the missing-glyph box: each is drawn in the font of its element and
// compared, pixel for pixel, with an unassigned code point in the same font.
function missingGlyphs(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (text, font) => {
      ctx.clearRect(0, 0, 64, 64);
      ctx.font = font;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'top';
      ctx.fillText(text, 4, 4);
      return ctx.getImageData(0, 0, 64, 64).data.join(',');
    };
    const seen = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const st = getComputedStyle(node.parentElement);
      const font = `${st.fontWeight} 32px ${st.fontFamily}`;
      for (const ch of node.data) {
        const cp = ch.codePointAt(0);
        if (cp < 0x80 || cp === 0xFE0F || (cp >= 0x2000 && cp <= 0x200F)) continue;
        seen.set(`${ch}|${font}`, { ch, font });
      }
    }
    const missing = [];
    for (const { ch, font } of seen.values()) {
      if (draw(ch, font) === draw('\u0378', font)) missing.push(`U+${ch.codePointAt(0).toString(16).toUpperCase()} in ${font}`);
    }
    return missing;
  });
}

async function expectSound(page, headingSelector) {
  expect(await outsideWindow(page)).toEqual([]);
  expect(await headingFont(page, headingSelector)).toEqual({ loaded: true, family: 'Cinzel' });
  expect(await missingGlyphs(page)).toEqual([]);
}

describe('launcher look at 1100 × 680', () => {
  it('sign-in and registration screens', async () => {
    const { page } = await open({ session: null, clock: true });
    await page.waitForSelector('#login-form:not(.hidden)');
    await page.evaluate(() => document.fonts.ready);
    await stillFrame(page);
    await expectSound(page, '.auth-header h1');
    await page.screenshot({ path: join(artifacts, 'launcher-sign-in.png'), omitBackground: true });
    await page.click('#show-register');
    await page.waitForSelector('#register-form:not(.hidden)');
    await stillFrame(page);
    await expectSound(page, '.auth-header h1');
    await page.screenshot({ path: join(artifacts, 'launcher-register.png'), omitBackground: true });
  });

  it('news tab, signed in and up to date', async () => {
    const { page } = await launcher();
    await expect.poll(() => page.textContent('#status-message')).toBe('You are up to date');
    await stillFrame(page);
    await expectSound(page, '#confirm-title');
    await page.screenshot({ path: join(artifacts, 'launcher-news.png'), omitBackground: true });
  });

  it('addons tab during a download', async () => {
    const { page, bridge } = await launcher({ InstallAddon: { hold: true } });
    await page.click('a[href="#addons-section"]');
    await page.waitForSelector('.addon-row');
    await page.click('.addon-row:has-text("Bag Sorter")');
    await page.click('#confirm-ok-btn');
    await bridge.waitForCall('InstallAddon');
    await bridge.emit('download-progress', { file: 'BagSorter.zip', received: 0, total: 48 * 1048576, percent: 0 });
    await page.clock.runFor(300);
    await bridge.emit('download-progress', { file: 'BagSorter.zip', received: 30 * 1048576, total: 48 * 1048576, percent: 62.5 });
    await expect.poll(() => page.textContent('#status-subtext')).toContain('30.0 MB');
    await stillFrame(page);
    await expectSound(page, '#confirm-title');
    await page.screenshot({ path: join(artifacts, 'launcher-addons.png'), omitBackground: true });
  });

  it('settings dialog', async () => {
    const { page } = await launcher();
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await stillFrame(page);
    await expectSound(page, '#settings-modal .modal-header h2');
    await page.screenshot({ path: join(artifacts, 'launcher-settings.png'), omitBackground: true });
  });
});
