// The one way the pages talk to the host's JSON API.
//
// State-changing calls send JSON and carry the CSRF token that the host hands
// out at /api/csrf-token: a page opened through a LAN address or a host name
// is not one of the host's allowed origins and is refused without it. Every
// failure (an HTTP error, {"status":false}, a lost connection) is thrown as an
// ApiError whose message the page shows; nothing that failed resolves.

const TOKEN_REFUSALS = new Set(['CSRF token expired', 'Invalid CSRF token']);

export const LOGIN_AGAIN = 'You are not logged in any more, or your credentials were refused: reload the page or open / to log in again.';
export const NO_USER_YET = 'No web user exists yet: create one on the welcome page.';

export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

let csrfToken = null;

/** A fresh token, or null when the host gives none (no user exists yet, so nobody can be logged in). */
async function fetchCsrfToken() {
  let response;
  try {
    response = await fetch('/api/csrf-token', { credentials: 'same-origin', redirect: 'manual', cache: 'no-store' });
  } catch (error) {
    throw new ApiError(`The host cannot be reached (${error.message}).`);
  }
  if (response.status === 401) {
    throw new ApiError(LOGIN_AGAIN, 401);
  }
  if (!response.ok) {
    return null;
  }
  const body = await response.json().catch(() => null);
  return body && typeof body.csrf_token === 'string' ? body.csrf_token : null;
}

async function csrfTokenFor(renew) {
  if (renew || csrfToken === null) {
    csrfToken = await fetchCsrfToken();
  }
  return csrfToken;
}

async function send(method, path, body, { withToken = false, renewToken = false } = {}) {
  const headers = { Accept: 'application/json' };
  const init = { method, headers, credentials: 'same-origin', redirect: 'manual', cache: 'no-store' };
  if (withToken) {
    const token = await csrfTokenFor(renewToken);
    if (token) {
      headers['X-CSRF-Token'] = token;
    }
  }
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(path, init);
  } catch (error) {
    throw new ApiError(`The host cannot be reached (${error.message}).`);
  }
}

/** The answer's text and, when it is JSON, its value. */
async function readAnswer(response) {
  const text = await response.text();
  let json = null;
  try {
    json = text === '' ? null : JSON.parse(text);
  } catch {
    json = null;
  }
  return { response, text, json };
}

function failureOf({ response, json }) {
  if (response.type === 'opaqueredirect' || response.status === 307) {
    return new ApiError(NO_USER_YET, 307);
  }
  if (response.status === 401) {
    return new ApiError(LOGIN_AGAIN, 401);
  }
  if (response.status === 403) {
    return new ApiError('The host refuses requests from this address (see origin_web_ui_allowed in the configuration).', 403);
  }
  const reason = json && typeof json.error === 'string' ? json.error : `the host answered ${response.status}`;
  return new ApiError(`Request failed: ${reason}`, response.status);
}

async function call(method, path, body, stateChanging) {
  let answer = await readAnswer(await send(method, path, body, { withToken: stateChanging }));
  const refusedToken = answer.response.status === 400 && answer.json && TOKEN_REFUSALS.has(answer.json.error);
  if (stateChanging && refusedToken) {
    answer = await readAnswer(await send(method, path, body, { withToken: true, renewToken: true }));
  }
  if (!answer.response.ok) {
    throw failureOf(answer);
  }
  return answer;
}

/** GET of a JSON resource; resolves to its value. */
export async function getJson(path) {
  const answer = await call('GET', path, undefined, false);
  if (answer.json === null) {
    throw new ApiError(`Request failed: ${path} gave no JSON answer`, answer.response.status);
  }
  return answer.json;
}

/** GET of a text resource (the log); resolves to its text. */
export async function getText(path) {
  return (await call('GET', path, undefined, false)).text;
}

function requireSuccess(answer, falseMessage) {
  if (!answer.json || answer.json.status !== true) {
    const reason = answer.json && typeof answer.json.error === 'string' ? answer.json.error : null;
    throw new ApiError(falseMessage || reason || 'The host reported that the change failed.', answer.response.status);
  }
  return answer.json;
}

/**
 * POST with a JSON body (or none); resolves to the answer's value once the
 * host reports {"status":true}. `falseMessage` is the error for {"status":false}.
 */
export async function post(path, body, { falseMessage } = {}) {
  return requireSuccess(await call('POST', path, body, true), falseMessage);
}

/** DELETE; resolves like `post`. */
export async function del(path, { falseMessage } = {}) {
  return requireSuccess(await call('DELETE', path, undefined, true), falseMessage);
}

/**
 * POST for a request the host answers by going away (restart): resolves
 * when the connection ends without an answer, rejects on an error answer.
 */
export async function postExpectingNoAnswer(path) {
  try {
    await call('POST', path, undefined, true);
  } catch (error) {
    if (error instanceof ApiError && error.status === 0) {
      return;
    }
    throw error;
  }
}
