// The footer's main button: deciding between Install, Update, Play and
// Update Launcher, launching the game, and the launcher's self-update.
import { app, connected, shell } from './bridge.js';
import {
  confirmDialog, currentInstallDir, currentLaunchArgs, errorText, hideModal, isCancelError,
  launcherState, loadManifest, operationCount, setBusy, setStatus, showModal, transfer,
} from './state.js';
import { installFullGame, runUpdateCheck } from './update.js';
import { installUrlAddon } from './addons.js';
import { refreshLauncherVersion } from './progress.js';

export const ACTION_LABELS = {
  install: 'Install',
  'update-client': 'Update',
  play: 'Play',
  update: 'Update Launcher',
};

// The last action asked for other than "update": what the button offers
// again when a launcher update it was showing turns out not to be possible.
let decidedAction = 'install';

export function setMainAction(action) {
  let next = action;
  if (next !== 'update') decidedAction = next;
  if (next !== 'update' && launcherState.updatePending && !launcherState.busy) next = 'update';
  launcherState.mainAction = next;
  const label = document.querySelector('#install-btn .vyrn-button-text');
  if (label) label.textContent = ACTION_LABELS[next] || 'Install';
}

// A launcher that cannot update itself (a package manager owns it) never
// keeps "Update Launcher" on the button: it goes back to the decided action.
export function dropLauncherUpdateAction() {
  if (launcherState.mainAction === 'update' && !launcherState.updatePending) setMainAction(decidedAction);
}

export async function detectInstall(dir) {
  if (!connected) return '';
  try {
    return (await app.DetectGame(dir)) || '';
  } catch {
    return '';
  }
}

// The decision runs without busy until it hashes the client: then it takes
// busy, so that no operation (a second hashing among them) runs beside it.
// Only the newest decision may write, and only while no operation has started
// since it began and the install directory is the one it decides for: any
// other is dropped without a word.
let decisionRuns = 0;
let decisionHashing = false;
let decisionAsked = false;

export async function refreshMainAction() {
  if (!connected) return;
  if (decisionHashing) {
    // Asked for while a decision hashes: that one answers, unless it turns out
    // to be out of date, in which case this one runs after it.
    decisionAsked = true;
    return;
  }
  const dir = currentInstallDir();
  if (!dir || launcherState.busy) return;
  const run = ++decisionRuns;
  let operations = operationCount();
  const current = () => run === decisionRuns && !launcherState.busy
    && operationCount() === operations && currentInstallDir() === dir;

  let recorded = '';
  try {
    recorded = (await app.InstalledVersion(dir)) || '';
  } catch {
    recorded = '';
  }
  if (!current()) return;
  if (!recorded) {
    const found = await detectInstall(dir);
    if (!current()) return;
    if (found) {
      setMainAction('play');
      setStatus('Detected existing installation', `Using ${dir}`);
    } else {
      setMainAction('install');
    }
    return;
  }

  let manifest;
  try {
    manifest = await loadManifest();
  } catch {
    return;
  }
  if (!current()) return;
  const version = (manifest && manifest.version) || '';
  if (!version) return;
  if (version === recorded) {
    setMainAction('play');
    setStatus('You are up to date', `Client ${version}`);
    return;
  }
  if (Array.isArray(manifest.client_files) && manifest.client_files.length > 0) {
    setStatus('Verifying client files…', `Marker ${recorded}, server ${version}`);
    let changed = null;
    setBusy(true);
    operations = operationCount();
    decisionHashing = true;
    decisionAsked = false;
    try {
      changed = await app.CheckFiles(dir, manifest);
    } catch {
      /* an unreadable check counts as an update being needed */
    } finally {
      decisionHashing = false;
      setBusy(false);
    }
    const asked = decisionAsked;
    decisionAsked = false;
    if (!current()) {
      if (asked) refreshMainAction();
      return;
    }
    if (Array.isArray(changed) && changed.length === 0) {
      await app.RecordInstall(dir, version).catch(() => {});
      if (!current()) return;
      setMainAction('play');
      setStatus('You are up to date', `Client ${version}`);
      return;
    }
  }
  setMainAction('update-client');
  setStatus('Update available', `Client ${recorded} → ${version}`);
}

