// The page's skeleton: first paint, boot, window chrome, tabs, server pill,
// version badge.
import { describe, expect, it } from 'vitest';
import { expectStatus, isShown, settings, usePages } from './harness.js';

const { open } = usePages();

describe('first paint', () => {
  it.each([
    ['a saved session', { name: 'a', email: 'a' }, false],
    ['no session', null, true],
    ['a session that is not JSON', undefined, true],
    ['a session that is a number', 5, true],
  ])('with %s, before any module runs', async (_, session, overlay) => {
    const storage = session === undefined ? { ef_session: '{broken' } : {};
    const { page } = await open({ session: session === undefined ? null : session, storage, holdModule: true });
    expect(await isShown(page, '#auth-overlay')).toBe(overlay);
    if (overlay) {
      const box = await page.locator('#auth-overlay').boundingBox();
      expect(box.width).toBeGreaterThan(1090);
      expect(box.height).toBeGreaterThan(670);
      expect(await page.evaluate(() => getComputedStyle(document.getElementById('auth-overlay')).backgroundColor))
        .toBe('rgb(10, 10, 10)');
    }
  });

  it('points the wallpaper at the content server, percent-encoding the name', async () => {
    // Math.random pinned just below 1 picks the last name of the list.
    const { page } = await open({ session: null, holdModule: true, random: 0.9999 });
    const last = settings.wallpaperNames[settings.wallpaperNames.length - 1];
    const value = await page.evaluate(() => document.documentElement.style.getPropertyValue('--auth-wallpaper'));
    expect(value).toBe(`url("${new URL(`/wallpapers/${encodeURIComponent(last)}`, settings.contentBaseUrl).href}")`);
    expect(value).toContain('sunken%20road.jpg');
  });

  it('a saved number shows the overlay first, then the booted page hides it', async () => {
    const { page } = await open({ session: 7 });
    await expect.poll(() => isShown(page, '#auth-overlay')).toBe(false);
    expect(await isShown(page, '#sign-out-btn')).toBe(true);
  });
});

describe('boot', () => {
  it('connected: migrates settings, wires events and reports ready', async () => {
    const { page, bridge } = await open({
      answers: { GetInstallDir: { value: '' } },
      storage: { ef_install_dir: 'C:\\FromOldPage', ef_launch_args: '-old' },
    });
    await bridge.waitForCall('SetInstallDir');
    expect(await bridge.calls('SetInstallDir')).toEqual([['C:\\FromOldPage']]);
    expect(await bridge.calls('SetLaunchArgs')).toEqual([['-old']]);
    expect(await page.evaluate(() => [localStorage.getItem('ef_install_dir'), localStorage.getItem('ef_launch_args')]))
      .toEqual([null, null]);
    expect(await bridge.calls('shell.on')).toEqual([['download-progress'], ['extract-progress'], ['game-exited']]);
    await expectStatus(page, 'Launcher ready', 'Set your install directory via Settings, then click Install.');
  });

  it('reports a staged launcher update', async () => {
    const { page } = await open({ answers: { PendingUpdate: { value: 'C:\\Emberfield\\Emberfield.exe.new' } }, session: null });
    await expectStatus(page, 'A launcher update is waiting',
      'Click "Update Launcher" to finish it — the failed swap is detailed in launcher-update.log next to the launcher.');
  });

  it('browser-only: no bridge calls, settings in local storage, welcome news, empty addon list', async () => {
    const { page } = await open({ connected: false });
    await expectStatus(page, 'Launcher ready');
    expect(await page.evaluate(() => window.__fakeBridge.calls.length)).toBe(0);
    await page.waitForSelector('.news-item');
    expect(await page.textContent('.news-title')).toBe('Welcome to Emberfield');
    expect(await page.textContent('#addons-list .empty-state p')).toBe('No addons available yet.');
    expect(await page.textContent('#server-status')).toBe('');
    expect(await isShown(page, '#server-status')).toBe(false);

    await page.click('#settings-btn');
    await page.fill('#install-dir-input', '  /home/me/vyrn ');
    await page.fill('#launch-args-input', ' -console ');
    await page.click('#settings-save-btn');
    expect(await page.evaluate(() => [localStorage.getItem('ef_install_dir'), localStorage.getItem('ef_launch_args')]))
      .toEqual(['/home/me/vyrn', '-console']);
    await page.click('#minimize-btn');
    await page.click('#close-btn');
    expect(await page.evaluate(() => window.__fakeBridge.calls.length)).toBe(0);
  });
});

