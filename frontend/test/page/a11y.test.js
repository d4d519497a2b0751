// The page for keyboard and screen-reader users: axe-core on every screen and
// dialog, the Tab order with its focus ring, Enter and Space on buttons and
// rows, and dialogs that take the focus, keep it and give it back.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import { answerConfirm, MANIFEST, stillFrame, usePages } from './harness.js';

const { open } = usePages({ clock: true });
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const NEWS = [
  { title: 'Patch 1.2.0', date: '1 Dec 2026', url: 'https://localhost/news/patch', content: '<p>New dungeon, <a href="https://localhost/notes">notes</a>.</p>' },
  { title: 'Maintenance done', date: '28 Nov 2026', content: 'All realms are back.' },
];
const ADDONS = [
  { name: 'Atlas Map', description: 'World map', version: '3.4', path: 'addons/AtlasMap.zip', folder: 'AtlasMap', size: 100 },
  { name: 'Bag Sorter', description: 'Sorts bags', version: '1.1', path: 'addons/BagSorter.zip', folder: 'BagSorter', size: 100 },
];
const ANSWERS = {
  FetchNews: { value: NEWS },
  FetchRemoteManifest: { value: { ...MANIFEST, addons: ADDONS } },
  ListInstalledAddons: { value: ['AtlasMap'] },
  InstalledVersion: { value: '1.2.0' },
};

const launcher = (options = {}) => open({ ...options, answers: { ...ANSWERS, ...options.answers } });

async function addonsTab(options) {
  const handle = await launcher(options);
  await handle.page.click('a[href="#addons-section"]');
  await handle.page.waitForSelector('.addon-row');
  return handle;
}

// axe's findings of serious or critical impact, one line each.
async function seriousViolations(page) {
  await stillFrame(page);
  await page.evaluate(axeSource);
  // axe waits on timers of its own: the paused clock is moved on until it has
  // finished.
  let done = false;
  const run = page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.impact} ${v.id}: ${v.help} — ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }).finally(() => {
    done = true;
  });
  while (!done) await page.clock.runFor(20);
  const violations = await run;
  if (violations.length > 0) console.log(violations.join('\n'));
  return violations;
}

// A short name for the focused element: its id, else its class and text.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  if (el.id) return `#${el.id}`;
  const label = el.getAttribute('aria-label') || el.querySelector('.addon-name, .news-title')?.textContent || el.textContent;
  return `${el.tagName.toLowerCase()}.${el.classList[0] || ''}:${label.trim()}`;
});

// Whether the focused element draws a ring of its own (outline or glow).
const hasFocusRing = (page) => page.evaluate(() => {
  const st = getComputedStyle(document.activeElement);
  const outline = st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 1;
  return outline || st.boxShadow !== 'none';
});

// Presses Tab `count` times from where the focus is, collecting each stop and
// the stops that showed no ring.
async function tabStops(page, count, key = 'Tab') {
  const stops = [];
  const ringless = [];
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press(key);
    const stop = await focused(page);
    stops.push(stop);
    if (stop !== 'body' && !(await hasFocusRing(page))) ringless.push(stop);
  }
  return { stops, ringless };
}

const insideDialog = (page, id) => page.evaluate((d) => document.getElementById(d).contains(document.activeElement), id);
const isOpen = (page, id) => page.evaluate((d) => document.getElementById(d).classList.contains('visible'), id);

