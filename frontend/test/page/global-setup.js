// Started once for the whole page-test run, before any test file: the server
// of the built page and one Chromium that every test file connects to (see
// usePages in harness.js). Files may run side by side; each test still opens
// a context of its own.
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startServer } from './server.js';

// The headless shell: the same Blink as the full browser, without the
// desktop browser around it, so a context and its page open in about half
// the time. EF_CHROMIUM=/usr/bin/chromium runs the tests in the full browser.
const CHROMIUM = process.env.EF_CHROMIUM || '/usr/bin/chromium-headless-shell';
const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

export default async function setup({ provide }) {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} missing: install Debian's chromium-headless-shell (run-tests.sh does) or set EF_CHROMIUM`);
  }
  const server = await startServer();
  let browser;
  try {
    browser = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  } catch (e) {
    await server.close();
    throw e;
  }
  provide('pageUrl', server.url);
  provide('browserEndpoint', browser.wsEndpoint());
  return async () => {
    await browser.close();
    await server.close();
  };
}
