// Browser test of the Backup, Import & export, Recovery and Emergency access tabs against the test
// host with the real core: a backup checked and restored into a new vault that then unlocks; a CSV
// with a duplicate imported with "skip"; a readable export after re-authentication; a recovery
// package written and used on the unlock screen; an emergency grant from its creation to the
// released package, the host's clock (and the page's) moved past the waiting period, and that
// package opening the vault on the unlock screen. Screenshots of
// each tab go to ui/test-results/.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/settings-tabs.e2e.mjs
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, hostFetch, launchBrowser, launchHost, seedVault } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const BACKUP_PASSPHRASE = 'otter canyon drift';
const RECOVERY_PASSPHRASE = 'paper lantern harbour';
const RECOVERED_PASSPHRASE = 'meadow quartz signal';
const EMERGENCY_PASSPHRASE = 'harbour pine lantern';
const RECORDS = 5;
const DAY = 86_400;

let host;
let base;
let dataDir;
let files;
let browser;
let page;
let passphrase = PASSPHRASE;

async function post(path, body) {
  const r = await hostFetch(`${base}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${path}: ${r.status}`);
  return r.json();
}

async function invoke(cmd, args = {}) {
  const reply = await post('/invoke', { cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply.err)}`);
  return reply.ok;
}

/** The next open or save dialog answers `path`. */
const answerDialog = (path) => post('/test/dialog', { answer: path });

/** Moves the host's clock, and the page's with it, so both agree as on a real desktop. */
async function advanceClocks(seconds) {
  const { now } = await post('/test/clock', { advanceSeconds: seconds });
  await page.clock.setSystemTime(new Date(now));
}

// A screenshot once the toasts have gone, with `focus` (a locator) scrolled into view.
async function shot(name, focus) {
  await page.locator('.toast').first().waitFor({ state: 'detached' });
  if (focus) await focus.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}
const button = (name, inside = page) => inside.getByRole('button', { name, exact: true });
const card = (title) => page.locator('.card').filter({ has: page.getByRole('heading', { name: title }) });
// Takes `action` and waits for the answer to `cmd`, then for the toast `toast` it shows.
const step = (action, cmd, toast) => act(page, action, { cmd, toast });
const tab = (name) => page.getByRole('tab', { name, exact: true }).click();

/** The unlock screen's choice of vault offers every known vault, each by its folder with when it was
 *  created and last opened under it (its name is sealed inside it); with `name`, a screenshot of the
 *  open list. */
async function offersBoth(name) {
  const known = (await invoke('vault_bootstrap'))[0];
  const local = (text) => page.evaluate((t) => new Date(t).toLocaleString(), text);
  const expected = [];
  for (const k of known)
    expected.push([k.path.split(/[\\/]/).pop(), `Created ${await local(k.createdAt)} · last opened ${await local(k.lastOpenedAt)}`]);
  await button('Vault to open').click();
  const list = page.getByRole('listbox', { name: 'Vault to open' });
  await list.waitFor();
  const lines = await list.getByRole('option').evaluateAll((options) =>
    options.map((o) => [o.querySelector('.select-option')?.firstChild?.textContent, o.querySelector('.select-option-detail')?.textContent]));
  assert.deepEqual(lines, expected);
  if (name) await shot(name);
  await page.keyboard.press('Escape');
  await list.waitFor({ state: 'detached' });
}

async function unlockWith(text) {
  await page.getByLabel('Passphrase').fill(text);
  await page.getByLabel('Passphrase').press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
}

/** Answers the re-authentication prompt the mutation helper shows. */
async function confirmItsMe() {
  const dialog = page.getByRole('dialog', { name: 'Confirm it’s you' });
  await dialog.getByLabel('Passphrase').fill(passphrase);
  await button('Confirm', dialog).click();
  await dialog.waitFor({ state: 'detached' });
}

async function recordCount() {
  const filter = { query: null, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' };
  return (await invoke('records_list', { filter })).length;
}

// The vault stays open while the clock is moved by days: no idle lock, and a jump of the clock is
// not taken for the computer waking from sleep.
async function lockNever() {
  const settings = await invoke('settings_get');
  await invoke('settings_set', { settings: { ...settings, lockOnSleep: false }, lockTimeoutSeconds: 0, clipboardClearSeconds: 30 });
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-tabs-'));
  files = mkdtempSync(join(tmpdir(), 'qf-e2e-tabs-files-'));
  seedVault(hostPath, dataDir, PASSPHRASE, RECORDS);
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  base = await launched.base;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  page.setDefaultTimeout(WAIT);
  // The page's clock runs as usual until a test moves it along with the host's.
  await page.clock.install();
  await page.goto(`${base}/`);
  await unlockWith(PASSPHRASE);
  await lockNever();
  await button('Settings').click();
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  for (const dir of [dataDir, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a backup is written, checked and restored into a new vault, which then unlocks', async () => {
  await tab('Backup');
  const create = card('Create a backup');
  await create.getByText('Last backup: never').waitFor();
  const start = button('Choose location and back up', create);
  await create.getByLabel('Backup passphrase', { exact: true }).fill('seven c');
  await create.getByLabel('Confirm backup passphrase').fill('seven c');
  assert.equal(await start.isDisabled(), true, 'seven characters are not enough');
  await create.getByLabel('Backup passphrase', { exact: true }).fill(BACKUP_PASSPHRASE);
  await create.getByText('Passphrases do not match.').waitFor();
  assert.equal(await start.isDisabled(), true, 'the passphrase is asked for twice');
  await create.getByLabel('Confirm backup passphrase').fill(BACKUP_PASSPHRASE);
  const backupPath = join(files, 'quillfern-vault.qfvbackup');
  await answerDialog(backupPath);
  await step(() => start.click(), 'backup_create', 'Encrypted backup written.');
  await create.getByText(new RegExp(`^Backup written: ${RECORDS} items, 0 attachments, `)).waitFor();
  assert.equal(await create.getByLabel('Backup passphrase', { exact: true }).inputValue(), '');
  await create.getByText(/^Last backup: (?!never)/).waitFor();
  assert.ok(existsSync(backupPath));

  const restore = card('Restore a backup');
  await answerDialog(backupPath);
  await button('Choose', restore).click();
  await restore.getByLabel('Backup passphrase').fill(BACKUP_PASSPHRASE);
  await restore.locator('button:enabled', { hasText: 'Check this backup' }).waitFor();
  assert.equal(await restore.getByPlaceholder('No file chosen').inputValue(), backupPath);
  await button('Check this backup', restore).click();
  await restore.getByText(new RegExp(`^${RECORDS} items · created `)).waitFor();
  await restore.getByText('Integrity verified.').waitFor();
  await restore.getByText(/^The restored vault opens with the passphrase the vault had when the backup was made/).waitFor();
  await shot('settings-10-backup-checked', restore);
  await step(() => button('Restore into a new vault', restore).click(), 'restore_to_new', 'Restored into a new vault.');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  const known = (await invoke('vault_bootstrap'))[0];
  // The copy has the vault id of its original, and both stay known, each in its own folder.
  assert.equal(known.length, 2, JSON.stringify(known));
  assert.equal(known[1].vaultId, known[0].vaultId);
  assert.match(known[1].path, /[\\/]vaults[\\/]restored-[0-9a-f]{8}$/);
  // The registry names no vault: each entry holds its id, folder and two times, and nothing else.
  assert.deepEqual(known.map((k) => Object.keys(k)), [0, 1].map(() => ['vaultId', 'path', 'createdAt', 'lastOpenedAt']));
  await page.getByText(`Vault: ${known[1].path.split(/[\\/]/).pop()}`, { exact: true }).waitFor();
  await offersBoth();
  await unlockWith(PASSPHRASE);
  assert.equal(await recordCount(), RECORDS);

  // Locked again, by hand and then by the idle timer: the choice comes back each time.
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await offersBoth();
  await unlockWith(PASSPHRASE);
  const settings = await invoke('settings_get');
  await invoke('settings_set', { settings, lockTimeoutSeconds: 60, clipboardClearSeconds: 30 });
  await advanceClocks(61);
  await page.getByText('Vault locked automatically.').waitFor();
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await offersBoth('settings-10a-unlock-chooser');
  await unlockWith(PASSPHRASE);
  await lockNever();
});

test('a CSV with a duplicate is previewed row by row and imported with "skip"', async () => {
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  const filter = { query: null, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' };
  const existing = (await invoke('records_list', { filter }))[0];
  const csv = join(files, 'other-program.csv');
  writeFileSync(
    csv,
    [
      'name,username,password,url',
      `${existing.title},${existing.subtitle},hunter22,https://example.org`,
      'Garden club,ada@example.org,tulip-7-bulbs,https://garden.example',
      'Library card,ada.l@example.org,,https://library.example',
      '',
    ].join('\n'),
  );
  await tab('Import & export');
  const importCard = card('Import');
  await answerDialog(csv);
  await button('Choose a file', importCard).click();
  await importCard.getByText('3 items found, 1 already in this vault').waitFor();
  const rows = importCard.getByRole('table').locator('tbody tr');
  assert.deepEqual(await rows.allInnerTexts(), [
    `${existing.title}\t${existing.subtitle}\tYes\tDuplicate`,
    'Garden club\tada@example.org\tYes\tNew',
    'Library card\tada.l@example.org\tNo\tNew',
  ]);
  assert.equal(await button('Duplicate handling', importCard).textContent(), 'Skip them▾');
  await shot('settings-11-import-preview');
  const before = await recordCount();
  await step(() => button('Import 2 items', importCard).click(), 'import_commit',
    'Imported 2, skipped 1, replaced 0, failed 0.');
  await importCard.getByText('3 items found').waitFor({ state: 'detached' });
  assert.equal(await recordCount(), before + 2);
});

