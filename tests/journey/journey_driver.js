// The window tests' hand on the page: injected into the launcher's top frame, it plays a user through the
// page's own controls and reports each status text and each finished step to the test as one JSON object
// per line. The plan says what the user does: "journey" registers and signs in, chooses the install folder,
// installs, updates, plays, adds and removes addons and uninstalls; "launcher-update" signs in and updates
// the launcher itself; "relaunched" only reports what the launcher that the update started shows.
// The test replaces the __NAME__ placeholders before it starts the launcher.
(() => {
  const config = {
    plan: '__PLAN__',
    installDir: '__INSTALL_DIR__',
    username: '__USERNAME__',
    linkUrl: '__LINK_URL__',
    updatedVersion: '__UPDATED_VERSION__',
  };
  const post = (o) => window.webkit.messageHandlers.efTest.postMessage(JSON.stringify(o));
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const text = (id) => ($(id) ? $(id).textContent : '');
  const visible = (id) => Boolean($(id)) && !$(id).classList.contains('hidden');
  const actionLabel = () => (document.querySelector('#install-btn .vyrn-button-text') || {}).textContent || '';

  // Every status the page shows, in order, whatever how briefly.
  const statuses = [];
  const confirms = [];
  let lastStatus = '';
  const noteStatus = () => {
    const message = text('status-message');
    const sub = text('status-subtext');
    const key = `${message}\n${sub}`;
    if (key === lastStatus) return;
    lastStatus = key;
    statuses.push({ message, sub });
    post({ status: { message, sub } });
  };

  // Waits until `check` returns something truthy; a status that reports a failure ends the wait at once.
  const FAILED = /failed|blocked|cancelled|could not|not enough/i;
  async function waitUntil(what, check, ms = 60000, since = null) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (since !== null) {
        const bad = statuses.slice(since).find((s) => FAILED.test(s.message));
        if (bad) throw new Error(`${what}: the page reported "${bad.message}" (${bad.sub})`);
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; status "${lastStatus}"`);
      await sleep(50);
    }
  }
  // The first status with this message shown since `mark` (an index into `statuses`).
  const waitStatus = (message, mark, ms) =>
    waitUntil(`status "${message}"`, () => statuses.slice(mark).find((s) => s.message === message), ms, mark);

  // Answers the confirmation dialog titled `title` with its OK button, keeping its text for the test.
  async function confirm(title, mark) {
    await waitUntil(`the "${title}" question`, () => visible('confirm-modal') && text('confirm-title') === title, 30000, mark);
    const asked = { title, message: text('confirm-message'), ok: text('confirm-ok-btn').trim() };
    confirms.push(asked);
    post({ confirm: asked });
    $('confirm-ok-btn').click();
    await waitUntil('the question to close', () => !visible('confirm-modal'), 5000);
    return asked;
  }

  const step = (name, detail = {}) => post({ step: name, ...detail });

  // Waits for the test to finish looking at the files: it then makes the addon folder `folder`, which the
  // back end's addon listing shows.
  const gate = (folder) => waitUntil(`the test's go-ahead (${folder})`, async () => {
    try {
      const list = await window.emberfield.app.ListInstalledAddons(config.installDir);
      return Array.isArray(list) && list.includes(folder);
    } catch {
      return false;
    }
  }, 60000);

  async function signIn() {
    // The page wires its forms while it boots; it says "Launcher ready" once they listen.
    await waitUntil('the account screen', () => visible('auth-overlay') && window.emberfield &&
      statuses.some((s) => s.message === 'Launcher ready'));
    $('show-register').click();
    $('register-username').value = config.username;
    $('register-email').value = `${config.username}@example.com`;
    $('register-password').value = 'journey42';
    $('register-confirm').value = 'journey42';
    $('register-form').requestSubmit();
    await waitUntil('the registration answer', () => text('login-notice') || text('register-notice'), 20000);
    if (text('register-notice')) throw new Error(`registration refused: ${text('register-notice')}`);
    const registered = text('login-notice');
    $('login-password').value = 'journey42';
    $('login-btn').click();
    await waitUntil('the account screen to close', () => !visible('auth-overlay') || text('login-notice') !== registered, 20000);
    if (visible('auth-overlay')) throw new Error(`sign-in refused: ${text('login-notice')}`);
    step('signedIn', { registered, session: JSON.parse(localStorage.getItem('ef_session') || 'null') });
  }

  async function chooseInstallFolder() {
    // Typed into the settings dialog (the Browse picker is a native dialog the test cannot drive).
    const mark = statuses.length;
    $('install-dir-input').value = config.installDir;
    $('launch-args-input').value = '-console';
    $('settings-save-btn').click();
    await waitStatus('Install directory saved', mark, 10000);
    await waitUntil('the Install action', () => actionLabel() === 'Install', 10000);
    step('folderSet', { action: actionLabel() });
  }

  async function installGame() {
    const mark = statuses.length;
    $('install-btn').click();
    const done = await waitStatus('Full game installed', mark, 120000);
    await waitUntil('the Play action', () => actionLabel() === 'Play', 10000);
    step('installed', { done, action: actionLabel(), asked: confirms.length });
  }

  async function updateGame() {
    // The test now serves the next release; wait until the server says so.
    await waitUntil(`release ${config.updatedVersion} on the server`, async () => {
      try {
        const m = await window.emberfield.app.FetchRemoteManifest();
        return m && m.version === config.updatedVersion;
      } catch {
        return false;
      }
    }, 30000);
    const mark = statuses.length;
    $('check-updates-btn').click();
    const asked = await confirm('Install update', mark);
    const done = await waitStatus('Update complete', mark, 60000);
    step('updated', { asked, done, action: actionLabel() });
  }

  let gameExit = null;
  async function play() {
    window.emberfield.shell.on('game-exited', (payload) => { gameExit = payload; post({ gameExited: payload }); });
    const mark = statuses.length;
    $('install-btn').click();
    await waitStatus('Launching…', mark, 10000);
    step('launched');
    // The test ends the game; its exit decides the action again, which records the updated release.
    await waitUntil('the game to exit', () => gameExit, 60000);
    const decided = await waitStatus('You are up to date', mark, 30000);
    const recorded = await window.emberfield.app.InstalledVersion(config.installDir);
    step('played', { decided, recorded, action: actionLabel() });
  }

  const addonRow = (name) =>
    [...document.querySelectorAll('#addons-list .addon-row')].find((row) => row.querySelector('.addon-name')?.textContent === name);

  async function installManifestAddon() {
    document.querySelector('#navigation-tabs a[href="#addons-section"]')?.click();
    const row = await waitUntil('the Quest Ledger row', () => addonRow('Quest Ledger'), 10000);
    const mark = statuses.length;
    row.click();
    const first = await confirm('Install addon', mark);
    const second = await confirm('Install addon', mark);  // its dependency, asked next
    await waitStatus('Installed LibEmber', mark, 30000);
    const done = await waitStatus('Installed Quest Ledger', mark, 30000);
    await waitUntil('Quest Ledger shown as installed', () => addonRow('Quest Ledger')?.querySelector('.check-icon'), 10000);
    step('addonInstalled', { asked: [first, second], done });
  }

  async function installLinkedAddon() {
    const mark = statuses.length;
    $('add-new-addon-btn').click();
    $('addon-github-url').value = config.linkUrl;
    $('addon-submit-btn').click();
    const done = await waitStatus('Addon installed', mark, 30000);
    const row = await waitUntil('Atlas Compass shown as installed',
      () => addonRow('Atlas Compass')?.querySelector('.check-icon') && addonRow('Atlas Compass'), 10000);
    step('linkInstalled', { done, modalOpen: visible('addon-modal') });
    await gate('JourneyGateRemove');
    const removeMark = statuses.length;
    row.querySelector('.remove-icon').click();
    const asked = await confirm('Remove addon', removeMark);
    const removed = await waitStatus('Removed Atlas Compass', removeMark, 20000);
    await waitUntil('Atlas Compass shown as not installed', () => addonRow('Atlas Compass')?.querySelector('.download-icon'), 10000);
    step('linkRemoved', { asked, removed });
    await gate('JourneyGateUninstall');
  }

  async function uninstall() {
    $('settings-btn').click();
    await waitUntil('the Uninstall button', () => visible('settings-modal') && visible('settings-uninstall-btn'), 10000);
    const mark = statuses.length;
    $('settings-uninstall-btn').click();
    const asked = await confirm('Uninstall game', mark);
    const done = await waitStatus('Game uninstalled', mark, 30000);
    await waitUntil('the Uninstall button to go', () => !visible('settings-uninstall-btn'), 10000);
    $('settings-close-btn').click();
    step('uninstalled', { asked, done, action: actionLabel() });
  }

  const badge = () => ({
    text: text('launcher-version-text'),
    gold: Boolean($('launcher-version')?.classList.contains('update-available')),
    title: $('launcher-version')?.title || '',
  });

  async function updateLauncher() {
    // The launcher information offers the newer build: the badge shows it in gold, the main button offers it.
    await waitUntil('the launcher update on offer', () => badge().gold && actionLabel() === 'Update Launcher', 60000);
    step('offered', { badge: badge(), action: actionLabel(), version: await window.emberfield.app.AppVersion() });
    await gate('LauncherUpdateGo');
    const mark = statuses.length;
    $('install-btn').click();
    await waitStatus('Updating launcher…', mark, 20000);
    step('updating');
    // On success this process ends and the call never answers; only a failure comes back to the page.
    await waitUntil('the launcher to restart', () => false, 600000, mark);
  }

  async function reportRelaunched() {
    await waitUntil('the page to boot', () => window.emberfield && statuses.some((s) => s.message === 'Launcher ready'), 60000);
    // The badge is written once the launcher information has been read.
    await waitUntil('the version badge', () => text('launcher-version-text'), 60000);
    step('relaunched', {
      badge: badge(),
      action: actionLabel(),
      version: await window.emberfield.app.AppVersion(),
      statuses: statuses.map((s) => s.message),  // this process's own, from its start
    });
  }

  async function journey() {
    await signIn();
    await chooseInstallFolder();
    await installGame();
    await updateGame();
    await play();
    await installManifestAddon();
    await installLinkedAddon();
    await uninstall();
    step('done');
  }

  const plans = {
    journey,
    'launcher-update': async () => { await signIn(); await updateLauncher(); },
    relaunched: reportRelaunched,
  };

  window.addEventListener('emberfield-test-quit', () => { post({ quitting: true }); window.emberfield.shell.quit(); });
  window.addEventListener('load', async () => {
    new MutationObserver(noteStatus).observe($('status-container'), { subtree: true, childList: true, characterData: true });
    noteStatus();
    try {
      if (!plans[config.plan]) throw new Error(`no plan "${config.plan}"`);
      await plans[config.plan]();
    } catch (err) {
      post({ failed: String(err && err.message ? err.message : err), status: lastStatus });
    }
  });
})();
