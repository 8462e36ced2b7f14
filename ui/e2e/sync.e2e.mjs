// Browser test of the sync, devices and pairing screen: test hosts side by side, each with its own
// data folder and its own session bus, each page in a browser context of its own, one shared sync
// folder. Two devices turn sync on, pair (the joiner waits for the inviter to see its request,
// then the words on both pages match), sync, change the same item on each side and resolve the
// conflict; a third device without a vault joins from the first-run screen (its wait on an invite
// someone else's request took ends, saying a new invite is needed); then the first
// revokes the second (after confirming) and refuses its later updates. Screenshots go to
// ui/test-results/.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/sync.e2e.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, hostFetch, launchBrowser } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const JOINED_PASSPHRASE = 'lantern quiver maple';
const APPROVED = 'Device approved, and this device synced: the vault’s items are in the sync folder. On the new device, finish joining, then turn on sync there with the same folder.';
const ACTIVE = { query: null, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' };

let root;
let shared;
let browser;
const devices = {};

// One device: its host inside a session bus of its own (own process group, so the bus stops
// with it), and its page in a browser context of its own.
async function launchDevice(name) {
  const dataDir = join(root, name);
  mkdirSync(dataDir);
  const child = spawn(
    'dbus-run-session',
    ['--', hostPath, '--data-dir', dataDir, '--port', '0', '--ui', join(ui, 'dist-testhost')],
    { stdio: ['ignore', 'pipe', 'inherit'], detached: true },
  );
  const base = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`test host ${name} exited with ${code}`)));
  });
  const context = await browser.newContext({ viewport: { width: 1180, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  const post = async (path, body) => {
    const r = await hostFetch(`${base}${path}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    return r.json();
  };
  const device = {
    name, child, base, page,
    async invoke(cmd, args = {}) {
      const reply = await post('/invoke', { cmd, args });
      assert.ok('ok' in reply, `${name} ${cmd}: ${JSON.stringify(reply.err)}`);
      return reply.ok;
    },
    answerDialog: (answer) => post('/test/dialog', { answer }),
    shot: (label) => page.screenshot({ path: join(shots, `sync-${label}.png`), fullPage: true }),
    button: (label) => page.getByRole('button', { name: label, exact: true }),
    card: (title) => page.locator('.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) }),
    dialog: () => page.getByRole('dialog', { name: 'Add a device' }),
    // Clicks the button `label` and waits for the answer to `cmd` and then the toast `toast`.
    press: (label, cmd, toast) => act(page, () => device.button(label).click(), { cmd, toast }),
  };
  devices[name] = device;
  return device;
}

async function openSyncScreen(d) {
  await d.button('Sync & devices').click();
  await d.page.getByRole('heading', { name: 'Sync', exact: true }).waitFor();
}

async function turnOnSync(d) {
  await d.answerDialog(shared);
  await d.press('Choose a sync folder', 'sync_configure_local', 'Sync enabled for that folder.');
  await d.card('Sync').getByText('Enabled', { exact: true }).waitFor();
}

// One sync run of `d`, to its end: the answer to its own request, then its own toast, whole.
async function syncNow(d, outcome = 'Sync finished.') {
  await d.press('Sync now', 'sync_now', outcome);
}

async function titles(d) {
  return (await d.invoke('records_list', { filter: ACTIVE })).map((r) => r.title).sort();
}

// Changes the title of an item through the record screen, then goes back to the sync screen.
async function retitle(d, from, to) {
  await d.page.getByRole('button', { name: 'All items' }).click();
  await d.page.getByRole('option', { name: new RegExp(from.replace(/[()]/g, '\\$&')) }).click();
  await d.page.locator('.records-detail-pane').getByRole('button', { name: 'Edit' }).click();
  await d.page.getByLabel('Title').fill(to);
  await d.press('Save', 'record_update', 'Saved.');
  await openSyncScreen(d);
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  root = mkdtempSync(join(tmpdir(), 'qf-e2e-sync-'));
  shared = join(root, 'shared');
  mkdirSync(shared);
  browser = await launchBrowser();
  const [a, b] = await Promise.all([launchDevice('a'), launchDevice('b')]);
  const made = await Promise.all([
    a.invoke('vault_create', { request: { displayName: 'Home', passphrase: PASSPHRASE, parentDir: null } }),
    b.invoke('vault_create', { request: { displayName: 'Spare', passphrase: PASSPHRASE, parentDir: null } }),
  ]);
  assert.deepEqual(made.map((s) => s.state), ['unlocked', 'unlocked']);
  await a.invoke('record_create', {
    draft: {
      recordType: 'login', title: 'Bank', folderId: null, favourite: false, tagIds: [],
      fields: [{ fieldType: 'username', label: 'Username', value: 'alice', isSensitive: false, sortOrder: 0 }],
    },
  });
  for (const d of [a, b]) {
    await d.page.goto(`${d.base}/`);
    await d.page.getByText('Unlocked', { exact: true }).waitFor();
  }
});

after(async () => {
  await browser?.close();
  for (const d of Object.values(devices)) {
    try {
      process.kill(-d.child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

test('both devices turn sync on for the shared folder', async () => {
  const { a, b } = devices;
  for (const d of [a, b]) await openSyncScreen(d);
  assert.equal(await a.button('Add a device').isDisabled(), true);
  await a.page.getByText('Turn on sync first — pairing uses the same folder.').waitFor();
  await a.shot('01-off');
  for (const d of [a, b]) await turnOnSync(d);
  assert.equal(await a.button('Add a device').isDisabled(), false);
  await a.card('Sync').getByText('local folder', { exact: true }).waitFor();
  await a.card('Sync').getByText(shared, { exact: true }).waitFor();
  await syncNow(a);
  await a.shot('02-on');
});

test('the second device joins: the words match on both pages, and the joined copy syncs', async () => {
  const { a, b } = devices;
  // An item in a folder, with a file attached: the item travels, the file stays here.
  const folder = await a.invoke('folder_create', { name: 'Travel', parentId: null });
  const ferry = await a.invoke('record_create', {
    draft: {
      recordType: 'login', title: 'Ferry', folderId: folder.id, favourite: false, tagIds: [],
      fields: [{ fieldType: 'username', label: 'Username', value: 'bob', isSensitive: false, sortOrder: 0 }],
    },
  });
  const ticket = join(root, 'ticket.txt');
  writeFileSync(ticket, 'seat 12A');
  await a.invoke('attachment_add', { recordId: ferry.summary.id, sourcePath: ticket });
  await a.button('Add a device').click();
  await a.dialog().getByRole('button', { name: 'Create an invite' }).click();
  await a.dialog().getByText('Enter this code on the other device:').waitFor();
  const code = (await a.dialog().locator('.sync-code').textContent()).trim();
  assert.match(code, /^[0-9a-f]{32}$/);

  await b.button('Add a device').click();
  await b.dialog().getByRole('button', { name: 'Pairing role' }).click();
  await b.dialog().getByRole('button', { name: 'This device is new — join an existing vault' }).click();
  await b.dialog().getByLabel('Invite code from the other device').fill(code);
  await b.dialog().getByRole('button', { name: 'Request to join' }).click();
  // The words depend on a value the first device reveals once it has seen the request.
  await b.dialog().getByText('Waiting for the other device to see your request…').waitFor();
  assert.equal(await b.dialog().locator('.sync-words').count(), 0);

  await a.dialog().getByRole('button', { name: 'Check for join requests' }).click();
  await a.dialog().getByText('Confirm these words match on the other device:').waitFor();
  const inviterWords = (await a.dialog().locator('.sync-words').textContent()).trim();
  assert.equal(inviterWords.split(' ').length, 4);
  await b.dialog().getByText('Confirm these words match on the other device, then approve there:').waitFor();
  const joinerWords = (await b.dialog().locator('.sync-words').textContent()).trim();
  assert.equal(joinerWords, inviterWords);
  await b.dialog().getByText('Waiting for the other device to see your request…').waitFor({ state: 'detached' });
  await a.dialog().getByLabel('Name this device').fill('Second laptop');
  await a.shot('03-invite-words');
  await b.shot('04-join-words');
  await act(a.page, () => a.dialog().getByRole('button', { name: 'Words match — approve' }).click(),
    { cmd: 'pair_approve', toast: APPROVED });
  await a.dialog().getByText('No join requests yet.').waitFor();
  // The invite is spent, and its code is gone from the screen.
  assert.equal(await a.dialog().locator('.sync-code').count(), 0);
  await a.dialog().getByRole('button', { name: 'Close' }).click();
  await a.card('Devices').getByText('Second laptop', { exact: true }).waitFor();

  // A passphrase shorter than the vault rule is refused on the page, with the reason.
  const passphrase = b.dialog().getByLabel('Passphrase for this device');
  await passphrase.fill('short');
  await b.dialog().getByText('Use at least 8 characters.').waitFor();
  assert.equal(await b.dialog().getByRole('button', { name: 'Finish joining' }).isDisabled(), true);
  await passphrase.fill(JOINED_PASSPHRASE);
  // Typed twice: a typo would lock the joined copy for good.
  await b.dialog().getByLabel('Confirm passphrase').fill(`${JOINED_PASSPHRASE}!`);
  await b.dialog().getByText('Passphrases do not match.').waitFor();
  assert.equal(await b.dialog().getByRole('button', { name: 'Finish joining' }).isDisabled(), true);
  await b.dialog().getByLabel('Confirm passphrase').fill(JOINED_PASSPHRASE);
  await act(b.page, () => b.dialog().getByRole('button', { name: 'Finish joining' }).click(),
    { cmd: 'join_complete', toast: 'This device joined the vault.' });
  await b.dialog().waitFor({ state: 'detached' });
  const joined = await b.invoke('vault_status');
  const home = await a.invoke('vault_status');
  assert.equal(joined.vaultId, home.vaultId);
  assert.equal(joined.state, 'unlocked');

  // The joined copy starts with sync off; on again, it takes the first device's items in.
  await b.card('Sync').getByText('Disabled', { exact: true }).waitFor();
  await turnOnSync(b);
  await syncNow(b);
  assert.deepEqual(await titles(b), ['Bank', 'Ferry']);
  await b.card('Devices').getByText('This device', { exact: true }).waitFor();
  await b.shot('05-joined');
  // The sidebar counts the item the run brought into its folder, without a click anywhere.
  const travel = b.page.getByRole('navigation', { name: 'Vault navigation' }).getByRole('button', { name: /^Travel/ });
  await travel.locator('.nav-count').filter({ hasText: /^1$/ }).waitFor();
  // The item came without its file, and says where the file is.
  await travel.click();
  await b.page.getByRole('option', { name: /^Ferry/ }).click();
  await b.page.locator('.records-detail-pane')
    .getByText('No attachments on this device. Attachments stay on the device that added them: files added on another device of this vault are not here.')
    .waitFor();
  await openSyncScreen(b);
});

test('the same item changed on both sides is a conflict that the second device resolves', async () => {
  const { a, b } = devices;
  await retitle(a, 'Bank', 'Bank (home)');
  await syncNow(a);
  await retitle(b, 'Bank', 'Bank (laptop)');
  await syncNow(b, 'Sync finished. 1 conflict waits for your choice.');
  const panel = b.card('Conflicts').locator('li').filter({ hasText: 'changed in two places' });
  await panel.waitFor();
  await b.card('Sync').locator('.sync-fact').filter({ hasText: 'Conflicts' }).getByText('1', { exact: true }).waitFor();
  await b.shot('06-conflict');
  await act(b.page, () => panel.getByRole('button', { name: 'Keep both' }).click(),
    { cmd: 'conflict_resolve', toast: 'Conflict resolved.' });
  await b.card('Conflicts').getByText('No conflicts', { exact: true }).waitFor();
  await syncNow(b);
  await syncNow(a);
  assert.deepEqual(await titles(b), await titles(a));
  assert.ok((await titles(a)).length >= 2, 'both versions kept');
});

test('a device with no vault joins from the first-run screen, once a new invite replaces one another request took', async () => {
  const { a, b } = devices;
  const c = await launchDevice('c');
  await c.page.goto(`${c.base}/`);
  await c.button('Join an existing vault').click();
  await c.answerDialog(shared);
  await c.button('Choose the transfer folder').click();
  await c.page.getByText(shared, { exact: true }).waitFor();

  // The first device left the sync screen since its first invite, so the dialog starts afresh.
  await a.button('Add a device').click();
  assert.equal(await a.dialog().locator('.sync-code').count(), 0);
  await a.dialog().getByRole('button', { name: 'Create an invite' }).click();
  await a.dialog().locator('.sync-code').waitFor();
  const seen = (await a.dialog().locator('.sync-code').textContent()).trim();

  // Someone else who saw that code asks with it too, and the first device takes their request: the
  // wait here ends, saying why and that a new invite is needed.
  await c.page.getByLabel('Invite code from the other device').fill(seen);
  await c.button('Request to join').click();
  await c.page.getByText('Waiting for the other device to see your request…').waitFor();
  await b.invoke('join_begin', { transferDir: shared, token: seen });
  await a.dialog().getByRole('button', { name: 'Check for join requests' }).click();
  await a.dialog().locator('.sync-words').waitFor();
  await c.page.getByRole('alert').filter({ hasText: 'The other device took another join request for this invite.' }).waitFor();
  await c.page.getByText('Waiting for the other device to see your request…').waitFor({ state: 'detached' });
  await c.shot('08b-invite-taken');

  await a.dialog().getByRole('button', { name: 'Create an invite' }).click();
  await a.dialog().locator('.sync-code').filter({ hasNotText: seen }).waitFor();
  const code = (await a.dialog().locator('.sync-code').textContent()).trim();
  await c.page.getByLabel('Invite code from the other device').fill(code);
  await c.button('Request to join').click();
  await c.page.getByText('Waiting for the other device to see your request…').waitFor();
  await a.dialog().getByRole('button', { name: 'Check for join requests' }).click();
  // The other request stays listed beside this one; the words tell them apart.
  await c.page.locator('.sync-words').waitFor();
  const words = (await c.page.locator('.sync-words').textContent()).trim();
  const entry = a.dialog().locator('.sync-entry').filter({ hasText: words });
  await entry.waitFor();
  await a.dialog().getByLabel('Name this device').fill('Third desk');
  await act(a.page, () => entry.getByRole('button', { name: 'Words match — approve' }).click(),
    { cmd: 'pair_approve', toast: APPROVED });
  await a.dialog().getByRole('button', { name: 'Close' }).click();

  await c.page.getByLabel('Passphrase for this device').fill(JOINED_PASSPHRASE);
  await c.page.getByLabel('Confirm passphrase').fill(JOINED_PASSPHRASE);
  await c.shot('09-first-run-join');
  await act(c.page, () => c.button('Finish joining').click(), { cmd: 'join_complete' });
  await c.page.getByText('Unlocked', { exact: true }).waitFor();
  // Its list is empty until sync brings the items, and says so.
  await c.page.getByText('This vault’s items arrive from its other devices once sync is on. Turn it on in Sync with the same folder they use.').waitFor();
  assert.equal((await c.invoke('vault_status')).vaultId, (await a.invoke('vault_status')).vaultId);
  await openSyncScreen(c);
  await turnOnSync(c);
  await syncNow(c);
  assert.deepEqual(await titles(c), await titles(a));
});

test('revoking asks first; the revoked device’s later updates are refused', async () => {
  const { a, b } = devices;
  const entry = a.card('Devices').locator('li').filter({ hasText: 'Second laptop' });
  await entry.getByRole('button', { name: 'Revoke Second laptop' }).click();
  const confirm = a.page.getByRole('dialog', { name: 'Revoke Second laptop?' });
  await confirm.waitFor();
  await a.shot('07-revoke-asks');
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await entry.getByText('trusted', { exact: true }).count(), 1);
  await entry.getByRole('button', { name: 'Revoke Second laptop' }).click();
  await act(a.page, () => confirm.getByRole('button', { name: 'Revoke device' }).click(),
    { cmd: 'device_revoke', toast: 'Device revoked.' });
  await entry.getByText('revoked', { exact: true }).waitFor();
  assert.equal(await entry.getByRole('button', { name: 'Revoke Second laptop' }).count(), 0);

  const before = await titles(a);
  await retitle(b, 'Bank (laptop)', 'Bank (after revoking)');
  await syncNow(b);
  // The revoked device's object is refused; the run says so, and so does the security log.
  await syncNow(a, 'Sync finished, but 1 update from other devices was refused.');
  assert.deepEqual(await titles(a), before);
  const events = (await a.invoke('audit_list', { limit: 50, offset: 0 })).map((e) => e.eventType);
  assert.ok(events.some((t) => ['sync_rejected_device', 'sync_object_rejected', 'sync_bad_signature'].includes(t)), events.join(' '));
  await a.shot('08-revoked');

  // The revoked device learns it on its next run, and its screen says so: the state, the date,
  // and the change made there since, which will never be sent.
  await retitle(b, 'Bank (after revoking)', 'Bank (never sent)');
  await syncNow(b, 'This device has been revoked from the vault. Pair it again from a trusted device.');
  const sync = b.card('Sync');
  await sync.getByText('This device was revoked').waitFor();
  await sync.getByText(/^Another device of this vault marked this one “revoked” on .+ 1 change waiting here will never be sent\./).waitFor();
  await sync.getByText('Revoked', { exact: true }).waitFor();
  assert.equal(await sync.getByText('Last error').locator('xpath=following-sibling::dd').textContent(), 'DEVICE_REVOKED');
  await b.card('Devices').locator('li').filter({ hasText: 'This device' }).getByText('revoked', { exact: true }).waitFor();
  await b.shot('10-this-device-revoked');
});
