// The client update check and what it decides: nothing, a full install, or
// an update of the changed files two at a time.
import { describe, expect, it } from 'vitest';
import { answerConfirm, expectStatus, isShown, mainLabel, MANIFEST, status, usePages } from './harness.js';

// Each test starts once the boot's own calls (and the decision they lead to) have finished.
const { open } = usePages({ settled: true });

const DIR = 'C:\\Games\\Vyrn';
const BASE = 'https://localhost:47801/';
const files = (n) => Array.from({ length: n }, (_, i) => ({ path: `Data\\part${i}.pak`, size: 1000 + i, hash: String(i).repeat(64).slice(0, 64) }));
const manifestWith = (changes) => ({ ...MANIFEST, ...changes });
const ARCHIVE_ONLY = manifestWith({ client_files: [] });

// Starts a check through the addons tab's button and returns the handle.
async function check(answers) {
  const handle = await open({ answers });
  await handle.page.click('a[href="#addons-section"]');
  await handle.page.click('#check-updates-btn');
  return handle;
}

describe('runUpdateCheck', () => {
  it('nothing to do: up to date, Play, and the version recorded', async () => {
    const { page, bridge } = await check({ CheckFiles: { value: [] }, InstalledVersion: { value: '' } });
    await expectStatus(page, 'You are up to date', 'Client 1.2.0');
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await bridge.waitForCall('RecordInstall');
    expect(await bridge.calls('RecordInstall')).toEqual([[DIR, '1.2.0']]);
    expect(await bridge.calls('CheckFiles')).toEqual([[DIR, MANIFEST]]);
  });

  it('a manifest with neither files nor archive counts as up to date', async () => {
    const { page, bridge } = await check({ FetchRemoteManifest: { value: manifestWith({ client_files: [], base_download: null }) } });
    await expectStatus(page, 'You are up to date', 'Client 1.2.0');
    await expect.poll(() => mainLabel(page)).toBe('Play');
    expect(await bridge.calls('InstallGame')).toEqual([]);
  });

  it.each([
    ['a matching record: up to date', { InstalledVersion: { value: '1.2.0' } }, null, ['You are up to date', 'Client 1.2.0'], false],
    ['no record but a game on disk: detected', { DetectGame: { value: `${DIR}\\Heronfold-Vyrn\\Vyrn.exe` } }, null,
      ['Detected existing installation', `Using ${DIR}`], false],
    ['no record, no game: installs without asking', {}, null, ['Full game installed', `SHA-256 verified · Installed to ${DIR}`], true],
    ['an older record, declined: nothing happens', { InstalledVersion: { value: '1.0.0' } }, false, ['Checking for updates…', 'Contacting localhost'], false],
    ['an older record, accepted: installs', { InstalledVersion: { value: '1.0.0' } }, true, ['Full game installed', `SHA-256 verified · Installed to ${DIR}`], true],
  ])('archive-only manifest, %s', async (_, answers, confirm, [message, subtext], installs) => {
    const { page, bridge } = await check({ FetchRemoteManifest: { value: ARCHIVE_ONLY }, ...answers });
    if (confirm !== null) {
      expect(await answerConfirm(page, confirm)).toMatchObject({
        title: 'Full game install', ok: 'Install',
        message: 'Installed client 1.0.0 is out of date.\n\nDownload and install the full game (1.2.0)?',
      });
    }
    await expectStatus(page, message, subtext);
    if (installs) {
      expect(await bridge.calls('InstallGame')).toEqual([[`${BASE}client/full-game.zip`, 'a'.repeat(64), 600 * 1048576, DIR]]);
      await expect.poll(() => mainLabel(page)).toBe('Play');
    } else {
      expect(await bridge.calls('InstallGame')).toEqual([]);
    }
  });

  it('every file differs: a full install without asking', async () => {
    const manifest = manifestWith({ client_files: files(1), base_download: { archive: 'https://mirror.localhost/full.zip', size: 0, hash: '' } });
    const { page, bridge } = await check({ FetchRemoteManifest: { value: manifest }, CheckFiles: { value: files(1) } });
    await expectStatus(page, 'Full game installed', `Installed to ${DIR}`);
    expect(await bridge.calls('InstallGame')).toEqual([['https://mirror.localhost/full.zip', '', 0, DIR]]);
    expect(await isShown(page, '#confirm-modal')).toBe(false);
  });

  it('3 of 10 files differ: asks, then fetches each changed file', async () => {
    const all = files(10);
    const changed = [all[1], all[4], { ...all[7], path: 'Data\\Sub\\part7.pak' }];
    const { page, bridge } = await check({ FetchRemoteManifest: { value: manifestWith({ client_files: all }) }, CheckFiles: { value: changed } });
    expect(await answerConfirm(page, true)).toMatchObject({
      title: 'Install update', ok: 'Install update', message: '3 of 10 files need updating.\n\nInstall the update now?',
    });
    await expectStatus(page, 'Update complete', 'Client 1.2.0');
    expect(await bridge.calls('DownloadFile')).toEqual([
      [`${BASE}Data/part1.pak`, `C:/Games/Vyrn/Data/part1.pak`, all[1].hash, all[1].size],
      [`${BASE}Data/part4.pak`, `C:/Games/Vyrn/Data/part4.pak`, all[4].hash, all[4].size],
      [`${BASE}Data/Sub/part7.pak`, `C:/Games/Vyrn/Data/Sub/part7.pak`, all[7].hash, all[7].size],
    ]);
    expect(await bridge.calls('RecordInstall')).toEqual([]);
    await expect.poll(() => mainLabel(page)).toBe('Install');
  });

  it('declining the update changes nothing', async () => {
    const { page, bridge } = await check({ FetchRemoteManifest: { value: manifestWith({ client_files: files(4) }) }, CheckFiles: { value: files(4).slice(0, 1) } });
    await answerConfirm(page, false);
    expect(await status(page)).toEqual({ message: 'Checking for updates…', subtext: 'Contacting localhost' });
    expect(await bridge.calls('DownloadFile')).toEqual([]);
  });

  it.each([
    ['manifest fetch', { FetchRemoteManifest: { error: 'manifest signature missing at https://localhost:47801/manifest.json.minisig — the CDN must serve it: HTTP 404 from https://localhost:47801/manifest.json.minisig' } }],
    ['file check', { CheckFiles: { error: 'could not read "C:\\\\Games": access denied' } }],
  ])('a failing %s is reported', async (_, answers) => {
    const { page } = await check(answers);
    const text = Object.values(answers)[0].error;
    await expectStatus(page, 'Update check failed', text);
  });

  it('unsafe manifest paths are refused; files fetched before stay', async () => {
    const list = [{ path: 'ok.pak', size: 1, hash: '' }, { path: '..\\escape.dll', size: 1, hash: '' }, { path: 'late.pak', size: 1, hash: '' }];
    const { page, bridge } = await check({ FetchRemoteManifest: { value: manifestWith({ client_files: [...list, ...files(3)] }) }, CheckFiles: { value: list } });
    await answerConfirm(page, true);
    await expectStatus(page, 'Update failed', 'Error: refusing to update unsafe manifest path: ../escape.dll');
    const urls = (await bridge.calls('DownloadFile')).map((c) => c[0]);
    expect(urls).toContain(`${BASE}ok.pak`);
    expect(urls).not.toContain(`${BASE}../escape.dll`);
  });

  it.each([
    ['a full install that does not fit', ARCHIVE_ONLY, [], { value: 1073741824 }, 'Need 2.2 GB free, have 1.0 GB.'],
    ['a file update that does not fit', manifestWith({ client_files: files(5) }), files(5).slice(0, 2), { value: 1000 }, 'Need 256 MB free, have 1000 B.'],
  ])('refuses %s', async (_, manifest, changed, space, subtext) => {
    const { page, bridge } = await check({ FetchRemoteManifest: { value: manifest }, CheckFiles: { value: changed }, CheckDiskSpace: space });
    if (changed.length) await answerConfirm(page, true);
    await expectStatus(page, 'Not enough disk space', subtext);
    expect(await bridge.calls('InstallGame')).toEqual([]);
    expect(await bridge.calls('DownloadFile')).toEqual([]);
    expect(await isShown(page, '#cancel-btn')).toBe(false);
  }, 30000);

  it('goes ahead when the free space is unknown', async () => {
    const { page, bridge } = await check({ FetchRemoteManifest: { value: ARCHIVE_ONLY }, CheckDiskSpace: { error: 'no such volume' } });
    await expectStatus(page, 'Full game installed');
    expect(await bridge.calls('InstallGame')).toHaveLength(1);
  });
});

