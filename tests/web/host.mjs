// The real lumivane on loopback for the browser tests, and the browser that
// drives it. The host runs from a temporary folder holding a copy of the
// program (LUMIVANE_BIN), its own "config" folder and a link to the source
// tree's "assets", so the pages under test are the ones in the tree.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import dgram from 'node:dgram';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const REPOSITORY = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const USER = 'admin';
export const PASSWORD = 'web-test-secret';

// Under AddressSanitizer the host starts and answers slowly: waits are
// bounded generously and only end early when the awaited thing happens.
export const HOST_START_LIMIT_MS = 180_000;
export const ACTION_LIMIT_MS = 60_000;

const MINIMUM_NODE_MAJOR = 18;

/** Why the browser tests cannot run here, or null when they can. */
export function skipReason() {
  const major = Number(process.versions.node.split('.')[0]);
  if (major < MINIMUM_NODE_MAJOR) {
    return `Node ${process.versions.node} is older than ${MINIMUM_NODE_MAJOR}, which playwright-core needs`;
  }
  return null;
}

function requiredProgram(variable, fallback) {
  const program = process.env[variable] || fallback;
  if (!program || !fs.existsSync(program)) {
    throw new Error(`${variable} must name a built program (got "${program ?? ''}")`);
  }
  return path.resolve(program);
}

export function lumivaneProgram() {
  return requiredProgram('LUMIVANE_BIN');
}

/** The pairing client, built beside the host in the same build folder. */
export function pairClientProgram() {
  const beside = process.env.LUMIVANE_BIN
    ? path.resolve(path.dirname(process.env.LUMIVANE_BIN), '../../tests/helpers/lv_pair_client')
    : undefined;
  return requiredProgram('LUMIVANE_PAIR_CLIENT', beside);
}

// Every port the host binds, as an offset from the base port.
const HOST_PORTS = [
  { offset: -5, kind: 'tcp' }, { offset: 0, kind: 'tcp' }, { offset: 1, kind: 'tcp' }, { offset: 21, kind: 'tcp' },
  { offset: 9, kind: 'udp' }, { offset: 10, kind: 'udp' }, { offset: 11, kind: 'udp' },
];

async function portIsFree(port, kind) {
  if (kind === 'tcp') {
    const server = net.createServer();
    try {
      server.listen({ port, host: '0.0.0.0', exclusive: true });
      await once(server, 'listening');
      return true;
    } catch {
      return false;
    } finally {
      server.close();
    }
  }
  const socket = dgram.createSocket('udp4');
  try {
    socket.bind(port, '0.0.0.0');
    await once(socket, 'listening');
    return true;
  } catch {
    return false;
  } finally {
    socket.close();
  }
}

/** A base port below the ephemeral range whose every host port is free. */
export async function freeBasePort() {
  let ephemeralFirst = 32768;
  try {
    ephemeralFirst = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || ephemeralFirst;
  } catch {
    // The Linux default stays.
  }
  const lowest = 10_005;
  const highest = Math.max(lowest + 1, ephemeralFirst - 22);
  for (let attempt = 0; attempt < 200; ++attempt) {
    const base = lowest + Math.floor(Math.random() * (highest - lowest));
    const free = await Promise.all(HOST_PORTS.map(({ offset, kind }) => portIsFree(base + offset, kind)));
    if (free.every(Boolean)) {
      return base;
    }
  }
  throw new Error('no free base port found');
}

/** One HTTPS request to the host from outside the browser (self-signed certificate accepted). */
export function hostRequest(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = https.request(url, { method, headers, rejectUnauthorized: false, timeout: ACTION_LIMIT_MS }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${url}`)));
    request.on('error', reject);
    request.end(body);
  });
}

export function basicAuthorization(user = USER, password = PASSWORD) {
  return `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
}

const delay = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

/**
 * Polls `probe` until it resolves truthy; throws once `limitMs` has passed,
 * or at once when `abortReason` gives a reason.
 */
export async function waitFor(what, probe, limitMs = ACTION_LIMIT_MS, abortReason = () => null) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const reason = abortReason();
    if (reason) {
      throw new Error(`while waiting for ${what}: ${reason}`);
    }
    const result = await probe().catch(() => false);
    if (result) {
      return result;
    }
    if (Date.now() > deadline) {
      throw new Error(`gave up waiting for ${what}`);
    }
    await delay(250);
  }
}

export class Host {
  constructor(root, basePort) {
    this.root = root;
    this.basePort = basePort;
    this.webPort = basePort + 1;
    this.process = null;
  }

  /** The folder that holds the host's configuration, log and state. */
  get configDir() {
    return path.join(this.root, 'config');
  }

  url(pathname = '/', hostName = '127.0.0.1') {
    return `https://${hostName}:${this.webPort}${pathname}`;
  }

