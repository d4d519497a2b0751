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

describe('confirmDialog', () => {
  // The dialog's markup as the page has it.
  beforeEach(() => {
    document.body.innerHTML = `
      <div id="confirm-modal" class="modal-overlay hidden">
        <h2 id="confirm-title">Confirm</h2><p id="confirm-message"></p>
        <button id="confirm-cancel-btn">Cancel</button>
        <button id="confirm-ok-btn"><span class="vyrn-button-text">OK</span></button>
      </div>`;
  });
  const shown = () => ({
    open: document.getElementById('confirm-modal').classList.contains('visible'),
    title: document.getElementById('confirm-title').textContent,
    ok: document.querySelector('#confirm-ok-btn .vyrn-button-text').textContent,
    danger: document.getElementById('confirm-ok-btn').classList.contains('danger'),
  });
  const click = (id) => document.getElementById(id).click();
  const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  // Lets every pending promise continuation run.
  const drain = () => new Promise((done) => setTimeout(done, 0));
  const watch = (promise) => {
    const seen = { answer: undefined };
    promise.then((answer) => { seen.answer = answer; });
    return seen;
  };

  it('asks one question at a time; a click or a key answers only the question shown', async () => {
    const { confirmDialog } = await freshState();
    const first = watch(confirmDialog('Uninstall game', 'This deletes…', { confirmLabel: 'Uninstall', danger: true }));
    const second = watch(confirmDialog('Install update', '1 of 2 files need updating.', { confirmLabel: 'Install update' }));
    const third = watch(confirmDialog('Install addon', 'Install "A"?'));
    await drain();
    expect(shown()).toEqual({ open: true, title: 'Uninstall game', ok: 'Uninstall', danger: true });

    click('confirm-ok-btn');
    await drain();
    expect([first.answer, second.answer, third.answer]).toEqual([true, undefined, undefined]);
    expect(shown()).toEqual({ open: true, title: 'Install update', ok: 'Install update', danger: false });
    expect(document.activeElement.id).toBe('confirm-ok-btn');

    escape();
    await drain();
    expect([second.answer, third.answer]).toEqual([false, undefined]);
    expect(shown()).toMatchObject({ open: true, title: 'Install addon', ok: 'OK' });

    click('confirm-cancel-btn');
    await drain();
    expect(third.answer).toBe(false);
    expect(shown().open).toBe(false);

    // Settled questions keep their answers; a stray click or key asks nothing new.
    click('confirm-ok-btn');
    escape();
    await drain();
    expect([first.answer, second.answer, third.answer]).toEqual([true, false, false]);
  });

  it('a question asked after the last one settled opens at once', async () => {
    const { confirmDialog } = await freshState();
    const first = confirmDialog('One', 'a');
    await drain();
    click('confirm-cancel-btn');
    expect(await first).toBe(false);
    const second = watch(confirmDialog('Two', 'b'));
    await drain();
    expect(shown()).toMatchObject({ open: true, title: 'Two' });
    click('confirm-ok-btn');
    await drain();
    expect(second.answer).toBe(true);
  });
});
