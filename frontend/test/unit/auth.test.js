import { afterEach, describe, expect, it, vi } from 'vitest';
import { registrationProblem, requestLogin, requestRegister, stripTags } from '../../src/auth.js';
import { REGISTER_API_ORIGIN } from '../../src/config.js';

describe('registration checks', () => {
  const ok = { username: 'abc', email: 'a@b.c', password: 'abcd', confirm: 'abcd' };
  it.each([
    ['all good', {}, null],
    ['empty user name', { username: '' }, 'Please fill in all fields.'],
    ['user name of spaces only', { username: '   ' }, 'Please fill in all fields.'],
    ['empty e-mail', { email: ' ' }, 'Please fill in all fields.'],
    ['empty password', { password: '', confirm: '' }, 'Please fill in all fields.'],
    ['two-letter user name', { username: 'ab' }, 'Username must be 3-16 alphanumeric characters.'],
    ['16 characters', { username: 'a'.repeat(16) }, null],
    ['17 characters', { username: 'a'.repeat(17) }, 'Username must be 3-16 alphanumeric characters.'],
    ['underscore', { username: 'ab_c' }, 'Username must be 3-16 alphanumeric characters.'],
    ['non-ASCII letter', { username: 'abé' }, 'Username must be 3-16 alphanumeric characters.'],
    ['spaces around the user name are trimmed', { username: '  abc  ' }, null],
    ['three-letter password', { password: 'abc', confirm: 'abc' }, 'Password must be 4-16 alphanumeric characters.'],
    ['password ending in a space', { password: 'abcd ', confirm: 'abcd ' }, 'Password must be 4-16 alphanumeric characters.'],
    ['17-character password', { password: 'p'.repeat(17), confirm: 'p'.repeat(17) }, 'Password must be 4-16 alphanumeric characters.'],
    ['confirmation differs', { confirm: 'abce' }, 'Passwords do not match.'],
    ['user name checked before password', { username: 'x', password: 'y' }, 'Username must be 3-16 alphanumeric characters.'],
  ])('%s', (_, change, message) => {
    expect(registrationProblem({ ...ok, ...change })).toBe(message);
  });
});

describe('registration API requests', () => {
  afterEach(() => vi.unstubAllGlobals());

  const answer = (body) => vi.fn(async () => new Response(body, { status: 200 }));
  const reason = (promise) => promise.then(() => 'resolved', (err) => err.message);

  it('sends the identifier as username and signs in on ok', async () => {
    const fetch = answer(JSON.stringify({ ok: true }));
    vi.stubGlobal('fetch', fetch);
    await expect(requestLogin('me@x.io', 'pw')).resolves.toEqual({ name: 'me@x.io', email: 'me@x.io' });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${REGISTER_API_ORIGIN}/api/login`);
    expect(init.method).toBe('POST');
    expect(init.headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(init.body)).toEqual({ username: 'me@x.io', password: 'pw' });
  });

  it.each([
    ['an error text', JSON.stringify({ ok: false, error: 'Account locked' }), 'Account locked'],
    ['no error text', JSON.stringify({ ok: false }), 'Invalid username or password.'],
    ['an HTML error page', '<html><body>502 Bad Gateway</body></html>', 'Invalid username or password.'],
    ['ok as a string', JSON.stringify({ ok: 'true' }), 'Invalid username or password.'],
    ['a JSON null', 'null', 'Invalid username or password.'],
  ])('fails sign-in on an answer with %s', async (_, body, message) => {
    vi.stubGlobal('fetch', answer(body));
    expect(await reason(requestLogin('me', 'pw'))).toBe(message);
  });

  it('sends nothing when a sign-in field is empty', async () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    expect(await reason(requestLogin('', 'pw'))).toBe('Please enter your email/username and password.');
    expect(await reason(requestLogin('me', ''))).toBe('Please enter your email/username and password.');
    expect(fetch).not.toHaveBeenCalled();
  });

  it('reports an unreachable server for both requests', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch'); }));
    expect(await reason(requestLogin('me', 'pw'))).toBe('Could not reach the server. Check your connection.');
    expect(await reason(requestRegister('me', 'a@b.c', 'pw12'))).toBe('Could not reach the server. Check your connection.');
  });

  it.each([
    ['double quotes', '<div class="success">Welcome, <b>me</b>!</div>', 'Welcome, me!'],
    ['single quotes', "<p class='success'>Done</p>", 'Done'],
    ['mixed quotes', '<p class="success\'>Done</p>', 'Done'],
  ])('registers on a success marker in %s', async (_, body, message) => {
    const fetch = answer(body);
    vi.stubGlobal('fetch', fetch);
    await expect(requestRegister('me', 'a@b.c', 'pw12')).resolves.toEqual({ name: 'me', email: 'a@b.c', message });
    expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({ username: 'me', email: 'a@b.c', password: 'pw12' });
    expect(fetch.mock.calls[0][0]).toBe(`${REGISTER_API_ORIGIN}/api/register`);
  });

  it.each([
    ['its text without tags', '<div class="error">Name <i>taken</i></div>', 'Name taken'],
    ['a spaced marker', '<div class = "success">Looks fine</div>', 'Looks fine'],
    ['a longer class value', '<div class="success big">Looks fine</div>', 'Looks fine'],
    ['no text at all', '<div class="error"></div>', 'Registration failed.'],
  ])('fails registration with %s', async (_, body, message) => {
    vi.stubGlobal('fetch', answer(body));
    expect(await reason(requestRegister('me', 'a@b.c', 'pw12'))).toBe(message);
  });

  it('strips tags from "<" to the next ">" only', () => {
    expect(stripTags('  a <b>c</b> 1 < 2 ')).toBe('a c 1 < 2');
  });
});
