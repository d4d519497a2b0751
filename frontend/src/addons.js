// The Addons tab: the manifest's offered addons with their installed state,
// search, install with dependencies, removal, and install from a link.
import { app, connected } from './bridge.js';
import { ADDONS_SUBDIR, CONTENT_BASE_URL } from './config.js';
import {
  confirmDialog, currentInstallDir, errorText, hideModal, isCancelError, launcherState,
  requireInstallDir, setBusy, setProgress, setStatus,
} from './state.js';
import { resetSpeed } from './progress.js';
import {
  addonDependencies, addonDisplayName, addonFolder, addonFolders, isAddonInstalled, stripFolderSuffix,
} from './addon-names.js';

export * from './addon-names.js';

const $ = (id) => document.getElementById(id);
const SVG = (body) =>
  `<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const ICONS = {
  check: SVG('<polyline points="5 12.5 10 17.5 19 7"/>'),
  info: SVG('<circle cx="12" cy="12" r="9"/><path d="M9.5 9.3a2.6 2.6 0 0 1 5 .9c0 1.8-2.5 2.3-2.5 3.8"/><line x1="12" y1="17.2" x2="12" y2="17.3"/>'),
  trash: SVG('<polyline points="4 7 20 7"/><path d="M9 7V4h6v3"/><path d="M6 7l1 13h10l1-13"/><line x1="10" y1="11" x2="10" y2="16"/><line x1="14" y1="11" x2="14" y2="16"/>'),
  download: SVG('<path d="M12 4v11"/><polyline points="7 10.5 12 15.5 17 10.5"/><path d="M5 19h14"/>'),
};

const searchText = () => ($('addon-search-input') ? $('addon-search-input').value : '');
const addonTarget = (dir) => `${dir}/${ADDONS_SUBDIR}`.replace(/\\/g, '/');
const quoteList = (names) => names.join(', ');

async function readInstalledSet() {
  try {
    const list = await app.ListInstalledAddons(currentInstallDir());
    return new Set(Array.isArray(list) ? list : []);
  } catch {
    return new Set();
  }
}

export async function refreshInstalledAddons() {
  if (!connected) return;
  launcherState.installedAddons = await readInstalledSet();
  await renderAddons(searchText());
}

export function renderAddonRow(addon, installedSet) {
  const installed = isAddonInstalled(addon, installedSet);
  const name = addonDisplayName(addon);
  const row = document.createElement('div');
  row.className = 'addon-row';
  row.setAttribute('role', 'listitem');
  row.tabIndex = 0;
  row.dataset.addon = name;

  const status = document.createElement('span');
  if (installed) {
    status.className = 'check-icon';
    status.title = 'Installed';
    status.innerHTML = ICONS.check;
  } else {
    status.className = 'info-icon';
    if (addon.description) status.title = addon.description;
    status.innerHTML = ICONS.info;
  }

  const nameEl = document.createElement('span');
  nameEl.className = 'addon-name';
  nameEl.textContent = name;
  nameEl.title = name;

  const desc = document.createElement('span');
  desc.className = 'addon-desc';
  desc.textContent = addon.description || addon.path || '';
  if (addon.description) desc.title = addon.description;

  const version = document.createElement('span');
  version.className = 'addon-version';
  if (addon.version) {
    version.textContent = addon.version;
  } else {
    version.textContent = '—';
    version.classList.add('empty');
  }

  const action = document.createElement('button');
  action.type = 'button';
  if (installed) {
    action.className = 'remove-icon';
    action.title = 'Remove addon';
    action.setAttribute('aria-label', `Remove ${name}`);
    action.innerHTML = ICONS.trash;
    action.addEventListener('click', (event) => {
      event.stopPropagation();
      removeAddonFolders(addon);
    });
  } else {
    action.className = 'download-icon';
    action.title = 'Install addon';
    action.setAttribute('aria-label', `Install ${name}`);
    action.innerHTML = ICONS.download;
  }

  row.append(status, nameEl, desc, version, action);
  row.addEventListener('click', () => installManifestAddon(addon));
  // Enter and Space on the row itself; its button handles its own keys.
  row.addEventListener('keydown', (event) => {
    if (event.target !== row || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    if (!event.repeat) installManifestAddon(addon);
  });
  return row;
}

export async function renderAddons(filter = '') {
  if (connected && launcherState.installedAddons === null) {
    launcherState.installedAddons = await readInstalledSet();
  }
  const installed = launcherState.installedAddons || new Set();
  const offered = Array.isArray(launcherState.addons) ? launcherState.addons : [];
  const q = String(filter ?? '').toLowerCase();
  const matches = offered
    .filter((addon) =>
      `${addonDisplayName(addon)} ${addon.description || ''} ${addon.path || ''}`.toLowerCase().includes(q))
    .map((addon) => ({ addon, installed: isAddonInstalled(addon, installed), name: addonDisplayName(addon) }))
    .sort((a, b) => (a.installed === b.installed
      ? a.name.localeCompare(b.name, undefined, { sensitivity: 'base' })
      : a.installed ? -1 : 1));

  const list = $('addons-list');
  if (list) {
    // A re-render keeps the keyboard focus on the same addon's row or button.
    const active = document.activeElement;
    const focusedRow = active && list.contains(active) ? active.closest('.addon-row') : null;
    const refocus = focusedRow ? { addon: focusedRow.dataset.addon, button: active !== focusedRow } : null;
    if (matches.length === 0) {
      list.removeAttribute('role');
      const empty = document.createElement('div');
      empty.className = 'empty-state';
      const p = document.createElement('p');
      if (offered.length > 0) {
        p.textContent = 'No addons match your search.';
        empty.append(p);
      } else {
        p.textContent = 'No addons available yet.';
        const button = document.createElement('button');
        button.type = 'button';
        button.id = 'add-addon-btn';
        button.className = 'add-addon-btn secondary-btn';
        button.textContent = '+ Add New Addon';
        empty.append(p, button);
      }
      list.replaceChildren(empty);
    } else {
      list.setAttribute('role', 'list');
      list.replaceChildren(...matches.map((m) => renderAddonRow(m.addon, installed)));
    }
    if (refocus) {
      const row = Array.from(list.querySelectorAll('.addon-row')).find((r) => r.dataset.addon === refocus.addon);
      const target = row && refocus.button ? row.querySelector('button') : row;
      if (target) target.focus();
    }
  }
  const status = $('addons-status');
  if (status) {
    const n = offered.length;
    status.textContent = n === 0 ? '' : n === 1 ? '1 addon available' : `${n} addons available`;
  }
}

export function initAddonSearch() {
  $('addon-search-input')?.addEventListener('input', () => renderAddons(searchText()));
}

// "{target}/{folder}/" for at most three folders, then "+N more".
function shownFolders(target, folders) {
  const shown = folders.slice(0, 3).map((folder) => `${target}/${folder}/`);
  if (folders.length > 3) shown.push(`+${folders.length - 3} more`);
  return shown;
}

function findOffered(name) {
  return (launcherState.addons || []).find((addon) => {
    const folder = addonFolder(addon);
    return folder === name || stripFolderSuffix(folder) === name || addonDisplayName(addon) === name;
  });
}

// `chain` holds the addons whose install is already under way further up a
// dependency chain, so that two addons requiring each other ask only once each.
export async function installManifestAddon(addon, chain = new Set()) {
  if (launcherState.busy) return false;
  const dir = requireInstallDir();
  if (!dir) return false;

  const name = addonDisplayName(addon);
  const rel = String(addon.path || name).replace(/\\/g, '/');
  const url = CONTENT_BASE_URL + rel;
  const target = addonTarget(dir);
  const shown = shownFolders(target, addonFolders(addon).map(stripFolderSuffix));

  const installed = launcherState.installedAddons || new Set();
  const missing = addonDependencies(addon).filter((dep) => !installed.has(dep));
  const located = missing.map((dep) => ({ dep, addon: findOffered(dep) }));
  const found = located.filter((entry) => entry.addon).map((entry) => entry.addon);
  const allFound = found.length === missing.length;

  let message = `Install "${name}"?`;
  if (addon.description) message += `\n\n${addon.description}`;
  if (missing.length > 0) {
    message += `\n\nRequires: ${quoteList(missing)}`;
    message += allFound
      ? ' — they will be installed first.'
      : ' — some are not in the addon list; install them manually first.';
  }
  message += `\n\nInstalls to:\n${shown.join(`\n${' '.repeat(7)}`)}`;
  if (!(await confirmDialog('Install addon', message, { confirmLabel: 'Install' }))) return false;

  if (!allFound) {
    setStatus(`Install blocked: ${name}`, `Missing dependencies: ${quoteList(missing)}`);
    return false;
  }

  const nextChain = new Set(chain).add(addon);
  let installedDeps = 0;
  for (const dep of found) {
    if (nextChain.has(dep)) continue;
    if (!(await installManifestAddon(dep, nextChain))) return false;
    installedDeps += 1;
  }
  if (installedDeps > 0) await refreshInstalledAddons();
  if (launcherState.busy) return false;

  setBusy(true);
  resetSpeed();
  setProgress(0);
  setStatus(`Installing ${name}…`, url);
  try {
    await app.InstallAddon(url, addon.hash || '', addon.size || 0, target);
    setProgress(100);
    setStatus(`Installed ${name}`, `${addon.hash ? 'SHA-256 verified · ' : ''}Extracted to ${shown.join(', ')}`);
    await refreshInstalledAddons();
    return true;
  } catch (err) {
    if (isCancelError(err)) setStatus(`Install cancelled: ${name}`, '');
    else setStatus(`Install failed: ${name}`, errorText(err));
    return false;
  } finally {
    setBusy(false);
  }
}

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

// The page's own checks of a typed addon link: null when it may be sent,
// else the status subtext explaining why not.
export function addonLinkProblem(link) {
  let url;
  try {
    url = new URL(link);
  } catch {
    return `Could not parse: ${link}`;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'Must start with http:// or https://';
  if (url.protocol === 'http:' && !LOCAL_HOSTS.has(url.hostname.toLowerCase())) {
    return 'Plain http is only allowed for local servers (localhost).';
  }
  return null;
}

export async function installUrlAddon() {
  if (launcherState.busy) return;
  const dir = requireInstallDir();
  if (!dir) return;
  const input = $('addon-github-url');
  const link = (input ? input.value : '').trim();
  if (!link) {
    setStatus('Enter an addon URL', 'A GitHub repository link, or a direct link to a .zip file.');
    return;
  }
  const problem = addonLinkProblem(link);
  if (problem) {
    setStatus('Bad addon URL', problem);
    return;
  }
  const target = addonTarget(dir);
  setBusy(true);
  resetSpeed();
  setProgress(0);
  setStatus('Installing addon from URL…', link);
  try {
    await app.InstallAddonFromURL(link, target);
    setProgress(100);
    setStatus('Addon installed', `Extracted to ${target}`);
    hideModal('addon-modal');
    if (input) input.value = '';
    await refreshInstalledAddons();
  } catch (err) {
    if (isCancelError(err)) setStatus('Install cancelled', '');
    else setStatus('Install failed', errorText(err));
  } finally {
    setBusy(false);
  }
}

export async function removeAddonFolders(addon) {
  if (launcherState.busy) return;
  const dir = requireInstallDir();
  if (!dir) return;
  const name = addonDisplayName(addon);
  const candidates = [];
  for (const folder of addonFolders(addon)) {
    for (const candidate of [folder, stripFolderSuffix(folder)]) {
      if (candidate && !candidates.includes(candidate)) candidates.push(candidate);
    }
  }
  const base = `${dir}/${ADDONS_SUBDIR}`;
  const shown = [...new Set(candidates.map(stripFolderSuffix))].map((folder) => `${base}/${folder}`);

  const ok = await confirmDialog(
    'Remove addon',
    `Remove "${name}" from your install?\n\nThis deletes:\n${shown.join('\n')}`,
    { confirmLabel: 'Delete', danger: true },
  );
  if (!ok || launcherState.busy) return;

  setBusy(true);
  setStatus(`Removing ${name}…`, shown.join('\n'));
  try {
    const removed = [];
    for (const candidate of candidates) {
      try {
        await app.RemoveAddon(dir, `${ADDONS_SUBDIR}/${candidate}`);
        removed.push(candidate);
      } catch {
        /* that folder was not there; try the next name */
      }
    }
    if (removed.length === 0) {
      setStatus(`Remove failed: ${name}`, `No matching folder under ${base}`);
      return;
    }
    setStatus(`Removed ${name}`, `Deleted ${removed.join(', ')} from ${base}`);
    await refreshInstalledAddons();
  } catch (err) {
    setStatus(`Remove failed: ${name}`, errorText(err));
  } finally {
    setBusy(false);
  }
}
