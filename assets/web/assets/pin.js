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
  let answer = null;
  const paired = await reportFailure(message, async () => {
    answer = await post('/api/pin', { pin, name }, {
      falseMessage: 'Pairing failed: no client is waiting, or the PIN is wrong.',
    });
  });
  button.disabled = false;
  if (paired) {
    // Names the request that took the PIN, so a PIN taken by a stranger's request shows.
    const device = answer.device_name ? `device "${answer.device_name}"` : 'a device without a name';
    showMessage(message, `Paired ${name || 'the client'}. The PIN went to the pairing request of ${device} from ${answer.address}.`, 'success');
    form.reset();
  }
});

startPage();
