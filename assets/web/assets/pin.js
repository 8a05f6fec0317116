// PIN: completes a waiting client's pairing with the PIN the client shows.
import { post } from '/assets/api.js';
import { startPage, showMessage, reportFailure, clearMessage } from '/assets/layout.js';

const form = document.getElementById('pin-form');
const message = document.getElementById('message');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(message);
  const pin = document.getElementById('pin').value.trim();
  const name = document.getElementById('device-name').value.trim();
  if (!/^[0-9]{4}$/.test(pin)) {
    showMessage(message, 'The PIN is four digits.', 'error');
    return;
  }
  const button = document.getElementById('send-pin');
  button.disabled = true;
  const paired = await reportFailure(message, () => post('/api/pin', { pin, name }, {
    falseMessage: 'Pairing failed: no client is waiting, or the PIN is wrong.',
  }));
  button.disabled = false;
  if (paired) {
    showMessage(message, `Paired ${name || 'the client'}.`, 'success');
    form.reset();
  }
});

startPage();
