// The Addons tab: list, search, install with dependencies, reinstall,
// removal, and install from a typed link.
import { describe, expect, it } from 'vitest';
import { answerConfirm, expectStatus, isShown, MANIFEST, usePages } from './harness.js';

const { open } = usePages();

const DIR = 'C:\\Games\\Vyrn';
const TARGET = 'C:/Games/Vyrn/Heronfold-Vyrn/Interface/AddOns';
const BASE = 'https://localhost:47801/';
const ADDONS = [
  { name: 'Zeta Bars', description: 'Action bars', version: '2.1', path: 'addons/ZetaBars.zip', folder: 'ZetaBars', hash: 'f'.repeat(64), size: 300 },
  { name: 'Élan Frames', description: 'Unit frames', version: '1.0', path: 'addons/ElanFrames.zip', folder: 'ElanFrames-master', size: 200 },
  { name: 'alpha Tools', description: '', version: '', path: 'addons\\tools\\AlphaTools.zip', size: 100 },
  { name: 'Damage Meter', description: 'Per-fight numbers', version: '3.0', path: 'addons/DamageMeter.zip', folder: 'DamageMeter', dependencies: ['LibCore', 'ZetaBars'], size: 90 },
  { name: 'LibCore', description: 'Shared code', version: '5.0', path: 'addons/LibCore.zip', folder: 'LibCore', size: 20 },
  { name: 'Raid Kit', description: 'Needs a library nobody offers', version: '1.0', path: 'addons/RaidKit.zip', folder: 'RaidKit', dependencies: ['LibMissing', 'LibCore'], size: 10 },
  { name: 'Big Pack', description: 'Five folders', version: '9', path: 'addons/BigPack.zip', folders: ['P1', 'P2-main', 'P3', 'P4', 'P5'], size: 500 },
];

async function addonsTab(answers = {}, installed = ['ZetaBars', 'ElanFrames']) {
  const handle = await open({
    answers: {
      FetchRemoteManifest: { value: { ...MANIFEST, addons: ADDONS } },
      ListInstalledAddons: { value: installed },
      ...answers,
    },
  });
  await handle.page.click('a[href="#addons-section"]');
  await handle.page.waitForSelector('.addon-row');
  return handle;
}

const rows = (page) => page.$$eval('#addons-list .addon-row', (list) => list.map((row) => ({
  name: row.querySelector('.addon-name').textContent,
  installed: Boolean(row.querySelector('.check-icon')),
  desc: row.querySelector('.addon-desc').textContent,
  version: row.querySelector('.addon-version').textContent,
  action: row.querySelector('button').className,
})));
const rowOf = (page, name) => page.locator('.addon-row', { has: page.locator(`.addon-name[title="${name}"]`) });

describe('list', () => {
  it('puts installed addons first, then orders by name ignoring case and accents', async () => {
    const { page, bridge } = await addonsTab();
    expect(await bridge.calls('ListInstalledAddons')).toEqual([[DIR]]);
    const list = await rows(page);
    expect(list.map((r) => [r.name, r.installed])).toEqual([
      ['Élan Frames', true], ['Zeta Bars', true],
      ['alpha Tools', false], ['Big Pack', false], ['Damage Meter', false], ['LibCore', false], ['Raid Kit', false],
    ]);
    expect(list[0]).toMatchObject({ action: 'remove-icon', version: '1.0' });
    expect(list[2]).toMatchObject({ desc: 'addons\\tools\\AlphaTools.zip', version: '—', action: 'download-icon' });
    expect(await page.textContent('#addons-status')).toBe('7 addons available');
  });

  it('search filters by name, description and path; the count stays', async () => {
    const { page } = await addonsTab();
    await page.fill('#addon-search-input', 'UNIT');
    await expect.poll(async () => (await rows(page)).map((r) => r.name)).toEqual(['Élan Frames']);
    await page.fill('#addon-search-input', 'tools\\alpha');
    await expect.poll(async () => (await rows(page)).map((r) => r.name)).toEqual(['alpha Tools']);
    await page.fill('#addon-search-input', 'nothing like this');
    await expect.poll(() => page.textContent('#addons-list .empty-state p')).toBe('No addons match your search.');
    expect(await page.$('#add-addon-btn')).toBeNull();
    expect(await page.textContent('#addons-status')).toBe('7 addons available');
  });

  it('with nothing offered, offers the link dialog', async () => {
    const handle = await open({ answers: { FetchRemoteManifest: { value: { ...MANIFEST, addons: [ADDONS[0]].slice(1) } } } });
    const { page } = handle;
    await page.click('a[href="#addons-section"]');
    await page.waitForSelector('#add-addon-btn');
    expect(await page.textContent('#addons-list .empty-state p')).toBe('No addons available yet.');
    expect(await page.textContent('#addons-status')).toBe('');
    await page.click('#add-addon-btn');
    expect(await isShown(page, '#addon-modal')).toBe(true);
  });

  it('a failing folder listing shows every addon as not installed', async () => {
    const { page } = await addonsTab({ ListInstalledAddons: { error: 'no addon folder' } });
    expect((await rows(page)).every((r) => !r.installed)).toBe(true);
  });
});