describe('axe-core finds nothing serious', () => {
  const screens = [
    ['sign-in', { session: null }, async (page) => page.waitForSelector('#login-form:not(.hidden)')],
    ['registration', { session: null }, async (page) => {
      await page.click('#show-register');
      await page.waitForSelector('#register-form:not(.hidden)');
    }],
    ['news', {}, async (page) => page.waitForSelector('.news-item.has-url')],
    ['addons with rows', {}, async (page) => {
      await page.click('a[href="#addons-section"]');
      await page.waitForSelector('.addon-row');
    }],
    ['settings', {}, async (page) => {
      await page.click('#settings-btn');
      await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    }],
    ['confirmation dialog', {}, async (page) => {
      await page.click('a[href="#addons-section"]');
      await page.click('.addon-row:has-text("Bag Sorter")');
      await page.waitForSelector('#confirm-modal.visible');
    }],
    ['addon dialog', {}, async (page) => {
      await page.click('a[href="#addons-section"]');
      await page.click('#add-new-addon-btn');
      await page.waitForSelector('#addon-modal.visible');
    }],
  ];
  it.each(screens)('%s', async (_, options, reach) => {
    const { page } = await launcher(options);
    await reach(page);
    expect(await seriousViolations(page)).toEqual([]);
  });

  // The run itself must see faults: an icon button stripped of its name is one.
  it('reports a nameless icon button', async () => {
    const { page } = await launcher();
    await page.evaluate(() => {
      document.getElementById('settings-btn').removeAttribute('title');
      document.querySelector('#settings-btn img').setAttribute('alt', '');
    });
    expect((await seriousViolations(page)).join('\n')).toMatch(/^critical button-name: .*#settings-btn/m);
  });

  it('during a download, with the progress bar showing', async () => {
    const { page, bridge } = await addonsTab({ answers: { InstallAddon: { hold: true } } });
    await page.click('.addon-row:has-text("Bag Sorter")');
    await answerConfirm(page, true);
    await bridge.emit('download-progress', { file: 'BagSorter.zip', received: 10, total: 40, percent: 25 });
    await page.waitForSelector('#cancel-btn:not(.hidden)');
    expect(await seriousViolations(page)).toEqual([]);
  });
});

describe('names, live status and progress for assistive technology', () => {
  it('icon-only buttons are named by what they do', async () => {
    const { page } = await addonsTab();
    const names = [
      ['#settings-btn', 'Settings'], ['#minimize-btn', 'Minimize'], ['#close-btn', 'Close'],
      ['#settings-close-btn', 'Close'], ['#modal-close-btn', 'Close'],
      ['.addon-row:has-text("Atlas Map") button', 'Remove Atlas Map'],
      ['.addon-row:has-text("Bag Sorter") button', 'Install Bag Sorter'],
    ];
    for (const [selector, name] of names) {
      const target = await page.locator(selector).elementHandle();
      const found = await page.getByRole('button', { name, exact: true, includeHidden: true })
        .evaluateAll((els, el) => els.includes(el), target);
      expect.soft(found, `${selector} named "${name}"`).toBe(true);
    }
  });

  it('the status line is a polite live region', async () => {
    const { page } = await launcher();
    const live = await page.evaluate(() => ['status-message', 'status-subtext'].map((id) => {
      const region = document.getElementById(id).closest('[aria-live]');
      return region && region.getAttribute('aria-live');
    }));
    expect(live).toEqual(['polite', 'polite']);
  });

  it('progress is a named progressbar that carries its value', async () => {
    const { page, bridge } = await addonsTab({ answers: { InstallAddon: { hold: true } } });
    const bar = page.getByRole('progressbar');
    expect(await bar.evaluate((el) => el.id)).toBe('progress-bar-container');
    await page.click('.addon-row:has-text("Bag Sorter")');
    await answerConfirm(page, true);
    await bridge.emit('download-progress', { file: 'BagSorter.zip', received: 10, total: 40, percent: 25 });
    const value = () => bar.evaluate((el) => ['aria-valuenow', 'aria-valuemin', 'aria-valuemax', 'aria-label']
      .map((a) => el.getAttribute(a)));
    await expect.poll(value).toEqual(['25', '0', '100', 'Progress']);
    // Out-of-range values read as the bar draws them.
    await bridge.emit('download-progress', { file: 'BagSorter.zip', received: 50, total: 40, percent: 125 });
    await expect.poll(value).toEqual(['100', '0', '100', 'Progress']);
    await bridge.settle('InstallAddon', { value: null });
    await expect.poll(value).toEqual(['100', '0', '100', 'Progress']);
  });
});

describe('Tab order and focus ring', () => {
  it('signed out: the sign-in form, then the window controls; nothing hidden under the overlay', async () => {
    const { page } = await launcher({ session: null });
    await page.waitForSelector('#login-form:not(.hidden)');
    const { stops, ringless } = await tabStops(page, 7);
    expect(stops).toEqual([
      '#login-email', '#login-password', '#login-btn', '#show-register',
      '#settings-btn', '#minimize-btn', '#close-btn',
    ]);
    expect(ringless).toEqual([]);
    // Past the last control the focus leaves the page or starts over, never
    // reaching the tabs, the news or the main button behind the overlay.
    await page.keyboard.press('Tab');
    expect(['body', '#login-email']).toContain(await focused(page));
  });

  it('signed in, news: title bar, tabs, the news with its links, then the main button', async () => {
    const { page } = await launcher();
    await page.waitForSelector('.news-item.has-url');
    const { stops, ringless } = await tabStops(page, 9);
    expect(stops).toEqual([
      '#sign-out-btn', '#settings-btn', '#minimize-btn', '#close-btn',
      'a.tab-link:News', 'a.tab-link:Addons',
      'article.news-item:Patch 1.2.0', 'a.:notes',
      '#install-btn',
    ]);
    expect(ringless).toEqual([]);
    // Backwards retraces the same stops.
    const back = await tabStops(page, 3, 'Shift+Tab');
    expect(back.stops).toEqual(['a.:notes', 'article.news-item:Patch 1.2.0', 'a.tab-link:Addons']);
  });

  it('addons: search, each row then its button, the two actions, the main button', async () => {
    const { page } = await addonsTab();
    await page.focus('a[href="#addons-section"]');
    const { stops, ringless } = await tabStops(page, 8);
    expect(stops).toEqual([
      '#addon-search-input',
      'div.addon-row:Atlas Map', 'button.remove-icon:Remove Atlas Map',
      'div.addon-row:Bag Sorter', 'button.download-icon:Install Bag Sorter',
      '#check-updates-btn', '#add-new-addon-btn', '#install-btn',
    ]);
    expect(ringless).toEqual([]);
  });
});

describe('Enter and Space', () => {
  it.each(['Enter', ' '])('%j on a tab link switches the tab', async (key) => {
    const { page } = await launcher();
    await page.focus('a[href="#addons-section"]');
    await page.keyboard.press(key);
    await page.waitForSelector('#addons-section.active');
    expect(await page.evaluate(() => document.querySelector('a[href="#addons-section"]').getAttribute('aria-current'))).toBe('true');
    expect(await page.evaluate(() => document.querySelector('a[href="#news-section"]').hasAttribute('aria-current'))).toBe(false);
  });

  it.each(['Enter', ' '])('%j on an addon row asks to install it, once', async (key) => {
    const { page, bridge } = await addonsTab();
    await page.focus('.addon-row:has-text("Bag Sorter")');
    await page.keyboard.press(key);
    const shown = await answerConfirm(page, false);
    expect(shown.title).toBe('Install addon');
    expect(shown.message).toContain('"Bag Sorter"');
    await bridge.idle();
    expect(await isOpen(page, 'confirm-modal')).toBe(false);
  });

  it.each([
    ['Enter on the remove button', 'Enter', '.addon-row:has-text("Atlas Map") button', 'Remove addon'],
    ['Space on the remove button', ' ', '.addon-row:has-text("Atlas Map") button', 'Remove addon'],
    ['Space on the install button', ' ', '.addon-row:has-text("Bag Sorter") button', 'Install addon'],
  ])('%s asks its own question', async (_, key, selector, title) => {
    const { page } = await addonsTab();
    await page.focus(selector);
    await page.keyboard.press(key);
    expect((await answerConfirm(page, false)).title).toBe(title);
  });

  it('Enter and Space on a news card open its post', async () => {
    const { page, bridge } = await launcher();
    await page.focus('.news-item.has-url');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    expect(await bridge.waitForCall('shell.openURL', 2)).toEqual([['https://localhost/news/patch'], ['https://localhost/news/patch']]);
  });
});

describe('dialogs take the focus, keep it, and give it back', () => {
  const dialogs = [
    // name, dialog, how to reach its opener, what it focuses first, controls it has
    ['settings', 'settings-modal', async (page) => page.focus('#settings-btn'), '#install-dir-input',
      ['#settings-close-btn', '#install-dir-input', '#install-dir-browse-btn', '#launch-args-input', '#settings-uninstall-btn', '#settings-save-btn']],
    ['addon', 'addon-modal', async (page) => {
      await page.click('a[href="#addons-section"]');
      await page.focus('#add-new-addon-btn');
    }, '#addon-github-url', ['#modal-close-btn', '#addon-github-url', '#addon-submit-btn']],
  ];

  it.each(dialogs)('%s: Enter opens it with the focus inside; Tab and Shift+Tab wrap around', async (_, id, reach, first, known) => {
    const { page } = await launcher();
    await reach(page);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#${id}.visible`);
    if (id === 'settings-modal') await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    expect(await focused(page)).toBe(first);
    // Every shown control of the dialog, in document order (a field added
    // later joins the cycle without a change here).
    const shown = await page.$$eval(`#${id} button, #${id} input`, (els) => els
      .filter((el) => el.getClientRects().length > 0).map((el) => `#${el.id}`));
    expect(shown).toEqual(expect.arrayContaining(known));
    const controls = shown;
    const at = controls.indexOf(first);
    const forward = [...controls.slice(at + 1), ...controls, ...controls.slice(0, at + 1)];
    expect((await tabStops(page, forward.length)).stops).toEqual(forward);
    const backward = [...forward].reverse().slice(1).concat(first);
    expect((await tabStops(page, backward.length, 'Shift+Tab')).stops).toEqual(backward);
  });

  it.each(dialogs)('%s: Escape closes it as its close button would and gives the focus back', async (_, id, reach) => {
    const { page, bridge } = await launcher();
    await reach(page);
    const opener = await focused(page);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#${id}.visible`);
    await page.keyboard.type('C:\\Elsewhere');
    await page.keyboard.press('Escape');
    await page.waitForSelector(`#${id}.hidden`, { state: 'attached' });
    expect(await focused(page)).toBe(opener);
    await bridge.idle();
    expect(await bridge.calls('SetInstallDir')).toEqual([]);
    expect(await bridge.calls('InstallAddonFromURL')).toEqual([]);
    // Escape with nothing open does nothing.
    await page.keyboard.press('Escape');
    expect(await focused(page)).toBe(opener);
  });

  it('focus sent behind an open dialog is taken back into it', async () => {
    const { page } = await launcher();
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-modal.visible');
    await page.evaluate(() => document.getElementById('install-btn').focus());
    expect(await insideDialog(page, 'settings-modal')).toBe(true);
  });

  it('confirmation over settings: Escape answers it alone, and each close returns the focus a step', async () => {
    const { page, bridge } = await launcher();
    await page.focus('#settings-btn');
    await page.keyboard.press(' ');
    await page.waitForSelector('#settings-uninstall-btn:not(.hidden)');
    await page.focus('#settings-uninstall-btn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirm-modal.visible');
    expect(await focused(page)).toBe('#confirm-ok-btn');
    expect((await tabStops(page, 3)).stops).toEqual(['#confirm-cancel-btn', '#confirm-ok-btn', '#confirm-cancel-btn']);

    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
    expect(await isOpen(page, 'settings-modal')).toBe(true);
    expect(await focused(page)).toBe('#settings-uninstall-btn');
    expect(await bridge.calls('UninstallGame')).toEqual([]);

    await page.keyboard.press('Escape');
    await page.waitForSelector('#settings-modal.hidden', { state: 'attached' });
    expect(await focused(page)).toBe('#settings-btn');
  });

  it('confirmation from an addon row: Enter on OK confirms, and the focus comes back to the list', async () => {
    const { page, bridge } = await addonsTab({ answers: { InstallAddon: { hold: true } } });
    await page.focus('.addon-row:has-text("Bag Sorter")');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirm-modal.visible');
    await page.keyboard.press('Enter');
    await bridge.waitForCall('InstallAddon');
    await page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
    expect(await focused(page)).toBe('div.addon-row:Bag Sorter');
    // The list is drawn anew once the addon is in; the focus stays on its row.
    await bridge.setAnswer('ListInstalledAddons', { value: ['AtlasMap', 'BagSorter'] });
    await bridge.settle('InstallAddon', { value: null });
    await page.waitForSelector('.addon-row:has-text("Bag Sorter") .remove-icon');
    expect(await focused(page)).toBe('div.addon-row:Bag Sorter');
  });
});
