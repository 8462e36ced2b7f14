// Browser test of the settings screen against the test host with the real core, inside a private
// session bus with an unlocked throwaway keyring so that system unlock has a Secret Service: the
// lock timeout taking effect, the key-derivation upgrade, system unlock on and used (and not
// offered by a copy of the vault on another computer), a passphrase
// change, a master-key rotation and a per-item key rotation over 250 items. Screenshots of the
// Security and About tabs, with the system asking for a light and for a dark scheme, go to
// ui/test-results/.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/settings.e2e.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, hostFetch, invokeOk, launchBrowser, seedVault, until, whole } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const NEW_PASSPHRASE = 'lantern quiver maple';
const RECORDS = 250;

let host;
let base;
let dataDir;
let browser;
let page;

// The host in a session bus of its own with gnome-keyring's Secret Service, unlocked with a
// throwaway password; its own process group, so the bus and the keyring stop with it.
// `keyrings`: where that keyring keeps its files (the user's own place when not given), so that a
// second host can stand for another computer with a keyring of its own.
function launchHostWithKeyring(dir = dataDir, keyrings = null) {
  const script =
    'echo -n throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"';
  const child = spawn(
    'dbus-run-session',
    ['--', 'sh', '-c', script, hostPath, '--data-dir', dir, '--port', '0', '--ui', join(ui, 'dist-testhost')],
    { stdio: ['ignore', 'pipe', 'inherit'], detached: true, env: keyrings ? { ...process.env, XDG_DATA_HOME: keyrings } : process.env },
  );
  const address = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`test host exited with ${code}`)));
  });
  return { child, address };
}

const invoke = (cmd, args) => invokeOk(base, cmd, args);

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const button = (name) => page.getByRole('button', { name, exact: true });
const card = (title) => page.locator('.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
// Clicks `target` and waits for the answer to `cmd`, then for the toast `toast` it shows.
const press = (target, cmd, toast) => act(page, () => target.click(), { cmd, toast });

async function unlockWith(passphrase) {
  await page.getByLabel('Passphrase').fill(passphrase);
  await page.getByLabel('Passphrase').press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
}

async function lock() {
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
}

async function openSettings() {
  await button('Settings').click();
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-settings-'));
  // Light key derivation, so the upgrade is offered.
  seedVault(hostPath, dataDir, PASSPHRASE, RECORDS);
  const launched = launchHostWithKeyring();
  host = launched.child;
  base = await launched.address;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await unlockWith(PASSPHRASE);
});