describe('two workers', () => {
  it('an unsafe path refused before any download: no worker takes a further file', async () => {
    const list = [{ path: '../escape.dll', size: 1, hash: '' }, ...files(3)];
    const { page, bridge } = await check({
      FetchRemoteManifest: { value: manifestWith({ client_files: [...list, ...files(6)] }) }, CheckFiles: { value: list }, DownloadFile: { hold: true },
    });
    await answerConfirm(page, true);
    await expectStatus(page, 'Update failed', 'Error: refusing to update unsafe manifest path: ../escape.dll');
    await bridge.idle();
    expect(await bridge.calls('DownloadFile')).toEqual([]);
    expect(await isShown(page, '#cancel-btn')).toBe(false);
  });

  it('one failure ends the update: the other transfer is cancelled and awaited, busy holds until it has ended', async () => {
    const all = files(6);
    const { page, bridge } = await check({
      FetchRemoteManifest: { value: manifestWith({ client_files: all }) }, CheckFiles: { value: all.slice(0, 4) }, DownloadFile: { hold: true },
      DetectGame: { value: `${DIR}\\Heronfold-Vyrn\\Vyrn.exe` },
    });
    await answerConfirm(page, true);
    await bridge.waitForCall('DownloadFile', 2);
    expect(await page.evaluate(() => window.__fakeBridge.pendingCount('DownloadFile'))).toBe(2);
    await bridge.emit('download-progress', { file: 'part0.pak', received: 10, total: 100, percent: 10 });
    expect(await page.evaluate(() => document.querySelector('.progress-fill').style.width)).toBe('0%');
    const fetches = (await bridge.calls('FetchRemoteManifest')).length;

    await bridge.settle('DownloadFile', { error: 'hash mismatch for C:\\Games\\Vyrn\\Data\\part0.pak' });
    await expectStatus(page, 'Update failed', 'hash mismatch for C:\\Games\\Vyrn\\Data\\part0.pak');
    // The other transfer is told to stop, and the run waits for it: Cancel stays, its progress still shows,
    // and neither a second check nor an uninstall starts while it may still write into the game folder.
    await bridge.waitForCall('CancelOperation');
    await bridge.idle();
    expect(await isShown(page, '#cancel-btn')).toBe(true);
    await bridge.emit('download-progress', { file: 'part1.pak', received: 50, total: 100, percent: 50 });
    expect(await status(page)).toMatchObject({ message: 'Downloading part1.pak…' });
    await page.click('#check-updates-btn');
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await page.click('#settings-uninstall-btn');
    await bridge.idle();
    expect(await isShown(page, '#confirm-modal')).toBe(false);
    await page.click('#settings-close-btn');
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(fetches);

    // It ends as cancelled: the first failure is what the update reports, and no worker took a further file.
    await bridge.settle('DownloadFile', { error: 'cancelled by user' });
    await expectStatus(page, 'Update failed', 'hash mismatch for C:\\Games\\Vyrn\\Data\\part0.pak');
    await expect.poll(() => isShown(page, '#cancel-btn')).toBe(false);
    await bridge.idle();
    expect(await bridge.calls('DownloadFile')).toHaveLength(2);
    expect(await bridge.calls('CancelOperation')).toHaveLength(1);
    expect(await bridge.calls('UninstallGame')).toEqual([]);
    expect(await page.evaluate(() => document.querySelector('.progress-fill').style.width)).toBe('0%');
    // Only now may the next operation start.
    await page.click('#check-updates-btn');
    await bridge.waitForCall('FetchRemoteManifest', fetches + 1);
  });

  it('a transfer that still ends normally after the failure changes neither the bar nor the status', async () => {
    const all = files(6);
    const { page, bridge } = await check({
      FetchRemoteManifest: { value: manifestWith({ client_files: all }) }, CheckFiles: { value: all.slice(0, 4) }, DownloadFile: { hold: true },
    });
    await answerConfirm(page, true);
    await bridge.waitForCall('DownloadFile', 2);
    await bridge.settle('DownloadFile', { error: 'HTTP 404 from https://localhost:47801/Data/part0.pak' });
    await expectStatus(page, 'Update failed', 'HTTP 404 from https://localhost:47801/Data/part0.pak');
    expect(await isShown(page, '#cancel-btn')).toBe(true);
    await bridge.settle('DownloadFile', {});
    await expect.poll(() => isShown(page, '#cancel-btn')).toBe(false);
    await bridge.idle();
    expect(await status(page)).toEqual({ message: 'Update failed', subtext: 'HTTP 404 from https://localhost:47801/Data/part0.pak' });
    expect(await page.evaluate(() => document.querySelector('.progress-fill').style.width)).toBe('0%');
    expect(await bridge.calls('DownloadFile')).toHaveLength(2);
  });

  it('the bar moves by finished files; a cancel reaches the running transfers', async () => {
    const all = files(4);
    const { page, bridge } = await check({
      FetchRemoteManifest: { value: manifestWith({ client_files: [...all, ...files(2)] }) }, CheckFiles: { value: all }, DownloadFile: { hold: true },
    });
    await answerConfirm(page, true);
    await bridge.waitForCall('DownloadFile', 2);
    await bridge.settle('DownloadFile', {});
    await expect.poll(() => page.evaluate(() => document.querySelector('.progress-fill').style.width)).toBe('25%');
    await bridge.waitForCall('DownloadFile', 3);
    await page.click('#cancel-btn');
    expect(await status(page)).toEqual({ message: 'Cancelling…', subtext: 'Waiting for the current transfer to stop.' });
    await bridge.waitForCall('CancelOperation');
    await bridge.settle('DownloadFile', { error: 'cancelled by user' });
    await expectStatus(page, 'Update cancelled', '');
    await bridge.settle('DownloadFile', { error: 'cancelled by user' });
    expect(await bridge.calls('DownloadFile')).toHaveLength(3);
  });
});

