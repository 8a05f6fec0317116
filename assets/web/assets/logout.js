// Log out: Basic credentials live in the browser, not on the host. A request
// with deliberately wrong credentials for the same realm replaces what the
// browser remembered, so the next page asks again.
import { startPage } from '/assets/layout.js';

const state = document.getElementById('logout-state');

function forgetCredentials() {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('GET', '/api/clients/list', true, 'logged-out', 'logged-out');
    request.onloadend = () => resolve(request.status);
    request.send();
  });
}

forgetCredentials().then((status) => {
  state.textContent = status === 401 || status === 0
    ? 'You are logged out of this browser.'
    : 'The browser may still remember your credentials.';
});
startPage({ withNav: false });
