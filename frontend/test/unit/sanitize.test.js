import { describe, expect, it } from 'vitest';
import { sanitizeHtml } from '../../src/sanitize.js';
import { isAllowedUrl, isServiceHost, newsLinkTarget } from '../../src/urls.js';
import { SERVICE_DOMAIN } from '../../src/config.js';

// The unit tests run with the demo build settings.
it('runs with the demo service domain', () => {
  expect(SERVICE_DOMAIN).toBe('localhost');
});

describe('sanitizeHtml', () => {
  it.each([
    ['removes scripts with their content', '<p>a<script>alert(1)</script>b</p>', '<p>ab</p>'],
    ['removes style blocks', '<style>p{color:red}</style><p>x</p>', '<p>x</p>'],
    ['removes frames and forms with everything inside', '<iframe src="https://localhost/x">t</iframe><form><b>in</b><input></form>ok', 'ok'],
    ['removes svg and math with their children', '<svg><a href="https://localhost/">s</a></svg><math><mi>x</mi></math>!', '!'],
    ['removes media, embeds and templates', '<video><source src="https://localhost/v"></video><object>o</object><embed><template><p>t</p></template>z', 'z'],
    ['removes noscript content too', 'x<noscript><p>fallback</p></noscript>y', 'xy'],
    ['unwraps unknown elements, keeping text and allowed children', '<center><font color="red">big <b>bold</b></font></center>', 'big <b>bold</b>'],
    ['unwraps nested disallowed elements in place', '<div><article><section><em>e</em> tail</section></article></div>', '<div><em>e</em> tail</div>'],
    ['strips event handlers, style, class and id', '<p onclick="x()" style="color:red" class="c" id="i">t</p>', '<p>t</p>'],
    ['drops title from links', '<a href="https://localhost/n" title="t" target="_blank">n</a>', '<a href="https://localhost/n">n</a>'],
    ['keeps src and alt on images only', '<img src="https://cdn.localhost/i.png" alt="pic" width="3"><span alt="x">s</span>', '<img src="https://cdn.localhost/i.png" alt="pic"><span>s</span>'],
    ['drops plain http links', '<a href="http://localhost/x">x</a>', '<a>x</a>'],
    ['drops script links', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['drops script links hidden by case and white space', '<a href=" JaVaScRiPt:alert(1)">x</a>', '<a>x</a>'],
    ['drops data links', '<a href="data:text/html,hi">x</a>', '<a>x</a>'],
    ['drops other domains', '<a href="https://example.com/">x</a>', '<a>x</a>'],
    ['drops look-alike domains without a dot', '<a href="https://evillocalhost/">x</a>', '<a>x</a>'],
    ['drops protocol-relative links to other hosts', '<a href="//example.com/x">x</a>', '<a>x</a>'],
    ['drops links whose credentials name the service', '<a href="https://localhost@example.com/">x</a>', '<a>x</a>'],
    ['keeps sub-domains of the service', '<a href="https://news.localhost/post/1">x</a>', '<a href="https://news.localhost/post/1">x</a>'],
    ['keeps relative links exactly as written', '<a href=" /post/2?a=1&amp;b=2 ">x</a>', '<a href=" /post/2?a=1&amp;b=2 ">x</a>'],
    ['drops data images', '<img src="data:image/png;base64,AAAA" alt="a">', '<img alt="a">'],
    ['keeps alt text exactly as written', '<img alt="  A  ">', '<img alt="  A  ">'],
    ['passes text and comments through', 'plain &amp; <!-- note <b> --> text', 'plain &amp; <!-- note <b> --> text'],
    ['keeps escaped markup as text', '<p>Use &lt;script&gt; tags</p>', '<p>Use &lt;script&gt; tags</p>'],
    ['turns raw-text elements into escaped text', '<xmp><img src=x onerror=alert(1)></xmp>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['keeps tables', '<table><caption>c</caption><tr><th>h</th><td>d</td></tr></table>', '<table><caption>c</caption><tbody><tr><th>h</th><td>d</td></tr></tbody></table>'],
    ['answers empty text for nothing', undefined, ''],
  ])('%s', (_, input, output) => {
    expect(sanitizeHtml(input)).toBe(output);
  });

  it('leaves no handler or script anywhere in a hostile body', () => {
    const hostile = [
      '<img src=x onerror=alert(1)>', '<svg onload=alert(1)>', '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>',
      '<a href="jav&#x09;ascript:alert(1)">a</a>', '<noscript><p title="</noscript><img src=x onerror=alert(1)>">',
      '<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>', '<base href="https://evil.example/">',
    ].join('');
    const out = sanitizeHtml(hostile);
    const doc = new DOMParser().parseFromString(out, 'text/html');
    for (const el of doc.body.querySelectorAll('*')) {
      for (const attr of el.attributes) expect(['href', 'src', 'alt']).toContain(attr.name);
      expect(['script', 'style', 'svg', 'math', 'base', 'form']).not.toContain(el.localName);
    }
  });
});

describe('URL rules', () => {
  it.each([
    ['https://localhost/a', true],
    ['https://LOCALHOST:8443/a', true],
    ['https://news.localhost/a', true],
    ['/relative/path', true],
    ['img/x.png', true],
    ['  https://localhost/a  ', true],
    ['http://localhost/a', false],
    ['https://notlocalhost/a', false],
    ['https://localhost.example.com/', false],
    ['ftp://localhost/', false],
    ['javascript:alert(1)', false],
    ['', false],
    ['   ', false],
    [null, false],
    [42, false],
  ])('isAllowedUrl(%j) is %s', (value, ok) => {
    expect(isAllowedUrl(value)).toBe(ok);
  });

  it.each([
    ['localhost', true], ['LocalHost', true], ['a.b.localhost', true], ['xlocalhost', false], ['', false],
  ])('isServiceHost(%j) is %s', (host, ok) => {
    expect(isServiceHost(host)).toBe(ok);
  });

  // News cards open only the service's own host or its news site, port included.
  it.each([
    ['https://localhost/post/1', 'https://localhost/post/1'],
    ['https://LOCALHOST/p', 'https://localhost/p'],
    ['https://blog.localhost/post/1', null],
    ['https://localhost:8443/post/1', null],
    ['http://localhost/post/1', null],
    ['/post/1', null],
    ['not a url', null],
    ['', null],
  ])('newsLinkTarget(%j) → %j', (value, target) => {
    expect(newsLinkTarget(value)).toBe(target);
  });
});