describe('installing an offered addon', () => {
  it('installs a found dependency first, each after its own confirmation', async () => {
    const { page, bridge } = await addonsTab();
    await rowOf(page, 'Damage Meter').click();
    const asked = await answerConfirm(page, true);
    expect(asked).toEqual({
      title: 'Install addon', ok: 'Install', danger: false,
      message: 'Install "Damage Meter"?\n\nPer-fight numbers\n\nRequires: LibCore — they will be installed first.\n\n' +
        `Installs to:\n${TARGET}/DamageMeter/`,
    });
    expect((await answerConfirm(page, true)).message).toBe(`Install "LibCore"?\n\nShared code\n\nInstalls to:\n${TARGET}/LibCore/`);
    await expectStatus(page, 'Installed Damage Meter', `Extracted to ${TARGET}/DamageMeter/`);
    expect(await bridge.calls('InstallAddon')).toEqual([
      [`${BASE}addons/LibCore.zip`, '', 20, TARGET],
      [`${BASE}addons/DamageMeter.zip`, '', 90, TARGET],
    ]);
    // Read again: at boot, after LibCore, before Damage Meter, and after it.
    expect(await bridge.calls('ListInstalledAddons')).toHaveLength(4);
  });

  it('two addons that need each other ask once each', async () => {
    const pair = [
      { name: 'Left', path: 'addons/Left.zip', folder: 'Left', dependencies: ['Right'] },
      { name: 'Right', path: 'addons/Right.zip', folder: 'Right', dependencies: ['Left'] },
    ];
    const { page, bridge } = await addonsTab({ FetchRemoteManifest: { value: { ...MANIFEST, addons: pair } } }, []);
    await rowOf(page, 'Left').click();
    expect((await answerConfirm(page, true)).message).toContain('Requires: Right — they will be installed first.');
    expect((await answerConfirm(page, true)).message).toContain('Requires: Left — they will be installed first.');
    await expectStatus(page, 'Installed Left');
    expect((await bridge.calls('InstallAddon')).map((c) => c[0])).toEqual([`${BASE}addons/Right.zip`, `${BASE}addons/Left.zip`]);
  });

  it('blocks an addon whose dependency is not offered, after asking', async () => {
    const { page, bridge } = await addonsTab();
    await rowOf(page, 'Raid Kit').click();
    const asked = await answerConfirm(page, true);
    expect(asked.message).toContain('Requires: LibMissing, LibCore — some are not in the addon list; install them manually first.');
    await expectStatus(page, 'Install blocked: Raid Kit', 'Missing dependencies: LibMissing, LibCore');
    expect(await bridge.calls('InstallAddon')).toEqual([]);
  });

  it('lists three folders and then the rest as a count', async () => {
    const { page, bridge } = await addonsTab();
    await rowOf(page, 'Big Pack').locator('.download-icon').click();
    const asked = await answerConfirm(page, true);
    const indent = `\n${' '.repeat(7)}`;
    expect(asked.message).toBe(`Install "Big Pack"?\n\nFive folders\n\nInstalls to:\n${TARGET}/P1/${indent}${TARGET}/P2/${indent}${TARGET}/P3/${indent}+2 more`);
    await expectStatus(page, 'Installed Big Pack', `Extracted to ${TARGET}/P1/, ${TARGET}/P2/, ${TARGET}/P3/, +2 more`);
    expect(await bridge.calls('InstallAddon')).toHaveLength(1);
  });

  it('a click on an installed row reinstalls it, naming the verified hash', async () => {
    const { page, bridge } = await addonsTab();
    await rowOf(page, 'Zeta Bars').locator('.addon-desc').click();
    expect((await answerConfirm(page, true)).title).toBe('Install addon');
    await expectStatus(page, 'Installed Zeta Bars', `SHA-256 verified · Extracted to ${TARGET}/ZetaBars/`);
    expect(await bridge.calls('InstallAddon')).toEqual([[`${BASE}addons/ZetaBars.zip`, 'f'.repeat(64), 300, TARGET]]);
    expect(await bridge.calls('RemoveAddon')).toEqual([]);
  });

  it.each([
    ['cancelled', 'cancelled by user', ['Install cancelled: LibCore', '']],
    ['failed', 'hash mismatch for LibCore.zip', ['Install failed: LibCore', 'hash mismatch for LibCore.zip']],
  ])('reports an install that is %s', async (_, error, [message, subtext]) => {
    const { page, bridge } = await addonsTab({ InstallAddon: { hold: true } });
    await rowOf(page, 'LibCore').click();
    await answerConfirm(page, true);
    await expectStatus(page, 'Installing LibCore…', `${BASE}addons/LibCore.zip`);
    await rowOf(page, 'Zeta Bars').click(); // refused while the install runs
    expect(await isShown(page, '#confirm-modal')).toBe(false);
    await bridge.settle('InstallAddon', { error });
    await expectStatus(page, message, subtext);
  });
});

