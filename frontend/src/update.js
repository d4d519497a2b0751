// Keeping the game client current: the forced check against the signed
// manifest, the full install from the client archive, and the update of
// changed files two at a time.
import { app, connected } from './bridge.js';
import { CONTENT_BASE_URL, DEFAULT_ARCHIVE, UPDATE_PARALLELISM } from './config.js';
import {
  confirmDialog, errorText, isCancelError, launcherState, loadManifest, requireInstallDir,
  setBusy, setProgress, setStatus,
} from './state.js';
import { formatBytes, resetSpeed } from './progress.js';
import { detectInstall, setMainAction } from './action.js';
import { renderAddons } from './addons.js';
import { loadNews } from './news.js';

const FULL_INSTALL_MARGIN = 1073741824;
const FILE_UPDATE_MARGIN = 268435456;
const slashes = (value) => String(value ?? '').replace(/\\/g, '/');

// The local path for a manifest path below the install directory, or
// undefined when the path could reach outside it.
export function safeJoin(dir, path) {
  if (typeof dir !== 'string' || dir === '' || typeof path !== 'string' || path === '') return undefined;
  const p = slashes(path);
  if (p.startsWith('/')) return undefined;
  if (p.split('/').some((seg) => seg === '' || seg === '.' || seg === '..')) return undefined;
  return `${slashes(dir).replace(/\/+$/, '')}/${p}`;
}

export async function ensureDiskSpace(dir, bytes) {
  if (!connected || !(bytes > 0)) return true;
  let free;
  try {
    free = Number(await app.CheckDiskSpace(dir));
  } catch {
    free = -1;
  }
  if (!Number.isFinite(free) || free < 0) return true;
  if (free < bytes) {
    setStatus('Not enough disk space', `Need ${formatBytes(bytes)} free, have ${formatBytes(free)}.`);
    return false;
  }
  return true;
}

async function installedVersion(dir) {
  if (!connected) return '';
  try {
    return (await app.InstalledVersion(dir)) || '';
  } catch {
    return '';
  }
}

function contentHost() {
  try {
    return new URL(CONTENT_BASE_URL).hostname;
  } catch {
    return CONTENT_BASE_URL;
  }
}

function upToDate(version) {
  setProgress(100);
  setStatus('You are up to date', `Client ${version || ''}`);
}

// The check holds busy from the click until whatever it starts has ended, so
// that a second click is refused while this run lives. A check that finds the
// client current sets "play" only after letting go, so that a pending launcher
// update still takes the button.
export async function runUpdateCheck() {
  if (launcherState.busy) return;
  const dir = requireInstallDir();
  if (!dir) return;
  setBusy(true);
  let playable = false;
  try {
    playable = await checkAndDecide(dir);
  } finally {
    setBusy(false);
  }
  if (playable) setMainAction('play');
}

// Answers true when the client turned out to be current.
async function checkAndDecide(dir) {
  setStatus('Checking for updates…', `Contacting ${contentHost()}`);
  setProgress(0);

  let manifest;
  try {
    manifest = await loadManifest(true);
  } catch (err) {
    setStatus('Update check failed', errorText(err));
    return false;
  }
  launcherState.manifest = manifest;
  launcherState.addons = (manifest && Array.isArray(manifest.addons)) ? manifest.addons : [];
  const search = document.getElementById('addon-search-input');
  renderAddons(search ? search.value : '');
  loadNews();

  let changed;
  try {
    changed = (await app.CheckFiles(dir, manifest)) || [];
  } catch (err) {
    setStatus('Update check failed', errorText(err));
    return false;
  }

  const version = (manifest && manifest.version) || '';
  const n = Array.isArray(manifest && manifest.client_files) ? manifest.client_files.length : 0;
  const base = manifest && manifest.base_download;
  const hasArchive = Boolean(base && base.archive);

  if (n === 0 && hasArchive) {
    const recorded = await installedVersion(dir);
    if (recorded && recorded === version) {
      upToDate(version);
      return true;
    }
    if (!recorded && (await detectInstall(dir))) {
      setProgress(100);
      setStatus('Detected existing installation', `Using ${dir}`);
      return true;
    }
    if (recorded) {
      const ok = await confirmDialog(
        'Full game install',
        `Installed client ${recorded} is out of date.\n\nDownload and install the full game (${version})?`,
        { confirmLabel: 'Install' },
      );
      if (!ok) return false;
    }
    await installFullGame(manifest, dir);
    return false;
  }

  if (changed.length === 0) {
    upToDate(version);
    if (connected && version && (await installedVersion(dir)) !== version) {
      await app.RecordInstall(dir, version).catch(() => {});
    }
    return true;
  }

  if (n > 0 && changed.length >= n) {
    await installFullGame(manifest, dir);
    return false;
  }

  const ok = await confirmDialog(
    'Install update',
    `${changed.length} of ${n} files need updating.\n\nInstall the update now?`,
    { confirmLabel: 'Install update' },
  );
  if (ok) await updateClientFiles(changed, dir);
  return false;
}

