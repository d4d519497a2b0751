import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// The page draws its text with the fonts it ships and a desktop's ordinary text fonts. A pictograph
// (an emoji, or a symbol asked for in emoji presentation) needs a colour emoji font that many Linux
// desktops lack, and shows there as a missing-glyph box: such signs are drawn in the page instead.
const root = resolve(import.meta.dirname, '../..');
const sources = ['index.html', ...readdirSync(join(root, 'src')).filter((f) => /\.(js|css)$/.test(f)).map((f) => `src/${f}`)];

const decodeEntities = (text) => text
  .replace(/&#x([0-9a-f]+);/gi, (_, h) => String.fromCodePoint(parseInt(h, 16)))
  .replace(/&#(\d+);/g, (_, d) => String.fromCodePoint(Number(d)));

describe('characters of the page', () => {
  it.each(sources)('%s uses no pictograph that needs an emoji font', (file) => {
    const text = decodeEntities(readFileSync(join(root, file), 'utf8'));
    const found = [...text.matchAll(/[\p{Extended_Pictographic}\uFE0F]/gu)]
      .map((m) => `U+${m[0].codePointAt(0).toString(16).toUpperCase()} at offset ${m.index}`);
    expect(found).toEqual([]);
  });
});
