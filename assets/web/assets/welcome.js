// Welcome: creates the first web credentials, then goes to the home page,
// where the browser asks for them.
import { post } from '/assets/api.js';
import { startPage, showMessage, reportFailure, clearMessage } from '/assets/layout.js';

const form = document.getElementById('welcome-form');
const message = document.getElementById('message');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(message);
  const body = Object.fromEntries(new FormData(form).entries());
  if (body.newPassword !== body.confirmNewPassword) {
    showMessage(message, 'The password and its confirmation differ.', 'error');
    return;
  }
  const button = document.getElementById('create-user');
  button.disabled = true;
  const created = await reportFailure(message, () => post('/api/password', body));
  button.disabled = false;
  if (created) {
    showMessage(message, 'The user was created. Log in with it on the next page.', 'success');
    window.location.assign('/');
  }
});

startPage({ withNav: false });
