// Applications: list, add, edit, delete and close; cover upload and a file
// picker for the command. An edit starts from the stored entry, so keys this
// page has no field for are sent back unchanged.
import { getJson, post, del } from '/assets/api.js';
import { startPage, showMessage, clearMessage, reportFailure, element } from '/assets/layout.js';

const message = document.getElementById('message');
const rows = document.getElementById('app-rows');
const form = document.getElementById('app-form');
const prepList = document.getElementById('prep-list');
const detachedList = document.getElementById('detached-list');
const FLAGS = ['exclude-global-prep-cmd', 'elevated', 'auto-detach', 'wait-all'];
const TEXTS = ['name', 'cmd', 'working-dir', 'output', 'image-path'];

let apps = [];
let editing = { index: -1, original: {} };

const field = (key) => document.getElementById(`app-${key}`);

function appRow(app, index) {
  const cover = element('img', { class: 'cover', alt: '', src: `/api/covers/${index}`, loading: 'lazy' });
  // An application without a cover of its own gets an empty frame.
  cover.addEventListener('error', () => cover.replaceWith(element('span', { class: 'cover', role: 'img', 'aria-label': 'no cover' })), { once: true });
  return element('tr', { 'data-index': String(index) },
    element('td', {}, cover),
    element('td', { class: 'app-name', text: app.name ?? '' }),
    element('td', { text: app.cmd || '(desktop)' }),
    element('td', {}, element('div', { class: 'actions' },
      element('button', { type: 'button', class: 'secondary', text: 'Edit', onclick: () => openForm(index) }),
      element('button', { type: 'button', class: 'danger', text: 'Delete', onclick: () => deleteApp(index) }))));
}

async function load() {
  await reportFailure(message, async () => {
    const file = await getJson('/api/apps');
    apps = Array.isArray(file.apps) ? file.apps : [];
    rows.replaceChildren(...(apps.length
      ? apps.map(appRow)
      : [element('tr', {}, element('td', { colspan: '4', class: 'empty', text: 'No application yet.' }))]));
  });
}

function prepRow(command = {}) {
  const row = element('div', { class: 'row prep-row' },
    element('input', { type: 'text', class: 'prep-do', placeholder: 'command', 'aria-label': 'Preparation command', value: command.do ?? '' }),
    element('input', { type: 'text', class: 'prep-undo', placeholder: 'undo command', 'aria-label': 'Undo command', value: command.undo ?? '' }),
    element('label', { class: 'hint' }, element('input', { type: 'checkbox', class: 'prep-elevated', checked: command.elevated === true }), ' as administrator'));
  row.append(element('button', { type: 'button', class: 'secondary', text: 'Remove', onclick: () => row.remove() }));
  prepList.append(row);
}

function detachedRow(command = '') {
  const row = element('div', { class: 'row detached-row' },
    element('input', { type: 'text', class: 'detached-cmd', 'aria-label': 'Detached command', value: command }));
  row.append(element('button', { type: 'button', class: 'secondary', text: 'Remove', onclick: () => row.remove() }));
  detachedList.append(row);
}

function openForm(index) {
  clearMessage(message);
  const app = index >= 0 ? apps[index] : {};
  editing = { index, original: structuredClone(app) };
  document.getElementById('app-form-title').textContent = index >= 0 ? `Edit ${app.name ?? ''}` : 'Add an application';
  for (const key of TEXTS) {
    field(key).value = typeof app[key] === 'string' ? app[key] : '';
  }
  for (const key of FLAGS) {
    field(key).checked = app[key] === true;
  }
  field('exit-timeout').value = Number.isInteger(app['exit-timeout']) ? String(app['exit-timeout']) : '';
  field('cover-file').value = '';
  prepList.replaceChildren();
  (Array.isArray(app['prep-cmd']) ? app['prep-cmd'] : []).forEach(prepRow);
  detachedList.replaceChildren();
  (Array.isArray(app.detached) ? app.detached : []).forEach(detachedRow);
  form.hidden = false;
  field('name').focus();
}

