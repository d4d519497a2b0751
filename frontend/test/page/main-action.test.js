// The main button: deciding its action, Play with its maintenance block and
// repair offer, the game's exit, and the launcher's self-update.
import { describe, expect, it } from 'vitest';
import { answerConfirm, expectStatus, isShown, mainLabel, MANIFEST, status, usePages } from './harness.js';

// Each test starts once the boot's own calls (and the decision they lead to) have finished.
const { open } = usePages({ settled: true });

const DIR = 'C:\\Games\\Vyrn';
const PLAYABLE = { InstalledVersion: { value: '1.2.0' } };

describe('deciding the action on sign-in', () => {
  it.each([
    ['no record, no game', {}, 'Install', ['Launcher ready', 'Set your install directory via Settings, then click Install.']],
    ['no record, a game on disk', { DetectGame: { value: `${DIR}\\Vyrn.exe` } }, 'Play', ['Detected existing installation', `Using ${DIR}`]],
    ['the record matches the manifest', PLAYABLE, 'Play', ['You are up to date', 'Client 1.2.0']],
    ['an older record but every file current', { InstalledVersion: { value: '1.1.0' }, CheckFiles: { value: [] } }, 'Play', ['You are up to date', 'Client 1.2.0']],
    ['an older record and changed files', { InstalledVersion: { value: '1.1.0' }, CheckFiles: { value: [MANIFEST.client_files[0]] } }, 'Update', ['Update available', 'Client 1.1.0 → 1.2.0']],
    ['an older record and a failing check', { InstalledVersion: { value: '1.1.0' }, CheckFiles: { error: 'access denied' } }, 'Update', ['Update available', 'Client 1.1.0 → 1.2.0']],
    ['a record but no manifest', { InstalledVersion: { value: '1.1.0' }, FetchRemoteManifest: { error: 'offline' } }, 'Install', ['Launcher ready', 'Set your install directory via Settings, then click Install.']],
    ['a failing record read', { InstalledVersion: { error: 'corrupt record' } }, 'Install', ['Launcher ready', 'Set your install directory via Settings, then click Install.']],
  ])('%s', async (_, answers, label, [message, subtext]) => {
    const { page, bridge } = await open({ answers });
    await expect.poll(() => mainLabel(page)).toBe(label);
    await expectStatus(page, message, subtext);
    const recorded = await bridge.calls('RecordInstall');
    expect(recorded).toEqual(answers.CheckFiles?.value?.length === 0 ? [[DIR, '1.2.0']] : []);
  });

  it('no operation runs beside the decision while it hashes the client; its answer then stands', async () => {
    const all = [...MANIFEST.client_files];
    const { page, bridge } = await open({
      settled: false,
      answers: { InstalledVersion: { value: '1.1.0' }, CheckFiles: { hold: true } },
    });
    await bridge.waitForCall('CheckFiles');
    await bridge.idle();
    await expectStatus(page, 'Verifying client files…', 'Marker 1.1.0, server 1.2.0');
    const fetches = (await bridge.calls('FetchRemoteManifest')).length;
    // The main button (an update check, which would hash the client again) and an uninstall are refused.
    await page.click('#install-btn');
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await page.click('#settings-uninstall-btn');
    await bridge.idle();
    expect(await isShown(page, '#confirm-modal')).toBe(false);
    await page.click('#settings-close-btn');
    expect(await bridge.calls('CheckFiles')).toHaveLength(1);
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(fetches);
    await expectStatus(page, 'Verifying client files…', 'Marker 1.1.0, server 1.2.0');

    await bridge.settle('CheckFiles', { value: [all[1]] });
    await expect.poll(() => mainLabel(page)).toBe('Update');
    await expectStatus(page, 'Update available', 'Client 1.1.0 → 1.2.0');
    expect(await isShown(page, '#cancel-btn')).toBe(false);
    // Once it has answered, the button runs its update check.
    await page.click('#install-btn');
    await bridge.waitForCall('CheckFiles', 2);
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(fetches + 1);
  });

  it('a decision overtaken by an operation is dropped: its late answer does not undo "Game uninstalled"', async () => {
    // The sign-in decision's record read is held; every later one answers at once.
    const { page, bridge } = await open({
      settled: false,
      answers: {
        InstalledVersion: { sequence: [{ hold: true }, { value: '1.1.0' }] },
        CheckFiles: { value: [MANIFEST.client_files[0]] },
      },
    });
    await bridge.waitForCall('InstalledVersion');
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await page.click('#settings-uninstall-btn');
    await answerConfirm(page, true);
    await expectStatus(page, 'Game uninstalled', `${DIR}\\Heronfold-Vyrn`);
    await expect.poll(() => mainLabel(page)).toBe('Install');

    await bridge.settle('InstalledVersion', { value: '1.1.0' });
    await bridge.idle();
    expect(await bridge.calls('CheckFiles')).toEqual([]);
    expect(await status(page)).toEqual({ message: 'Game uninstalled', subtext: `${DIR}\\Heronfold-Vyrn` });
    expect(await mainLabel(page)).toBe('Install');
  });

  it('signed out, nothing is decided', async () => {
    const { page, bridge } = await open({ session: null, answers: PLAYABLE });
    expect(await bridge.calls('InstalledVersion')).toEqual([]);
    await expect.poll(() => mainLabel(page)).toBe('Install');
  });
});

