// Browser test of the record screens (test build) against the test host with the real core:
// create a login with a generated password, find it, reveal and copy it, edit it and keep every
// value, restore version 1, trash, restore and delete it for good; a long title, the question
// whether to discard an edit, a folder inside another, and a walk through the screens that asks
// for no missing file.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/records.e2e.mjs
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, hostFetch, invokeHost, launchBrowser, launchHost, settled, until, whole } from './harness.mjs';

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
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-records-'));
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  return launched.base;
}

const invoke = (cmd, args) => invokeHost(base, cmd, args);

const shot = (name) => page.screenshot({ path: join(shots, `records-${name}.png`) });
const button = (name) => page.getByRole('button', { name, exact: true });
const detail = () => page.locator('.records-detail-pane');

async function confirmPassphrase() {
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Passphrase').fill(PASSPHRASE);
  await dialog.getByLabel('Passphrase').press('Enter');
  await dialog.waitFor({ state: 'detached' });
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  base = await startHost();
  const created = await invoke('vault_create', { request: { displayName: 'Home', passphrase: PASSPHRASE, parentDir: null } });
  assert.equal(created.ok?.state, 'unlocked', JSON.stringify(created));
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await page.getByText('Unlocked', { exact: true }).waitFor();
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

let generated;

test('a new login with a generated password is found by search', async () => {
  await button('Add item').click();
  await page.getByPlaceholder('Search item types…').fill('login');
  await page.keyboard.press('Enter');
  await page.getByLabel('Title').fill('Bank');
  const fields = page.getByRole('group');
  await fields.nth(0).getByLabel('Value').fill('alice');
  await fields.nth(1).getByRole('button', { name: 'Generate' }).click();
  const value = page.getByTestId('generated-value');
  await page.waitForFunction(() => document.querySelector('[data-testid=generated-value]')?.textContent?.length === 24);
  generated = await value.textContent();
  await act(page, () => button('Use this value').click(), { toast: 'Value inserted. Save the item to keep it.' });
  await fields.nth(4).getByLabel('Value').fill('first line\nsecond line');
  await shot('01-editor');
  await act(page, () => button('Save').click(), { cmd: 'record_create', toast: 'Item created.' });

  await page.getByLabel('Search items').fill('ban');
  await page.getByRole('option', { name: /Bank/ }).waitFor();
  // Down from the search box selects the first result and leaves the keyboard in the list.
  await page.getByLabel('Search items').press('ArrowDown');
  await page.getByRole('option', { name: /Bank/, selected: true }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Records');
  await page.getByLabel('Search items').fill('nothing like it');
  await page.getByText('Nothing matched that search.').waitFor();
  await page.getByLabel('Search items').fill('');
  await page.getByRole('option', { name: /Bank/ }).click();
  await detail().getByText('alice').waitFor();
  await shot('02-detail');
});

test('reveal, copy, and an edit that keeps every value', async () => {
  await detail().getByRole('button', { name: 'Reveal' }).click();
  await detail().getByText(generated, { exact: true }).waitFor();
  await detail().getByText('Hides again in 30 seconds.').waitFor();
  const settings = (await invoke('settings_get')).ok;
  await invoke('settings_set', { settings, lockTimeoutSeconds: 900, clipboardClearSeconds: 2 });
  await act(page, () => detail().getByRole('button', { name: 'Copy' }).nth(1).click(),
    { cmd: 'field_copy', toast: 'Copied. Clipboard clears in 2 seconds.' });
  const clipboard = async () => (await (await hostFetch(`${base}/test/clipboard`)).json()).text;
  assert.equal(await clipboard(), generated);
  await until(clipboard, (text) => text !== generated, 'the clipboard to be cleared');

  await detail().getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('Title').fill('Bank account');
  await act(page, () => button('Save').click(), { cmd: 'record_update', toast: 'Saved.' });
  const record = (await invoke('records_list', { filter: { query: null, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' } })).ok[0];
  const view = (await invoke('record_get', { recordId: record.id })).ok;
  const byLabel = Object.fromEntries(view.fields.map((f) => [f.label, f]));
  assert.equal(byLabel.Notes.value, 'first line\nsecond line');
  const password = await invoke('field_reveal', { recordId: record.id, fieldId: byLabel.Password.id });
  assert.equal(password.ok, generated);

  // A value copied from the Generator is cleared after the same delay as a field's.
  await button('Generator').click();
  const value = page.getByTestId('generated-value');
  await page.waitForFunction(() => document.querySelector('[data-testid=generated-value]')?.textContent?.length === 24);
  const made = await value.textContent();
  await act(page, () => button('Copy').click(), { cmd: 'generated_copy', toast: 'Copied. Clipboard clears in 2 seconds.' });
  assert.equal(await clipboard(), made);
  await until(clipboard, (text) => text !== made, 'the generated value to be cleared');
  await button('All items').click();
  await page.getByRole('option', { name: /Bank/ }).click();
  await detail().getByRole('button', { name: 'History' }).waitFor();
});

test('history restores version 1; trash, restore and delete for good', async () => {
  await detail().getByRole('button', { name: 'History' }).click();
  const history = page.getByRole('dialog', { name: 'Version history' });
  await history.getByText('Version 1').waitFor();
  await shot('03-history');
  const rows = history.getByRole('listitem');
  await act(page, () => rows.last().getByRole('button', { name: 'Restore' }).click(),
    { cmd: 'revision_restore', toast: 'Earlier version restored.' });
  await detail().getByRole('heading', { name: 'Bank', exact: true }).waitFor();

  await detail().getByRole('button', { name: 'Move to trash' }).click();
  await detail().getByText('In trash').waitFor();
  await detail().getByRole('button', { name: 'Restore' }).click();
  await detail().getByRole('button', { name: 'Move to trash' }).click();
  await detail().getByRole('button', { name: 'Delete permanently' }).click();
  const purged = await act(page,
    () => page.getByRole('dialog', { name: 'Delete permanently?' }).getByRole('button', { name: 'Delete permanently' }).click(),
    { cmd: 'record_purge' });
  // A confirmation older than the re-authentication window (a slow machine) is asked for again,
  // and the deletion is sent again once given.
  if (purged.err) {
    assert.equal(purged.err.code, 'REAUTH_REQUIRED', JSON.stringify(purged.err));
    await act(page, confirmPassphrase, { cmd: 'record_purge', toast: 'Permanently deleted.' });
  } else {
    await page.locator('.toast').filter({ hasText: whole('Permanently deleted.') }).waitFor();
  }
  await page.getByText('Nothing selected').waitFor();
});

const LONG_TITLE = 'Very long title '.repeat(28).slice(0, 445);

async function login(title) {
  const field = (fieldType, label, value, isSensitive, sortOrder) => ({ fieldType, label, value, isSensitive, sortOrder });
  const made = await invoke('record_create', {
    draft: {
      recordType: 'login', title, folderId: null, favourite: false, tagIds: [],
      fields: [field('username', 'Username', 'alice', false, 0), field('password', 'Password', 'hunter2', true, 1)],
    },
  });
  assert.ok(made.ok, JSON.stringify(made));
}

// Every button of the open record by its text, with its rendered height.
const buttonHeights = () => detail().locator('.record-detail button').evaluateAll((all) =>
  Object.fromEntries(all.map((b) => [b.textContent || b.getAttribute('aria-label'), b.getBoundingClientRect().height])));

async function openRecord(title) {
  await page.getByRole('option', { name: new RegExp(`^${title.slice(0, 20)}`) }).click();
  await detail().locator('.detail-title', { hasText: title.slice(0, 20) }).waitFor();
  await settled(page);
}

test('a long title is shown whole and wrapped, its buttons keep one line, and its row gives it whole as a tooltip', async () => {
  await login('Short');
  await login(LONG_TITLE);
  // Made behind the page's back: a reload reads them.
  await page.reload();
  await page.getByRole('option', { name: /^Short/ }).waitFor();

  await openRecord('Short');
  const oneLine = await buttonHeights();
  await openRecord(LONG_TITLE);
  await shot('04-long-title');
  const title = detail().locator('.detail-title');
  assert.equal(await title.textContent(), LONG_TITLE);
  const box = await title.evaluate((h) => ({ scroll: h.scrollWidth, client: h.clientWidth, lines: h.clientHeight / parseFloat(getComputedStyle(h).lineHeight) }));
  assert.ok(box.scroll <= box.client, `title cut: ${JSON.stringify(box)}`);
  assert.ok(box.lines >= 2, `title not wrapped: ${JSON.stringify(box)}`);
  const heights = await buttonHeights();
  assert.deepEqual(Object.keys(heights).sort(), Object.keys(oneLine).sort());
  for (const [name, height] of Object.entries(heights)) {
    assert.ok(Math.abs(height - oneLine[name]) < 1, `button "${name}" is ${height} px high, ${oneLine[name]} px beside a short title`);
  }
  const row = page.getByRole('listbox', { name: 'Records' }).locator('.record-row-title', { hasText: LONG_TITLE.slice(0, 20) });
  assert.equal(await row.getAttribute('title'), LONG_TITLE);
});

test('the question whether to discard an edit keeps its notice apart from its buttons', async () => {
  await detail().getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('Title').fill('Renamed');
  await button('Cancel').click();
  const ask = page.getByRole('dialog', { name: 'Discard changes?' });
  await ask.getByText('Closing now loses everything typed since the last save.').waitFor();
  await settled(page);
  await shot('05-discard');
  const notice = await ask.locator('.notice').boundingBox();
  const actions = await ask.locator('.dialog-actions').boundingBox();
  const gap = actions.y - (notice.y + notice.height);
  assert.ok(gap > 0, `notice and buttons ${gap} px apart`);
  await ask.getByRole('button', { name: 'Discard' }).click();
  await ask.waitFor({ state: 'detached' });
  await detail().locator('.detail-title', { hasText: LONG_TITLE.slice(0, 20) }).waitFor();
});

// How many list entries the sidebar's entry `name` is nested in: 1 at the top, 2 inside a folder.
const nesting = (name) => page.locator('#vault-navigation').getByRole('button', { name, exact: true }).evaluate((entry) => {
  let depth = 0;
  for (let at = entry.parentElement; at && at.id !== 'vault-navigation'; at = at.parentElement) if (at.tagName === 'LI') depth += 1;
  return depth;
});

test('a folder made inside another is shown under it, follows its renaming, and rises when it is deleted', async () => {
  const sidebar = page.locator('#vault-navigation');
  const create = async (opener, title, name) => {
    await opener();
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.getByLabel('Folder name').fill(name);
    await act(page, () => dialog.getByRole('button', { name: 'Create' }).click(), { cmd: 'folder_create', toast: 'Folder created.' });
    await dialog.waitFor({ state: 'detached' });
  };
  await create(() => button('New folder').click(), 'New folder', 'Banking');
  await create(async () => {
    await button('Folder actions for Banking').click();
    await page.getByRole('menuitem', { name: 'New folder inside…' }).click();
  }, 'New folder inside “Banking”', 'Cards');
  await sidebar.getByRole('button', { name: 'Cards 0', exact: true }).waitFor();
  assert.equal(await nesting('Banking 0'), 1);
  assert.equal(await nesting('Cards 0'), 2);
  const folders = (await invoke('folders_list')).ok;
  const banking = folders.find((f) => f.name === 'Banking');
  assert.equal(folders.find((f) => f.name === 'Cards')?.parentFolderId, banking?.id, JSON.stringify(folders));

  // Folded and unfolded from the keyboard.
  const toggle = button('Folders inside Banking');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await toggle.focus();
  await page.keyboard.press('Enter');
  await sidebar.getByRole('button', { name: 'Cards 0', exact: true }).waitFor({ state: 'detached' });
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  await page.keyboard.press('Space');
  await sidebar.getByRole('button', { name: 'Cards 0', exact: true }).waitFor();
  await shot('06-folder-tree');

  // An item in the inner folder is named with its path, which follows the parent's new name.
  await openRecord('Short');
  await detail().getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('button', { name: 'Folder', exact: true }).click();
  await page.getByRole('listbox', { name: 'Folder' }).getByRole('button', { name: 'Banking / Cards', exact: true }).click();
  await act(page, () => button('Save').click(), { cmd: 'record_update', toast: 'Saved.' });
  await detail().getByText('Folder: Banking / Cards', { exact: true }).waitFor();
  await sidebar.getByRole('button', { name: 'Cards 1', exact: true }).waitFor();
  await button('Folder actions for Banking').click();
  await page.getByRole('menuitem', { name: 'Rename…' }).click();
  const rename = page.getByRole('dialog', { name: 'Rename folder' });
  await rename.getByLabel('Folder name').fill('Bank accounts');
  await act(page, () => rename.getByRole('button', { name: 'Rename' }).click(), { cmd: 'folder_rename', toast: 'Folder renamed.' });
  await detail().getByText('Folder: Bank accounts / Cards', { exact: true }).waitFor();
  assert.equal(await nesting('Cards 1'), 2);

  // Deleting the parent says what becomes of the folder inside it, which then stands at the top.
  await button('Folder actions for Bank accounts').click();
  await page.getByRole('menuitem', { name: 'Delete…' }).click();
  const ask = page.getByRole('dialog', { name: 'Delete the folder “Bank accounts”?' });
  await ask.getByText('No items are in it. The folders inside it become top-level folders. Deleting a folder never deletes items.').waitFor();
  await act(page, () => ask.getByRole('button', { name: 'Delete folder' }).click(), { cmd: 'folder_delete' });
  await sidebar.getByRole('button', { name: 'Bank accounts 0', exact: true }).waitFor({ state: 'detached' });
  assert.equal(await nesting('Cards 1'), 1);
  await detail().getByText('Folder: Cards', { exact: true }).waitFor();
});

test('loading the app and walking its screens asks for no missing file', async () => {
  // A browser of its own: one that has loaded the app already does not ask again for an icon
  // that was missing once.
  const own = await launchBrowser();
  const fresh = await own.newPage({ viewport: { width: 1280, height: 800 } });
  fresh.setDefaultTimeout(WAIT);
  // Read from the browser's own network log: Playwright's page events leave out the browser's
  // request for the page's icon, the very one that went missing.
  const network = await fresh.context().newCDPSession(fresh);
  const urls = new Map();
  const bad = [];
  network.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  network.on('Network.responseReceived', (e) => {
    if (e.response.status >= 400) bad.push(`${e.response.status} ${e.response.url}`);
  });
  network.on('Network.loadingFailed', (e) => bad.push(`failed ${urls.get(e.requestId)}: ${e.errorText}`));
  await network.send('Network.enable');
  try {
    await fresh.goto(`${base}/`);
    await fresh.getByText('Unlocked', { exact: true }).waitFor();
    await fresh.getByRole('option', { name: /^Short/ }).click();
    await fresh.locator('.records-detail-pane .detail-title', { hasText: 'Short' }).waitFor();
    for (const [entry, ready] of [
      ['Generator', () => fresh.getByTestId('generated-value').waitFor()],
      ['Security health', () => fresh.getByText('out of 100').waitFor()],
      ['Settings', () => fresh.getByRole('tab', { name: 'Emergency access' }).waitFor()],
    ]) {
      await fresh.getByRole('button', { name: entry, exact: true }).click();
      await ready();
    }
    // Only the settings pane scrolls (here on its first tab): the window itself, with its header, stays put.
    await fresh.getByRole('heading', { name: 'Locking' }).waitFor();
    const [page, view] = await fresh.evaluate(() => [document.scrollingElement.scrollHeight, window.innerHeight]);
    assert.ok(page <= view, `the window scrolls: ${page} px of content in ${view} px`);
    await fresh.getByRole('tab', { name: 'Emergency access' }).click();
    await fresh.getByRole('heading', { name: 'Existing grants' }).waitFor();
    await settled(fresh);
  } finally {
    await own.close();
  }
  assert.deepEqual(bad, []);
});
