// Troubleshooting: the host's log, restart, display persistence reset and the gamepad driver.
import { getText, post, postExpectingNoAnswer } from '/assets/api.js';
import { gamepadDriverText } from '/assets/gamepad.js';
import { startPage, showMessage, reportFailure } from '/assets/layout.js';

const message = document.getElementById('message');
const logView = document.getElementById('log');
const filter = document.getElementById('log-filter');
const FOLLOW_INTERVAL_MS = 5000;
let logText = '';
let followTimer = null;

function showLog() {
  const wanted = filter.value;
  const lines = wanted ? logText.split('\n').filter((line) => line.includes(wanted)) : [logText];
  logView.textContent = lines.join('\n') || '(the log is empty)';
  logView.scrollTop = logView.scrollHeight;
}

async function loadLog() {
  await reportFailure(message, async () => {
    logText = await getText('/api/logs');
    showLog();
  });
}

async function loadGamepadState() {
  const target = document.getElementById('gamepad-state');
  try {
    target.textContent = await gamepadDriverText();
  } catch (error) {
    target.textContent = 'unknown';
    showMessage(message, error.message, 'error');
  }
}

document.getElementById('refresh-log').addEventListener('click', loadLog);
filter.addEventListener('input', showLog);
document.getElementById('follow-log').addEventListener('change', (event) => {
  clearInterval(followTimer);
  followTimer = event.target.checked ? setInterval(loadLog, FOLLOW_INTERVAL_MS) : null;
});

document.getElementById('reset-display').addEventListener('click', async () => {
  const done = await reportFailure(message, () => post('/api/reset-display-device-persistence', undefined, {
    falseMessage: 'The display persistence could not be reset; see the log.',
  }));
  if (done) {
    showMessage(message, 'The display persistence was reset.', 'success');
  }
});

document.getElementById('install-gamepad').addEventListener('click', async (event) => {
  event.target.disabled = true;
  showMessage(message, 'Installing the gamepad driver; this can take a minute…', 'info');
  await reportFailure(message, async () => {
    await post('/api/vigembus/install');
    showMessage(message, 'The gamepad driver was installed.', 'success');
  });
  event.target.disabled = false;
  loadGamepadState();
});

document.getElementById('restart').addEventListener('click', async () => {
  if (!window.confirm('Restart Lumivane now? Running streams end.')) {
    return;
  }
  if (await reportFailure(message, () => postExpectingNoAnswer('/api/restart'))) {
    showMessage(message, 'Lumivane is restarting. Reload this page in a moment.', 'info');
  }
});

startPage();
loadLog();
loadGamepadState();
