// Page-test harness: opens the launcher in the Chromium that global-setup.js
// started for the run, served with its Content Security Policy, with a
// scripted bridge (fake-bridge.js). To run the same tests against the real
// back end, replace `bridgeScript` with an adapter that defines
// window.emberfield by forwarding to it; the node-side helpers below only
// read window.__fakeBridge.
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';
import { loadBuildSettings } from '../../build-settings.js';
import { dist, root } from './server.js';

export { dist };
export const artifacts = resolve(root, '../test-artifacts');
export const settings = loadBuildSettings();
const bridgeScript = readFileSync(join(import.meta.dirname, 'fake-bridge.js'), 'utf8');
const wallpaper = readFileSync(join(root, 'assets/background.jpg'));

// Every page-test file's opening: a connection to the run's Chromium, the
// built page's server, and `open`, which opens the launcher (openLauncher,
// with `defaults` under the test's own options) in a new context that is
// closed when the test ends. `browser` is there for pages of other kinds.
export function usePages(defaults = {}) {
  const contexts = [];
  const pages = {
    browser: undefined,
    server: { url: inject('pageUrl') },
    async open(options = {}) {
      const handle = await openLauncher(pages.browser, pages.server, { ...defaults, ...options });
      contexts.push(handle.context);
      return handle;
    },
  };
  beforeAll(async () => {
    pages.browser = await chromium.connect(inject('browserEndpoint'));
  });
  afterEach(async () => {
    await Promise.all(contexts.splice(0).map((context) => context.close()));
  });
  // Closes what this file opened and leaves the browser to the other files.
  afterAll(async () => {
    await pages.browser?.close();
  });
  return pages;
}

const CLOCK_START = Date.parse('2026-12-01T12:00:00Z');

// Gives the context's pages a clock that stands still from their first script
// on: its time moves only when the test moves it (page.clock.runFor), so
// timers fire at exact points whatever the machine's speed. Set before any
// page exists, so that no clock runs in real time even for a moment.
export async function pauseClock(context) {
  await context.clock.install({ time: CLOCK_START });
  await context.clock.pauseAt(CLOCK_START);
}
export const SESSION = { name: 'wanderer', email: 'wanderer' };
export const INSTALL_DIR = 'C:\\Games\\Vyrn';

export const MANIFEST = {
  version: '1.2.0',
  generated_at: '2026-12-01T10:00:00Z',
  base_download: { archive: 'client/full-game.zip', size: 600 * 1048576, hash: 'a'.repeat(64) },
  client_files: [
    { path: 'Vyrn.exe', size: 1000, hash: 'b'.repeat(64) },
    { path: 'Data\\common.pak', size: 5000, hash: 'c'.repeat(64) },
  ],
  addons: [],
};

export function defaultAnswers() {
  return {
    GetInstallDir: { value: INSTALL_DIR },
    GetLaunchArgs: { value: '' },
    GetDownloadLimit: { value: 0 },
    PendingUpdate: { value: '' },
    FetchLauncherInfo: { value: { latest_launcher_version: '0.8.12', maintenance_mode: false, news_banner: '', launcher_download_url: '' } },
    AppVersion: { value: '0.8.12' },
    UpdateAvailable: { value: false },
    LauncherUpdateBlocked: { value: '' },
    FetchNews: { value: [] },
    FetchRemoteManifest: { value: MANIFEST },
    InstalledVersion: { value: '' },
    DetectGame: { value: '' },
    ListInstalledAddons: { value: [] },
    CheckFiles: { value: [] },
    CheckDiskSpace: { value: 500 * 1073741824 },
  };
}

