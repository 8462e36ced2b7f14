// Browser test (test build, test host with the real core) that what the shell shows follows what
// the user does: the keys typed after Ctrl+F from another screen all reach the search box, the
// detail shows only a record of the list it stands beside, and the sidebar's counts follow a save
// that made a tag.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/current.e2e.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { WAIT, act, invokeOk, launchBrowser, launchHost } from './harness.mjs';

const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';

let host;
let base;
let dataDir;
let browser;
let page;
let folderId;

const invoke = (cmd, args) => invokeOk(base, cmd, args);

const login = (title, folder = null) => ({
  recordType: 'login', title, folderId: folder, favourite: false, tagIds: [],
  fields: [{ fieldType: 'username', label: 'Username', value: `${title.toLowerCase()}-user`, isSensitive: false, sortOrder: 0 }],
});

const nav = (name) => page.getByRole('navigation', { name: 'Vault navigation' }).getByRole('button', { name, exact: true });
const detail = () => page.locator('.records-detail-pane');
const row = (title) => page.getByRole('option', { name: new RegExp(`^${title}`) });
const nothingSelected = () => detail().getByText('Nothing selected', { exact: true });

async function choose(title) {
  await row(title).click();
  await detail().getByRole('heading', { name: title, exact: true }).waitFor();
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-current-'));
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  base = await launched.base;
  await invoke('vault_create', { request: { displayName: 'Home', passphrase: PASSPHRASE, parentDir: null } });
  folderId = (await invoke('folder_create', { name: 'Garden things', parentId: null })).id;
  for (const record of [login('Bank'), login('Mail'), login('Shed', folderId)]) await invoke('record_create', { draft: record });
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

test('Ctrl+F on another screen takes every key typed, and the detail shows only a match', async () => {
  await choose('Mail');
  await nav('Settings').click();
  await page.getByRole('tab', { name: 'Security' }).waitFor();
  await page.keyboard.press('Control+f');
  // Typed key by key, as a person types, while the list comes up under the box.
  await page.keyboard.type('bank', { delay: 50 });
  const search = page.getByLabel('Search items');
  await row('Bank').waitFor();
  assert.equal(await search.inputValue(), 'bank');
  assert.equal(await search.evaluate((box) => box === document.activeElement), true);
  // The record chosen before is not in the result: the detail no longer offers to edit it.
  await nothingSelected().waitFor();
  assert.equal(await row('Mail').count(), 0);
  await choose('Bank');
});

test('Enter or Down typed while the new result is on its way opens a record of that result', async () => {
  // The list's answers are held back, so the keys come while the list still shows the result
  // before the last letter, as on a slow machine or a large vault.
  await page.getByLabel('Search items').fill('');
  await nav('All items').click();
  // The first row of the list shown meanwhile is neither of the records searched for.
  for (const [key, from, title] of [['Enter', 'Mail', 'Bank'], ['ArrowDown', 'Bank', 'Mail']]) {
    await choose(from);
    let release;
    const released = new Promise((r) => { release = r; });
    const hold = async (route) => {
      if ((route.request().postData() ?? '').includes('"records_list"')) await released;
      await route.continue();
    };
    await page.route('**/invoke', hold);
    const search = page.getByLabel('Search items');
    await search.fill(title.slice(0, 2));
    await page.keyboard.type(title.slice(2));
    await page.keyboard.press(key);
    release();
    await detail().getByRole('heading', { name: title, exact: true }).waitFor();
    await page.unroute('**/invoke', hold);
    await row(title).and(page.locator('[aria-selected=true]')).waitFor();
    assert.equal(await page.locator('[role=option][aria-selected=true]').count(), 1);
    await search.fill('');
  }
});

test('the detail follows the list into a folder, the archive and the trash', async () => {
  await page.getByLabel('Search items').fill('');
  await nav('All items').click();
  await choose('Mail');
  await nav('Trash').click();
  await page.getByText('The trash is empty.', { exact: true }).waitFor();
  await nothingSelected().waitFor();

  await nav('All items').click();
  await choose('Bank');
  await page.getByRole('navigation', { name: 'Vault navigation' }).getByRole('button', { name: /^Garden things/ }).click();
  await row('Shed').waitFor();
  await nothingSelected().waitFor();
  // A record the new list holds stays chosen.
  await choose('Shed');
  await nav('Favourites').click();
  await nothingSelected().waitFor();

  await nav('All items').click();
  await choose('Bank');
  await act(page, () => detail().getByRole('button', { name: 'Archive', exact: true }).click(), { cmd: 'record_archive' });
  await nav('Archive').click();
  await row('Bank').waitFor();
  await detail().getByRole('heading', { name: 'Bank', exact: true }).waitFor();
  await nav('Trash').click();
  await nothingSelected().waitFor();
});

test('a tag typed in the editor of a new item counts that item in the sidebar at once', async () => {
  await page.getByRole('button', { name: 'Add item', exact: true }).click();
  await page.getByPlaceholder('Search item types…').fill('login');
  await page.keyboard.press('Enter');
  await page.getByLabel('Title').fill('Ferry');
  await page.getByPlaceholder('Type a tag and press Enter').fill('roadtrip');
  await page.getByPlaceholder('Type a tag and press Enter').press('Enter');
  await act(page, () => page.getByRole('button', { name: 'Save', exact: true }).click(), { cmd: 'record_create', toast: 'Item created.' });
  const tag = page.getByRole('navigation', { name: 'Vault navigation' }).getByRole('button', { name: /^roadtrip/ });
  await tag.locator('.nav-count').filter({ hasText: /^1$/ }).waitFor();
  assert.equal((await invoke('tags_list')).find((t) => t.name === 'roadtrip')?.recordCount, 1);
});
