import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import { loadBuildSettings } from './build-settings.js';

const VIRTUAL_ID = 'virtual:build-settings';
const RESOLVED_ID = '\0' + VIRTUAL_ID;

// Text safe to place inside an inline <script>: JSON with "<" escaped.
const scriptJSON = (value) => JSON.stringify(value).replace(/</g, '\\u003c');

// The classic (non-module) inline script of index.html: the first-paint script.
export function inlineScriptText(html) {
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  const found = [];
  for (let m; (m = re.exec(html)); ) {
    if (!/\bsrc\s*=/.test(m[1] || '')) found.push(m[2]);
  }
  if (found.length !== 1) throw new Error(`expected one inline script in index.html, found ${found.length}`);
  return found[0];
}

export function contentSecurityPolicy(scriptHash, registerApiOrigin) {
  return [
    "default-src 'self'",
    `script-src 'self' 'sha256-${scriptHash}'`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: https:",
    `connect-src 'self' ${registerApiOrigin}`,
    "font-src 'self'",
  ].join('; ');
}

function emberfieldSettings() {
  const settings = loadBuildSettings();
  let outDir = 'dist';
  return {
    name: 'emberfield-build-settings',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null;
    },
    load(id) {
      if (id !== RESOLVED_ID) return null;
      return [
        `export const CONTENT_BASE_URL = ${JSON.stringify(settings.contentBaseUrl)};`,
        `export const SERVICE_DOMAIN = ${JSON.stringify(settings.serviceDomain)};`,
        `export const NEWS_HOST = ${JSON.stringify(settings.newsHost)};`,
        `export const REGISTER_API_ORIGIN = ${JSON.stringify(settings.registerApiOrigin)};`,
      ].join('\n');
    },
    transformIndexHtml(html) {
      return html
        .replace('"__EF_WALLPAPER_NAMES__"', scriptJSON(settings.wallpaperNames))
        .replace('"__EF_CONTENT_BASE_URL__"', scriptJSON(settings.contentBaseUrl));
    },
    closeBundle() {
      const dist = resolve(import.meta.dirname, outDir);
      const html = readFileSync(resolve(dist, 'index.html'), 'utf8');
      const hash = createHash('sha256').update(inlineScriptText(html), 'utf8').digest('base64');
      writeFileSync(resolve(dist, 'csp.txt'), contentSecurityPolicy(hash, settings.registerApiOrigin) + '\n');
    },
  };
}

export default defineConfig({
  plugins: [emberfieldSettings()],
  resolve: {
    alias: { '@cinzel': resolve(import.meta.dirname, 'node_modules/@fontsource/cinzel/files') },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The minimise icon travels inside the page as a data URI; every other
    // asset is a file of its own.
    assetsInlineLimit: (file) => file.endsWith('minimize.png'),
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
});
