// What every page shares: the navigation bar, the document language and the
// message line through which a page reports success and failure.
import { getJson } from '/assets/api.js';

const NAV_LINKS = [
  ['/', 'Home'],
  ['/pin', 'PIN'],
  ['/apps', 'Applications'],
  ['/clients', 'Clients'],
  ['/config', 'Configuration'],
  ['/password', 'Password'],
  ['/troubleshooting', 'Troubleshooting'],
  ['/featured', 'Featured'],
  ['/logout', 'Log out'],
];

function samePage(href) {
  const here = window.location.pathname.replace(/\/$/, '') || '/';
  return href === here;
}

function renderNav(header) {
  const brand = document.createElement('a');
  brand.className = 'brand';
  brand.href = '/';
  const logo = document.createElement('img');
  logo.src = '/images/logo-lumivane-45.png';
  logo.alt = '';
  logo.width = 32;
  logo.height = 32;
  brand.append(logo, 'Lumivane');

  const nav = document.createElement('nav');
  nav.setAttribute('aria-label', 'Main');
  for (const [href, label] of NAV_LINKS) {
    const link = document.createElement('a');
    link.href = href;
    link.textContent = label;
    if (samePage(href)) {
      link.setAttribute('aria-current', 'page');
    }
    nav.append(link);
  }
  header.replaceChildren(brand, nav);
}

/** Sets the document language from the host's locale setting; English when it cannot be read. */
async function applyLocale() {
  try {
    const answer = await getJson('/api/configLocale');
    if (typeof answer.locale === 'string' && /^[A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})*$/.test(answer.locale)) {
      document.documentElement.lang = answer.locale.replace('_', '-');
    }
  } catch {
    // The page stays in English; the locale is cosmetic.
  }
}

/** Lays out the shared parts; `withNav` false for pages shown before anyone can log in. */
export function startPage({ withNav = true } = {}) {
  const header = document.getElementById('site-nav');
  if (header && withNav) {
    renderNav(header);
  }
  return applyLocale();
}

/** Shows `text` in the message element `target` as "error", "success" or "info". */
export function showMessage(target, text, kind = 'info') {
  target.textContent = text;
  target.className = `message ${kind}`;
  target.hidden = false;
  target.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}

export function clearMessage(target) {
  target.textContent = '';
  target.hidden = true;
}

/** Runs `action`; shows its ApiError (or any error) in `target` and resolves to false when it throws. */
export async function reportFailure(target, action) {
  try {
    await action();
    return true;
  } catch (error) {
    showMessage(target, error.message || String(error), 'error');
    return false;
  }
}

/** A new element with attributes and children. */
export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === undefined || value === null) {
      continue;
    }
    if (name === 'text') {
      node.textContent = value;
    } else if (name.startsWith('on')) {
      node.addEventListener(name.slice(2), value);
    } else {
      node.setAttribute(name, value === true ? '' : value);
    }
  }
  node.append(...children);
  return node;
}