// Counts "game-exited" events, so that a launch whose game has already exited
// by the time LaunchGame answers does not leave the game marked as running.
let gameExits = 0;

const GAME_RUNNING = ['The game is already running', 'Close it before starting it again.'];

// One game at a time: Play is refused from the click (busy) until the game
// this launcher started reports its exit (gameRunning).
export async function playGame() {
  const dir = currentInstallDir();
  if (!dir || launcherState.busy) return;
  if (launcherState.gameRunning) {
    setStatus(...GAME_RUNNING);
    return;
  }
  const info = launcherState.serverInfo;
  if (info && info.maintenance_mode) {
    setStatus('Server is in maintenance', info.news_banner || 'Try again later.');
    return;
  }
  setBusy(true);
  setStatus('Launching…', dir);
  let launched = false;
  const exitsBefore = gameExits;
  try {
    await app.LaunchGame(dir, currentLaunchArgs());
    launched = true;
    launcherState.gameRunning = gameExits === exitsBefore;
    shell.windowMinimise().catch(() => {});
  } catch (err) {
    const text = errorText(err);
    setStatus('Could not launch the game', text);
    const lower = text.toLowerCase();
    // The back end still runs a game of ours (this page was reloaded, say):
    // its exit is reported as any other.
    if (lower.includes('already running') && gameExits === exitsBefore) launcherState.gameRunning = true;
    if (lower.includes('game not found') || lower.includes('could not start the game')) {
      const repair = await confirmDialog(
        'Repair install',
        'The game could not be started.\n\nReinstall the full game to repair the installation?',
        { confirmLabel: 'Reinstall' },
      );
      if (repair) {
        let manifest = null;
        try {
          manifest = await loadManifest(true);
        } catch (fetchErr) {
          setStatus('Repair failed', errorText(fetchErr));
        }
        if (manifest) await installFullGame(manifest, dir);
      }
    }
  } finally {
    setBusy(false);
    if (launched && !launcherState.gameRunning) refreshMainAction();
  }
}

export function onGameExited() {
  gameExits += 1;
  launcherState.gameRunning = false;
  refreshMainAction();
}

export async function startLauncherUpdate() {
  const info = launcherState.serverInfo;
  if (!info || !info.launcher_download_url || launcherState.busy) return;
  setBusy(true);
  transfer.launcherUpdate = true;
  let failed = false;
  setStatus('Updating launcher…', `v${info.latest_launcher_version || ''}`);
  try {
    await app.UpdateLauncher(info.launcher_download_url, info.launcher_sha256 || '', info.launcher_download_size || 0);
    setStatus('Launcher updated — restarting…', '');
  } catch (err) {
    if (isCancelError(err)) {
      setStatus('Launcher update cancelled', 'Partial download kept — the next attempt resumes.');
    } else {
      setStatus('Launcher update failed', errorText(err));
      failed = true;
    }
  } finally {
    transfer.launcherUpdate = false;
    setBusy(false);
  }
  // Asks again whether the launcher can update itself at all; when it cannot,
  // the button goes back to what it offered before.
  if (failed) refreshLauncherVersion({ told: true });
}

export function onMainAction() {
  switch (launcherState.mainAction) {
    case 'play':
      return playGame();
    case 'update':
      return startLauncherUpdate();
    default:
      return runUpdateCheck();
  }
}

export function cancelOperation() {
  if (!connected || !launcherState.busy) return;
  setStatus('Cancelling…', 'Waiting for the current transfer to stop.');
  app.CancelOperation().catch(() => {});
}

export function initActionButtons() {
  const $ = (id) => document.getElementById(id);
  $('install-btn')?.addEventListener('click', onMainAction);
  $('check-updates-btn')?.addEventListener('click', runUpdateCheck);
  $('cancel-btn')?.addEventListener('click', cancelOperation);
  $('add-new-addon-btn')?.addEventListener('click', () => showModal('addon-modal'));
  $('modal-close-btn')?.addEventListener('click', () => hideModal('addon-modal'));
  $('addon-submit-btn')?.addEventListener('click', installUrlAddon);
  $('addon-github-url')?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      $('addon-submit-btn').click();
    }
  });
  $('addons-list')?.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('.add-addon-btn, #add-addon-btn')) {
      showModal('addon-modal');
    }
  });
}