describe('Play', () => {
  it('launches with the stored arguments, minimises, and re-decides when the game exits', async () => {
    const { page, bridge } = await open({ answers: { ...PLAYABLE, GetLaunchArgs: { value: '-console' } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#install-btn');
    await bridge.waitForCall('shell.windowMinimise');
    expect(await bridge.calls('LaunchGame')).toEqual([[DIR, '-console']]);
    await expectStatus(page, 'Launching…', DIR);
    expect(await isShown(page, '#cancel-btn')).toBe(false);

    await bridge.setAnswer('InstalledVersion', { value: '1.1.0' });
    await bridge.setAnswer('CheckFiles', { value: [MANIFEST.client_files[1]] });
    await bridge.emit('game-exited', { code: 0 });
    await expect.poll(() => mainLabel(page)).toBe('Update');
    await expectStatus(page, 'Update available', 'Client 1.1.0 → 1.2.0');
  });

  it('a game that exits before the launch answers is re-decided when Play ends', async () => {
    const { page, bridge } = await open({ answers: { ...PLAYABLE, LaunchGame: { hold: true } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    const before = (await bridge.calls('InstalledVersion')).length;
    await page.click('#install-btn');
    await bridge.waitForCall('LaunchGame');
    await bridge.emit('game-exited', { code: 1 });
    await bridge.idle();
    expect(await bridge.calls('InstalledVersion')).toHaveLength(before);
    await bridge.settle('LaunchGame');
    await bridge.waitForCall('InstalledVersion', before + 1);
  });

  it('one game at a time: Play is refused from the click until the game reports its exit', async () => {
    const { page, bridge } = await open({ answers: { ...PLAYABLE, LaunchGame: { hold: true } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#install-btn');
    await bridge.waitForCall('LaunchGame');
    // While the launch call runs (a first Wine prefix start takes seconds).
    await page.click('#install-btn');
    await bridge.idle();
    expect(await bridge.calls('LaunchGame')).toHaveLength(1);
    await expectStatus(page, 'Launching…', DIR);

    await bridge.settle('LaunchGame');
    await bridge.waitForCall('shell.windowMinimise');
    await bridge.idle();
    // While the game runs.
    await page.click('#install-btn');
    await bridge.idle();
    expect(await bridge.calls('LaunchGame')).toHaveLength(1);
    await expectStatus(page, 'The game is already running', 'Close it before starting it again.');
    expect(await mainLabel(page)).toBe('Play');

    const decisions = (await bridge.calls('InstalledVersion')).length;
    await bridge.emit('game-exited', { code: 0 });
    await bridge.waitForCall('InstalledVersion', decisions + 1);
    await expectStatus(page, 'You are up to date', 'Client 1.2.0');
    await page.click('#install-btn');
    await bridge.waitForCall('LaunchGame', 2);
  });

  it('a launch the back end refuses because its game still runs is refused from then on until the exit', async () => {
    const running = 'the game is already running — close it before starting it again';
    const { page, bridge } = await open({ answers: { ...PLAYABLE, LaunchGame: { sequence: [{ error: running }, { value: null }] } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#install-btn');
    await expectStatus(page, 'Could not launch the game', running);
    await bridge.idle();
    expect(await isShown(page, '#confirm-modal')).toBe(false);
    await page.click('#install-btn');
    await expectStatus(page, 'The game is already running', 'Close it before starting it again.');
    expect(await bridge.calls('LaunchGame')).toHaveLength(1);

    await bridge.emit('game-exited', { code: 0 });
    await expectStatus(page, 'You are up to date', 'Client 1.2.0');
    await page.click('#install-btn');
    await bridge.waitForCall('LaunchGame', 2);
  });

  it('maintenance blocks the launch', async () => {
    const { page, bridge } = await open({
      answers: { ...PLAYABLE, FetchLauncherInfo: { value: { maintenance_mode: true, news_banner: 'Back at 18:00 UTC' } } },
    });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#install-btn');
    await expectStatus(page, 'Server is in maintenance', 'Back at 18:00 UTC');
    expect(await bridge.calls('LaunchGame')).toEqual([]);
  });

  it('a missing game offers a repair that reinstalls from a fresh manifest', async () => {
    const error = `game not found in "${DIR.replace(/\\/g, '\\\\')}"`;
    const { page, bridge } = await open({ answers: { ...PLAYABLE, LaunchGame: { error } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    const fetches = (await bridge.calls('FetchRemoteManifest')).length;
    await page.click('#install-btn');
    expect(await answerConfirm(page, true)).toMatchObject({
      title: 'Repair install', ok: 'Reinstall', danger: false,
      message: 'The game could not be started.\n\nReinstall the full game to repair the installation?',
    });
    await expectStatus(page, 'Full game installed', `SHA-256 verified · Installed to ${DIR}`);
    expect(await bridge.calls('FetchRemoteManifest')).toHaveLength(fetches + 1);
    expect(await bridge.calls('InstallGame')).toHaveLength(1);
    expect(await isShown(page, '#cancel-btn')).toBe(false);
  });

  it.each([
    ['declined', 'Could Not Start The Game: bad exe format', false, null, ['Could not launch the game', 'Could Not Start The Game: bad exe format']],
    ['with a failing manifest fetch', 'could not start the game: access denied', true, { error: 'HTTP 500 from https://localhost:47801/manifest.json' },
      ['Repair failed', 'HTTP 500 from https://localhost:47801/manifest.json']],
  ])('repair %s', async (_, error, accept, manifestAnswer, [message, subtext]) => {
    const { page, bridge } = await open({ answers: { ...PLAYABLE, LaunchGame: { error } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    if (manifestAnswer) await bridge.setAnswer('FetchRemoteManifest', manifestAnswer);
    await page.click('#install-btn');
    await answerConfirm(page, accept);
    await expectStatus(page, message, subtext);
    expect(await bridge.calls('InstallGame')).toEqual([]);
  });

  it('other launch failures offer no repair', async () => {
    const { page, bridge } = await open({ answers: { ...PLAYABLE, LaunchGame: { error: 'the game is already being updated' } } });
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#install-btn');
    await expectStatus(page, 'Could not launch the game', 'the game is already being updated');
    await bridge.idle();
    expect(await isShown(page, '#confirm-modal')).toBe(false);
  });
});

describe('launcher update', () => {
  const OFFER = {
    latest_launcher_version: '0.9.0', launcher_download_url: 'https://localhost:47801/emberfield-0.9.0-windows-amd64.exe',
    launcher_sha256: 'e'.repeat(64), launcher_download_size: 9_000_000,
  };

  it('the button offers it, shows its progress, and keeps offering it after a cancel', async () => {
    const { page, bridge } = await open({
      answers: { ...PLAYABLE, FetchLauncherInfo: { value: OFFER }, UpdateAvailable: { value: true }, UpdateLauncher: { hold: true } },
    });
    await expect.poll(() => mainLabel(page)).toBe('Update Launcher');
    await page.click('#install-btn');
    await bridge.waitForCall('UpdateLauncher');
    expect(await bridge.calls('UpdateLauncher')).toEqual([[OFFER.launcher_download_url, OFFER.launcher_sha256, OFFER.launcher_download_size]]);
    expect(await status(page)).toEqual({ message: 'Updating launcher…', subtext: 'v0.9.0' });
    await bridge.emit('download-progress', { file: 'emberfield-0.9.0-windows-amd64.exe', received: 1048576, total: 9_000_000, percent: 11 });
    expect(await status(page)).toEqual({ message: 'Updating launcher…', subtext: '1.0 MB / 8.6 MB' });

    await page.click('#cancel-btn');
    await bridge.waitForCall('CancelOperation');
    await bridge.settle('UpdateLauncher', { error: 'cancelled by user' });
    await expectStatus(page, 'Launcher update cancelled', 'Partial download kept — the next attempt resumes.');
    await expect.poll(() => mainLabel(page)).toBe('Update Launcher');

    await page.click('#install-btn');
    await bridge.settle('UpdateLauncher', { error: 'signature check failed: untrusted key' });
    await expectStatus(page, 'Launcher update failed', 'signature check failed: untrusted key');

    await page.click('#install-btn');
    await bridge.settle('UpdateLauncher', {});
    await expectStatus(page, 'Launcher updated — restarting…', '');
  });

  const PACKAGED = "this launcher is managed by your system's package manager: update it there";
  const badge = (page) => page.evaluate(() => {
    const el = document.getElementById('launcher-version');
    return { text: el.textContent, title: el.title, gold: el.classList.contains('update-available') };
  });

  it.each([
    ['Play', PLAYABLE, 'LaunchGame'],
    ['Update', { InstalledVersion: { value: '1.1.0' }, CheckFiles: { value: [MANIFEST.client_files[0]] } }, 'FetchRemoteManifest'],
    ['Install', {}, 'FetchRemoteManifest'],
  ])('a launcher that cannot update itself shows the offer as a notice; the button keeps %s', async (label, answers, called) => {
    const { page, bridge } = await open({
      answers: { ...answers, FetchLauncherInfo: { value: OFFER }, UpdateAvailable: { value: true }, LauncherUpdateBlocked: { value: PACKAGED } },
    });
    await expect.poll(() => badge(page)).toEqual({ text: 'v0.9.0', title: `Launcher v0.9.0 is available — ${PACKAGED}`, gold: true });
    await bridge.idle();
    expect(await mainLabel(page)).toBe(label);
    const before = (await bridge.calls(called)).length;
    await page.click('#install-btn');
    await bridge.waitForCall(called, before + 1);
    await bridge.idle();
    expect(await bridge.calls('UpdateLauncher')).toEqual([]);
  });

  it('the notice is told on the status line', async () => {
    const { page, bridge } = await open({
      answers: { FetchLauncherInfo: { value: OFFER }, UpdateAvailable: { value: true }, LauncherUpdateBlocked: { value: PACKAGED } },
    });
    await expectStatus(page, 'Launcher v0.9.0 is available', PACKAGED);
    expect(await mainLabel(page)).toBe('Install');
    expect(await bridge.calls('LauncherUpdateBlocked')).toEqual([[]]);
  });

  it('an update refused because the launcher cannot update itself gives the button back', async () => {
    const { page, bridge } = await open({
      answers: {
        ...PLAYABLE, FetchLauncherInfo: { value: OFFER }, UpdateAvailable: { value: true },
        LauncherUpdateBlocked: { sequence: [{ value: '' }, { value: PACKAGED }] }, UpdateLauncher: { error: PACKAGED },
      },
    });
    await expect.poll(() => mainLabel(page)).toBe('Update Launcher');
    await page.click('#install-btn');
    await expectStatus(page, 'Launcher update failed', PACKAGED);
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await bridge.idle();
    expect(await status(page)).toEqual({ message: 'Launcher update failed', subtext: PACKAGED });
    await page.click('#install-btn');
    await bridge.waitForCall('LaunchGame');
    expect(await bridge.calls('UpdateLauncher')).toHaveLength(1);
  });

  it('a pending update wins over the decided action once no operation runs', async () => {
    const { page, bridge } = await open({
      answers: { FetchRemoteManifest: { value: { ...MANIFEST, client_files: [] } }, FetchLauncherInfo: { value: OFFER }, UpdateAvailable: { value: true }, InstallGame: { hold: true } },
    });
    await expect.poll(() => mainLabel(page)).toBe('Update Launcher');
    // An update check from the addons tab installs the game while the update is pending.
    await page.click('a[href="#addons-section"]');
    await page.click('#check-updates-btn');
    await bridge.settle('InstallGame');
    await expectStatus(page, 'Full game installed');
    await expect.poll(() => mainLabel(page)).toBe('Play');
    await page.click('#settings-btn');
    await page.click('#settings-save-btn');
    await expect.poll(() => mainLabel(page)).toBe('Update Launcher');
  });
});
