// News feed with banner and fallback; settings dialog and uninstall.
import { describe, expect, it } from 'vitest';
import { answerConfirm, expectStatus, isShown, mainLabel, MANIFEST, usePages } from './harness.js';

const { open, server } = usePages();

const NEWS = [
  {
    title: 'Patch 1.2 is live',
    date: '1 Dec 2026',
    url: 'https://localhost/news/patch-1-2',
    image: 'https://cdn.localhost/img/patch.jpg',
    content: '<p onclick="steal()">New <b>dungeon</b><script>window.__pwned = 1</script><img src="x" onerror="window.__pwned = 2"></p><center>and fixes</center>',
  },
  { title: '', date: '', url: '', image: 'http://elsewhere.example/x.jpg', content: 'plain words' },
  { title: 'Community event', url: 'https://forum.localhost/e/1', content: '<a href="https://localhost/events">Details</a>' },
];

const cards = (page) => page.$$eval('#news-feed > article', (list) => list.map((card) => ({
  classes: card.className,
  title: card.querySelector('.news-title')?.textContent,
  date: card.querySelector('time')?.textContent ?? null,
  text: card.querySelector('.news-text')?.innerHTML,
  picture: card.querySelector('img.news-feature')?.getAttribute('src') ?? null,
  tooltip: card.title,
})));

describe('news', () => {
  it('renders cleaned cards under the notice banner', async () => {
    const { page } = await open({
      answers: { FetchNews: { value: NEWS }, FetchLauncherInfo: { value: { news_banner: 'Servers restart at 18:00 <b>UTC</b>' } } },
    });
    await page.waitForSelector('.news-banner');
    await expect.poll(async () => (await cards(page)).length).toBe(4);
    const [banner, first, second, third] = await cards(page);
    expect(banner).toMatchObject({ classes: 'news-item news-banner', title: 'Notice', text: 'Servers restart at 18:00 &lt;b&gt;UTC&lt;/b&gt;' });
    expect(first).toEqual({
      classes: 'news-item has-image has-url', title: 'Patch 1.2 is live', date: '1 Dec 2026',
      text: '<p>New <b>dungeon</b><img src="x"></p>and fixes', picture: 'https://cdn.localhost/img/patch.jpg', tooltip: 'Open the full post',
    });
    expect(second).toEqual({ classes: 'news-item has-image', title: 'Update', date: null, text: 'plain words', picture: null, tooltip: '' });
    expect(third.text).toBe('<a href="https://localhost/events">Details</a>');
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  });

  it('opens only the service and news hosts, through the shell', async () => {
    const { page, bridge } = await open({ answers: { FetchNews: { value: NEWS } } });
    await page.waitForSelector('.news-item.has-url');
    const articles = page.locator('#news-feed > article');
    await articles.nth(1).click(); // no url
    await articles.nth(2).click({ position: { x: 300, y: 10 } }); // forum.localhost: not the news host
    await articles.nth(0).click({ position: { x: 300, y: 10 } });
    await bridge.waitForCall('shell.openURL');
    await articles.nth(2).locator('.news-text a').click(); // a link in the body opens when the card rule allows it
    await bridge.waitForCall('shell.openURL', 2);
    expect(await bridge.calls('shell.openURL')).toEqual([['https://localhost/news/patch-1-2'], ['https://localhost/events']]);
    expect(page.url()).toBe(server.url);
  });

  it.each([
    ['no news and a manifest: the update card', { FetchNews: { error: 'HTTP 404 from https://localhost:47801/news.json' } },
      'Game Update Available', 'Client version 1.2.0 is available. Click Install (or Update) to fetch it.', true],
    ['an empty list and no manifest: the welcome card', { FetchNews: { value: [] }, FetchRemoteManifest: { error: 'offline' } },
      'Welcome to Emberfield', 'News is unavailable right now — check back soon.', false],
  ])('%s', async (_, answers, title, text, dated) => {
    const { page, bridge } = await open({ answers });
    // The boot loads the news beside the manifest; an update check stores the
    // manifest first and then reloads the news.
    if (dated) {
      await page.click('a[href="#addons-section"]');
      await page.click('#check-updates-btn');
      await bridge.waitForCall('FetchNews', 2);
      await page.click('a[href="#news-section"]');
    }
    await expect.poll(async () => (await cards(page)).map((c) => c.title)).toEqual([title]);
    const [card] = await cards(page);
    expect(card.text).toBe(text);
    expect(card.date !== null).toBe(dated);
    if (dated) expect(card.date).toBe(new Date(MANIFEST.generated_at).toLocaleString('en-US'));
  });

  it('replaces a changed banner in place and removes an emptied one', async () => {
    const { page, bridge } = await open({ clock: true, answers: { FetchLauncherInfo: { value: { news_banner: 'First' } } } });
    await page.waitForSelector('.news-banner');
    await bridge.setAnswer('FetchLauncherInfo', { value: { news_banner: 'Second' } });
    await page.clock.runFor(300_000);
    await expect.poll(() => page.textContent('.news-banner .news-text')).toBe('Second');
    expect(await page.$$eval('.news-banner', (l) => l.length)).toBe(1);
    expect(await page.$eval('#news-feed', (f) => f.firstElementChild.classList.contains('news-banner'))).toBe(true);
    await bridge.setAnswer('FetchLauncherInfo', { value: { news_banner: '' } });
    await page.clock.runFor(300_000);
    await expect.poll(() => page.$('.news-banner')).toBeNull();
  });
});

