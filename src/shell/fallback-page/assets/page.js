// A small stand-in page: shows the launcher's version, the events it receives, and the window controls.
const bridge = window.emberfield;
const $ = (id) => document.getElementById(id);

function note(text) {
  const li = document.createElement('li');
  li.textContent = text;
  $('events').append(li);
}

if (!bridge) {
  $('status').textContent = 'Not running inside the launcher.';
} else {
  bridge.app.AppVersion().then((v) => {
    $('version').textContent = v;
    $('status').textContent = 'Connected.';
  }, (e) => { $('status').textContent = 'Error: ' + e; });
  for (const name of ['download-progress', 'extract-progress', 'game-exited']) {
    bridge.shell.on(name, (payload) => note(name + ' ' + JSON.stringify(payload)));
  }
  $('minimize-btn').addEventListener('click', () => bridge.shell.windowMinimise());
  $('close-btn').addEventListener('click', () => bridge.shell.quit());
  let drag = null;
  $('titlebar').addEventListener('mousedown', async (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    e.preventDefault();
    const start = { x: e.screenX, y: e.screenY };
    const pos = await bridge.shell.windowGetPosition();
    drag = { start, pos };
  });
  window.addEventListener('mousemove', (e) => {
    if (!drag || !(e.buttons & 1)) { drag = null; return; }
    bridge.shell.windowSetPosition(drag.pos.x + e.screenX - drag.start.x, drag.pos.y + e.screenY - drag.start.y);
  });
  window.addEventListener('mouseup', () => { drag = null; });
}