  file(relative) {
    return path.join(this.root, relative);
  }

  readFile(relative) {
    return fs.readFileSync(this.file(relative), 'utf8');
  }

  readConfigFile() {
    return this.readFile('config/lumivane.conf');
  }

  readApps() {
    return JSON.parse(this.readFile('config/apps.json'));
  }

  log() {
    try {
      return this.readFile('config/lumivane.log');
    } catch {
      return '';
    }
  }

  output() {
    try {
      return this.readFile('output.txt');
    } catch {
      return '';
    }
  }

  async stop() {
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
      const exited = once(this.process, 'exit');
      this.process.kill('SIGTERM');
      // The time limit is cleared once the host has exited: a pending timer
      // would keep the test process alive for the whole limit.
      let limit;
      const timedOut = new Promise((resolve) => {
        limit = setTimeout(() => resolve(false), ACTION_LIMIT_MS);
      });
      const stopped = await Promise.race([exited.then(() => true), timedOut]);
      clearTimeout(limit);
      if (!stopped) {
        this.process.kill('SIGKILL');
        await exited;
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

/**
 * Installs the host in a temporary folder with a configuration file of its
 * own, gives it the test user when `withUser`, starts it and waits until the
 * web interface answers.
 */
export async function startHost({ withUser = true } = {}) {
  const program = lumivaneProgram();
  const basePort = await freeBasePort();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-web-'));
  const host = new Host(root, basePort);
  fs.mkdirSync(host.configDir);
  fs.copyFileSync(program, path.join(root, 'lumivane'));
  fs.chmodSync(path.join(root, 'lumivane'), 0o755);
  fs.symlinkSync(path.join(REPOSITORY, 'assets'), path.join(root, 'assets'));
  fs.writeFileSync(path.join(host.configDir, 'lumivane.conf'), `port = ${basePort}\nlumivane_name = Web test host\n`);
  fs.writeFileSync(path.join(host.configDir, 'apps.json'), JSON.stringify({ env: {}, apps: [{ name: 'Desktop' }] }, null, 4));

  if (withUser) {
    await promisify(execFile)(path.join(root, 'lumivane'), ['--creds', USER, PASSWORD], { cwd: root, timeout: HOST_START_LIMIT_MS });
  }

  const output = fs.openSync(path.join(root, 'output.txt'), 'w');
  host.process = spawn(path.join(root, 'lumivane'), [], { cwd: root, stdio: ['ignore', output, output] });
  fs.closeSync(output);
  try {
    await waitFor('the web interface to answer', async () => (await hostRequest(host.url('/api/configLocale'))).status === 200,
      HOST_START_LIMIT_MS,
      () => (host.process.exitCode !== null || host.process.signalCode !== null
        ? `lumivane ended (${host.process.exitCode ?? host.process.signalCode}):\n${host.output()}`
        : null));
  } catch (error) {
    await host.stop();
    throw error;
  }
  return host;
}

/** Debian's chromium, headless; `extraArguments` such as a host resolver rule. */
export async function launchBrowser(extraArguments = []) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    // The tests run as root, where Chromium's sandbox cannot start.
    args: ['--no-sandbox', ...extraArguments],
  });
}

/** A browser context that accepts the host's self-signed certificate, logged in unless `credentials` is null. */
export function newContext(browser, credentials = { username: USER, password: PASSWORD }) {
  const options = { ignoreHTTPSErrors: true, viewport: { width: 1200, height: 900 } };
  if (credentials) {
    options.httpCredentials = credentials;
  }
  return browser.newContext(options);
}

/** Saves a full-page screenshot as <name>.png into LUMIVANE_SCREENSHOTS, when that is set. */
export async function screenshot(page, name) {
  const folder = process.env.LUMIVANE_SCREENSHOTS;
  if (!folder) {
    return;
  }
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, `${name}.png`), fullPage: true });
}

/** The text of the page's message line once it shows something of `kind` ("error", "success", "info"). */
export async function messageOf(page, kind) {
  const message = page.locator(`#message.${kind}`);
  await message.waitFor({ state: 'visible', timeout: ACTION_LIMIT_MS });
  return message.textContent();
}

/** Opens `pathname`, waits for its heading and the end of its loading, and checks it shows no error. */
export async function openPage(page, url, heading) {
  const response = await page.goto(url, { waitUntil: 'load', timeout: ACTION_LIMIT_MS });
  await page.getByRole('heading', { level: 1, name: heading }).waitFor({ timeout: ACTION_LIMIT_MS });
  await page.waitForLoadState('networkidle', { timeout: ACTION_LIMIT_MS });
  const errors = await page.locator('.message.error:visible').allTextContents();
  if (errors.length > 0) {
    throw new Error(`${url} shows an error: ${errors.join(' | ')}`);
  }
  return response;
}
