// Shared set-up of the browser tests: the test host on an ephemeral loopback port, and Debian's
// Chromium with the flags this machine's closed network needs.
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