// Opens the launcher page. `session`: the saved sign-in (null for none);
// `storage`: further local-storage entries; `api`: handlers for the
// registration API paths; `clock`: a paused page clock (see pauseClock);
// `holdModule`: serve the page's module and style sheet empty, leaving the
// first-paint state on screen; `routes`: further handlers by URL pattern, in
// place before the page loads; `settled`: return only once every call of the
// boot has been answered and its answer delivered.
export async function openLauncher(browser, server, options = {}) {
  const {
    answers = {}, connected = true, session = SESSION, storage = {}, api = {}, holdModule = false, random,
    viewport = { width: 1100, height: 680 }, clock = false, routes = {}, settled = false,
  } = options;
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  if (clock) await pauseClock(context);
  const page = await context.newPage();
  const seed = { ...storage };
  if (session !== null) seed.ef_session = JSON.stringify(session);
  const seedStorage = ({ seed, random }) => {
    if (!sessionStorage.getItem('__seeded')) {
      for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
      sessionStorage.setItem('__seeded', '1');
    }
    if (typeof random === 'number') Math.random = () => random;
  };
  const config = { connected, answers: { ...defaultAnswers(), ...answers } };
  // One script (one round trip to the browser): storage, then the bridge's answers, then the bridge.
  await page.addInitScript(`(${seedStorage})(${JSON.stringify({ seed, random })});
window.__fakeBridgeConfig = ${JSON.stringify(config)};
${bridgeScript}`);

  const apiCalls = [];
  await page.route(`${settings.contentBaseUrl}**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/wallpapers/')) {
      await route.fulfill({ status: 200, contentType: 'image/jpeg', body: wallpaper });
      return;
    }
    await route.abort();
  });
  await page.route(`${settings.registerApiOrigin}/api/**`, async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    const handler = api[path];
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type' };
    if (request.method() === 'OPTIONS') {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    apiCalls.push({ path, body: request.postDataJSON(), headers: request.headers() });
    if (!handler || handler === 'abort') {
      await route.abort('connectionrefused');
      return;
    }
    await route.fulfill({ status: handler.status || 200, headers: cors, contentType: handler.contentType || 'application/json', body: handler.body });
  });
  for (const [pattern, handler] of Object.entries(routes)) await page.route(pattern, handler);
  // Empty script and style sheet: what the first frame shows before they arrive.
  if (holdModule) await page.route(/\/assets\/.*\.(js|css)$/, (route) => route.fulfill({ status: 200, body: '' }));

  await page.goto(server.url, { waitUntil: holdModule ? 'domcontentloaded' : 'load' });
  if (!holdModule && connected) await page.waitForFunction(() => document.getElementById('status-message').textContent !== 'Starting up…');
  const bridge = bridgeHandle(page);
  if (settled) {
    await page.waitForFunction(() => window.__fakeBridge.calls.every((c) => c.state !== 'pending'));
    await bridge.idle();
  }
  return { page, context, bridge, apiCalls };
}

export function bridgeHandle(page) {
  return {
    calls: (name) => page.evaluate((n) => window.__fakeBridge.calls.filter((c) => c.name === n).map((c) => c.args), name),
    names: () => page.evaluate(() => window.__fakeBridge.calls.map((c) => c.name)),
    async waitForCall(name, count = 1) {
      await page.waitForFunction(([n, k]) => window.__fakeBridge.calls.filter((c) => c.name === n).length >= k, [name, count]);
      return this.calls(name);
    },
    // Waits until the page has done all it can without the test: every
    // answered call delivered and its continuation run.
    idle: () => page.waitForFunction(() => window.__fakeBridge.undelivered() === 0),
    setAnswer: (name, answer) => page.evaluate(([n, a]) => window.__fakeBridge.setAnswer(n, a), [name, answer]),
    async settle(name, answer = {}) {
      await page.waitForFunction((n) => window.__fakeBridge.pendingCount(n) > 0, name);
      await page.evaluate(([n, a]) => window.__fakeBridge.settle(n, a), [name, answer]);
    },
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeBridge.emit(e, p), [event, payload]),
  };
}

export const status = (page) => page.evaluate(() => ({
  message: document.getElementById('status-message').textContent,
  subtext: document.getElementById('status-subtext').textContent,
}));

export const expectStatus = (page, message, subtext) =>
  expect.poll(() => status(page)).toEqual(subtext === undefined ? { message, subtext: expect.any(String) } : { message, subtext });

export const mainLabel = (page) => page.textContent('#install-btn .vyrn-button-text');

// Waits until the next frame would look like this one: fonts and images
// loaded, no animation or transition under way.
export async function stillFrame(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => [...document.images].every((img) => img.complete)
    && document.getAnimations().every((a) => a.playState !== 'running' && !a.pending));
}

export const isShown = (page, selector) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return Boolean(el) && getComputedStyle(el).display !== 'none';
}, selector);

// Answers the open confirmation dialog and returns what it showed.
export async function answerConfirm(page, yes) {
  await page.waitForSelector('#confirm-modal.visible');
  const shown = await page.evaluate(() => ({
    title: document.getElementById('confirm-title').textContent,
    message: document.getElementById('confirm-message').textContent,
    ok: document.querySelector('#confirm-ok-btn .vyrn-button-text').textContent,
    danger: document.getElementById('confirm-ok-btn').classList.contains('danger'),
  }));
  await page.click(yes ? '#confirm-ok-btn' : '#confirm-cancel-btn');
  // Settled: hidden, or already showing the next question of a chain.
  await page.waitForFunction((before) => document.getElementById('confirm-modal').classList.contains('hidden')
    || document.getElementById('confirm-message').textContent !== before, shown.message);
  return shown;
}