test('a readable export asks first, then for the passphrase once the confirmation has expired', async () => {
  // Past the re-authentication window of the unlock.
  await advanceClocks(301);
  await tab('Import & export');
  const exportCard = card('Export');
  await button('CSV (logins)', exportCard).click();
  const ask = page.getByRole('dialog', { name: 'Write your passwords in readable form?' });
  await ask.waitFor();
  await shot('settings-12-export-confirm');
  const target = join(files, 'quillfern-export.csv');
  await answerDialog(target);
  const written = RECORDS + 2;
  await step(async () => {
    await button('Choose location and export', ask).click();
    await confirmItsMe();
  }, 'export_plaintext', `Exported ${written} items in readable form.`);
  const lines = readFileSync(target, 'utf8').trim().split('\n');
  assert.equal(lines.length, written + 1, 'a header and one line per login');
  assert.ok(lines.some((l) => l.includes('tulip-7-bulbs')));
});

test('a recovery package is written and opens the vault on the unlock screen', async () => {
  await tab('Recovery');
  const recovery = card(/^Recovery package/);
  await recovery.getByText('Not set up').waitFor();
  const create = button('Create recovery package', recovery);
  await recovery.getByLabel('Recovery passphrase').fill(RECOVERY_PASSPHRASE.slice(0, 11));
  await recovery.getByLabel('Confirm').fill(RECOVERY_PASSPHRASE.slice(0, 11));
  assert.equal(await create.isDisabled(), true, 'eleven characters are not enough');
  await recovery.getByLabel('Recovery passphrase').fill(RECOVERY_PASSPHRASE);
  await recovery.getByLabel('Confirm').fill(RECOVERY_PASSPHRASE);
  const packagePath = join(files, 'quillfern-recovery.qfrecovery');
  await answerDialog(packagePath);
  await step(() => create.click(), 'recovery_create', 'Recovery package written.');
  await recovery.getByText('Configured').waitFor();
  assert.equal(await recovery.getByLabel('Recovery passphrase').inputValue(), '');
  await shot('settings-13-recovery');

  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await button('Use a recovery package').click();
  await answerDialog(packagePath);
  await button('Choose').click();
  await page.getByLabel('Recovery passphrase').fill(RECOVERY_PASSPHRASE);
  await page.getByLabel('New vault passphrase', { exact: true }).fill(RECOVERED_PASSPHRASE);
  await page.getByLabel('Confirm new vault passphrase').fill(RECOVERED_PASSPHRASE);
  await button('Recover access').click();
  await page.getByText('Unlocked', { exact: true }).waitFor();
  passphrase = RECOVERED_PASSPHRASE;
  assert.equal(await invoke('reauth', { passphrase: PASSPHRASE }), false);
  assert.equal(await invoke('reauth', { passphrase: RECOVERED_PASSPHRASE }), true);
});

