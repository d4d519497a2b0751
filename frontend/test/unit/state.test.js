import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A scripted bridge in connected mode; the page modules read it when they
// are first imported, so each test imports them afresh.
function installBridge(answers) {
  const calls = [];
  const app = new Proxy({}, {
    get: (_, name) => async (...args) => {
      calls.push([name, ...args]);
      const answer = answers[name];
      if (typeof answer === 'function') return answer(...args);
      if (answer instanceof Error) throw answer.message;
      return answer;
    },
  });
  window.emberfield = { app, shell: { on: () => () => {} } };
  return calls;
}

async function freshState() {
  vi.resetModules();
  return import('../../src/state.js');
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  delete window.emberfield;
  vi.useRealTimers();
});

describe('migrateSettings', () => {
  it('keeps the back end values and empties local storage', async () => {
    const calls = installBridge({ GetInstallDir: 'D:\\Vyrn', GetLaunchArgs: '-x' });
    localStorage.setItem('ef_install_dir', 'C:\\Old');
    localStorage.setItem('ef_launch_args', '-old');
    const { migrateSettings, launcherState } = await freshState();
    await migrateSettings();
    expect(launcherState).toMatchObject({ installDir: 'D:\\Vyrn', launchArgs: '-x' });
    expect(calls.map((c) => c[0])).not.toContain('SetInstallDir');
    expect(calls.map((c) => c[0])).not.toContain('SetLaunchArgs');
    expect(localStorage.length).toBe(0);
  });

  it('moves stored values into an empty back end and reads them back', async () => {
    const store = { dir: '', args: '' };
    const calls = installBridge({
      GetInstallDir: () => store.dir,
      GetLaunchArgs: () => store.args,
      SetInstallDir: (d) => { store.dir = d; },
      SetLaunchArgs: (a) => { store.args = a; },
    });
    localStorage.setItem('ef_install_dir', 'C:\\Old');
    localStorage.setItem('ef_launch_args', '-old');
    const { migrateSettings, launcherState } = await freshState();
    await migrateSettings();
    expect(calls.filter((c) => c[0].startsWith('Set'))).toEqual([['SetInstallDir', 'C:\\Old'], ['SetLaunchArgs', '-old']]);
    expect(launcherState).toMatchObject({ installDir: 'C:\\Old', launchArgs: '-old' });
    expect(localStorage.length).toBe(0);
  });

  it('uses the stored values for this run when writing them fails', async () => {
    installBridge({ GetInstallDir: '', GetLaunchArgs: '-keep', SetInstallDir: new Error('disk full') });
    localStorage.setItem('ef_install_dir', 'C:\\Old');
    localStorage.setItem('ef_launch_args', '-old');
    const { migrateSettings, launcherState } = await freshState();
    await migrateSettings();
    expect(launcherState).toMatchObject({ installDir: 'C:\\Old', launchArgs: '-keep' });
    expect(localStorage.getItem('ef_install_dir')).toBeNull();
    expect(localStorage.getItem('ef_launch_args')).toBeNull();
  });

  it('survives a back end that cannot read its settings', async () => {
    installBridge({ GetInstallDir: new Error('no config folder'), GetLaunchArgs: '' });
    const { migrateSettings, launcherState } = await freshState();
    await migrateSettings();
    expect(launcherState).toMatchObject({ installDir: '', launchArgs: '' });
  });
});

describe('loadManifest', () => {
  it('fetches once within 60 s, always when forced, and keeps the cache on failure', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    let version = 0;
    let fail = false;
    const calls = installBridge({
      FetchRemoteManifest: () => {
        if (fail) throw 'HTTP 503 from https://cdn/manifest.json';
        version += 1;
        return { version: String(version) };
      },
    });
    const { loadManifest, manifestCache } = await freshState();
    const fetches = () => calls.filter((c) => c[0] === 'FetchRemoteManifest').length;

    expect((await loadManifest()).version).toBe('1');
    vi.advanceTimersByTime(59_000);
    expect((await loadManifest()).version).toBe('1');
    expect(fetches()).toBe(1);
    expect((await loadManifest(true)).version).toBe('2');
    expect(fetches()).toBe(2);

    vi.advanceTimersByTime(61_000);
    fail = true;
    await expect(loadManifest()).rejects.toBe('HTTP 503 from https://cdn/manifest.json');
    expect(manifestCache.value.version).toBe('2');
    fail = false;
    expect((await loadManifest()).version).toBe('3');
  });

  it('is refused in a plain browser', async () => {
    const { loadManifest } = await freshState();
    await expect(loadManifest()).rejects.toMatch(/not available/);
  });
});

describe('settings in a plain browser', () => {
  it('live in local storage, trimmed', async () => {
    const { saveInstallDir, saveLaunchArgs, currentInstallDir, currentLaunchArgs, launcherState } = await freshState();
    launcherState.installedAddons = new Set(['A']);
    saveInstallDir('  /games/vyrn  ');
    saveLaunchArgs('  -console  ');
    expect(localStorage.getItem('ef_install_dir')).toBe('/games/vyrn');
    expect([currentInstallDir(), currentLaunchArgs()]).toEqual(['/games/vyrn', '-console']);
    expect(launcherState.installedAddons).toBeNull();
  });
});
