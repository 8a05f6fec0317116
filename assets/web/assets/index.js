// Home: the host's state, read from the API.
import { getJson } from '/assets/api.js';
import { gamepadDriverText } from '/assets/gamepad.js';
import { startPage, showMessage } from '/assets/layout.js';

const message = document.getElementById('message');

function countText(count, one, many) {
  return count === 1 ? `1 ${one}` : `${count} ${many}`;
}

async function fill(id, read) {
  try {
    document.getElementById(id).textContent = await read();
  } catch (error) {
    document.getElementById(id).textContent = 'unknown';
    showMessage(message, error.message, 'error');
  }
}

startPage();
const settings = getJson('/api/config');
fill('host-version', async () => (await settings).version);
fill('host-name', async () => (await settings).lumivane_name || 'the computer\'s name');
fill('client-count', async () => countText((await getJson('/api/clients/list')).named_certs.length, 'client', 'clients'));
fill('app-count', async () => countText(((await getJson('/api/apps')).apps || []).length, 'application', 'applications'));
fill('gamepad-state', gamepadDriverText);
