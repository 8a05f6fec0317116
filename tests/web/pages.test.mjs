// The administrator's flows on a host that has a user: pairing by PIN and the
// clients list, applications, configuration and the log. Each asserts both
// what the page shows and what the host holds.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  ACTION_LIMIT_MS, basicAuthorization, hostRequest, launchBrowser, messageOf, newContext, openPage,
  pairClientProgram, screenshot, skipReason, startHost, waitFor,
} from './host.mjs';

const PIN_REFUSAL = 'no client is waiting, or the PIN is wrong';

/** A 1x1 PNG, as a cover upload. */
const COVER_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

/** The pairing client, started; resolves its output once it has ended. */
function startPairClient(host, pin) {
  const child = spawn(pairClientProgram(), [String(host.basePort), String(host.basePort - 5), pin, '150'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const ended = once(child, 'exit').then(([code]) => ({ code, output }));
  return { child, ended, output: () => output };
}

describe('administration pages', { skip: skipReason() ?? false }, () => {
  let host;
  let browser;
  let context;
  let page;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    context = await newContext(browser);
    page = await context.newPage();
    page.on('dialog', (dialog) => dialog.accept());
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('home, featured and password pages render with the host state', async () => {
    await openPage(page, host.url('/'), 'Host');
    const stateFields = ['#host-version', '#host-name', '#client-count', '#app-count', '#gamepad-state'];
    await waitFor('the host state', async () => {
      const texts = await Promise.all(stateFields.map((selector) => page.locator(selector).textContent()));
      return !texts.includes('…');
    });
    assert.match(await page.locator('#host-version').textContent(), /^\d+\.\d+\.\d+/);
    assert.equal(await page.locator('#host-name').textContent(), 'Web test host');
    assert.equal(await page.locator('#app-count').textContent(), '1 application');
    assert.match(await page.locator('#gamepad-state').textContent(), /installed|Not installed/);
    await screenshot(page, 'index');

    await openPage(page, host.url('/featured/'), 'Featured');
    await screenshot(page, 'featured');

    // The password page refuses wrong current credentials visibly and changes nothing.
    await openPage(page, host.url('/password'), 'Password');
    await screenshot(page, 'password');
    const credentialsBefore = host.readFile('config/lumivane_state.json');
    await page.getByLabel('Current user name').fill('admin');
    await page.getByLabel('Current password', { exact: true }).fill('wrong');
    await page.getByLabel('New password', { exact: true }).fill('another');
    await page.getByLabel('Confirm the new password').fill('another');
    await page.getByRole('button', { name: 'Change' }).click();
    assert.match(await messageOf(page, 'error'), /Invalid Current Credentials/);
    assert.equal(host.readFile('config/lumivane_state.json'), credentialsBefore);
  });

  test('a PIN typed on /pin pairs the waiting client, which clients then lists under the name typed', async () => {
    await openPage(page, host.url('/pin'), 'Pair a client');
    // With no client waiting, the refusal is shown as an error, never as success.
    await page.getByLabel('PIN').fill('1234');
    await page.getByRole('button', { name: 'Send' }).click();
    assert.match(await messageOf(page, 'error'), new RegExp(PIN_REFUSAL));

    const client = startPairClient(host, '4821');
    await waitFor('the pairing client to ask', async () => client.output().includes('waiting for PIN'));
    // The client's request may reach the host a moment after it says so:
    // the page's refusal until then is the one checked above.
    await waitFor('the host to take the PIN', async () => {
      await page.getByLabel('PIN').fill('4821');
      await page.getByLabel('Device name').fill('Living room TV');
      await page.getByRole('button', { name: 'Send' }).click();
      await page.locator('#message:not([hidden])').waitFor({ timeout: ACTION_LIMIT_MS });
      return (await page.locator('#message').getAttribute('class')).includes('success');
    });
    // The answer names the request that took the PIN: the pairing client's, from this machine.
    assert.equal(await page.locator('#message').textContent(), 'Paired Living room TV. The PIN went to the pairing request of device "roth" from 127.0.0.1.');
    await screenshot(page, 'pin');

    const { code, output } = await client.ended;
    assert.equal(code, 0, output);
    const uniqueid = /paired (\S+)/.exec(output)[1];

    await openPage(page, host.url('/clients'), 'Clients');
    const row = page.locator('#client-rows tr', { hasText: 'Living room TV' });
    await row.waitFor({ timeout: ACTION_LIMIT_MS });
    await screenshot(page, 'clients');

    // Disable, then enable again: the host's list follows.
    const listed = async () => JSON.parse((await hostRequest(host.url('/api/clients/list'), { headers: { Authorization: basicAuthorization() } })).body).named_certs;
    assert.deepEqual((await listed()).map((c) => c.name), ['Living room TV']);
    await row.getByRole('button', { name: 'Disable' }).click();
    await row.getByText('disabled', { exact: true }).waitFor({ timeout: ACTION_LIMIT_MS });
    assert.equal((await listed())[0].enabled, false);
    await row.getByRole('button', { name: 'Enable' }).click();
    await row.getByText('enabled', { exact: true }).waitFor({ timeout: ACTION_LIMIT_MS });
    assert.equal((await listed())[0].enabled, true);

    // Unpair all, confirmed in the dialog.
    await page.getByRole('button', { name: 'Unpair all' }).click();
    await page.getByText('No client is paired.').waitFor({ timeout: ACTION_LIMIT_MS });
    assert.deepEqual(await listed(), []);
    assert.ok(uniqueid.length > 0);
  });

  test('applications: add, edit and delete round-trip through apps.json', async () => {
    await openPage(page, host.url('/apps/'), 'Applications');
    await page.getByRole('button', { name: 'Add an application' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Web Test Game');
    await page.getByLabel('Command empty to stream the desktop').fill('game.exe --fullscreen');
    await page.getByRole('button', { name: 'Add a preparation command' }).click();
    await page.getByRole('textbox', { name: 'Preparation command' }).fill('setres 1920 1080');
    await page.getByRole('textbox', { name: 'Undo command' }).fill('setres restore');
    await page.getByRole('button', { name: 'Add a detached command' }).click();
    await page.getByRole('textbox', { name: 'Detached command' }).fill('overlay.exe');
    await page.getByLabel('Run as administrator').check();
    await page.locator('#app-cover-file').setInputFiles({ name: 'cover.png', mimeType: 'image/png', buffer: COVER_PNG });
    await screenshot(page, 'apps');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal(await messageOf(page, 'success'), 'Web Test Game was saved.');

    let stored = host.readApps().apps.find((app) => app.name === 'Web Test Game');
    assert.equal(stored.cmd, 'game.exe --fullscreen');
    assert.deepEqual(stored['prep-cmd'], [{ do: 'setres 1920 1080', undo: 'setres restore', elevated: false }]);
    assert.deepEqual(stored.detached, ['overlay.exe']);
    assert.equal(stored.elevated, true);
    const coverPath = path.join(host.configDir, 'covers', 'Web%20Test%20Game.png');
    assert.deepEqual(fs.readFileSync(coverPath), COVER_PNG);
    assert.equal(path.resolve(stored['image-path']), path.resolve(coverPath));
    assert.deepEqual(host.readApps().apps.map((app) => app.name), ['Desktop', 'Web Test Game']);

    // Edit: the name and command change, the preparation command goes, the rest stays.
    const row = page.locator('#app-rows tr', { hasText: 'Web Test Game' });
    await row.getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Another Game');
    await page.getByLabel('Command empty to stream the desktop').fill('another.exe');
    await page.locator('.prep-row').getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal(await messageOf(page, 'success'), 'Another Game was saved.');
    await page.locator('#app-rows tr', { hasText: 'Another Game' }).waitFor({ timeout: ACTION_LIMIT_MS });
    const apps = host.readApps().apps;
    assert.deepEqual(apps.map((app) => app.name), ['Another Game', 'Desktop']);
    stored = apps[0];
    assert.equal(stored.cmd, 'another.exe');
    assert.equal(stored['prep-cmd'], undefined);
    assert.deepEqual(stored.detached, ['overlay.exe']);
    assert.equal(path.resolve(stored['image-path']), path.resolve(coverPath));

    // The file picker lists the host's folders and programs; a chosen program becomes the command.
    fs.writeFileSync(path.join(host.root, 'picked.exe'), '');
    fs.writeFileSync(path.join(host.root, 'notes.txt'), '');
    await page.getByRole('button', { name: 'Add an application' }).click();
    await page.getByLabel('Command empty to stream the desktop').fill(path.join(host.root, 'notes.txt'));
    await page.getByRole('button', { name: 'Browse…' }).click();
    const picker = page.getByRole('dialog', { name: 'Choose a program' });
    await picker.getByRole('button', { name: 'picked.exe' }).waitFor({ timeout: ACTION_LIMIT_MS });
    assert.equal(await picker.getByRole('button', { name: 'notes.txt' }).count(), 0);
    assert.ok(await picker.getByRole('button', { name: '▸ config' }).count() === 1);
    await picker.getByRole('button', { name: 'picked.exe' }).click();
    assert.equal(await page.getByLabel('Command empty to stream the desktop').inputValue(), path.join(host.root, 'picked.exe'));
    await page.getByRole('button', { name: 'Cancel' }).click();

    // Delete, confirmed in the dialog.
    await page.locator('#app-rows tr', { hasText: 'Another Game' }).getByRole('button', { name: 'Delete' }).click();
    assert.equal(await messageOf(page, 'success'), 'Another Game was deleted.');
    assert.deepEqual(host.readApps().apps.map((app) => app.name), ['Desktop']);
    // The list is read again after the message: the row goes once it has been.
    await page.locator('#app-rows tr', { hasText: 'Another Game' }).waitFor({ state: 'detached', timeout: ACTION_LIMIT_MS });
  });

  test('configuration: a changed setting is saved with every other one and shown after a reload', async () => {
    fs.appendFileSync(path.join(host.configDir, 'lumivane.conf'), 'upnp = disabled\nfec_percentage = 30\ncustom_setting = kept as it is\n');
    await openPage(page, host.url('/config'), 'Configuration');
    await screenshot(page, 'config');
    const name = page.locator('#setting-lumivane_name');
    assert.equal(await name.inputValue(), 'Web test host');
    await name.fill('Renamed host');
    await page.getByRole('button', { name: 'Save' }).click();
    await messageOf(page, 'success');

    const file = host.readConfigFile();
    for (const line of [`port = ${host.basePort}`, 'lumivane_name = Renamed host', 'upnp = disabled', 'fec_percentage = 30', 'custom_setting = kept as it is']) {
      assert.ok(file.split('\n').includes(line), `${line} in\n${file}`);
    }
    assert.doesNotMatch(file, /^(status|platform|version) =/m);

    await page.reload();
    await openPage(page, host.url('/config'), 'Configuration');
    assert.equal(await page.locator('#setting-lumivane_name').inputValue(), 'Renamed host');
    assert.equal(await page.locator('#setting-custom_setting').inputValue(), 'kept as it is');
  });

  test('troubleshooting shows a line just written to the log', async () => {
    // A state-changing request from a foreign page without a token is
    // refused and logged with the page's origin.
    const origin = `https://refused-${Date.now()}.example`;
    const refused = await hostRequest(host.url('/api/apps/close'), { method: 'POST', headers: { Authorization: basicAuthorization(), Origin: origin } });
    assert.equal(refused.status, 400);
    await waitFor('the refusal in the log file', async () => host.log().includes(origin));

    await openPage(page, host.url('/troubleshooting'), 'Troubleshooting');
    await waitFor('the refusal on the page', async () => {
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.waitForLoadState('networkidle');
      return (await page.locator('#log').textContent()).includes(`CSRF protection blocked request from origin: [${origin}]`);
    });
    await page.getByLabel('Filter the log').fill(origin);
    assert.match(await page.locator('#log').textContent(), new RegExp(origin.replace(/\./g, '\\.')));
    await page.getByLabel('Filter the log').fill('');
    assert.match(await page.locator('#gamepad-state').textContent(), /installed|Not installed/);
    await screenshot(page, 'troubleshooting');

    // The display persistence reset reports its outcome.
    await page.getByRole('button', { name: 'Reset display persistence' }).click();
    assert.equal(await messageOf(page, 'success'), 'The display persistence was reset.');
  });
});
