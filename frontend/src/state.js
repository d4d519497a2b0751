// The page-wide state record and the small routines every area shares:
// status line, progress bar, busy flag, settings, manifest cache, dialogs.
import { app, connected } from './bridge.js';
import { INSTALL_DIR_KEY, LAUNCH_ARGS_KEY, MANIFEST_TTL_MS } from './config.js';

export const launcherState = {
  manifest: null,
  addons: [],
  busy: false,
  mainAction: 'install',
  installedAddons: null,
  serverInfo: null,
  updatePending: false,
  multiDownload: false,
  gameRunning: false,
  installDir: '',
  launchArgs: '',
};

export const manifestCache = { at: 0, value: null };

// True while the running operation is the launcher's own update, so that its
// progress reads "Updating launcher…" rather than a file name.
export const transfer = { launcherUpdate: false };

const $ = (id) => document.getElementById(id);

// ---- local storage (may be unavailable; never let that stop the page) ----

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage full or blocked: the value lives for this run only */
  }
}

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* nothing to do */
  }
}

// ---- status line and progress ----

export function setStatus(message, subtext = '') {
  const msg = $('status-message');
  const sub = $('status-subtext');
  if (msg) msg.textContent = message;
  if (sub) sub.textContent = subtext;
}

export function setProgress(percent) {
  const container = $('progress-bar-container');
  if (!container) return;
  let fill = container.querySelector('.progress-fill');
  if (!fill) {
    fill = document.createElement('div');
    fill.className = 'progress-fill';
    fill.id = 'progress-fill';
    container.appendChild(fill);
  }
  const n = Number(percent);
  const clamped = Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
  fill.style.width = `${clamped}%`;
  container.setAttribute('aria-valuenow', String(clamped));
}

// Operations started so far (busy turning on), so that work begun without
// busy can tell that an operation has overtaken it.
let operationsStarted = 0;
export const operationCount = () => operationsStarted;

export function setBusy(flag) {
  const next = Boolean(flag);
  if (next && !launcherState.busy) operationsStarted += 1;
  launcherState.busy = next;
  $('cancel-btn')?.classList.toggle('hidden', !launcherState.busy);
}

export function isCancelError(reason) {
  return String(reason).toLowerCase().includes('cancel');
}

// The text a rejection is shown with.
export function errorText(reason) {
  return String(reason);
}

// ---- settings ----

export function currentInstallDir() {
  return connected ? launcherState.installDir : storageGet(INSTALL_DIR_KEY) || '';
}

export function currentLaunchArgs() {
  return connected ? launcherState.launchArgs : storageGet(LAUNCH_ARGS_KEY) || '';
}

export function saveInstallDir(text) {
  const dir = String(text ?? '').trim();
  if (connected) {
    launcherState.installDir = dir;
    app.SetInstallDir(dir).catch(() => {});
  } else {
    storageSet(INSTALL_DIR_KEY, dir);
  }
  launcherState.installedAddons = null;
}

export function saveLaunchArgs(text) {
  const args = String(text ?? '').trim();
  if (connected) {
    launcherState.launchArgs = args;
    app.SetLaunchArgs(args).catch(() => {});
  } else {
    storageSet(LAUNCH_ARGS_KEY, args);
  }
}

export function requireInstallDir() {
  const dir = currentInstallDir();
  if (dir) return dir;
  setStatus('Set your install directory first', 'Use the Settings button in the top-right corner.');
  showModal('settings-modal');
  return undefined;
}

// Moves settings that an older page kept in local storage into the back end.
// The back end's values win; local storage only fills gaps, and is emptied
// after one attempt whatever happens.
export async function migrateSettings() {
  let dir = '';
  let args = '';
  try {
    dir = (await app.GetInstallDir()) || '';
    args = (await app.GetLaunchArgs()) || '';
  } catch {
    /* keep what was read so far */
  }
  const storedDir = storageGet(INSTALL_DIR_KEY) || '';
  const storedArgs = storageGet(LAUNCH_ARGS_KEY) || '';
  if (storedDir || storedArgs) {
    try {
      if (!dir && storedDir) await app.SetInstallDir(storedDir);
      if (!args && storedArgs) await app.SetLaunchArgs(storedArgs);
      dir = (await app.GetInstallDir()) || '';
      args = (await app.GetLaunchArgs()) || '';
    } catch {
      dir = dir || storedDir;
      args = args || storedArgs;
    }
    storageRemove(INSTALL_DIR_KEY);
    storageRemove(LAUNCH_ARGS_KEY);
  }
  launcherState.installDir = dir;
  launcherState.launchArgs = args;
}

// ---- manifest ----