test('an emergency grant goes from its creation to the released package once the wait is over', async () => {
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  await tab('Emergency access');
  const grantsCard = card('Existing grants');
  await grantsCard.getByText('None configured.').waitFor();
  const setup = card('Emergency access');
  const identityPath = join(files, 'quillfern-recipient-identity.json');
  await answerDialog(identityPath);
  await step(() => button('Create a recipient identity', setup).click(), 'emergency_generate_recipient',
    'Identity file saved. Give that file to your recipient and keep no copy.');
  const key = await setup.getByLabel('Recipient public key').inputValue();
  assert.equal(key.length, 44);
  assert.equal(JSON.parse(readFileSync(identityPath, 'utf8')).public_exchange_b64, key);
  await setup.getByLabel('Who is this?').fill('Partner');
  await step(() => button('Set up emergency access', setup).click(), 'emergency_create', 'Emergency access configured.');
  const partner = grantsCard.locator('.grant-row').filter({ hasText: 'Partner' });
  await partner.getByText('7 day wait · pending').waitFor();

  await button('Record a request', partner).click();
  await partner.getByText(/^7 day wait · requested · available /).waitFor();
  await partner.getByText(/^6 days 23 hours left to refuse/).waitFor();
  assert.equal(await button('Release package', partner).isDisabled(), true);
  await shot('settings-14-emergency-requested', grantsCard);

  await advanceClocks(7 * DAY + 5);
  await partner.getByText('The waiting period is over: the package can be released.').waitFor();
  const packagePath = join(files, 'quillfern-emergency-package.json');
  await answerDialog(packagePath);
  await button('Release package', partner).click();
  const ask = page.getByRole('dialog', { name: 'Release the emergency package to Partner?' });
  await step(async () => {
    await button('Choose location and release', ask).click();
    await confirmItsMe();
  }, 'emergency_export', 'Emergency package written. Give it to your recipient.');
  await partner.getByText('7 day wait · completed', { exact: false }).waitFor();
  assert.equal(await button('Cancel', partner).count(), 0, 'a completed grant has no "Cancel"');
  assert.ok(readFileSync(packagePath, 'utf8').length > 0);

  // A second grant, refused before anyone asks.
  await setup.getByLabel('Recipient public key').fill(key);
  await setup.getByLabel('Who is this?').fill('Neighbour');
  await button('Waiting period', setup).click();
  await page.getByRole('listbox', { name: 'Waiting period' }).getByRole('button', { name: '1 day' }).click();
  await button('Set up emergency access', setup).click();
  const neighbour = grantsCard.locator('.grant-row').filter({ hasText: 'Neighbour' });
  await neighbour.getByText('1 day wait · pending').waitFor();
  await button('Cancel', neighbour).click();
  const refuse = page.getByRole('dialog', { name: 'Cancel emergency access for Neighbour?' });
  await step(() => button('Cancel the grant', refuse).click(), 'emergency_cancel', 'Grant cancelled.');
  await neighbour.getByText('1 day wait · cancelled').waitFor();
  await shot('settings-15-emergency-grants', grantsCard);
  const statuses = (await invoke('emergency_list')).map((g) => [g.recipientLabel, g.status]);
  assert.deepEqual(statuses, [['Neighbour', 'cancelled'], ['Partner', 'completed']]);

  // The recipient's side, on the unlock screen: another identity's file is refused beside it, then
  // their own file and the released package open the vault under a new passphrase.
  const strangerPath = join(files, 'stranger-identity.json');
  await invoke('emergency_generate_recipient', { destPath: strangerPath });
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  await button('Open with an emergency package').click();
  await answerDialog(packagePath);
  await button('Choose the package').click();
  await page.getByLabel('Identity file to read').setInputFiles(strangerPath);
  await page.getByLabel('New vault passphrase', { exact: true }).fill(EMERGENCY_PASSPHRASE);
  await page.getByLabel('Confirm new vault passphrase').fill(EMERGENCY_PASSPHRASE);
  await button('Open the vault').click();
  await page.getByText(/^This package was sealed for another identity/).waitFor();
  await page.getByLabel('Identity file to read').setInputFiles(identityPath);
  await button('Open the vault').click();
  await page.getByText('Unlocked', { exact: true }).waitFor();
  passphrase = EMERGENCY_PASSPHRASE;
  assert.equal(await invoke('reauth', { passphrase: RECOVERED_PASSPHRASE }), false);
  assert.equal(await invoke('reauth', { passphrase: EMERGENCY_PASSPHRASE }), true);
  const events = (await invoke('audit_list', { limit: 5, offset: 0 })).map((e) => e.eventType);
  assert.ok(events.includes('emergency_access_used'), events.join(' '));
});

test('screenshots of the four tabs', async () => {
  for (const [name, file] of [
    ['Backup', 'settings-16-backup'],
    ['Import & export', 'settings-17-import-export'],
    ['Recovery', 'settings-18-recovery'],
    ['Emergency access', 'settings-19-emergency'],
  ]) {
    await tab(name);
    await shot(file);
  }
});