describe('full install', () => {
  it.each([
    ['a cancel', 'cancelled by user', ['Install cancelled', '']],
    ['a failure', 'HTTP 503 from https://localhost:47801/client/full-game.zip', ['Install failed', 'HTTP 503 from https://localhost:47801/client/full-game.zip']],
  ])('reports %s and keeps the action', async (_, error, [message, subtext]) => {
    const { page, bridge } = await check({ FetchRemoteManifest: { value: ARCHIVE_ONLY }, InstallGame: { hold: true } });
    await bridge.waitForCall('InstallGame');
    await bridge.emit('extract-progress', { file: 'full-game.zip', received: 5, total: 10, percent: 50 });
    expect(await status(page)).toMatchObject({ message: 'Extracting…' });
    await page.click('#cancel-btn');
    await bridge.waitForCall('CancelOperation');
    await bridge.settle('InstallGame', { error });
    await expectStatus(page, message, subtext);
    await expect.poll(() => mainLabel(page)).toBe('Install');
    expect(await bridge.calls('RecordInstall')).toEqual([]);
  });

  it('a failed install record only warns on the console', async () => {
    const { page } = await open({ answers: { FetchRemoteManifest: { value: ARCHIVE_ONLY }, RecordInstall: { error: 'read-only config folder' } } });
    const warnings = [];
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await page.click('#install-btn');
    await expectStatus(page, 'Full game installed');
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await expect.poll(() => warnings).toEqual(['failed to record install version: read-only config folder']);
  });

  it('without an install directory the settings dialog asks for one', async () => {
    const { page, bridge } = await open({ answers: { GetInstallDir: { value: '' }, PickDirectory: { value: '' } } });
    await page.click('#install-btn');
    await expectStatus(page, 'Set your install directory first', 'Use the Settings button in the top-right corner.');
    expect(await isShown(page, '#settings-modal')).toBe(true);
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(1);
  });
});

