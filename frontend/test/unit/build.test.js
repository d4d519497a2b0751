import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { loadBuildSettings, readWallpaperNames } from '../../build-settings.js';
import { contentSecurityPolicy, inlineScriptText } from '../../vite.config.js';

const names = readWallpaperNames(resolve(import.meta.dirname, '../../../config/wallpapers.txt'));

function settingsFile(values) {
  const dir = mkdtempSync(join(tmpdir(), 'ef-settings-'));
  const file = join(dir, 'settings.json');
  writeFileSync(file, JSON.stringify(values));
  return file;
}

const valid = {
  contentBaseUrl: 'https://cdn.example.net/', serviceDomain: 'Example.net', newsHost: 'news.example.net',
  registerApiOrigin: 'https://accounts.example.net', wallpaperNames: names,
};

describe('build settings', () => {
  it('default to the demo values with the wallpaper list of the service', () => {
    const s = loadBuildSettings({});
    expect(s).toMatchObject({
      contentBaseUrl: 'https://localhost:47801/', serviceDomain: 'localhost', newsHost: 'localhost',
      registerApiOrigin: 'https://localhost:47801',
    });
    expect(s.wallpaperNames).toHaveLength(42);
    expect(s.wallpaperNames).toContain('sunken road.jpg');
  });

  it('come from the file named by EF_BUILD_SETTINGS', () => {
    const s = loadBuildSettings({ EF_BUILD_SETTINGS: settingsFile(valid) });
    expect(s).toMatchObject({ contentBaseUrl: 'https://cdn.example.net/', serviceDomain: 'example.net' });
  });

  it.each([
    ['a plain http content server', { contentBaseUrl: 'http://cdn.example.net/' }, /must be https/],
    ['a content base without a final slash', { contentBaseUrl: 'https://cdn.example.net' }, /end with "\/"/],
    ['a wrong number of wallpapers', { wallpaperNames: names.slice(1) }, /42 wallpaper names/],
    ['no service domain', { serviceDomain: '' }, /serviceDomain/],
    ['a registration origin that is not a URL', { registerApiOrigin: 'accounts' }, /not a URL/],
  ])('refuse %s', (_, change, error) => {
    expect(() => loadBuildSettings({ EF_BUILD_SETTINGS: settingsFile({ ...valid, ...change }) })).toThrow(error);
  });
});

describe('content security policy', () => {
  it('hashes the one classic inline script and allows the registration API', () => {
    const html = '<script>a()</script><script type="module" src="/x.js"></script>';
    expect(inlineScriptText(html)).toBe('a()');
    expect(() => inlineScriptText('<script>a()</script><script>b()</script>')).toThrow(/found 2/);
    expect(contentSecurityPolicy('HASH', 'https://accounts.example.net')).toBe(
      "default-src 'self'; script-src 'self' 'sha256-HASH'; style-src 'self' 'unsafe-inline'; " +
      "img-src 'self' data: https:; connect-src 'self' https://accounts.example.net; font-src 'self'");
  });
});