function collectApp() {
  const app = structuredClone(editing.original);
  for (const key of TEXTS) {
    const value = field(key).value.trim();
    if (value === '' && key !== 'name') {
      delete app[key];
    } else {
      app[key] = value;
    }
  }
  for (const key of FLAGS) {
    app[key] = field(key).checked;
  }
  const timeout = field('exit-timeout').value.trim();
  if (timeout === '') {
    delete app['exit-timeout'];
  } else {
    app['exit-timeout'] = Number.parseInt(timeout, 10);
  }
  app['prep-cmd'] = [...prepList.querySelectorAll('.prep-row')]
    .map((row) => ({
      do: row.querySelector('.prep-do').value.trim(),
      undo: row.querySelector('.prep-undo').value.trim(),
      elevated: row.querySelector('.prep-elevated').checked,
    }))
    .filter((command) => command.do !== '' || command.undo !== '');
  app.detached = [...detachedList.querySelectorAll('.detached-cmd')]
    .map((input) => input.value.trim())
    .filter((command) => command !== '');
  return app;
}

function readFileAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error(`The file ${file.name} could not be read.`));
    reader.readAsDataURL(file);
  });
}

/** Stores a chosen cover on the host and points the application at it. */
async function uploadCover(app) {
  const file = field('cover-file').files[0];
  if (!file) {
    return;
  }
  const data = await readFileAsBase64(file);
  const answer = await post('/api/covers/upload', { key: app.name, data });
  app['image-path'] = answer.path;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(message);
  const app = collectApp();
  if (app.name === '') {
    showMessage(message, 'An application needs a name.', 'error');
    return;
  }
  const saved = await reportFailure(message, async () => {
    await uploadCover(app);
    await post('/api/apps', { ...app, index: editing.index });
  });
  if (saved) {
    form.hidden = true;
    showMessage(message, `${app.name} was saved.`, 'success');
  }
  await load();
});

async function deleteApp(index) {
  const name = apps[index]?.name ?? `entry ${index}`;
  if (!window.confirm(`Delete ${name}?`)) {
    return;
  }
  clearMessage(message);
  if (await reportFailure(message, () => del(`/api/apps/${index}`))) {
    form.hidden = true;
    showMessage(message, `${name} was deleted.`, 'success');
  }
  await load();
}

// The file picker: folders and programs of the host, starting where the
// current command lies (or at the drives).
const browser = document.getElementById('browser');
const browserMessage = document.getElementById('browser-message');

async function browse(path) {
  clearMessage(browserMessage);
  await reportFailure(browserMessage, async () => {
    const listing = await getJson(`/api/browse?type=executable&path=${encodeURIComponent(path)}`);
    document.getElementById('browser-path').textContent = listing.path || 'Drives';
    const entries = [];
    if (listing.path) {
      entries.push({ name: '..', path: listing.parent, type: 'directory' });
    }
    entries.push(...listing.entries);
    document.getElementById('browser-entries').replaceChildren(...entries.map((entry) => element('li', {},
      element('button', {
        type: 'button',
        text: entry.type === 'directory' ? `▸ ${entry.name}` : entry.name,
        onclick: () => {
          if (entry.type === 'directory') {
            browse(entry.path);
            return;
          }
          field('cmd').value = entry.path;
          browser.close();
        },
      }))));
  });
}

document.getElementById('browse-cmd').addEventListener('click', () => {
  browser.showModal();
  browse(field('cmd').value.trim());
});
document.getElementById('browser-close').addEventListener('click', () => browser.close());
document.getElementById('add-app').addEventListener('click', () => openForm(-1));
document.getElementById('cancel-app').addEventListener('click', () => { form.hidden = true; });
document.getElementById('add-prep').addEventListener('click', () => prepRow());
document.getElementById('add-detached').addEventListener('click', () => detachedRow());
document.getElementById('close-app').addEventListener('click', async () => {
  clearMessage(message);
  if (await reportFailure(message, () => post('/api/apps/close'))) {
    showMessage(message, 'The running application was closed.', 'success');
  }
});

startPage();
load();