describe('removing an addon', () => {
  it('asks with the danger style and deletes every matching folder', async () => {
    const { page, bridge } = await addonsTab({ RemoveAddon: { sequence: [{ error: 'addon folder not found' }, {}] } });
    await rowOf(page, 'Élan Frames').locator('.remove-icon').click();
    expect(await answerConfirm(page, true)).toEqual({
      title: 'Remove addon', ok: 'Delete', danger: true,
      message: `Remove "Élan Frames" from your install?\n\nThis deletes:\n${DIR}/Heronfold-Vyrn/Interface/AddOns/ElanFrames`,
    });
    await expectStatus(page, 'Removed Élan Frames', `Deleted ElanFrames from ${DIR}/Heronfold-Vyrn/Interface/AddOns`);
    expect(await bridge.calls('RemoveAddon')).toEqual([
      [DIR, 'Heronfold-Vyrn/Interface/AddOns/ElanFrames-master'],
      [DIR, 'Heronfold-Vyrn/Interface/AddOns/ElanFrames'],
    ]);
    expect(await bridge.calls('InstallAddon')).toEqual([]);
  });

  it('reports when no folder was there', async () => {
    const { page } = await addonsTab({ RemoveAddon: { error: 'addon folder not found' } });
    await rowOf(page, 'Zeta Bars').locator('.remove-icon').click();
    await answerConfirm(page, true);
    await expectStatus(page, 'Remove failed: Zeta Bars', `No matching folder under ${DIR}/Heronfold-Vyrn/Interface/AddOns`);
  });
});

describe('installing from a link', () => {
  const submit = async (page, link, how = 'click') => {
    await page.click('#add-new-addon-btn');
    await page.fill('#addon-github-url', link);
    if (how === 'enter') await page.press('#addon-github-url', 'Enter');
    else await page.click('#addon-submit-btn');
  };

  it.each([
    ['an empty link', '   ', ['Enter an addon URL', 'A GitHub repository link, or a direct link to a .zip file.']],
    ['an unparsable link', 'github.com/x/y', ['Bad addon URL', 'Could not parse: github.com/x/y']],
    ['an ftp link', 'ftp://localhost/a.zip', ['Bad addon URL', 'Must start with http:// or https://']],
    ['plain http to another machine', 'http://192.168.1.5/a.zip', ['Bad addon URL', 'Plain http is only allowed for local servers (localhost).']],
  ])('refuses %s', async (_, link, [message, subtext]) => {
    const { page, bridge } = await addonsTab();
    await submit(page, link);
    await expectStatus(page, message, subtext);
    expect(await bridge.calls('InstallAddonFromURL')).toEqual([]);
    expect(await isShown(page, '#addon-modal')).toBe(true);
  });

  it.each([
    ['a GitHub repository', 'https://github.com/someone/raid-kit'],
    ['plain http to localhost', 'http://localhost:8000/kit.zip'],
    ['plain http to [::1]', 'http://[::1]:9000/kit.zip'],
  ])('installs %s and closes the dialog', async (_, link) => {
    const { page, bridge } = await addonsTab();
    await submit(page, `  ${link} `, 'enter');
    await expectStatus(page, 'Addon installed', `Extracted to ${TARGET}`);
    expect(await bridge.calls('InstallAddonFromURL')).toEqual([[link, TARGET]]);
    expect(await isShown(page, '#addon-modal')).toBe(false);
    expect(await page.inputValue('#addon-github-url')).toBe('');
  });

  it('a failure keeps the dialog open with the link', async () => {
    const { page } = await addonsTab({ InstallAddonFromURL: { error: 'no release or default branch archive for someone/raid-kit' } });
    await submit(page, 'https://github.com/someone/raid-kit');
    await expectStatus(page, 'Install failed', 'no release or default branch archive for someone/raid-kit');
    expect(await isShown(page, '#addon-modal')).toBe(true);
    expect(await page.inputValue('#addon-github-url')).toBe('https://github.com/someone/raid-kit');
    await page.click('#modal-close-btn');
    expect(await isShown(page, '#addon-modal')).toBe(false);
  });
});