describe('one operation and one question at a time', () => {
  const OLDER = { InstalledVersion: { value: '1.1.0' } };
  const shownTitle = (page) => page.evaluate(() => {
    const modal = document.getElementById('confirm-modal');
    return modal.classList.contains('visible') ? document.getElementById('confirm-title').textContent : null;
  });

  it('Settings → Uninstall while the update check is still hashing: one click starts one thing', async () => {
    const all = files(2);
    // The sign-in decision checks the files first; the update check's own check is held.
    const { page, bridge } = await open({
      answers: {
        ...OLDER, FetchRemoteManifest: { value: manifestWith({ client_files: all }) },
        CheckFiles: { sequence: [{ value: all.slice(0, 1) }, { hold: true }] },
      },
    });
    await page.click('#install-btn');
    await bridge.waitForCall('CheckFiles', 2);
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await page.click('#settings-uninstall-btn');
    await bridge.settle('CheckFiles', { value: all.slice(0, 1) });
    expect(await answerConfirm(page, true)).toMatchObject({ title: 'Install update' });
    await expectStatus(page, 'Update complete', 'Client 1.2.0');
    await bridge.idle();
    expect({ uninstalls: await bridge.calls('UninstallGame'), downloads: (await bridge.calls('DownloadFile')).length })
      .toEqual({ uninstalls: [], downloads: 1 });
    expect(await shownTitle(page)).toBeNull();
  });

  it('a question asked while another is open waits for it; each click answers the question shown', async () => {
    const all = files(2);
    const { page, bridge } = await open({
      answers: { ...OLDER, FetchRemoteManifest: { value: manifestWith({ client_files: all }) }, CheckFiles: { value: all.slice(0, 1) } },
    });
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await page.click('#settings-uninstall-btn');
    await page.waitForSelector('#confirm-modal.visible');
    // The main button asks behind the dialog: the focus cannot leave the
    // dialog, so a click sent to the button itself stands in for the press.
    await page.evaluate(() => document.getElementById('install-btn').click());
    await bridge.waitForCall('CheckFiles', 2);
    await bridge.idle();
    expect(await shownTitle(page)).toBe('Uninstall game');

    // Yes to the uninstall: the update check runs by now, so the uninstall is refused.
    expect(await answerConfirm(page, true)).toMatchObject({ title: 'Uninstall game' });
    await expect.poll(() => shownTitle(page)).toBe('Install update');
    await bridge.idle();
    expect(await bridge.calls('UninstallGame')).toEqual([]);
    expect(await bridge.calls('DownloadFile')).toEqual([]);

    await answerConfirm(page, true);
    await expectStatus(page, 'Update complete', 'Client 1.2.0');
    expect(await bridge.calls('DownloadFile')).toHaveLength(1);
    expect(await bridge.calls('UninstallGame')).toEqual([]);
  });

  it.each([
    ['a full install', { FetchRemoteManifest: { value: ARCHIVE_ONLY }, InstallGame: { hold: true } }, 'InstallGame'],
    ['a file update', { FetchRemoteManifest: { value: manifestWith({ client_files: files(3) }) }, CheckFiles: { value: files(3).slice(0, 2) }, DownloadFile: { hold: true } }, 'DownloadFile'],
  ])('a double click on Install starts one run of %s; busy holds until it ends', async (_, answers, transfer) => {
    const { page, bridge } = await open({ answers });
    const fetches = (await bridge.calls('FetchRemoteManifest')).length;
    await page.dblclick('#install-btn');
    if (transfer === 'DownloadFile') await answerConfirm(page, true);
    await bridge.waitForCall(transfer);
    await bridge.idle();
    expect(await shownTitle(page)).toBeNull();
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(fetches + 1);
    const started = (await bridge.calls(transfer)).length;
    expect(started).toBe(transfer === 'InstallGame' ? 1 : 2);

    // While the run lives, a further click is refused and Cancel stays offered.
    await page.click('#install-btn');
    await bridge.idle();
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(fetches + 1);
    expect(await isShown(page, '#cancel-btn')).toBe(true);
    await bridge.emit('download-progress', { file: 'x', received: 1, total: 2, percent: 50 });
    expect(await status(page)).toMatchObject({ message: 'Downloading x…' });

    for (let i = 0; i < (transfer === 'InstallGame' ? 1 : 2); i += 1) await bridge.settle(transfer, {});
    await expectStatus(page, transfer === 'InstallGame' ? 'Full game installed' : 'Update complete');
    expect(await bridge.calls(transfer)).toHaveLength(started);
    expect(await isShown(page, '#cancel-btn')).toBe(false);
  });

  it('a check that finds the client current leaves a pending launcher update on the button', async () => {
    const offer = { latest_launcher_version: '0.9.0', launcher_download_url: 'https://localhost:47801/emberfield-0.9.0-windows-amd64.exe' };
    const { page } = await check({ FetchLauncherInfo: { value: offer }, UpdateAvailable: { value: true } });
    await expectStatus(page, 'You are up to date', 'Client 1.2.0');
    await expect.poll(() => mainLabel(page)).toBe('Update Launcher');
    expect(await isShown(page, '#cancel-btn')).toBe(false);
  });

  it('busy is held from the click, so a run is refused while the free space is still being asked', async () => {
    const { page, bridge } = await open({ answers: { FetchRemoteManifest: { value: ARCHIVE_ONLY }, CheckDiskSpace: { hold: true } } });
    await page.click('#install-btn');
    await bridge.waitForCall('CheckDiskSpace');
    expect(await isShown(page, '#cancel-btn')).toBe(true);
    await page.click('#install-btn');
    await bridge.idle();
    expect(await bridge.calls('CheckDiskSpace')).toHaveLength(1);
    await bridge.settle('CheckDiskSpace', { value: 1024 });
    await expectStatus(page, 'Not enough disk space', 'Need 2.2 GB free, have 1.0 KB.');
    expect(await isShown(page, '#cancel-btn')).toBe(false);
    expect(await bridge.calls('InstallGame')).toEqual([]);
  });
});