// Runs under the busy flag its caller took before its own first wait (the
// update check, or Play's repair offer), and leaves releasing it to that caller.
export async function installFullGame(manifest, dir) {
  const base = (manifest && manifest.base_download) || {};
  const size = base.size || 0;
  if (!(await ensureDiskSpace(dir, 2 * size + FULL_INSTALL_MARGIN))) return;
  try {
    const archive = slashes(base.archive || DEFAULT_ARCHIVE);
    const name = archive.split('/').pop() || DEFAULT_ARCHIVE;
    const url = archive.startsWith('http') ? archive : CONTENT_BASE_URL + archive;
    const hash = base.hash || '';
    resetSpeed();
    setProgress(0);
    setStatus(`Installing full game: ${name}`, url);

    await app.InstallGame(url, hash, size, dir);
    if (connected) {
      try {
        await app.RecordInstall(dir, (manifest && manifest.version) || '');
      } catch (err) {
        console.warn('failed to record install version:', err);
      }
    }
    setProgress(100);
    setStatus('Full game installed', hash ? `SHA-256 verified · Installed to ${dir}` : `Installed to ${dir}`);
    setMainAction('play');
  } catch (err) {
    if (isCancelError(err)) setStatus('Install cancelled', '');
    else setStatus('Install failed', errorText(err));
  }
}

// Runs under its caller's busy flag, like installFullGame. The run ends only
// when every transfer it started has ended: after a failure the others are
// cancelled and awaited, so that busy (and with it Cancel, the progress
// display and the refusal of every other operation) lasts while anything of
// this update may still write into the game folder.
export async function updateClientFiles(files, dir) {
  const k = files.length;
  const needed = files.reduce((sum, f) => sum + (Number(f && f.size) || 0), 0) + FILE_UPDATE_MARGIN;
  if (!(await ensureDiskSpace(dir, needed))) return;

  launcherState.multiDownload = k > 1;
  resetSpeed();
  setProgress(0);
  setStatus(`Updating ${k} file(s)…`, 'SHA-256 verified as they arrive');

  let next = 0;
  let done = 0;
  let running = 0;
  let failure = null;

  const report = (err) => {
    if (isCancelError(err)) setStatus('Update cancelled', '');
    else setStatus('Update failed', errorText(err));
  };
  // The first failure ends the update at once: it is reported, no worker
  // takes a further file, and the transfers still running are cancelled. A
  // later failure (those cancels among them) is not reported.
  const fail = (err) => {
    if (failure) return;
    failure = { err };
    report(err);
    if (running > 0 && !isCancelError(err)) app.CancelOperation().catch(() => {});
  };

  // The workers start one after the other: a path refused up front fails
  // before the next worker starts.
  const worker = async () => {
    while (next < k && !failure) {
      const s = next;
      next += 1;
      const f = files[s] || {};
      const shown = slashes(f.path || 'file');
      const target = safeJoin(dir, f.path);
      if (!target) {
        fail(new Error(`refusing to update unsafe manifest path: ${shown}`));
        return;
      }
      const url = CONTENT_BASE_URL + shown;
      setStatus(`Updating ${s + 1}/${k}: ${shown}`, url);
      running += 1;
      try {
        await app.DownloadFile(url, target, f.hash || '', f.size || 0);
      } catch (err) {
        running -= 1;
        fail(err);
        return;
      }
      running -= 1;
      // After another worker has failed, a transfer that still ends changes nothing.
      if (failure) return;
      done += 1;
      setProgress((done / k) * 100);
    }
  };

  try {
    await Promise.all(Array.from({ length: Math.min(UPDATE_PARALLELISM, k) }, worker));
    if (failure) {
      // Said again: progress of a transfer that was still stopping may have
      // written over it.
      report(failure.err);
    } else {
      setProgress(100);
      setStatus('Update complete', `Client ${(launcherState.manifest && launcherState.manifest.version) || ''}`);
    }
  } finally {
    launcherState.multiDownload = false;
  }
}
