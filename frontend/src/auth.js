// The account screen: sign-in and registration against the registration API,
// and the saved session that keeps the overlay away on later starts.
import { AUTH_SESSION_KEY, REGISTER_API_ORIGIN } from './config.js';
import { storageGet, storageRemove, storageSet } from './state.js';
import { refreshMainAction } from './action.js';

const $ = (id) => document.getElementById(id);
const UNREACHABLE = 'Could not reach the server. Check your connection.';
const ALNUM = (min, max) => new RegExp(`^[A-Za-z0-9]{${min},${max}}$`);

export function readSession() {
  const raw = storageGet(AUTH_SESSION_KEY);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

// The page's own checks of the registration form, in order; the first
// failing one's message, or null when the form may be sent.
export function registrationProblem({ username, email, password, confirm }) {
  const name = String(username ?? '').trim();
  const mail = String(email ?? '').trim();
  const pass = String(password ?? '');
  if (!name || !mail || !pass) return 'Please fill in all fields.';
  if (!ALNUM(3, 16).test(name)) return 'Username must be 3-16 alphanumeric characters.';
  if (!ALNUM(4, 16).test(pass)) return 'Password must be 4-16 alphanumeric characters.';
  if (pass !== String(confirm ?? '')) return 'Passwords do not match.';
  return null;
}

async function post(path, payload) {
  try {
    return await fetch(`${REGISTER_API_ORIGIN}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
    });
  } catch {
    throw new Error(UNREACHABLE);
  }
}

async function bodyText(response) {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

export async function requestLogin(identifier, password) {
  if (!identifier || !password) throw new Error('Please enter your email/username and password.');
  const response = await post('/api/login', { username: identifier, password });
  let data = {};
  try {
    const parsed = JSON.parse(await bodyText(response));
    if (parsed && typeof parsed === 'object') data = parsed;
  } catch {
    data = {};
  }
  if (data.ok === true) return { name: identifier, email: identifier };
  throw new Error(typeof data.error === 'string' && data.error !== '' ? data.error : 'Invalid username or password.');
}

// Text of an HTML fragment: every tag, "<" to the next ">", dropped.
export function stripTags(text) {
  return String(text).replace(/<[^>]*>/g, '').trim();
}

export async function requestRegister(username, email, password) {
  const response = await post('/api/register', { username, email, password });
  const text = await bodyText(response);
  const message = stripTags(text);
  if (/class=["']success["']/.test(text)) return { name: username, email, message };
  throw new Error(message || 'Registration failed.');
}

export function setNotice(element, text, isError = false) {
  if (!element) return;
  element.textContent = text;
  element.classList.toggle('notice-error', Boolean(isError));
}

export function clearNotices() {
  setNotice($('login-notice'), '');
  setNotice($('register-notice'), '');
}

export function showAuthForm(which) {
  $('login-form')?.classList.toggle('hidden', which !== 'login');
  $('register-form')?.classList.toggle('hidden', which !== 'register');
}

// While the account screen covers the window, what lies under it takes no
// focus and is hidden from screen readers; the title bar above stays usable.
function setCovered(covered) {
  for (const el of document.querySelectorAll('.launcher-brand-header, #header, main.content-grid, footer.launcher-footer')) {
    el.inert = covered;
  }
}

export function applySession(record) {
  storageSet(AUTH_SESSION_KEY, JSON.stringify(record));
  $('auth-overlay')?.classList.add('hidden');
  setCovered(false);
  $('sign-out-btn')?.classList.remove('hidden');
  refreshMainAction();
}

export function signOut() {
  storageRemove(AUTH_SESSION_KEY);
  document.documentElement.classList.remove('has-session');
  const name = $('signed-in-name');
  if (name) name.textContent = '';
  $('auth-overlay')?.classList.remove('hidden');
  setCovered(true);
  $('sign-out-btn')?.classList.add('hidden');
  for (const form of [$('login-form'), $('register-form')]) form?.reset();
  clearNotices();
  showAuthForm('login');
}

const messageOf = (err) => (err instanceof Error ? err.message : String(err));

export function initAuthForms() {
  const toggle = (which) => (event) => {
    event.preventDefault();
    clearNotices();
    showAuthForm(which);
  };
  $('show-register')?.addEventListener('click', toggle('register'));
  $('show-login')?.addEventListener('click', toggle('login'));

  // No submit button in the sign-in form; never let it navigate.
  $('login-form')?.addEventListener('submit', (event) => event.preventDefault());
  $('login-btn')?.addEventListener('click', async () => {
    const identifier = $('login-email').value.trim();
    const password = $('login-password').value;
    try {
      applySession(await requestLogin(identifier, password));
    } catch (err) {
      setNotice($('login-notice'), messageOf(err), true);
    }
  });

  $('register-form')?.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = {
      username: $('register-username').value,
      email: $('register-email').value,
      password: $('register-password').value,
      confirm: $('register-confirm').value,
    };
    const problem = registrationProblem(fields);
    if (problem) {
      setNotice($('register-notice'), problem, true);
      return;
    }
    try {
      const result = await requestRegister(fields.username.trim(), fields.email.trim(), fields.password);
      showAuthForm('login');
      $('login-email').value = result.name;
      $('login-password').value = '';
      setNotice($('register-notice'), '');
      setNotice($('login-notice'), result.message || 'Account created!');
    } catch (err) {
      setNotice($('register-notice'), messageOf(err), true);
    }
  });
}

export function initAuth() {
  const record = readSession();
  if (record) applySession(record);
  else setCovered(true);
  initAuthForms();
  $('sign-out-btn')?.addEventListener('click', signOut);
}
