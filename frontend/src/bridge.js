// The one place that touches the desktop shell's injected object. Everything
// else reaches the back end through `app` and the window through `shell`.

const injected = typeof window !== 'undefined' ? window.emberfield : undefined;

// Decided once, at script start: both halves of the bridge must be present.
export const connected = Boolean(injected && injected.app && injected.shell);

const NOT_CONNECTED = 'the launcher back end is not available in a plain browser';

function invoke(target, name, args) {
  if (!connected) return Promise.reject(NOT_CONNECTED);
  const fn = target && target[name];
  if (typeof fn !== 'function') return Promise.reject(`${name} is not available`);
  try {
    return Promise.resolve(fn.apply(target, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// app.SomeMethod(...args) → promise of the bound App method's result. The
// rejection value is whatever the shell rejected with (the error's text).
export const app = new Proxy(
  {},
  { get: (_, name) => (...args) => invoke(injected && injected.app, String(name), args) },
);

export const shell = {
  on(eventName, handler) {
    if (!connected || typeof injected.shell.on !== 'function') return () => {};
    const off = injected.shell.on(eventName, handler);
    return typeof off === 'function' ? off : () => {};
  },
  windowGetPosition: () => invoke(injected && injected.shell, 'windowGetPosition', []),
  windowSetPosition: (x, y) => invoke(injected && injected.shell, 'windowSetPosition', [x, y]),
  windowMinimise: () => invoke(injected && injected.shell, 'windowMinimise', []),
  quit: () => invoke(injected && injected.shell, 'quit', []),
  openURL: (url) => invoke(injected && injected.shell, 'openURL', [url]),
};
