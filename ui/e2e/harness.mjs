// Shared set-up of the browser tests: the test host on an ephemeral loopback port, and Debian's
// Chromium with the flags this machine's closed network needs.
import { execFileSync, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ui = fileURLToPath(new URL('..', import.meta.url));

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
