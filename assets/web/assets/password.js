// Password: changes the web credentials; the browser must then log in with the new ones.
import { post } from '/assets/api.js';
import { startPage, showMessage, reportFailure, clearMessage } from '/assets/layout.js';

const form = document.getElementById('password-form');
const message = document.getElementById('message');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(message);
  const body = Object.fromEntries(new FormData(form).entries());
  if (body.newPassword !== body.confirmNewPassword) {
    showMessage(message, 'The new password and its confirmation differ.', 'error');
    return;
  }
  if (await reportFailure(message, () => post('/api/password', body))) {
    form.reset();
    showMessage(message, 'The credentials were changed. Log in again with the new ones.', 'success');
    document.getElementById('login-again').hidden = false;
  }
});

startPage();
