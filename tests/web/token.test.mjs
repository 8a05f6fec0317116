// The CSRF token path: a page reached by a host name is outside the host's
// allowed origins, so every state-changing call must carry a token, and a
// token replaced meanwhile is renewed once by api.js.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ACTION_LIMIT_MS, launchBrowser, messageOf, newContext, openPage, skipReason, startHost,
} from './host.mjs';

const HOST_NAME = 'webui.test';

describe('pages opened by a host name', { skip: skipReason() ?? false }, () => {
  let host;
  let browser;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser([`--host-resolver-rules=MAP ${HOST_NAME} 127.0.0.1`]);
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('a state-changing flow sends the token, and a replaced token is renewed once', async () => {
    const context = await newContext(browser);
    const page = await context.newPage();
    const requests = [];
    page.on('request', (request) => requests.push({ method: request.method(), path: new URL(request.url()).pathname, token: request.headers()['x-csrf-token'] }));
    const appsSaves = () => requests.filter((request) => request.method === 'POST' && request.path === '/api/apps');
    const tokenFetches = () => requests.filter((request) => request.path === '/api/csrf-token');

    await openPage(page, host.url('/apps', HOST_NAME), 'Applications');
    assert.equal(new URL(page.url()).hostname, HOST_NAME);

    await page.getByRole('button', { name: 'Add an application' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Token Game');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal(await messageOf(page, 'success'), 'Token Game was saved.');
    assert.ok(host.readApps().apps.some((app) => app.name === 'Token Game'));
    assert.equal(tokenFetches().length, 1);
    assert.equal(appsSaves().length, 1);
    const firstToken = appsSaves()[0].token;
    assert.ok(firstToken, 'the save carried a token');

    // Fetching a token as the same user (from outside the browser, whose
    // host name mapping Node does not share) replaces the page's one on the host.
    const replaced = await context.request.get(host.url('/api/csrf-token'), { timeout: ACTION_LIMIT_MS });
    assert.equal(replaced.status(), 200);
    const outsideToken = (await replaced.json()).csrf_token;
    assert.notEqual(outsideToken, firstToken);

    await page.locator('#app-rows tr', { hasText: 'Token Game' }).getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Renewed Game');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal(await messageOf(page, 'success'), 'Renewed Game was saved.');

    const names = host.readApps().apps.map((app) => app.name);
    assert.ok(names.includes('Renewed Game') && !names.includes('Token Game'), names.join(', '));
    // The refused save, one new token, and the retried save with it.
    assert.equal(tokenFetches().length, 2);
    const saves = appsSaves();
    assert.equal(saves.length, 3);
    assert.equal(saves[1].token, firstToken);
    assert.notEqual(saves[2].token, firstToken);
    assert.notEqual(saves[2].token, outsideToken);
    await context.close();
  });

  test('a call without a usable token shows the refusal as an error', async () => {
    const context = await newContext(browser);
    const page = await context.newPage();
    // The host hands out no token: the page must say the request failed.
    await page.route('**/api/csrf-token', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"Not Found","status_code":404}' }));
    await openPage(page, host.url('/apps', HOST_NAME), 'Applications');
    const before = host.readFile('config/apps.json');
    await page.getByRole('button', { name: 'Close the running application' }).click();
    assert.equal(await messageOf(page, 'error'), 'Request failed: Missing CSRF token');
    assert.equal(host.readFile('config/apps.json'), before);
    await context.close();
  });
});
