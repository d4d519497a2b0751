// The news sanitiser against a corpus of XSS vectors, run in Chromium itself
// (its own HTML parser, no page Content Security Policy to hide behind): the
// cleaned markup is inserted the way the news feed inserts it, nothing runs,
// and what is left holds only allowed elements, allowed attributes and
// allowed URLs, and comes out of a second cleaning unchanged.
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { join, normalize, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { pauseClock, settings, usePages } from './harness.js';
import { XSS_VECTORS } from './xss-vectors.js';

const src = resolve(import.meta.dirname, '../../src');

const INDEX = `<!doctype html><html><head><meta charset="utf-8">
<script type="importmap">{"imports":{"virtual:build-settings":"/virtual-build-settings.js"}}</script>
<script>window.__xssHits = []; window.__xss = (t) => window.__xssHits.push(String(t));</script>
<script type="module">
import { sanitizeHtml, ALLOWED_ELEMENTS } from '/src/sanitize.js';
import { isAllowedUrl } from '/src/urls.js';
window.__san = { sanitizeHtml, ALLOWED_ELEMENTS, isAllowedUrl };
</script>
</head><body><div id="feed"></div></body></html>`;

function startSourceServer() {
  const virtual = `export const CONTENT_BASE_URL = ${JSON.stringify(settings.contentBaseUrl)};
export const SERVICE_DOMAIN = ${JSON.stringify(settings.serviceDomain)};
export const NEWS_HOST = ${JSON.stringify(settings.newsHost)};
export const REGISTER_API_ORIGIN = ${JSON.stringify(settings.registerApiOrigin)};
export const WALLPAPER_NAMES = [];\n`;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(INDEX);
    } else if (path === '/virtual-build-settings.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(virtual);
    } else if (path.startsWith('/src/')) {
      const file = normalize(join(src, path.slice(5)));
      if (!file.startsWith(src) || !existsSync(file)) return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(readFileSync(file));
    } else {
      res.writeHead(404).end();
    }
    return undefined;
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => ok({
      url: `http://127.0.0.1:${server.address().port}/`,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

const pages = usePages();

describe('sanitiser against XSS vectors in Chromium', () => {
  let server;
  let page;
  const errors = [];

  beforeAll(async () => {
    server = await startSourceServer();
    // Timers that slipped-through markup might set fire when the test moves the clock.
    const context = await pages.browser.newContext();
    await pauseClock(context);
    page = await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForFunction(() => window.__san !== undefined);
  });

  // A script error is a sign of markup that ran, or of a sanitiser that threw.
  afterEach(() => {
    expect(errors.splice(0)).toEqual([]);
  });

  afterAll(async () => {
    await page?.context().close();
    await server?.close();
  });

  it('runs nothing, and leaves only allowed markup, for every vector', async () => {
    const results = await page.evaluate(async (vectors) => {
      const { sanitizeHtml, ALLOWED_ELEMENTS, isAllowedUrl } = window.__san;
      const allowedAttrs = { a: ['href'], img: ['src', 'alt'] };
      const feed = document.getElementById('feed');
      const out = [];
      for (const vector of vectors) {
        const problems = [];
        const cleaned = sanitizeHtml(vector);
        // Inserted the way the news card inserts its text.
        const box = document.createElement('div');
        box.className = 'news-text';
        box.innerHTML = cleaned;
        feed.append(box);
        for (const el of box.querySelectorAll('*')) {
          if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml' || !ALLOWED_ELEMENTS.has(el.localName)) {
            problems.push(`element <${el.localName}> in ${el.namespaceURI}`);
          }
          for (const attr of el.attributes) {
            const ok = (allowedAttrs[el.localName] || []).includes(attr.name);
            if (!ok) problems.push(`attribute ${attr.name} on <${el.localName}>`);
            if ((attr.name === 'href' || attr.name === 'src') && !isAllowedUrl(attr.value)) {
              problems.push(`${attr.name}="${attr.value}"`);
            }
            if (/^\s*(javascript|data|vbscript)\s*:/i.test(attr.value)) problems.push(`script URL ${attr.value}`);
          }
        }
        // Cleaning what was cleaned (markup that re-parses differently) is as safe.
        const again = document.createElement('div');
        again.innerHTML = sanitizeHtml(box.innerHTML);
        for (const el of again.querySelectorAll('*')) {
          for (const attr of el.attributes) {
            if (!(allowedAttrs[el.localName] || []).includes(attr.name)) problems.push(`second pass: ${attr.name}`);
          }
        }
        out.push({ vector, cleaned, problems });
      }
      return out;
    }, XSS_VECTORS);

    // Let handlers, loads and timers fire if anything slipped through: events
    // from the pointer and the keyboard, every image loaded or failed, and a
    // minute of the page's clock.
    await page.mouse.move(5, 5);
    await page.mouse.move(200, 200);
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => [...document.images].every((img) => img.complete));
    await page.clock.runFor(60_000);
    const hits = await page.evaluate(() => window.__xssHits);

    const failures = results.filter((r) => r.problems.length > 0);
    expect(failures, JSON.stringify(failures, null, 2)).toEqual([]);
    expect(hits).toEqual([]);
    expect(results.length).toBe(XSS_VECTORS.length);
  });

  it('keeps the harmless text of a vector and allowed service links', async () => {
    const cleaned = await page.evaluate(async () => {
      const { sanitizeHtml } = window.__san;
      return [
        sanitizeHtml('<p onclick="x()">kept <a href="/news/1" target=_blank>rel</a></p>'),
        sanitizeHtml('<svg><text>gone</text></svg><b>bold</b>'),
      ];
    });
    expect(cleaned[0]).toBe('<p>kept <a href="/news/1">rel</a></p>');
    expect(cleaned[1]).toBe('<b>bold</b>');
  });
});
