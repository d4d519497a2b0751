// The account screen against a stand-in registration API.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { artifacts, expectStatus, isShown, mainLabel, stillFrame, usePages } from './harness.js';

const { open, server } = usePages({ session: null });

const notice = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return { text: el.textContent, error: el.classList.contains('notice-error'), shown: getComputedStyle(el).display !== 'none' };
}, id);
const session = (page) => page.evaluate(() => localStorage.getItem('ef_session'));

describe('sign-in', () => {
  it('a good answer opens the launcher, remembers the session and decides the main action', async () => {
    const { page, bridge, apiCalls } = await open({
      api: { '/api/login': { body: JSON.stringify({ ok: true }) } },
      answers: { InstalledVersion: { value: '1.2.0' } },
    });
    expect(await isShown(page, '#auth-overlay')).toBe(true);
    expect(await isShown(page, '#sign-out-btn')).toBe(false);
    await page.fill('#login-email', '  hero@example.net ');
    await page.fill('#login-password', ' secret ');
    await page.click('#login-btn');
    await expect.poll(() => isShown(page, '#auth-overlay')).toBe(false);
    expect(await isShown(page, '#sign-out-btn')).toBe(true);
    expect(JSON.parse(await session(page))).toEqual({ name: 'hero@example.net', email: 'hero@example.net' });
    expect(apiCalls).toMatchObject([{ path: '/api/login', body: { username: 'hero@example.net', password: ' secret ' } }]);
    expect(apiCalls[0].headers['content-type']).toBe('application/json');
    await expect.poll(() => mainLabel(page)).toBe('Play');
    expect(await bridge.calls('InstalledVersion')).toEqual([['C:\\Games\\Vyrn']]);
    await expectStatus(page, 'You are up to date', 'Client 1.2.0');
  });

  it.each([
    ['an error text from the server', { body: JSON.stringify({ ok: false, error: 'Account suspended' }) }, 'Account suspended'],
    ['an HTML error page', { status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }, 'Invalid username or password.'],
    ['no answer', 'abort', 'Could not reach the server. Check your connection.'],
  ])('shows %s in the sign-in notice', async (_, handler, message) => {
    const { page } = await open({ api: { '/api/login': handler } });
    await page.fill('#login-email', 'hero');
    await page.fill('#login-password', 'pw');
    await page.click('#login-btn');
    await expect.poll(() => notice(page, 'login-notice')).toEqual({ text: message, error: true, shown: true });
    expect(await isShown(page, '#auth-overlay')).toBe(true);
    expect(await page.inputValue('#login-email')).toBe('hero');
    expect(await session(page)).toBeNull();
  });

  it('an empty field sends nothing; Enter in the fields does nothing', async () => {
    const { page, apiCalls } = await open({ api: { '/api/login': { body: '{"ok":true}' } } });
    await page.fill('#login-email', 'hero');
    await page.click('#login-btn');
    await expect.poll(() => notice(page, 'login-notice'))
      .toEqual({ text: 'Please enter your email/username and password.', error: true, shown: true });
    await page.fill('#login-password', 'by-enter');
    await page.press('#login-password', 'Enter');
    // The button then signs in; its request is the only one that ever arrives.
    await page.fill('#login-password', 'by-button');
    await page.click('#login-btn');
    await expect.poll(() => isShown(page, '#auth-overlay')).toBe(false);
    expect(apiCalls.map((c) => c.body.password)).toEqual(['by-button']);
    expect(page.url()).toBe(server.url);
  });
});

