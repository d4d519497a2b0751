// Reads the build settings shared with the back end's build. The C++ build
// names its settings file in EF_BUILD_SETTINGS; standalone page builds use
// build-settings.default.json with the wallpaper names of ../config.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function readWallpaperNames(file) {
  return readFileSync(file, 'utf8')
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
}

function requireHttpsOrigin(value, key) {
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`build setting ${key} is not a URL: ${value}`);
  }
  if (url.protocol !== 'https:') throw new Error(`build setting ${key} must be https: ${value}`);
  return url;
}

export function loadBuildSettings(env = process.env) {
  const file = env.EF_BUILD_SETTINGS
    ? resolve(env.EF_BUILD_SETTINGS)
    : resolve(here, 'build-settings.default.json');
  const raw = JSON.parse(readFileSync(file, 'utf8'));
  const wallpaperNames = Array.isArray(raw.wallpaperNames)
    ? raw.wallpaperNames
    : readWallpaperNames(resolve(here, '../config/wallpapers.txt'));

  const content = requireHttpsOrigin(raw.contentBaseUrl, 'contentBaseUrl');
  if (!raw.contentBaseUrl.endsWith('/')) throw new Error('build setting contentBaseUrl must end with "/"');
  const register = requireHttpsOrigin(raw.registerApiOrigin, 'registerApiOrigin');
  for (const key of ['serviceDomain', 'newsHost']) {
    if (typeof raw[key] !== 'string' || raw[key] === '') throw new Error(`build setting ${key} is missing`);
  }
  if (wallpaperNames.length !== 42 || wallpaperNames.some((n) => typeof n !== 'string' || n === '')) {
    throw new Error(`expected 42 wallpaper names, got ${wallpaperNames.length}`);
  }
  return {
    file,
    contentBaseUrl: content.href,
    serviceDomain: raw.serviceDomain.toLowerCase(),
    newsHost: raw.newsHost.toLowerCase(),
    registerApiOrigin: register.origin,
    wallpaperNames,
  };
}
