// Configuration: every setting of the file, edited and sent back whole. The
// host replaces the file with what it receives, so the page always sends the
// complete set; only the answer's own members are left out.
import { getJson, post } from '/assets/api.js';
import { startPage, showMessage, clearMessage, reportFailure, element } from '/assets/layout.js';

const NOT_SETTINGS = new Set(['status', 'platform', 'version']);

// Settings shown with a label and, where they have fixed words, a choice.
const KNOWN_SETTINGS = [
  { name: 'lumivane_name', label: 'Host name shown to clients' },
  { name: 'port', label: 'Base port', hint: 'the web interface listens on the next port' },
  { name: 'address_family', label: 'Address family', choices: ['ipv4', 'both'] },
  { name: 'bind_address', label: 'Listening address', hint: 'empty: every address' },
  { name: 'origin_web_ui_allowed', label: 'Who may open this web interface', choices: ['pc', 'lan', 'wan'] },
  { name: 'csrf_allowed_origins', label: 'Other allowed page origins', hint: 'such as [https://host.example:47990]' },
  { name: 'upnp', label: 'Map ports on the router by UPnP', choices: ['disabled', 'enabled'] },
  { name: 'min_log_level', label: 'Log level', choices: ['verbose', 'debug', 'info', 'warning', 'error', 'fatal', 'none'] },
  { name: 'locale', label: 'Language of the web interface', choices: ['en'] },
  { name: 'system_tray', label: 'Show the tray icon', choices: ['enabled', 'disabled'] },
  { name: 'gamepad', label: 'Emulated gamepad' },
  { name: 'fec_percentage', label: 'Error correction (percent of each frame)' },
];

const message = document.getElementById('message');
const knownHolder = document.getElementById('known-settings');
const otherHolder = document.getElementById('other-settings');
let settings = {};

function inputFor(name, value, known) {
  const id = `setting-${name}`;
  if (known?.choices) {
    const select = element('select', { id, 'data-setting': name },
      element('option', { value: '', text: '(default)' }),
      ...known.choices.map((choice) => element('option', { value: choice, text: choice })));
    if (value !== '' && !known.choices.includes(value)) {
      select.append(element('option', { value, text: value }));
    }
    select.value = value;
    return select;
  }
  return element('input', { type: 'text', id, 'data-setting': name, value });
}

function settingField(name, value, known) {
  return element('div', { class: 'field' },
    element('label', { for: `setting-${name}` }, known ? known.label : name, ' ',
      element('span', { class: 'hint', text: known?.hint ? `${name}: ${known.hint}` : (known ? name : '') })),
    inputFor(name, value, known));
}

function render() {
  const knownNames = new Set(KNOWN_SETTINGS.map((known) => known.name));
  knownHolder.replaceChildren(...KNOWN_SETTINGS.map((known) => settingField(known.name, settings[known.name] ?? '', known)));
  const others = Object.keys(settings).filter((name) => !knownNames.has(name)).sort();
  otherHolder.replaceChildren(...(others.length
    ? others.map((name) => settingField(name, settings[name], null))
    : [element('p', { class: 'hint', text: 'None.' })]));
}

async function load() {
  await reportFailure(message, async () => {
    const answer = await getJson('/api/config');
    settings = {};
    for (const [name, value] of Object.entries(answer)) {
      if (!NOT_SETTINGS.has(name)) {
        settings[name] = String(value);
      }
    }
    render();
  });
}

/** The whole set as the form holds it; empty values are dropped by the host, which then uses its default. */
function collect() {
  const collected = { ...settings };
  for (const input of document.querySelectorAll('[data-setting]')) {
    collected[input.dataset.setting] = input.value;
  }
  return collected;
}

document.getElementById('add-setting').addEventListener('click', () => {
  const name = document.getElementById('new-setting-name').value.trim();
  const value = document.getElementById('new-setting-value').value;
  if (!/^[A-Za-z0-9_]+$/.test(name)) {
    showMessage(message, 'A setting name is made of letters, digits and underscores.', 'error');
    return;
  }
  settings = { ...collect(), [name]: value };
  render();
  document.getElementById('new-setting-name').value = '';
  document.getElementById('new-setting-value').value = '';
});

document.getElementById('config-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(message);
  const collected = collect();
  if (await reportFailure(message, () => post('/api/config', collected))) {
    settings = Object.fromEntries(Object.entries(collected).filter(([, value]) => value !== ''));
    showMessage(message, 'The configuration was saved. It takes effect when Lumivane starts again.', 'success');
  }
});

startPage();
load();