describe('registration', () => {
  const fillRegistration = async (page, { username = 'Hero42', email = 'hero@example.net', password = 'Secret1', confirm = password } = {}) => {
    await page.click('#show-register');
    await page.fill('#register-username', username);
    await page.fill('#register-email', email);
    await page.fill('#register-password', password);
    await page.fill('#register-confirm', confirm);
    await page.click('#register-form button[type="submit"]');
  };

  it.each([
    ['a user name of spaces', { username: '   ' }, 'Please fill in all fields.'],
    ['a short user name', { username: 'ab' }, 'Username must be 3-16 alphanumeric characters.'],
    ['a password with a trailing space', { password: 'abcd ' }, 'Password must be 4-16 alphanumeric characters.'],
    ['different passwords', { confirm: 'Secret2' }, 'Passwords do not match.'],
  ])('refuses %s before sending', async (_, fields, message) => {
    const { page, apiCalls } = await open({ api: { '/api/register': { body: '<p class="success">ok</p>' } } });
    await fillRegistration(page, fields);
    await expect.poll(() => notice(page, 'register-notice')).toEqual({ text: message, error: true, shown: true });
    expect(apiCalls).toEqual([]);
  });

  it('leaves a malformed e-mail address to the browser and sends nothing', async () => {
    const { page, apiCalls } = await open({ api: { '/api/register': { body: '<p class="success">ok</p>' } } });
    await fillRegistration(page, { email: 'not-an-address' });
    expect((await notice(page, 'register-notice')).text).toBe('');
    // A proper address then goes through; its request is the only one that ever arrives.
    await page.fill('#register-email', 'hero@example.net');
    await page.click('#register-form button[type="submit"]');
    await page.waitForSelector('#register-form.hidden', { state: 'attached' });
    expect(apiCalls.map((c) => c.body.email)).toEqual(['hero@example.net']);
  });

  it('success returns to sign-in with the new name and the server message', async () => {
    const { page, apiCalls } = await open({
      api: { '/api/register': { contentType: 'text/html', body: '<div class="success">Account <b>Hero42</b> created. Welcome!</div>' } },
    });
    await page.fill('#login-password', 'typed-before');
    await fillRegistration(page, { username: '  Hero42  ', email: ' hero@example.net ' });
    await page.waitForSelector('#register-form.hidden', { state: 'attached' });
    expect(apiCalls).toMatchObject([{ path: '/api/register', body: { username: 'Hero42', email: 'hero@example.net', password: 'Secret1' } }]);
    expect(await isShown(page, '#login-form')).toBe(true);
    expect(await page.inputValue('#login-email')).toBe('Hero42');
    expect(await page.inputValue('#login-password')).toBe('');
    expect(await notice(page, 'login-notice')).toEqual({ text: 'Account Hero42 created. Welcome!', error: false, shown: true });
  });

  it('failure shows the server text without tags and keeps the form', async () => {
    const { page } = await open({ api: { '/api/register': { contentType: 'text/html', body: '<div class="error">Name <em>Hero42</em> is taken.</div>' } } });
    await fillRegistration(page);
    await expect.poll(() => notice(page, 'register-notice')).toEqual({ text: 'Name Hero42 is taken.', error: true, shown: true });
    expect(await isShown(page, '#register-form')).toBe(true);
    expect(await page.inputValue('#register-username')).toBe('Hero42');
  });

  it('the links switch forms and clear notices', async () => {
    const { page } = await open({ api: {} });
    await page.click('#login-btn');
    expect((await notice(page, 'login-notice')).shown).toBe(true);
    await page.click('#show-register');
    expect(await isShown(page, '#register-form')).toBe(true);
    expect(await isShown(page, '#login-form')).toBe(false);
    expect((await notice(page, 'login-notice')).text).toBe('');
    await page.click('#show-login');
    expect(await isShown(page, '#login-form')).toBe(true);
    expect(page.url()).toBe(server.url);
  });
});

describe('sign-out', () => {
  it('brings back an empty sign-in form and forgets the session; signing in again re-decides', async () => {
    const { page, bridge } = await open({
      session: { name: 'hero', email: 'hero' },
      api: { '/api/login': { body: '{"ok":true}' } },
    });
    await bridge.waitForCall('InstalledVersion');
    expect(await page.evaluate(() => document.documentElement.classList.contains('has-session'))).toBe(true);
    await page.evaluate(() => { document.getElementById('login-email').value = 'leftover'; });
    await page.click('#sign-out-btn');
    expect(await isShown(page, '#auth-overlay')).toBe(true);
    expect(await isShown(page, '#sign-out-btn')).toBe(false);
    expect(await isShown(page, '#login-form')).toBe(true);
    expect(await session(page)).toBeNull();
    expect(await page.evaluate(() => document.documentElement.classList.contains('has-session'))).toBe(false);
    expect(await page.inputValue('#login-email')).toBe('');

    await page.fill('#login-email', 'hero');
    await page.fill('#login-password', 'pw');
    await page.click('#login-btn');
    await expect.poll(() => isShown(page, '#auth-overlay')).toBe(false);
    await bridge.waitForCall('InstalledVersion', 2);
  });
});

describe('look', () => {
  it('account screen at 1100 × 680', async () => {
    const { page } = await open({ random: 0.2 });
    await stillFrame(page);
    const font = await page.evaluate(() => document.fonts.check('700 32px Cinzel'));
    expect(font).toBe(true);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'account-screen.png'), omitBackground: true });
    await page.click('#show-register');
    await stillFrame(page);
    await page.screenshot({ path: join(artifacts, 'account-register.png'), omitBackground: true });
  });
});
