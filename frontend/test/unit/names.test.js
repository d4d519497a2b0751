import { describe, expect, it } from 'vitest';
import {
  addonArchiveName, addonDependencies, addonDisplayName, addonFolder, addonFolders, isAddonInstalled,
  stripFolderSuffix,
} from '../../src/addon-names.js';
import { safeJoin } from '../../src/update.js';
import { gameFolderPath } from '../../src/settings.js';
import { addonLinkProblem } from '../../src/addons.js';

describe('addon names', () => {
  it.each([
    ['name wins', { name: 'Atlas', path: 'pack/atlas.zip' }, 'Atlas', 'atlas.zip', 'atlas'],
    ['path segment without a name', { path: 'pack\\MyAddon.ZIP' }, 'MyAddon.ZIP', 'MyAddon.ZIP', 'MyAddon'],
    ['folder wins over the archive', { path: 'x/y.7z', folder: 'Real' }, 'y.7z', 'y.7z', 'Real'],
    ['nothing at all', {}, 'addon', 'addon', 'addon'],
    ['path ending in a slash', { path: 'pack/' }, 'addon', 'addon', 'addon'],
    ['rar archive', { name: 'Q', path: 'q/Quest.RaR' }, 'Q', 'Quest.RaR', 'Quest'],
    ['only a name', { name: 'Solo' }, 'Solo', 'Solo', 'Solo'],
  ])('%s', (_, addon, display, archive, folder) => {
    expect(addonDisplayName(addon)).toBe(display);
    expect(addonArchiveName(addon)).toBe(archive);
    expect(addonFolder(addon)).toBe(folder);
  });

  it('uses the folder list when it has entries', () => {
    expect(addonFolders({ folder: 'A', folders: ['A', 'A_Config'] })).toEqual(['A', 'A_Config']);
    expect(addonFolders({ folder: 'A', folders: [] })).toEqual(['A']);
    expect(addonDependencies({ dependencies: ['Lib'] })).toEqual(['Lib']);
    expect(addonDependencies({ dependencies: 'Lib' })).toEqual([]);
  });

  it.each([
    ['Foo-master', 'Foo'], ['Foo-MAIN', 'Foo'], ['Foo-Full', 'Foo'], ['-master', '-master'],
    ['Foo-mastery', 'Foo-mastery'], ['Foo-main-master', 'Foo-main'], ['Foo', 'Foo'],
  ])('stripFolderSuffix(%j) → %j', (name, base) => {
    expect(stripFolderSuffix(name)).toBe(base);
  });

  it.each([
    ['suffix stripped before comparing', { folder: 'Foo-master' }, ['Foo'], true],
    ['suffixed folder on disk does not count', { folder: 'Foo-master' }, ['Foo-master'], false],
    ['letter case matters', { folder: 'Foo' }, ['foo'], false],
    ['every folder must be present', { folders: ['A', 'B'] }, ['A'], false],
    ['all folders present', { folders: ['A', 'B-main'] }, ['A', 'B'], true],
  ])('installed: %s', (_, addon, onDisk, installed) => {
    expect(isAddonInstalled(addon, new Set(onDisk))).toBe(installed);
  });
});

describe('safeJoin', () => {
  it.each([
    ['C:\\Games\\Vyrn', 'Data\\x.pak', 'C:/Games/Vyrn/Data/x.pak'],
    ['/srv/game//', 'a/b', '/srv/game/a/b'],
    ['C:\\Games\\', 'Vyrn.exe', 'C:/Games/Vyrn.exe'],
    ['/srv', '/x', undefined],
    ['/srv', '\\x', undefined],
    ['/srv', '../x', undefined],
    ['/srv', 'a/../../x', undefined],
    ['/srv', 'a//b', undefined],
    ['/srv', './x', undefined],
    ['/srv', 'a/', undefined],
    ['/srv', '', undefined],
    ['', 'x', undefined],
    ['/srv', null, undefined],
  ])('safeJoin(%j, %j) → %j', (dir, path, out) => {
    expect(safeJoin(dir, path)).toBe(out);
  });
});

describe('gameFolderPath', () => {
  it.each([
    ['D:\\Games\\', 'D:\\Games\\Heronfold-Vyrn'],
    ['/srv/games//', '/srv/games/Heronfold-Vyrn'],
    ['C:/Games/Mixed\\', 'C:/Games/Mixed\\Heronfold-Vyrn'],
  ])('%j → %j', (dir, out) => {
    expect(gameFolderPath(dir)).toBe(out);
  });
});

describe('addon link checks', () => {
  it.each([
    ['https://github.com/someone/addon', null],
    ['http://localhost:8080/a.zip', null],
    ['http://127.0.0.1/a.zip', null],
    ['http://[::1]:9000/a.zip', null],
    ['http://LOCALHOST/a.zip', null],
    ['http://192.168.1.5/a.zip', 'Plain http is only allowed for local servers (localhost).'],
    ['http://localhost.example.com/a.zip', 'Plain http is only allowed for local servers (localhost).'],
    ['ftp://localhost/a.zip', 'Must start with http:// or https://'],
    ['github.com/someone/addon', 'Could not parse: github.com/someone/addon'],
  ])('%s', (link, problem) => {
    expect(addonLinkProblem(link)).toBe(problem);
  });
});
