// Browser test of the security health and security log screens against the test host with the
// real core: a vault with weak, reused and old passwords and a small breach dataset made here.
// Screenshots go to ui/test-results/.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/health.e2e.mjs
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, answerTo, hostFetch, invokeOk, launchBrowser, launchHost } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const BREACHED = 'Quiver-Lantern-Maple-42';
const FILLER_NOTES = 50;

let host;
let base;
let dataDir;
let datasetDir;
let browser;
let page;
let vaultDb;
const ids = {};

function startHost() {
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  return launched.base;
}

const invoke = (cmd, args) => invokeOk(base, cmd, args);

const sql = (statement) => execFileSync('sqlite3', [vaultDb, statement], { encoding: 'utf8' }).trim();
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const button = (name) => page.getByRole('button', { name, exact: true });
const finding = (label) => page.locator('.health-finding').filter({ hasText: label });

async function login(title, username, password) {
  const field = (fieldType, label, value, isSensitive, sortOrder) => ({
    fieldType, label, value, isSensitive, sortOrder,
  });
  const record = await invoke('record_create', {
    draft: {
      recordType: 'login', title, folderId: null, favourite: false, tagIds: [],
      fields: [
        field('username', 'Username', username, false, 0),
        field('password', 'Password', password, true, 1),
        field('url', 'Website', `https://${title.toLowerCase().replace(/ /g, '')}.example`, false, 2),
      ],
    },
  });
  return record.summary.id;
}

// The HIBP range layout: one file per five-hex-digit SHA-1 prefix, lines "SUFFIX:COUNT".
function writeDataset(passwords) {
  datasetDir = mkdtempSync(join(tmpdir(), 'qf-e2e-hibp-'));
  for (const password of passwords) {
    const hex = createHash('sha1').update(password).digest('hex').toUpperCase();
    writeFileSync(join(datasetDir, `${hex.slice(0, 5)}.txt`), `0000000000000000000000000000000000A:1\n${hex.slice(5)}:17\n`);
  }
}

