// Which addresses news content may point at, and which posts may be opened.
import { NEWS_HOST, SERVICE_DOMAIN } from './config.js';

export function isServiceHost(host) {
  const h = String(host ?? '').toLowerCase();
  return h === SERVICE_DOMAIN || h.endsWith(`.${SERVICE_DOMAIN}`);
}

// href/src rule: https on the service's domain or a sub-domain of it. A
// relative value resolves against the service's own site.
export function isAllowedUrl(value) {
  if (typeof value !== 'string') return false;
  const trimmed = value.trim();
  if (trimmed === '') return false;
  let url;
  try {
    url = new URL(trimmed, `https://${SERVICE_DOMAIN}/`);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && isServiceHost(url.hostname);
}

// Narrower than isAllowedUrl: only the service's own host or its news site,
// port included, opens in the browser. Returns the URL to open, or null.
export function newsLinkTarget(value) {
  if (typeof value !== 'string' || value === '') return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:') return null;
  const host = url.host.toLowerCase();
  if (host !== SERVICE_DOMAIN && host !== NEWS_HOST) return null;
  return url.href;
}
