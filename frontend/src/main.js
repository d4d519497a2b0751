// Page boot: moves old settings into the back end, wires every area, then
// starts the background refreshes.
import './style.css';
import { app, connected } from './bridge.js';
import { SERVER_INFO_INTERVAL_MS } from './config.js';
import { launcherState, loadManifest, migrateSettings, setStatus } from './state.js';
import { initTabs, initWindowControls, initWindowDrag } from './chrome.js';
import { initSettings } from './settings.js';
import { initAuth } from './auth.js';
import { initAddonSearch, renderAddons } from './addons.js';
import { initProgressEvents, refreshServerInfo } from './progress.js';
import { initActionButtons } from './action.js';
import { loadNews } from './news.js';

const searchText = () => document.getElementById('addon-search-input')?.value || '';

export async function bootLauncher() {
  if (connected) await migrateSettings();

  initWindowControls();
  initWindowDrag();
  initSettings();
  initTabs();
  initAuth();
  initAddonSearch();
  initProgressEvents();
  initActionButtons();

  setStatus('Launcher ready', 'Set your install directory via Settings, then click Install.');

  if (!connected) {
    renderAddons('');
    loadNews();
    return;
  }

  try {
    if (await app.PendingUpdate()) {
      setStatus(
        'A launcher update is waiting',
        'Click "Update Launcher" to finish it — the failed swap is detailed in launcher-update.log next to the launcher.',
      );
    }
  } catch {
    /* no staged update known */
  }

  refreshServerInfo();
  setInterval(refreshServerInfo, SERVER_INFO_INTERVAL_MS);
  loadNews();

  try {
    const manifest = await loadManifest();
    launcherState.manifest = manifest;
    launcherState.addons = (manifest && Array.isArray(manifest.addons)) ? manifest.addons : [];
    renderAddons(searchText());
  } catch {
    renderAddons('');
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => bootLauncher(), { once: true });
} else {
  bootLauncher();
}