async function unlockInPage() {
  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await page.keyboard.press('Enter');
  await page.getByText('Unlocked', { exact: true }).waitFor();
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-health-'));
  base = await startHost();
  await invoke('vault_create', { request: { displayName: 'Health', passphrase: PASSPHRASE, parentDir: null } });
  ids.weak = await login('Bank', 'alice', 'password1');
  ids.reusedA = await login('Mail', 'alice', 'Harbour-Violet-Cactus-77');
  ids.reusedB = await login('Forum', 'al1ce', 'Harbour-Violet-Cactus-77');
  ids.old = await login('Old router', 'admin', 'Tundra-Fennel-Orbit-31');
  ids.breached = await login('Shop', 'alice.s', BREACHED);
  // Enough further audit events for a second page of the log.
  for (let i = 0; i < FILLER_NOTES; i += 1) {
    await invoke('record_create', {
      draft: { recordType: 'secure_note', title: `Note ${i}`, folderId: null, favourite: false, tagIds: [], fields: [] },
    });
  }
  await invoke('vault_lock');
  const vaults = join(dataDir, 'vaults');
  vaultDb = join(vaults, readdirSync(vaults)[0], 'vault.db');
  sql(`UPDATE records SET updated_at = '2024-01-02T03:04:05Z' WHERE id = '${ids.old}';`);
  writeDataset([BREACHED, 'some other password']);

  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await unlockInPage();
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  for (const dir of [dataDir, datasetDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the health report shows the score, the tiles and the findings with their records', async () => {
  await button('Security health').click();
  await page.getByText('out of 100').waitFor();
  assert.match(page.url(), /#\/health$/);
  const tile = (label) => page.locator('.health-tile').filter({ hasText: label });
  assert.equal(await tile('Credentials').locator('.health-tile-value').textContent(), '5');
  assert.match(await tile('Weak').getAttribute('class'), /tone-bad/);
  assert.equal(await tile('Reused groups').locator('.health-tile-value').textContent(), '1');
  for (const label of ['Weak passwords', 'Reused passwords', 'Old passwords']) await finding(label).waitFor();
  // Each record button names its record.
  assert.equal(await finding('Reused passwords').getByRole('button', { name: /^Open / }).count(), 2);
  await shot('health-01-report');

  // Opening a finding's record shows it in the list, selected.
  await finding('Old passwords').getByRole('button', { name: 'Open Old router' }).click();
  await page.getByRole('heading', { name: 'Old router', level: 1 }).waitFor();
  assert.match(page.url(), /#\/$/);
  assert.equal(await page.getByRole('option', { name: /Old router/ }).getAttribute('aria-selected'), 'true');
  await shot('health-02-opened-record');
  await button('Security health').click();
  await page.getByText('out of 100').waitFor();
});

test('dismissing a finding stores the dismissal and reads the report again', async () => {
  const before = Number(sql("SELECT count(*) FROM audit_events WHERE event_type = 'health_check';"));
  // The report read again after the dismissal, not one that was under way before it.
  const reread = answerTo(page, 'health_analyze');
  await act(page, () => finding('Old passwords').getByRole('button', { name: 'Dismiss' }).click(),
    { cmd: 'health_dismiss', toast: 'Finding dismissed.' });
  await reread;
  assert.equal(sql("SELECT count(*) FROM security_findings WHERE finding_type = 'old_password' AND dismissed_at IS NOT NULL;"), '1');
  await page.waitForFunction(
    () => document.querySelectorAll('.health-finding').length > 0,
  );
  const afterCount = Number(sql("SELECT count(*) FROM audit_events WHERE event_type = 'health_check';"));
  assert.ok(afterCount > before, 'the report was read again');
  await shot('health-03-dismissed');
});

test('the local breach check reads the chosen dataset folder', async () => {
  await hostFetch(`${base}/test/dialog`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ answer: datasetDir }) });
  await button('Choose dataset folder').click();
  await page.getByText(datasetDir, { exact: true }).waitFor();
  await act(page, () => button('Run local check').click(), { cmd: 'breach_check_local', toast: 'Local breach check complete.' });
  const stored = sql("SELECT count(*) FROM security_findings WHERE finding_type = 'breached_password';");
  assert.equal(stored, '1');
  // The card says how many were found, the findings name the item and the score counts it.
  await page.getByText('1 password found in the breach dataset. Change it first: the findings below name the items.').waitFor();
  await finding('Passwords found in a breach dataset').getByRole('button', { name: 'Open Shop' }).waitFor();
  const breachedTile = page.locator('.health-tile').filter({ hasText: 'Breached' });
  assert.equal(await breachedTile.locator('.health-tile-value').textContent(), '1');
  await shot('health-04-breach-check');
});

test('the security log pages by 50 and its chain verifies', async () => {
  await button('Security log').click();
  assert.match(page.url(), /#\/audit$/);
  const events = page.locator('.log-event');
  await events.first().waitFor();
  assert.equal(await events.count(), 50);
  // Newest first: the breach check is the latest but one (the analysis it runs comes after).
  await page.locator('.log-event').filter({ hasText: 'Local breached-password check completed' })
    .locator('.log-detail').filter({ hasText: /^1 password found in the dataset$/ }).waitFor();
  assert.ok(await button('Newer').isDisabled());
  await shot('log-01-first-page');

  await button('Older').click();
  await page.getByText('Page 2').waitFor();
  await page.locator('.log-event').filter({ hasText: /#1 · / }).waitFor();
  const total = Number(sql('SELECT count(*) FROM audit_events;'));
  assert.equal(await events.count(), total - 50);
  assert.ok(await button('Older').isDisabled());
  await shot('log-02-second-page');
  await button('Newer').click();
  await page.getByText('Page 1').waitFor();

  await button('Verify log integrity').click();
  await page.getByText(`Chain intact · ${total} events`).waitFor();
  await shot('log-03-intact');
});

test('an edited log entry shows where the chain breaks', async () => {
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Vault locked' }).waitFor();
  sql("UPDATE audit_events SET summary = 'Nothing happened here' WHERE seq = 4;");
  await unlockInPage();
  await button('Security log').click();
  await button('Verify log integrity').click();
  await page.getByText('Chain broken at event 4').waitFor();
  await shot('log-04-broken');
});