after(async () => {
  await browser?.close();
  if (host?.pid) {
    try {
      process.kill(-host.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('the lock timeout chosen on the Security tab locks the idle vault', async () => {
  await openSettings();
  assert.equal(await page.getByRole('tab', { name: 'Security' }).getAttribute('aria-selected'), 'true');
  await button('Auto-lock timeout').click();
  await press(page.getByRole('listbox', { name: 'Auto-lock timeout' }).getByRole('button', { name: 'After 1 minute' }),
    'settings_set', 'Settings saved.');
  assert.equal((await invoke('vault_status')).lockTimeoutSeconds, 60);
  const started = Date.now();
  await page.locator('.toast').filter({ hasText: whole('Vault locked automatically.') }).waitFor({ timeout: 60_000 + 2 * WAIT });
  assert.ok(Date.now() - started >= 50_000, 'locked after about a minute of idle time');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await unlockWith(PASSPHRASE);
  // After unlocking the route is the one that was open; the choice comes from the status.
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  assert.equal(await button('Auto-lock timeout').textContent(), 'After 1 minute▾');
  // Back to a timeout that does not interrupt the rest of the test.
  await button('Auto-lock timeout').click();
  await page.getByRole('listbox', { name: 'Auto-lock timeout' }).getByRole('button', { name: 'After 1 hour' }).click();
  await page.getByRole('switch', { name: 'Show recently used items' }).click();
  // Two quick changes: both are stored, whatever order their answers come in.
  await until(
    async () => [(await invoke('vault_status')).lockTimeoutSeconds, (await invoke('settings_get')).showRecent],
    ([timeout, recent]) => timeout === 3600 && recent === false,
    'both changes to be stored',
  );
  assert.equal(await page.getByRole('switch', { name: 'Show recently used items' }).getAttribute('aria-checked'), 'false');
});

test('the key-derivation upgrade and system unlock, used on the unlock screen', async () => {
  const passphraseCard = card('Passphrase');
  await passphraseCard.getByText('Stronger settings are available').waitFor();
  await shot('settings-01-security-upgrade-offered');
  await passphraseCard.getByPlaceholder('Current passphrase').first().fill(PASSPHRASE);
  await press(passphraseCard.getByRole('button', { name: 'Upgrade', exact: true }), 'kdf_upgrade',
    'Key-derivation settings upgraded.');
  await passphraseCard.getByText('Stronger settings are available').waitFor({ state: 'detached' });
  assert.equal((await invoke('vault_status')).kdfCurrent, true);

  // A passphrase is never left typed after the action it was given for.
  assert.equal(await passphraseCard.getByPlaceholder('Current passphrase').inputValue(), '');
  await passphraseCard.getByPlaceholder('Current passphrase').fill(PASSPHRASE);
  await press(passphraseCard.getByRole('button', { name: 'Turn on', exact: true }), 'os_unlock_enable',
    'System unlock enabled.');
  await passphraseCard.getByText('On', { exact: true }).waitFor();
  assert.equal((await invoke('vault_status')).osUnlockEnabled, true);

  await lock();
  await button('Unlock with this computer’s credential store').click();
  await page.getByText('Unlocked', { exact: true }).waitFor();
});

test('a copy of the vault on another computer does not offer system unlock there', async () => {
  await lock();
  await button('Unlock with this computer’s credential store').waitFor();
  // The vault's files, copied while it is locked, opened by a host with a keyring of its own: the
  // envelope came along, the secret that opens it did not.
  const elsewhere = `${dataDir}-elsewhere`;
  cpSync(dataDir, elsewhere, { recursive: true });
  const other = launchHostWithKeyring(elsewhere, `${elsewhere}-keyrings`);
  try {
    const otherBase = await other.address;
    const call = async (cmd, args = {}) => (await (await hostFetch(`${otherBase}/invoke`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
    })).json()).ok;
    const [copy] = readdirSync(join(elsewhere, 'vaults'));
    assert.equal((await call('vault_select', { path: join(elsewhere, 'vaults', copy) })).osUnlockEnabled, false);
    const there = await browser.newPage({ viewport: { width: 1180, height: 900 } });
    there.setDefaultTimeout(WAIT);
    await there.goto(`${otherBase}/`);
    await there.getByRole('heading', { name: 'Vault locked' }).waitFor();
    await there.getByRole('button', { name: 'Unlock', exact: true }).waitFor({ state: 'attached' });
    assert.equal(await there.getByRole('button', { name: 'Unlock with this computer’s credential store' }).count(), 0);
    await there.close();
  } finally {
    try {
      process.kill(-other.child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    for (const gone of [elsewhere, `${elsewhere}-keyrings`]) rmSync(gone, { recursive: true, force: true });
  }
  await button('Unlock with this computer’s credential store').waitFor();
  await unlockWith(PASSPHRASE);
});

test('a changed passphrase opens the vault; the old one no longer does', async () => {
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  await card('Passphrase').getByRole('button', { name: 'Change passphrase' }).click();
  const dialog = page.getByRole('dialog', { name: 'Change passphrase' });
  await dialog.getByLabel('Current passphrase').fill(PASSPHRASE);
  await dialog.getByLabel('New passphrase', { exact: true }).fill(NEW_PASSPHRASE);
  await dialog.getByLabel('Confirm new passphrase').fill(NEW_PASSPHRASE);
  await dialog.getByText(/ · offline attack: /).waitFor();
  await shot('settings-02-change-passphrase');
  await press(dialog.getByRole('button', { name: 'Change passphrase' }), 'passphrase_change', 'Passphrase changed.');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await invoke('reauth', { passphrase: PASSPHRASE }), false);
  await lock();
  await unlockWith(NEW_PASSPHRASE);
});

test('rotating the master key turns system unlock off on screen at once', async () => {
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  const passphraseCard = card('Passphrase');
  await passphraseCard.getByText('On', { exact: true }).waitFor();
  const rotation = card('Key rotation');
  const rotate = rotation.getByRole('button', { name: 'Rotate master key' });
  assert.equal(await rotate.isDisabled(), true);
  await rotation.getByPlaceholder('Current passphrase').fill(NEW_PASSPHRASE);
  await press(rotate, 'rotate_master', 'Master key rotated. Re-enable system unlock and regenerate recovery packages.');
  assert.equal(await rotation.getByPlaceholder('Current passphrase').inputValue(), '');
  await passphraseCard.getByText('Off', { exact: true }).waitFor();
  const status = await invoke('vault_status');
  assert.equal(status.osUnlockEnabled, false);
  assert.equal(status.keyRotationStatus, 'master_rotated');
  await page.getByRole('tab', { name: 'About' }).click();
  await page.getByText('The master key was rotated.', { exact: false }).waitFor();
  await page.getByRole('tab', { name: 'Security' }).click();
});

test('the per-item rotation runs through every batch and shows its progress', async () => {
  const rotation = card('Key rotation');
  await rotation.getByRole('button', { name: 'Rotate per-item keys' }).click();
  await rotation.getByText(`${RECORDS} of ${RECORDS} items`).waitFor();
  const bar = rotation.getByRole('progressbar', { name: 'Rotation progress' });
  assert.equal(await bar.getAttribute('aria-valuenow'), String(RECORDS));
  await rotation.getByRole('button', { name: 'Rotate per-item keys' }).waitFor();
  await rotation.scrollIntoViewIfNeeded();
  await shot('settings-05-rotation-done');
  assert.deepEqual(await invoke('rotation_status'), { task: 'record_keys', status: 'done', total: RECORDS, done: RECORDS });
  assert.equal((await invoke('vault_status')).keyRotationStatus, 'idle');
  await page.getByRole('tab', { name: 'About' }).click();
  await page.getByText('No rotation is running.', { exact: true }).waitFor();
});

test('screenshots of the two tabs with the system asking for light and for dark', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.getByRole('tab', { name: 'Security' }).click();
    await page.getByRole('heading', { name: 'Locking' }).waitFor();
    // One theme: the page stays dark whatever the system asks for.
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, 'rgb(18, 21, 27)');
    await shot(`settings-03-security-${scheme}`);
    await page.getByRole('tab', { name: 'About' }).click();
    await page.getByRole('heading', { name: 'About this vault' }).waitFor();
    await shot(`settings-04-about-${scheme}`);
  }
});