describe('settings dialog', () => {
  const openSettings = async (page) => {
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-modal.visible');
  };

  it('shows the stored values and saves trimmed ones', async () => {
    const { page, bridge } = await open({ answers: { GetLaunchArgs: { value: '-windowed' } } });
    await openSettings(page);
    expect(await page.inputValue('#install-dir-input')).toBe('C:\\Games\\Vyrn');
    expect(await page.inputValue('#launch-args-input')).toBe('-windowed');
    await page.fill('#install-dir-input', '  D:\\Vyrn  ');
    await page.fill('#launch-args-input', '  -console -fps ');
    await page.click('#settings-save-btn');
    expect(await isShown(page, '#settings-modal')).toBe(false);
    await bridge.waitForCall('SetLaunchArgs');
    expect(await bridge.calls('SetInstallDir')).toEqual([['D:\\Vyrn']]);
    expect(await bridge.calls('SetLaunchArgs')).toEqual([['-console -fps']]);
    await expectStatus(page, 'Install directory saved', 'D:\\Vyrn');
    await expect.poll(() => bridge.calls('InstalledVersion')).toContainEqual(['D:\\Vyrn']);
    expect(await bridge.calls('PickDirectory')).toEqual([]);
  });

  it('an empty directory field keeps the directory but clears the arguments; Enter saves', async () => {
    const { page, bridge } = await open({ answers: { GetLaunchArgs: { value: '-windowed' } } });
    await openSettings(page);
    await page.fill('#install-dir-input', '');
    await page.fill('#launch-args-input', '');
    await page.press('#install-dir-input', 'Enter');
    await bridge.waitForCall('SetLaunchArgs');
    expect(await bridge.calls('SetInstallDir')).toEqual([]);
    expect(await bridge.calls('SetLaunchArgs')).toEqual([['']]);
    await openSettings(page);
    expect(await page.inputValue('#install-dir-input')).toBe('C:\\Games\\Vyrn');
  });

  it('shows the stored download speed limit and saves the typed one with the others', async () => {
    const { page, bridge } = await open({ answers: { GetDownloadLimit: { value: 4 } } });
    await openSettings(page);
    await expect.poll(() => page.inputValue('#download-limit-input')).toBe('4');
    await page.fill('#download-limit-input', ' 2.5 ');
    await page.click('#settings-save-btn');
    await bridge.waitForCall('SetDownloadLimit');
    expect(await bridge.calls('SetDownloadLimit')).toEqual([['2.5']]);
    expect(await isShown(page, '#settings-modal')).toBe(false);
  });

  it.each([
    ['no limit shows an empty field; an emptied field saves no limit', 0, '', ''],
    ['0 typed is saved as it stands', 3, '0', '0'],
  ])('%s', async (_, stored, typed, sent) => {
    const { page, bridge } = await open({ answers: { GetDownloadLimit: { value: stored } } });
    await openSettings(page);
    await bridge.waitForCall('GetDownloadLimit');
    await expect.poll(() => page.inputValue('#download-limit-input')).toBe(stored ? String(stored) : '');
    await page.fill('#download-limit-input', typed);
    await page.click('#settings-save-btn');
    await bridge.waitForCall('SetDownloadLimit');
    expect(await bridge.calls('SetDownloadLimit')).toEqual([[sent]]);
  });

  it('a refused download speed limit is reported in the status line', async () => {
    const { page, bridge } = await open({
      answers: { SetDownloadLimit: { error: 'invalid download speed limit "fast": enter MB/s as a number, or 0 for no limit' } },
    });
    await openSettings(page);
    await page.fill('#download-limit-input', 'fast');
    await page.click('#settings-save-btn');
    await bridge.waitForCall('SetDownloadLimit');
    await expectStatus(page, 'Download speed limit not saved',
      'invalid download speed limit "fast": enter MB/s as a number, or 0 for no limit');
  });

  it('the close button drops typed edits', async () => {
    const { page, bridge } = await open();
    await openSettings(page);
    await page.fill('#install-dir-input', 'E:\\Elsewhere');
    await page.click('#settings-close-btn');
    await openSettings(page);
    expect(await page.inputValue('#install-dir-input')).toBe('C:\\Games\\Vyrn');
    expect(await bridge.calls('SetInstallDir')).toEqual([]);
  });

  it('opens the folder picker by itself on first use and saves the choice at once', async () => {
    const { page, bridge } = await open({ clock: true, answers: { GetInstallDir: { value: '' }, PickDirectory: { hold: true } } });
    await page.click('#settings-btn');
    expect(await isShown(page, '#settings-modal')).toBe(true);
    await page.clock.runFor(149);
    await bridge.idle();
    expect(await bridge.calls('PickDirectory')).toEqual([]);
    await page.clock.runFor(1);
    await bridge.waitForCall('PickDirectory');
    expect(await bridge.calls('PickDirectory')).toEqual([['']]);
    await bridge.settle('PickDirectory', { value: 'F:\\Games' });
    await expect.poll(() => page.inputValue('#install-dir-input')).toBe('F:\\Games');
    expect(await bridge.calls('SetInstallDir')).toEqual([['F:\\Games']]);
    await expectStatus(page, 'Install directory saved', 'F:\\Games');
    await page.click('#settings-close-btn');
    await openSettings(page);
    expect(await page.inputValue('#install-dir-input')).toBe('F:\\Games');
  });

  it.each([
    ['a cancelled picker changes nothing', { value: '' }, null],
    ['a failing picker reports', { error: 'no window to attach the dialog to' }, ['Could not open folder picker', 'no window to attach the dialog to']],
  ])('%s', async (_, answer, expected) => {
    const { page, bridge } = await open({ answers: { GetInstallDir: { value: '' }, PickDirectory: answer } });
    await openSettings(page);
    await bridge.waitForCall('PickDirectory');
    await bridge.idle();
    expect(await page.inputValue('#install-dir-input')).toBe('');
    expect(await bridge.calls('SetInstallDir')).toEqual([]);
    if (expected) await expectStatus(page, ...expected);
    else await expectStatus(page, 'Launcher ready');
  });
});

