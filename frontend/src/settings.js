// The settings dialog: install directory (typed or picked), launch arguments,
// download speed limit, and uninstalling the game found in the install directory.
import { app, connected } from './bridge.js';
import { GAME_FOLDER } from './config.js';
import {
  confirmDialog, currentInstallDir, currentLaunchArgs, errorText, hideModal, launcherState,
  saveInstallDir, saveLaunchArgs, setBusy, setStatus, showModal,
} from './state.js';
import { refreshMainAction, setMainAction } from './action.js';

const $ = (id) => document.getElementById(id);
export const PICKER_DELAY_MS = 150;

export function gameFolderPath(dir) {
  const text = String(dir ?? '');
  const sep = text.includes('\\') ? '\\' : '/';
  return text.replace(/[/\\]+$/, '') + sep + GAME_FOLDER;
}

export async function hasGameInstalled(dir) {
  if (!connected || !dir) return false;
  try {
    if (await app.InstalledVersion(dir)) return true;
    return Boolean(await app.DetectGame(dir));
  } catch {
    return false;
  }
}

export async function refreshUninstallButton() {
  const present = await hasGameInstalled(currentInstallDir());
  $('settings-uninstall-btn')?.classList.toggle('hidden', !present);
}

export async function browseInstallDir() {
  if (!connected) return;
  try {
    const chosen = await app.PickDirectory(currentInstallDir());
    if (!chosen) return;
    saveInstallDir(chosen);
    const input = $('install-dir-input');
    if (input) input.value = chosen;
    setStatus('Install directory saved', chosen);
    refreshMainAction();
  } catch (err) {
    setStatus('Could not open folder picker', errorText(err));
  }
}

export async function confirmUninstall() {
  const dir = currentInstallDir();
  if (!dir || launcherState.busy) return;
  const folder = gameFolderPath(dir);
  const ok = await confirmDialog(
    'Uninstall game',
    `This deletes the game folder:\n\n${folder}\n\nOnly that folder is removed — ${dir} and everything else in it are left untouched. Back up any character or UI layout data you want to keep first. On Windows it goes to the Recycle Bin, so you can restore it if you change your mind.`,
    { confirmLabel: 'Uninstall', danger: true },
  );
  if (!ok || launcherState.busy) return;
  setBusy(true);
  setStatus('Uninstalling game…', folder);
  try {
    await app.UninstallGame(dir);
    launcherState.installedAddons = null;
    setMainAction('install');
    setStatus('Game uninstalled', folder);
    await refreshUninstallButton();
  } catch (err) {
    setStatus('Uninstall failed', errorText(err));
  } finally {
    setBusy(false);
  }
}

// The stored limit in MB/s; an empty field stands for no limit.
async function showDownloadLimit() {
  const input = $('download-limit-input');
  if (!input) return;
  input.value = '';
  if (!connected) return;
  try {
    const limit = Number(await app.GetDownloadLimit());
    input.value = limit > 0 ? String(limit) : '';
  } catch {
    /* shown as no limit */
  }
}

// The back end checks the text and applies it to downloads already running.
function saveDownloadLimit(text) {
  if (!connected) return;
  app.SetDownloadLimit(String(text ?? '').trim())
    .catch((err) => setStatus('Download speed limit not saved', errorText(err)));
}

export function initSettings() {
  $('settings-btn')?.addEventListener('click', () => {
    const dir = currentInstallDir();
    $('install-dir-input').value = dir;
    $('launch-args-input').value = currentLaunchArgs();
    showDownloadLimit();
    showModal('settings-modal');
    refreshUninstallButton();
    if (connected && !dir) setTimeout(browseInstallDir, PICKER_DELAY_MS);
  });
  $('settings-uninstall-btn')?.addEventListener('click', confirmUninstall);
  $('settings-close-btn')?.addEventListener('click', () => hideModal('settings-modal'));
  $('settings-save-btn')?.addEventListener('click', () => {
    const dir = $('install-dir-input').value.trim();
    if (dir) {
      saveInstallDir(dir);
      setStatus('Install directory saved', dir);
      refreshMainAction();
    }
    saveLaunchArgs($('launch-args-input').value);
    saveDownloadLimit($('download-limit-input')?.value);
    hideModal('settings-modal');
  });
  $('install-dir-browse-btn')?.addEventListener('click', browseInstallDir);
  $('install-dir-input')?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      $('settings-save-btn').click();
    }
  });
  $('launch-args-input')?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') event.preventDefault();
  });
  $('download-limit-input')?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') event.preventDefault();
  });
}
