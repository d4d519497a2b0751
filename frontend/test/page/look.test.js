// Screenshots of the finished page at the window's size, saved for review in
// test-artifacts/.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  artifacts, dist, launchBrowser, MANIFEST, openLauncher, startServer, stillFrame,
} from './harness.js';

let browser;
let server;
const opened = [];

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
  mkdirSync(artifacts, { recursive: true });
});
afterAll(async () => {
  for (const context of opened) await context.close();
  await browser?.close();
  await server?.close();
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
  const handle = await openLauncher(browser, server, {
    clock: true,
    answers: {
      FetchNews: { value: NEWS },
      FetchLauncherInfo: { value: { latest_launcher_version: '0.8.12', maintenance_mode: false, news_banner: 'Double experience all weekend — until Monday 06:00 UTC.' } },
      InstalledVersion: { value: '1.2.0' },
      FetchRemoteManifest: { value: { ...MANIFEST, addons: ADDONS } },
      ListInstalledAddons: { value: ['AtlasMap', 'QuestHelper', 'LibCore'] },
      ...extra,
    },
  });
  opened.push(handle.context);
  const { page } = handle;
  const picture = readFileSync(join(dist, '..', 'assets', 'background.jpg'));
  await page.route('https://media.localhost/**', (route) => route.fulfill({ status: 200, contentType: 'image/jpeg', body: picture }));
  await page.reload();
  await page.waitForSelector('.news-banner');
  await page.evaluate(() => document.fonts.ready);
  return handle;
}

describe('launcher look at 1100 × 680', () => {
  it('news tab, signed in and up to date', async () => {
    const { page } = await launcher();
    await expect.poll(() => page.textContent('#status-message')).toBe('You are up to date');
    await stillFrame(page);
    expect(await page.evaluate(() => document.fonts.check('700 24px Cinzel'))).toBe(true);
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
    await stillFrame(page);
    await page.screenshot({ path: join(artifacts, 'launcher-addons.png'), omitBackground: true });
  });

  it('settings dialog', async () => {
    const { page } = await launcher();
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await stillFrame(page);
    await page.screenshot({ path: join(artifacts, 'launcher-settings.png'), omitBackground: true });
  });
});