describe('uninstall', () => {
  const uninstallShown = (page) => isShown(page, '#settings-uninstall-btn');

  it('stays hidden without an install record or game', async () => {
    const { page, bridge } = await open();
    await page.click('#settings-btn');
    await bridge.waitForCall('DetectGame');
    await bridge.idle();
    expect(await uninstallShown(page)).toBe(false);
  });

  it('asks with the danger style, uninstalls, and hides itself', async () => {
    const { page, bridge } = await open({
      answers: { InstalledVersion: { value: '1.2.0' }, UninstallGame: { hold: true } },
    });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#settings-btn');
    await expect.poll(() => uninstallShown(page)).toBe(true);

    await page.click('#settings-uninstall-btn');
    expect(await answerConfirm(page, false)).toMatchObject({ title: 'Uninstall game', ok: 'Uninstall', danger: true });
    expect(await bridge.calls('UninstallGame')).toEqual([]);

    await page.click('#settings-uninstall-btn');
    const asked = await answerConfirm(page, true);
    expect(asked.message).toBe('This deletes the game folder:\n\nC:\\Games\\Vyrn\\Heronfold-Vyrn\n\n' +
      'Only that folder is removed — C:\\Games\\Vyrn and everything else in it are left untouched. Back up any character or UI layout data you want to keep first. On Windows it goes to the Recycle Bin, so you can restore it if you change your mind.');
    await expectStatus(page, 'Uninstalling game…', 'C:\\Games\\Vyrn\\Heronfold-Vyrn');
    expect(await isShown(page, '#cancel-btn')).toBe(true);
    expect(await isShown(page, '#settings-modal')).toBe(true);
    await bridge.setAnswer('InstalledVersion', { value: '' });
    await bridge.settle('UninstallGame');
    await expectStatus(page, 'Game uninstalled', 'C:\\Games\\Vyrn\\Heronfold-Vyrn');
    await expect.poll(() => mainLabel(page)).toBe('Install');
    await expect.poll(() => uninstallShown(page)).toBe(false);
    expect(await isShown(page, '#cancel-btn')).toBe(false);
  });

  it('Escape declines; a failure is reported', async () => {
    const { page, bridge } = await open({
      answers: { InstalledVersion: { value: '1.2.0' }, UninstallGame: { error: 'could not move "C:\\\\Games\\\\Vyrn\\\\Heronfold-Vyrn" to the Recycle Bin: access denied' } },
    });
    await page.click('#settings-btn');
    await expect.poll(() => uninstallShown(page)).toBe(true);
    await page.click('#settings-uninstall-btn');
    await page.waitForSelector('#confirm-modal.visible');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
    expect(await bridge.calls('UninstallGame')).toEqual([]);
    await page.click('#settings-uninstall-btn');
    await page.waitForSelector('#confirm-modal.visible');
    await page.keyboard.press('Enter');
    await expectStatus(page, 'Uninstall failed', 'could not move "C:\\\\Games\\\\Vyrn\\\\Heronfold-Vyrn" to the Recycle Bin: access denied');
  });
});
