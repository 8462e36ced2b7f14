// Browser test of the browser tests' own waiting: an action's wait ends with that action's answer
// and its own toast, never with a toast of the same text that an earlier action left on screen.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/harness.e2e.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { WAIT, act, hostFetch, launchBrowser, launchHost, until, whole } from './harness.mjs';

const hostPath = process.env.QF_TEST_HOST;

let host;
let dataDir;
let browser;
let page;

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-harness-'));
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  const base = await launched.base;
  const created = await (await hostFetch(`${base}/invoke`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'vault_create', args: { request: { displayName: 'Home', passphrase: 'correct horse battery', parentDir: null } } }),
  })).json();
  assert.equal(created.ok?.state, 'unlocked', JSON.stringify(created));
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await page.getByText('Unlocked', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('a text is matched whole', () => {
  for (const [text, shown, matches] of [
    ['Sync finished.', 'Sync finished.', true],
    ['Sync finished.', 'Sync finished. 1 conflict waits for your choice.', false],
    ['Sync finished.', 'Sync finishedX', false],
    ['Imported 2 (of 3) [a+b]?', 'Imported 2 (of 3) [a+b]?', true],
  ]) assert.equal(whole(text).test(shown), matches, `${text} in ${shown}`);
});

test('the wait for a toast outlasts an earlier toast of the same text and a held answer', async () => {
  // The answer to the change is held back until the test lets it go.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let sent = false;
  let released = false;
  await page.route('**/invoke', async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').cmd === 'settings_set') {
      sent = true;
      await held;
      released = true;
    }
    await route.continue();
  });
  // A toast of an earlier save, still showing.
  await page.evaluate(() => {
    const earlier = document.createElement('button');
    earlier.className = 'toast tone-good';
    earlier.textContent = 'Settings saved.';
    document.querySelector('.toasts').append(earlier);
  });

  let returnedBeforeAnswer;
  await page.getByRole('button', { name: 'Auto-lock timeout', exact: true }).click();
  const choice = page.getByRole('listbox', { name: 'Auto-lock timeout' }).getByRole('button', { name: 'After 1 hour' });
  const waited = act(page, () => choice.click(), { cmd: 'settings_set', toast: 'Settings saved.' })
    .then((reply) => { returnedBeforeAnswer = !released; return reply; });
  await until(() => sent, Boolean, 'the change to be sent');
  // A wait for any toast holding that text ends at once; the helper's must not.
  await page.locator('.toast').filter({ hasText: 'Settings saved.' }).first().waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  assert.equal(returnedBeforeAnswer, undefined, 'the wait ended while the answer was held back');

  release();
  const reply = await waited;
  assert.equal(returnedBeforeAnswer, false);
  assert.ok('ok' in reply, JSON.stringify(reply));
  await page.unroute('**/invoke');
});
