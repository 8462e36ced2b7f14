// Shared set-up of the browser tests: the test host on an ephemeral loopback port, and Debian's
// Chromium with the flags this machine's closed network needs.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ui = fileURLToPath(new URL('..', import.meta.url));

// How long a step may wait for what it expects: generous, so that a loaded machine is slower but
// never fails. A step fails only when the condition never comes.
export const WAIT = 60_000;

// Requests of the test itself to the test host, each on a connection of its own. A kept-alive
// connection that the host closes when idle can be picked for the next request just then, which
// fails it unanswered (seen on a loaded machine); a fresh connection per request cannot meet that.
export function hostFetch(url, init = {}) {
  return fetch(url, { ...init, headers: { ...(init.headers ?? {}), Connection: 'close' } });
}

// Sends the core command `cmd` to the test host at `base` as the page's bridge does; the reply,
// {ok} or {err}.
export async function invokeHost(base, cmd, args = {}) {
  const r = await hostFetch(`${base}/invoke`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
  });
  return r.json();
}

// The same for a command that must succeed: its `ok`, or a failed assertion naming the error.
export async function invokeOk(base, cmd, args = {}) {
  const reply = await invokeHost(base, cmd, args);
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply.err)}`);
  return reply.ok;
}

// Resolves once every running animation and transition of the page has finished, so that what is
// read or drawn next is the settled page, however slow the machine.
export async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Polls `read` until it gives something `done` accepts, for at most WAIT; the last value read.
export async function until(read, done, what) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    if (Date.now() > deadline) throw new Error(`waited ${WAIT} ms for ${what}; last saw ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The request of the page that calls the core command `cmd` (the test build's bridge posts every
// command to /invoke).
function callsCommand(request, cmd) {
  if (request.method() !== 'POST' || !new URL(request.url()).pathname.endsWith('/invoke')) return false;
  try {
    return JSON.parse(request.postData() ?? '').cmd === cmd;
  } catch {
    return false;
  }
}

// Matches a text whole, never a part of it: 'Sync finished.' is not found in 'Sync finished. 1
// conflict waits for your choice.'
export function whole(text) {
  return new RegExp('^' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
}

// The answer to the next request for the core command `cmd` the page sends from now on.
export async function answerTo(page, cmd) {
  const request = await page.waitForRequest((r) => callsCommand(r, cmd), { timeout: WAIT });
  const response = await request.response();
  if (!response) throw new Error(`${cmd}: the request got no answer`);
  return response.json();
}

// Takes an action on the page (a click, a key) and waits for what that action caused, never for
// something that may stand from before it: with `cmd`, the core's answer to the request for that
// command sent after the action began; with `toast`, a toast whose whole text is `toast` and that
// was not on screen when the action began (a toast of an earlier action may still be showing with
// the same or a longer text; a RegExp, anchored by the caller, stands for a text that varies).
// Resolves to the command's reply ({ok} or {err}) when `cmd` is given.
export async function act(page, action, { cmd, toast } = {}) {
  if (toast) {
    await page.evaluate(() => {
      for (const t of document.querySelectorAll('.toast')) t.setAttribute('data-e2e-earlier', '');
    });
  }
  const answered = cmd ? answerTo(page, cmd) : null;
  await action();
  const reply = await answered;
  if (toast) {
    const text = toast instanceof RegExp ? toast : whole(toast);
    await page.locator('.toast:not([data-e2e-earlier])').filter({ hasText: text }).first().waitFor({ timeout: WAIT });
  }
  return reply;
}

// Starts the host over `dataDir`, serving the test build; `base` resolves to its address once it
// says it is listening.
export function launchHost(hostPath, dataDir) {
  const process = spawn(hostPath, ['--data-dir', dataDir, '--port', '0', '--ui', join(ui, 'dist-testhost')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const base = new Promise((resolve, reject) => {
    let out = '';
    process.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    process.on('exit', (code) => reject(new Error(`test host exited with ${code}`)));
  });
  return { process, base };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// Fills `dataDir` with one vault of `records` logins, made by the seed tool built beside the test
// host; the vault opens with `passphrase`.
export function seedVault(hostPath, dataDir, passphrase, records) {
  execFileSync(join(dirname(hostPath), 'quillfern-seed-vault'),
    ['--data-dir', dataDir, '--passphrase', passphrase, '--records', String(records)],
    { stdio: ['ignore', 'ignore', 'inherit'] });
}

// Unlocks the selected vault on the page's unlock screen and waits for the first row of the list.
export async function unlockInPage(page, passphrase) {
  await page.getByLabel('Passphrase').fill(passphrase);
  await page.getByLabel('Passphrase').press('Enter');
  await page.getByRole('option').first().waitFor();
}
