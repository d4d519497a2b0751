// The News tab: cards from the content server's news, a notice banner from
// the launcher information, and a fallback card when there is no news.
import { app, connected, shell } from './bridge.js';
import { launcherState } from './state.js';
import { sanitizeHtml } from './sanitize.js';
import { isAllowedUrl, newsLinkTarget } from './urls.js';

export { isAllowedUrl, isServiceHost } from './urls.js';
export { sanitizeHtml } from './sanitize.js';

function localDateText(value) {
  if (!value) return '';
  const date = new Date(value);
  // The back end writes year 1 when the manifest carried no date.
  if (Number.isNaN(date.getTime()) || date.getUTCFullYear() <= 1) return '';
  return date.toLocaleString();
}

export function fallbackEntry(manifest) {
  if (manifest && manifest.version) {
    return {
      title: 'Game Update Available',
      date: localDateText(manifest.generated_at),
      content: `Client version ${manifest.version} is available. Click Install (or Update) to fetch it.`,
    };
  }
  return { title: 'Welcome to Emberfield', date: '', content: 'News is unavailable right now — check back soon.' };
}

export function openNewsLink(url) {
  const target = newsLinkTarget(url);
  if (!target) return;
  if (connected) {
    shell.openURL(target).catch(() => {});
  } else {
    window.open(target, '_blank', 'noopener,noreferrer');
  }
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function renderNewsItem(entry) {
  const item = entry || {};
  const card = el('article', 'news-item');
  if (item.image) card.classList.add('has-image');
  if (item.url) {
    card.classList.add('has-url');
    card.title = 'Open the full post';
    card.addEventListener('click', () => openNewsLink(item.url));
    card.tabIndex = 0;
    card.addEventListener('keydown', (event) => {
      if (event.target !== card || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      if (!event.repeat) openNewsLink(item.url);
    });
  }
  if (item.image && isAllowedUrl(item.image)) {
    const img = el('img', 'news-feature');
    img.alt = '';
    img.loading = 'lazy';
    img.src = item.image;
    card.appendChild(img);
  }
  if (item.date) card.appendChild(el('time', '', item.date));
  const content = el('div', 'news-content');
  content.appendChild(el('h3', 'news-title', item.title || 'Update'));
  const text = el('div', 'news-text');
  text.innerHTML = item.content ? sanitizeHtml(item.content) : '';
  content.appendChild(text);
  card.appendChild(content);
  return card;
}

// Links inside a post's body never navigate the launcher window. One that the
// card rule allows opens in the browser; any other falls through to the card.
function onFeedClick(event) {
  const link = event.target instanceof Element ? event.target.closest('.news-text a') : null;
  if (!link) return;
  event.preventDefault();
  const target = newsLinkTarget(link.getAttribute('href') || '');
  if (target) {
    event.stopPropagation();
    openNewsLink(target);
  }
}

let feedWired = false;

export async function loadNews() {
  const feed = document.getElementById('news-feed');
  if (!feed) return;
  if (!feedWired) {
    feed.addEventListener('click', onFeedClick, true);
    feedWired = true;
  }
  let entries = null;
  if (connected) {
    try {
      entries = await app.FetchNews();
    } catch {
      entries = null;
    }
  }
  if (!Array.isArray(entries) || entries.length === 0) entries = [fallbackEntry(launcherState.manifest)];
  feed.replaceChildren(...entries.map(renderNewsItem));
  renderNewsBanner(launcherState.serverInfo);
}

export function renderNewsBanner(info) {
  const feed = document.getElementById('news-feed');
  if (!feed) return;
  let banner = feed.querySelector('.news-banner');
  if (info && info.news_banner) {
    if (!banner) {
      banner = el('article', 'news-item news-banner');
      const content = el('div', 'news-content');
      content.appendChild(el('h3', 'news-title', 'Notice'));
      content.appendChild(el('div', 'news-text'));
      banner.appendChild(content);
    }
    if (feed.firstChild !== banner) feed.insertBefore(banner, feed.firstChild);
    banner.querySelector('.news-text').textContent = info.news_banner;
  } else if (banner) {
    banner.remove();
  }
}