export async function loadManifest(force = false) {
  if (!force && manifestCache.value && Date.now() - manifestCache.at < MANIFEST_TTL_MS) {
    return manifestCache.value;
  }
  const manifest = await app.FetchRemoteManifest();
  manifestCache.at = Date.now();
  manifestCache.value = manifest;
  return manifest;
}

// ---- dialogs ----

// Open dialogs, the top one last, each with the element that had the focus
// when it opened: keyboard focus stays in the top dialog and goes back to
// that element when the dialog closes.
const openDialogs = [];
const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

function focusables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((el) => el.tabIndex >= 0 && !el.disabled
    && !el.closest('[inert]') && el.getClientRects().length > 0);
}

const topDialog = () => (openDialogs.length ? $(openDialogs[openDialogs.length - 1].id) : null);

function onDialogKey(event) {
  const dialog = topDialog();
  if (!dialog) return;
  if (event.key === 'Escape') {
    // The confirmation answers Escape itself and marks the event handled.
    if (event.defaultPrevented) return;
    event.preventDefault();
    const close = dialog.querySelector('.modal-close-btn');
    if (close) close.click();
    else hideModal(dialog.id);
  } else if (event.key === 'Tab') {
    const items = focusables(dialog);
    const at = items.indexOf(document.activeElement);
    event.preventDefault();
    if (items.length === 0) return;
    const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at < 0 || at === items.length - 1 ? 0 : at + 1);
    items[next].focus();
  }
}

// Focus that lands behind the top dialog (a script, a stray click) is
// brought back into it.
function onFocusIn(event) {
  const dialog = topDialog();
  if (!dialog || dialog.contains(event.target)) return;
  const first = focusables(dialog)[0];
  if (first) first.focus();
}

let dialogKeysWired = false;

function focusIntoDialog(el) {
  const body = el.querySelector('.modal-body');
  const target = (body && focusables(body)[0]) || focusables(el)[0];
  if (target) target.focus();
}

export function showModal(id) {
  const el = $(id);
  if (!el) return;
  if (!dialogKeysWired) {
    dialogKeysWired = true;
    document.addEventListener('keydown', onDialogKey);
    document.addEventListener('focusin', onFocusIn);
  }
  const wasOpen = el.classList.contains('visible');
  el.classList.remove('hidden');
  el.classList.add('visible');
  if (!wasOpen) {
    const opener = document.activeElement;
    const known = openDialogs.findIndex((d) => d.id === id);
    if (known >= 0) openDialogs.splice(known, 1);
    openDialogs.push({ id, opener });
    focusIntoDialog(el);
  }
}

export function hideModal(id) {
  const el = $(id);
  if (!el) return;
  el.classList.remove('visible');
  el.classList.add('hidden');
  const at = openDialogs.findIndex((d) => d.id === id);
  if (at < 0) return;
  const [{ opener }] = openDialogs.splice(at, 1);
  const active = document.activeElement;
  // Give the focus back only when it was in the dialog (or nowhere).
  if (active && active !== document.body && !el.contains(active)) return;
  const back = opener && opener.isConnected && opener.getClientRects().length > 0 ? opener : null;
  if (back) back.focus();
  else {
    const dialog = topDialog();
    if (dialog) focusIntoDialog(dialog);
  }
}

// One question at a time: a question asked while another is open waits until
// that one is answered, and the dialog's buttons and keys only ever answer the
// question on screen.
let questions = Promise.resolve();

export function confirmDialog(title, message, options = {}) {
  const turn = questions.then(() => ask(title, message, options));
  questions = turn.catch(() => {});
  return turn;
}

function ask(title, message, options) {
  const { confirmLabel = 'OK', cancelLabel = 'Cancel', danger = false } = options;
  const modal = $('confirm-modal');
  if (!modal) return Promise.resolve(window.confirm(`${title}\n\n${message}`));

  const okBtn = $('confirm-ok-btn');
  const cancelBtn = $('confirm-cancel-btn');
  $('confirm-title').textContent = title;
  $('confirm-message').textContent = message;
  const okLabel = okBtn.querySelector('.vyrn-button-text') || okBtn;
  okLabel.textContent = confirmLabel;
  okBtn.classList.toggle('danger', Boolean(danger));
  cancelBtn.textContent = cancelLabel;

  return new Promise((resolve) => {
    let settled = false;
    const settle = (answer) => {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onKey, true);
      okBtn.removeEventListener('click', onOk);
      cancelBtn.removeEventListener('click', onCancel);
      hideModal('confirm-modal');
      resolve(answer);
    };
    const onOk = () => settle(true);
    const onCancel = () => settle(false);
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        settle(false);
      }
    };
    document.addEventListener('keydown', onKey, true);
    okBtn.addEventListener('click', onOk);
    cancelBtn.addEventListener('click', onCancel);
    showModal('confirm-modal');
    okBtn.focus();
  });
}
