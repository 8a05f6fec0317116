// Clients: the paired devices, enabled, disabled or unpaired one by one or all at once.
import { getJson, post } from '/assets/api.js';
import { startPage, showMessage, reportFailure, element } from '/assets/layout.js';

const rows = document.getElementById('client-rows');
const message = document.getElementById('message');

function clientRow(client) {
  const toggle = element('button', {
    type: 'button',
    class: 'secondary',
    text: client.enabled ? 'Disable' : 'Enable',
    onclick: () => act(
      () => post('/api/clients/update', { uuid: client.uuid, enabled: !client.enabled }, { falseMessage: 'No such client: it may have been unpaired meanwhile.' }),
      `${client.name || client.uuid} ${client.enabled ? 'disabled' : 'enabled'}.`),
  });
  const unpair = element('button', {
    type: 'button',
    class: 'danger',
    text: 'Unpair',
    onclick: () => act(
      () => post('/api/clients/unpair', { uuid: client.uuid }, { falseMessage: 'No such client: it may have been unpaired meanwhile.' }),
      `${client.name || client.uuid} unpaired.`),
  });
  const state = element('span', { class: `badge ${client.enabled ? 'on' : 'off'}`, text: client.enabled ? 'enabled' : 'disabled' });
  return element('tr', { 'data-uuid': client.uuid },
    element('td', { class: 'client-name', text: client.name || '(no name)' }),
    element('td', { text: client.uuid }),
    element('td', {}, state),
    element('td', {}, element('div', { class: 'actions' }, toggle, unpair)));
}

async function load() {
  await reportFailure(message, async () => {
    const { named_certs: clients } = await getJson('/api/clients/list');
    if (clients.length === 0) {
      rows.replaceChildren(element('tr', {}, element('td', { colspan: '4', class: 'empty', text: 'No client is paired.' })));
      return;
    }
    rows.replaceChildren(...clients.map(clientRow));
  });
}

async function act(action, doneText) {
  if (await reportFailure(message, action)) {
    showMessage(message, doneText, 'success');
  }
  await load();
}

document.getElementById('unpair-all').addEventListener('click', () => {
  if (!window.confirm('Unpair every client? Each must pair again with a PIN before it can stream.')) {
    return;
  }
  act(() => post('/api/clients/unpair-all'), 'Every client was unpaired.');
});

startPage();
load();
