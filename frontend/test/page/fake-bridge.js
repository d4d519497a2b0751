// Stands in for the desktop shell in page tests: defines window.emberfield
// before the page's scripts run, answers bound calls from a script of
// answers, records every call, and lets the test fire back-end events.
//
// Answer forms (per method name):
//   { value: X }                 resolve with X
//   { error: "text" }            reject with the text
//   { hold: true }               stay pending until the test settles it
//   { sequence: [a, b, ...] }    one answer per call, the last one repeating
//   { byArg0: { "<first argument>": a }, otherwise: b }
// A method without an answer resolves with undefined.
(() => {
  const config = window.__fakeBridgeConfig || { answers: {} };
  const answers = config.answers || {};
  const calls = [];
  const pending = [];
  const handlers = {};
  const counts = {};

  // Answers arrive in a later task, as the shell's do. A message channel
  // rather than a timer, so that a paused page clock does not hold them.
  const channel = new MessageChannel();
  const due = [];
  channel.port1.onmessage = () => due.shift()();
  const later = (job) => {
    due.push(job);
    channel.port2.postMessage(null);
  };

  function pick(name, args) {
    let answer = answers[name];
    for (let guard = 0; answer && guard < 8; guard += 1) {
      if (answer.sequence) {
        const i = counts[name] || 0;
        counts[name] = i + 1;
        answer = answer.sequence[Math.min(i, answer.sequence.length - 1)];
      } else if (answer.byArg0) {
        const key = String(args[0]);
        answer = Object.prototype.hasOwnProperty.call(answer.byArg0, key) ? answer.byArg0[key] : answer.otherwise;
      } else {
        break;
      }
    }
    return answer;
  }

  function answerCall(name, args) {
    const record = { name, args: JSON.parse(JSON.stringify(args)), state: 'pending' };
    calls.push(record);
    const answer = pick(name, args);
    return new Promise((resolve, reject) => {
      const settle = (a) => {
        if (record.state !== 'pending') return;
        if (a && Object.prototype.hasOwnProperty.call(a, 'error')) {
          record.state = 'rejected';
          reject(a.error);
        } else {
          record.state = 'resolved';
          resolve(a ? a.value : undefined);
        }
      };
      if (answer && answer.hold) pending.push({ name, record, settle });
      else later(() => settle(answer));
    });
  }

  const app = new Proxy({}, {
    get: (_, name) => (typeof name === 'string' ? (...args) => answerCall(name, args) : undefined),
  });

  const shell = {
    on(eventName, handler) {
      (handlers[eventName] = handlers[eventName] || []).push(handler);
      calls.push({ name: 'shell.on', args: [eventName], state: 'resolved' });
      return () => {
        handlers[eventName] = (handlers[eventName] || []).filter((h) => h !== handler);
      };
    },
    windowGetPosition: () => answerCall('shell.windowGetPosition', []),
    windowSetPosition: (x, y) => answerCall('shell.windowSetPosition', [x, y]),
    windowMinimise: () => answerCall('shell.windowMinimise', []),
    quit: () => answerCall('shell.quit', []),
    openURL: (url) => answerCall('shell.openURL', [url]),
  };

  window.__fakeBridge = {
    calls,
    answers,
    setAnswer(name, answer) {
      answers[name] = answer;
      delete counts[name];
    },
    // Settles the oldest pending call of that name; false when there is none.
    settle(name, answer) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) return false;
      const [p] = pending.splice(i, 1);
      p.settle(answer);
      return true;
    },
    pendingCount: (name) => pending.filter((p) => p.name === name).length,
    // Answers given but not yet delivered. Zero between two tasks means that
    // every routine has run as far as the bridge lets it: it waits for a held
    // call, a timer or the user, or has ended.
    undelivered: () => due.length,
    emit(eventName, payload) {
      for (const handler of handlers[eventName] || []) handler(payload);
    },
  };

  if (config.connected !== false) window.emberfield = { app, shell };
})();