describe('window chrome', () => {
  it('minimise and close reach the shell', async () => {
    const { page, bridge } = await open();
    await page.click('#minimize-btn');
    await page.click('#close-btn');
    await bridge.waitForCall('shell.quit');
    expect(await bridge.calls('shell.windowMinimise')).toHaveLength(1);
  });

  it('dragging the title bar moves the window by the pointer offset', async () => {
    const { page, bridge } = await open({ answers: { 'shell.windowGetPosition': { value: { x: 100, y: 50 } } } });
    await page.mouse.move(300, 12);
    await page.mouse.down();
    await bridge.waitForCall('shell.windowGetPosition');
    await bridge.idle();
    await page.mouse.move(330, 32);
    await page.mouse.move(350, 2);
    await page.mouse.up();
    await page.mouse.move(400, 200);
    await bridge.waitForCall('shell.windowSetPosition', 2);
    await bridge.idle();
    expect(await bridge.calls('shell.windowSetPosition')).toEqual([[130, 70], [150, 40]]);
  });

  it('a release before the window position arrives starts no drag', async () => {
    const { page, bridge } = await open({ answers: { 'shell.windowGetPosition': { hold: true } } });
    await page.mouse.move(300, 12);
    await page.mouse.down();
    await page.mouse.up();
    await bridge.settle('shell.windowGetPosition', { value: { x: 0, y: 0 } });
    await page.mouse.move(340, 60);
    await bridge.idle();
    expect(await bridge.calls('shell.windowSetPosition')).toEqual([]);
  });

  it('a press on a title-bar button starts no drag', async () => {
    const { page, bridge } = await open({ session: null });
    const box = await page.locator('#settings-btn').boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 8, box.y + 9);
    await page.mouse.up();
    expect(await bridge.calls('shell.windowGetPosition')).toEqual([]);
    expect(await isShown(page, '#settings-modal')).toBe(true);
  });

  it('tabs switch the visible section', async () => {
    const { page } = await open();
    await page.click('a[href="#addons-section"]');
    expect(await isShown(page, '#addons-section')).toBe(true);
    expect(await isShown(page, '#news-section')).toBe(false);
    expect(await page.getAttribute('a[href="#addons-section"]', 'class')).toContain('active');
    expect(page.url()).not.toContain('#');
    await page.click('a[href="#news-section"]');
    expect(await isShown(page, '#news-section')).toBe(true);
  });
});

describe('server pill and version badge', () => {
  const pill = (page) => page.evaluate(() => {
    const el = document.getElementById('server-status');
    return { cls: el.className, title: el.title, text: el.textContent };
  });

  it.each([
    ['maintenance', { value: { maintenance_mode: true, news_banner: 'Back at 18:00' } },
      { cls: 'server-status maintenance', title: 'Back at 18:00', text: 'maintenance' }],
    ['maintenance without a banner', { value: { maintenance_mode: true } },
      { cls: 'server-status maintenance', title: 'Server is in maintenance', text: 'maintenance' }],
    ['online', { value: { maintenance_mode: false } }, { cls: 'server-status online', title: 'Server online', text: 'online' }],
    ['unreachable', { error: 'HTTP 502 from https://localhost:47801/launcher-info.json' },
      { cls: 'server-status unknown', title: 'Server status unknown (CDN unreachable)', text: 'unknown' }],
  ])('%s', async (_, answer, expected) => {
    const { page } = await open({ answers: { FetchLauncherInfo: answer } });
    await expect.poll(() => pill(page)).toEqual(expected);
  });

  it.each([
    ['no newer launcher', { latest_launcher_version: '0.8.12', launcher_download_url: 'https://x/l-windows-amd64.exe' }, false,
      { text: 'v0.8.12', title: 'Launcher v0.8.12', gold: false }, 'Install'],
    ['a newer launcher for this platform', { latest_launcher_version: '0.9.0', launcher_download_url: 'https://x/l-windows-amd64.exe' }, true,
      { text: 'v0.9.0', title: 'Launcher v0.9.0 is available — the main button updates to it', gold: true }, 'Update Launcher'],
    ['a newer launcher without a download', { latest_launcher_version: '0.9.0', launcher_download_url: '' }, true,
      { text: 'v0.8.12', title: 'Launcher v0.8.12', gold: false }, 'Install'],
  ])('badge with %s', async (_, info, newer, badge, label) => {
    const { page, bridge } = await open({
      session: null,
      answers: { FetchLauncherInfo: { value: info }, UpdateAvailable: { value: newer } },
    });
    const read = () => page.evaluate(() => {
      const el = document.getElementById('launcher-version');
      return { text: el.textContent, title: el.title, gold: el.classList.contains('update-available') };
    });
    await expect.poll(read).toEqual(badge);
    expect(await page.textContent('#install-btn .vyrn-button-text')).toBe(label);
    if (info.latest_launcher_version) expect(await bridge.calls('UpdateAvailable')).toEqual([[info.latest_launcher_version]]);
  });

  it('the badge sits in the action column, pinned to the container\'s bottom right corner', async () => {
    const { page } = await open();
    await expect.poll(() => page.textContent('#launcher-version')).toBe('v0.8.12');
    const place = await page.evaluate(() => {
      const badge = document.getElementById('launcher-version');
      const box = badge.getBoundingClientRect();
      const frame = document.querySelector('.launcher-container');
      const outer = frame.getBoundingClientRect();
      const style = getComputedStyle(frame);
      return {
        parent: badge.parentElement.id,
        right: Math.round(outer.right - parseFloat(style.borderRightWidth) - box.right),
        bottom: Math.round(outer.bottom - parseFloat(style.borderBottomWidth) - box.bottom),
      };
    });
    expect(place).toEqual({ parent: 'action-container', right: 10, bottom: 8 });
  });

  it('refreshes every five minutes; a failed refresh shows unknown and drops the banner', async () => {
    const { page, bridge } = await open({ clock: true, answers: { FetchLauncherInfo: { value: { news_banner: 'Patch day' } } } });
    // The banner comes from the boot's refresh, which the boot follows at once with the repeat.
    await page.waitForSelector('.news-banner');
    expect(await page.textContent('#server-status')).toBe('online');
    await bridge.setAnswer('FetchLauncherInfo', { error: 'timeout' });
    await page.clock.runFor(299_999);
    await bridge.idle();
    expect(await bridge.calls('FetchLauncherInfo')).toHaveLength(1);
    await page.clock.runFor(1);
    await expect.poll(() => page.textContent('#server-status')).toBe('unknown');
    expect(await bridge.calls('FetchLauncherInfo')).toHaveLength(2);
    expect(await page.$('.news-banner')).toBeNull();
  });
});
