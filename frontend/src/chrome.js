// Window chrome drawn by the page: minimise, close, dragging the window by
// the title bar, and the two tabs.
import { connected, shell } from './bridge.js';

export function initWindowControls() {
  document.getElementById('minimize-btn')?.addEventListener('click', () => {
    if (connected) shell.windowMinimise().catch(() => {});
  });
  document.getElementById('close-btn')?.addEventListener('click', () => {
    if (connected) shell.quit().catch(() => {});
  });
}

export function initWindowDrag() {
  const bar = document.querySelector('.launcher-titlebar');
  if (!connected || !bar) return;
  const drag = { active: false, pressed: false, press: 0, winX: 0, winY: 0, startX: 0, startY: 0 };

  bar.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest('button')) return;
    event.preventDefault();
    drag.pressed = true;
    drag.press += 1;
    const press = drag.press;
    const { screenX, screenY } = event;
    shell.windowGetPosition().then(
      (pos) => {
        // Released (or pressed again) before the position arrived: no drag.
        if (!drag.pressed || press !== drag.press || !pos) return;
        drag.winX = Number(pos.x) || 0;
        drag.winY = Number(pos.y) || 0;
        drag.startX = screenX;
        drag.startY = screenY;
        drag.active = true;
      },
      () => {},
    );
  });

  document.addEventListener('mousemove', (event) => {
    if (!drag.active) return;
    if ((event.buttons & 1) === 0) {
      drag.active = false;
      drag.pressed = false;
      return;
    }
    shell
      .windowSetPosition(
        Math.round(drag.winX + event.screenX - drag.startX),
        Math.round(drag.winY + event.screenY - drag.startY),
      )
      .catch(() => {});
  });

  const end = () => {
    drag.active = false;
    drag.pressed = false;
  };
  document.addEventListener('mouseup', end);
  window.addEventListener('blur', end);
}

// The active tab link carries aria-current so that a screen reader names
// the shown tab; Space acts on a tab link as Enter does.
const markCurrent = (links) => {
  for (const link of links) {
    if (link.classList.contains('active')) link.setAttribute('aria-current', 'true');
    else link.removeAttribute('aria-current');
  }
};

export function initTabs() {
  const links = Array.from(document.querySelectorAll('#navigation-tabs a'));
  markCurrent(links);
  for (const link of links) {
    link.addEventListener('keydown', (event) => {
      if (event.key !== ' ') return;
      event.preventDefault();
      if (!event.repeat) link.click();
    });
    link.addEventListener('click', (event) => {
      event.preventDefault();
      for (const other of links) other.classList.remove('active');
      link.classList.add('active');
      markCurrent(links);
      for (const section of document.querySelectorAll('.tab-section')) section.classList.remove('active');
      const id = (link.getAttribute('href') || '').replace(/^#/, '');
      document.getElementById(id)?.classList.add('active');
    });
  }
}
