// Progress events from the back end, the smoothed transfer speed, the server
// pill and the launcher version badge.
import { app, connected, shell } from './bridge.js';
import { launcherState, setProgress, setStatus, transfer } from './state.js';
import { renderNewsBanner } from './news.js';
import { dropLauncherUpdateAction, onGameExited, setMainAction } from './action.js';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const MIB = 1048576;

export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return '0 B';
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 100 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

export function formatSpeed(x) {
  if (typeof x !== 'number' || !Number.isFinite(x) || x <= 0) return '';
  return `${formatBytes(x)}/s`;
}

// Smoothed speed in MiB/s over the events of the current transfer(s).
export const speedState = { lastTime: 0, lastReceived: 0, ema: 0 };

export function resetSpeed() {
  speedState.lastTime = 0;
  speedState.lastReceived = 0;
  speedState.ema = 0;
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function trackSpeed(event, now = Date.now()) {
  const received = num(event && event.received);
  if (speedState.lastTime > 0 && received < speedState.lastReceived) resetSpeed();
  if (speedState.lastTime > 0) {
    const dt = (now - speedState.lastTime) / 1000;
    const dr = received - speedState.lastReceived;
    if (dt > 0 && dr > 0) {
      const sample = dr / dt / MIB;
      speedState.ema = speedState.ema === 0 ? sample : 0.8 * speedState.ema + 0.2 * sample;
    }
  }
  speedState.lastTime = now;
  speedState.lastReceived = received;
}

export function progressText(event) {
  const parts = [];
  const total = num(event && event.total);
  if (total > 0) parts.push(`${formatBytes(num(event.received))} / ${formatBytes(total)}`);
  if (speedState.ema > 0) parts.push(formatSpeed(speedState.ema * MIB));
  return parts.join(' · ');
}

export function onDownloadProgress(event) {
  if (!event || !launcherState.busy) return;
  if (!launcherState.multiDownload) setProgress(num(event.percent));
  trackSpeed(event);
  if (transfer.launcherUpdate) {
    setStatus('Updating launcher…', progressText(event));
  } else {
    setStatus(event.file ? `Downloading ${event.file}…` : 'Downloading…', progressText(event));
  }
}

export function onExtractProgress(event) {
  if (!event || !launcherState.busy) return;
  setProgress(num(event.percent));
  const total = num(event.total);
  setStatus('Extracting…', total > 0 ? `${formatBytes(num(event.received))} / ${formatBytes(total)}` : '');
}

let subscribed = false;

export function initProgressEvents() {
  if (!connected || subscribed) return;
  subscribed = true;
  const subscribe = (name, handler) => {
    try {
      shell.on(name, handler);
    } catch {
      /* an event we cannot hear simply never arrives */
    }
  };
  subscribe('download-progress', onDownloadProgress);
  subscribe('extract-progress', onExtractProgress);
  subscribe('game-exited', onGameExited);
}

const PILL = {
  maintenance: (info) => ({
    cls: 'maintenance',
    title: info.news_banner || 'Server is in maintenance',
    text: 'maintenance',
  }),
  online: () => ({ cls: 'online', title: 'Server online', text: 'online' }),
  unknown: () => ({ cls: 'unknown', title: 'Server status unknown (CDN unreachable)', text: 'unknown' }),
};

export async function refreshServerInfo() {
  if (!connected) return;
  let info = null;
  try {
    info = (await app.FetchLauncherInfo()) || null;
  } catch {
    info = null;
  }
  launcherState.serverInfo = info;
  if (!info) launcherState.updatePending = false;

  const pill = document.getElementById('server-status');
  if (pill) {
    const state = !info ? PILL.unknown() : info.maintenance_mode ? PILL.maintenance(info) : PILL.online();
    pill.className = `server-status ${state.cls}`;
    pill.title = state.title;
    pill.textContent = state.text;
  }
  renderNewsBanner(info);
  refreshLauncherVersion();
}

// The offered version whose notice the status line has shown: an offer that
// this launcher cannot take is told once, not at every refresh.
let noticeShownFor = '';

// `told`: the status line already tells why the update is not possible (a
// failed update's reason), so the notice is not written over it.
export async function refreshLauncherVersion({ told = false } = {}) {
  if (!connected) return;
  let current;
  try {
    current = await app.AppVersion();
  } catch {
    return;
  }
  const info = launcherState.serverInfo;
  const latest = (info && info.latest_launcher_version) || '';
  let pending = false;
  if (latest) {
    try {
      pending = (await app.UpdateAvailable(latest)) === true;
    } catch {
      pending = false;
    }
  }
  const offered = pending && Boolean(info && info.launcher_download_url);
  // Why this launcher cannot update itself (a package manager owns it), or
  // nothing: such an offer is a notice, and the main button keeps its action.
  let blocked = '';
  if (offered) {
    try {
      blocked = String((await app.LauncherUpdateBlocked()) || '');
    } catch {
      blocked = '';
    }
  }
  launcherState.updatePending = offered && !blocked;

  const badge = document.getElementById('launcher-version');
  const text = document.getElementById('launcher-version-text');
  if (badge && text) {
    if (offered) {
      text.textContent = `v${latest}`;
      badge.classList.add('update-available');
      badge.title = `Launcher v${latest} is available — ${blocked || 'the main button updates to it'}`;
    } else {
      text.textContent = `v${current ?? ''}`;
      badge.classList.remove('update-available');
      badge.title = `Launcher v${current ?? ''}`;
    }
  }
  if (launcherState.updatePending) {
    if (launcherState.mainAction !== 'update') setMainAction('update');
  } else if (blocked) {
    dropLauncherUpdateAction();
    if (noticeShownFor !== latest && !launcherState.busy) {
      noticeShownFor = latest;
      if (!told) setStatus(`Launcher v${latest} is available`, blocked);
    }
  }
}
