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
  setMainAction('play');
}

export async function runUpdateCheck() {
  if (launcherState.busy) return;
  const dir = requireInstallDir();
  if (!dir) return;
  setStatus('Checking for updates…', `Contacting ${contentHost()}`);
  setProgress(0);

  let manifest;
  try {
    manifest = await loadManifest(true);
  } catch (err) {
    setStatus('Update check failed', errorText(err));
    return;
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
    return;
  }

  const version = (manifest && manifest.version) || '';
  const n = Array.isArray(manifest && manifest.client_files) ? manifest.client_files.length : 0;
  const base = manifest && manifest.base_download;
  const hasArchive = Boolean(base && base.archive);

  if (n === 0 && hasArchive) {
    const recorded = await installedVersion(dir);
    if (recorded && recorded === version) {
      upToDate(version);
      return;
    }
    if (!recorded && (await detectInstall(dir))) {
      setProgress(100);
      setStatus('Detected existing installation', `Using ${dir}`);
      setMainAction('play');
      return;
    }
    if (recorded) {
      const ok = await confirmDialog(
        'Full game install',
        `Installed client ${recorded} is out of date.\n\nDownload and install the full game (${version})?`,
        { confirmLabel: 'Install' },
      );
      if (!ok) return;
    }
    await installFullGame(manifest, dir);
    return;
  }

  if (changed.length === 0) {
    upToDate(version);
    if (connected && version && (await installedVersion(dir)) !== version) {
      await app.RecordInstall(dir, version).catch(() => {});
    }
    return;
  }

  if (n > 0 && changed.length >= n) {
    await installFullGame(manifest, dir);
    return;
  }

  const ok = await confirmDialog(
    'Install update',
    `${changed.length} of ${n} files need updating.\n\nInstall the update now?`,
    { confirmLabel: 'Install update' },
  );
  if (ok) await updateClientFiles(changed, dir);
}

export async function installFullGame(manifest, dir) {
  const base = (manifest && manifest.base_download) || {};
  const size = base.size || 0;
  if (!(await ensureDiskSpace(dir, 2 * size + FULL_INSTALL_MARGIN))) return;
  setBusy(true);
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
  } finally {
    setBusy(false);
  }
}

export async function updateClientFiles(files, dir) {
  const k = files.length;
  const needed = files.reduce((sum, f) => sum + (Number(f && f.size) || 0), 0) + FILE_UPDATE_MARGIN;
  if (!(await ensureDiskSpace(dir, needed))) return;

  setBusy(true);
  launcherState.multiDownload = k > 1;
  resetSpeed();
  setProgress(0);
  setStatus(`Updating ${k} file(s)…`, 'SHA-256 verified as they arrive');

  let next = 0;
  let done = 0;
  let failed = false;

  const worker = async () => {
    while (next < k && !failed) {
      const s = next;
      next += 1;
      const f = files[s] || {};
      const shown = slashes(f.path || 'file');
      const target = safeJoin(dir, f.path);
      if (!target) throw new Error(`refusing to update unsafe manifest path: ${shown}`);
      const url = CONTENT_BASE_URL + shown;
      setStatus(`Updating ${s + 1}/${k}: ${shown}`, url);
      await app.DownloadFile(url, target, f.hash || '', f.size || 0);
      // After another worker has failed, a transfer that still ends changes nothing.
      if (failed) return;
      done += 1;
      setProgress((done / k) * 100);
    }
  };

  try {
    const workers = Array.from({ length: Math.min(UPDATE_PARALLELISM, k) }, () =>
      worker().catch((err) => {
        if (!failed) {
          failed = true;
          throw err;
        }
      }));
    await Promise.all(workers);
    setProgress(100);
    setStatus('Update complete', `Client ${(launcherState.manifest && launcherState.manifest.version) || ''}`);
  } catch (err) {
    if (isCancelError(err)) setStatus('Update cancelled', '');
    else setStatus('Update failed', errorText(err));
  } finally {
    launcherState.multiDownload = false;
    setBusy(false);
  }
}
