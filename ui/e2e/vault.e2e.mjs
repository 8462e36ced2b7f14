// Browser test of the built page (test build) against the test host with the real core:
// first run to the unlocked shell, lock with the shortcut and unlock, wrong passphrases with the
// countdown, and the automatic lock. Screenshots of each screen go to ui/test-results/.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, invokeHost, launchBrowser, launchHost } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';

let host;
let base;
let dataDir;
let browser;
let page;

function startHost() {
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-'));
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  return launched.base;
}

const invoke = (cmd, args) => invokeHost(base, cmd, args);

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const button = (name) => page.getByRole('button', { name, exact: true });

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  base = await startHost();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('first run leads to the unlocked shell', async () => {
  await button('Create a vault').waitFor();
  await shot('01-welcome');
  await button('Create a vault').click();
  await page.getByLabel('Vault name').fill('  Home  ');
  await shot('02-name');
  await button('Continue').click();
  await page.getByLabel('Passphrase', { exact: true }).fill('short');
  await page.getByText('Use at least 8 characters.').waitFor();
  await page.getByLabel('Passphrase', { exact: true }).fill(PASSPHRASE);
  await page.getByLabel('Confirm passphrase').fill(PASSPHRASE);
  await page.getByLabel('I understand').check();
  await shot('03-passphrase');
  await button('Continue').click();
  await shot('04-unlock-method');
  await button('Create vault').click();
  await page.getByRole('heading', { name: 'Recovery' }).waitFor();
  await shot('05-recovery');
  await button('Continue').click();
  await page.getByRole('heading', { name: 'Privacy defaults' }).waitFor();
  await shot('06-privacy');
  await button('Continue').click();
  await page.getByRole('heading', { name: 'Bring in existing passwords' }).waitFor();
  await shot('07-import');
  await button('Open the vault').click();
  await page.getByText('Unlocked', { exact: true }).waitFor();
  await shot('08-shell');
  const status = await invoke('vault_status');
  assert.equal(status.ok.state, 'unlocked');
  assert.equal(status.ok.displayName, 'Home');
});

test('Control+L locks; the passphrase unlocks again', async () => {
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await shot('09-locked');
  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await page.keyboard.press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
});

test('wrong passphrases start the countdown', async () => {
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  const submit = page.getByRole('button', { name: /^(Unlock|Unlocking…|Wait \d+s)$/ });
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    await page.getByLabel('Passphrase').fill(`wrong guess ${attempt}`);
    // Each attempt waits for its own refusal: the text of the one before is still on screen.
    const reply = await act(page, () => submit.click(), { cmd: 'vault_unlock' });
    assert.equal(reply.err?.code, 'INVALID_PASSPHRASE', JSON.stringify(reply));
    await page.getByText('That passphrase is not correct.', { exact: false }).waitFor();
    await page.waitForFunction(() => !document.querySelector('button[type=submit]')?.textContent?.includes('Unlocking'));
    // The count of failures is read again after each one, beside the countdown it starts.
    await page.getByText(`${attempt} failed attempt${attempt === 1 ? '' : 's'} since the last successful unlock.`, { exact: true }).waitFor();
  }
  await page.getByRole('button', { name: /^Wait \d+s$/ }).waitFor();
  assert.ok(await page.getByLabel('Passphrase').isDisabled());
  await shot('10-countdown');
  await page.getByRole('button', { name: 'Unlock', exact: true }).waitFor({ timeout: 2 * WAIT });
  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await page.keyboard.press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
});

test('the unlock screen offers the first-run choices, and its buttons stay inside its card', async () => {
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  // Every button of the card, the recovery and emergency toggles among them, lies inside it.
  await button('Open with an emergency package').waitFor();
  const card = await page.locator('.gate-card').boundingBox();
  for (const b of await page.locator('.gate-card button').all()) {
    const box = await b.boundingBox();
    const name = await b.textContent();
    assert.ok(box.x >= card.x && box.x + box.width <= card.x + card.width, `${name} leaves the card sideways`);
  }
  for (const name of ['Create a vault', 'Join an existing vault', 'Open an existing vault', 'Restore from backup']) {
    await button(name).waitFor();
  }
  await shot('12-unlock-choices');

  // A second computer that knows a vault can still join another: Back leads to the unlock screen.
  await button('Join an existing vault').click();
  await page.getByRole('heading', { name: 'Join an existing vault' }).waitFor();
  await button('Back').click();
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await button('Create a vault').click();
  await page.getByRole('heading', { name: 'Name this vault' }).waitFor();
  await button('Back').click();
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await page.keyboard.press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
});

test('the automatic lock is shown in the page', async () => {
  // Shorten the stored idle timeout of the locked vault to one second, then unlock and wait
  // for the auto-lock thread (it looks every 5 seconds).
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  const vaults = join(dataDir, 'vaults');
  const [dir] = readdirSync(vaults);
  execFileSync('sqlite3', [join(vaults, dir, 'vault.db'), 'UPDATE vault_meta SET lock_timeout_seconds = 1;']);
  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await page.keyboard.press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
  await page.getByText('Vault locked automatically.').waitFor();
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await shot('11-auto-locked');
});
