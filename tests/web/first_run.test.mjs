// First run: the welcome page creates the credentials; the browser's own
// prompt then guards every page, and wrong credentials see nothing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ACTION_LIMIT_MS, PASSWORD, USER, launchBrowser, newContext, openPage, screenshot, skipReason, startHost,
} from './host.mjs';

/** The user name in the host's credentials file, or undefined while it holds none. */
function storedUser(host) {
  try {
    return JSON.parse(host.readFile('config/lumivane_state.json')).username;
  } catch {
    return undefined;
  }
}

describe('first run', { skip: skipReason() ?? false }, () => {
  let host;
  let browser;

  before(async () => {
    host = await startHost({ withUser: false });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('/ leads to the welcome page, which creates the user; then /welcome leads to /', async () => {
    const anonymous = await newContext(browser, null);
    const page = await anonymous.newPage();
    await openPage(page, host.url('/'), 'Welcome to Lumivane');
    assert.equal(new URL(page.url()).pathname, '/welcome');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await screenshot(page, 'welcome');

    // A confirmation that differs is caught before anything is sent.
    await page.getByLabel('User name').fill(USER);
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Confirm the password').fill('something else');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#message.error').waitFor({ timeout: ACTION_LIMIT_MS });
    assert.equal(storedUser(host), undefined);

    await page.getByLabel('Confirm the password').fill(PASSWORD);
    const [homeAnswer] = await Promise.all([
      page.waitForResponse((response) => new URL(response.url()).pathname === '/' && response.request().isNavigationRequest(), { timeout: ACTION_LIMIT_MS }),
      page.getByRole('button', { name: 'Create' }).click(),
    ]);
    // Without credentials in this browser, the home page now asks for them.
    assert.equal(homeAnswer.status(), 401);
    assert.equal(storedUser(host), USER);
    await anonymous.close();

    const loggedIn = await newContext(browser);
    const home = await loggedIn.newPage();
    await openPage(home, host.url('/welcome'), 'Host');
    assert.equal(new URL(home.url()).pathname, '/');
    await loggedIn.close();
  });

  test('wrong credentials get 401 and no page content', async () => {
    const intruder = await newContext(browser, { username: USER, password: 'not the password' });
    const page = await intruder.newPage();
    for (const pathname of ['/', '/config', '/apps/']) {
      const response = await page.goto(host.url(pathname), { timeout: ACTION_LIMIT_MS });
      assert.equal(response.status(), 401, pathname);
      assert.equal(await page.locator('h1, #site-nav a, form').count(), 0, pathname);
      assert.doesNotMatch(await page.content(), /Lumivane<\/a>|Configuration/);
    }
    await intruder.close();
  });

  test('the logout page makes the browser drop its credentials and offers to log in again', async () => {
    const context = await newContext(browser);
    const page = await context.newPage();
    await openPage(page, host.url('/logout'), 'Logged out');
    await page.getByText('You are logged out of this browser.').waitFor({ timeout: ACTION_LIMIT_MS });
    assert.equal(await page.getByRole('link', { name: 'Log in again' }).getAttribute('href'), '/');
    await screenshot(page, 'logout');
    await context.close();
  });
});
