// Progress events turning into the bar, the status line and the speed.
import { describe, expect, it } from 'vitest';
import { expectStatus, mainLabel, MANIFEST, status, usePages } from './harness.js';

const { open } = usePages();

const MIB = 1048576;
const ARCHIVE_ONLY = { ...MANIFEST, client_files: [], base_download: { archive: 'client\\full-game.zip', size: 10 * MIB, hash: 'a'.repeat(64) } };
const bar = (page) => page.evaluate(() => document.querySelector('#progress-bar-container .progress-fill')?.style.width ?? null);

describe('progress events during a full install', () => {
  it('move the bar and the status only while the operation runs', async () => {
    const { page, bridge } = await open({
      clock: true, answers: { FetchRemoteManifest: { value: ARCHIVE_ONLY }, InstallGame: { hold: true } },
    });
    await expectStatus(page, 'Launcher ready');
    await bridge.emit('download-progress', { file: 'early.zip', received: 5, total: 10, percent: 50 });
    expect(await status(page)).toEqual({ message: 'Launcher ready', subtext: 'Set your install directory via Settings, then click Install.' });
    expect(await bar(page)).toBeNull();

    await page.click('#install-btn');
    await bridge.waitForCall('InstallGame');
    expect(await bridge.calls('InstallGame')).toEqual([['https://localhost:47801/client/full-game.zip', 'a'.repeat(64), 10 * MIB, 'C:\\Games\\Vyrn']]);
    expect(await status(page)).toEqual({ message: 'Installing full game: full-game.zip', subtext: 'https://localhost:47801/client/full-game.zip' });

    await bridge.emit('download-progress', { file: 'full-game.zip', received: 0, total: 10 * MIB, percent: 0 });
    expect(await status(page)).toEqual({ message: 'Downloading full-game.zip…', subtext: '0 B / 10.0 MB' });
    // 1 MiB more after 150 ms on the page's clock.
    await page.clock.runFor(150);
    await bridge.emit('download-progress', { file: 'full-game.zip', received: MIB, total: 10 * MIB, percent: 10 });
    expect(await status(page)).toEqual({ message: 'Downloading full-game.zip…', subtext: '1.0 MB / 10.0 MB · 6.7 MB/s' });
    // 4 MiB more after 500 ms: a sample of 8 MiB/s, smoothed to 0.8 × 6.67 + 0.2 × 8.
    await page.clock.runFor(500);
    await bridge.emit('download-progress', { file: 'full-game.zip', received: 5 * MIB, total: 10 * MIB, percent: 50 });
    expect(await bar(page)).toBe('50%');
    expect(await status(page)).toEqual({ message: 'Downloading full-game.zip…', subtext: '5.0 MB / 10.0 MB · 6.9 MB/s' });

    await bridge.emit('download-progress', { received: 6 * MIB });
    expect(await status(page)).toMatchObject({ message: 'Downloading…' });
    expect(await bar(page)).toBe('0%');

    await bridge.emit('extract-progress', { file: 'full-game.zip', received: MIB, total: 4 * MIB, percent: 25 });
    expect(await status(page)).toEqual({ message: 'Extracting…', subtext: '1.0 MB / 4.0 MB' });
    expect(await bar(page)).toBe('25%');
    await bridge.emit('extract-progress', { file: 'full-game.zip', received: 10, total: 0, percent: 140 });
    expect(await status(page)).toEqual({ message: 'Extracting…', subtext: '' });
    expect(await bar(page)).toBe('100%');

    await bridge.settle('InstallGame');
    await expectStatus(page, 'Full game installed', 'SHA-256 verified · Installed to C:\\Games\\Vyrn');
    expect(await bridge.calls('RecordInstall')).toEqual([['C:\\Games\\Vyrn', '1.2.0']]);
    await expect.poll(() => mainLabel(page)).toBe('Play');

    await bridge.emit('download-progress', { file: 'late.zip', received: 1, total: 2, percent: 50 });
    await bridge.emit('extract-progress', { file: 'late.zip', received: 1, total: 2, percent: 50 });
    expect(await status(page)).toMatchObject({ message: 'Full game installed' });
    expect(await bar(page)).toBe('100%');
  });
});
