// Browser test of what stays where it is while the user works (test build against the test host
// with the real core): the keyboard's selection stays in view, a click in the list does not move
// the list, the search box keeps its width, a screen opens at its top, the first run's card and
// the history dialog keep their size as values appear; and pictures of the places where only the
// eye can judge (the sidebar's menu buttons, the tag suggestions, the history dialog's lines).
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/layout.e2e.mjs
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, invokeHost, launchBrowser, launchHost, seedVault, settled, unlockInPage, until } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const RECORDS = 80;

const hosts = [];
const dataDirs = [];
let base;
let browser;
let page;

async function startHost(seeded) {
  const dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-layout-'));
  dataDirs.push(dataDir);
  if (seeded) seedVault(hostPath, dataDir, PASSPHRASE, RECORDS);
  const launched = launchHost(hostPath, dataDir);
  hosts.push(launched.process);
  return launched.base;
}

const invoke = (cmd, args) => invokeHost(base, cmd, args);

const shot = (name) => page.screenshot({ path: join(shots, `layout-${name}.png`) });
const box = async (locator) => {
  await settled(page);
  const b = await locator.boundingBox();
  assert.ok(b, 'the element is on screen');
  return b;
};
const list = () => page.getByRole('listbox', { name: 'Records' });
const selectedRow = () => page.locator('[role=option][aria-selected=true]');
const main = () => page.locator('#main-content');

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  base = await startHost(true);
  browser = await launchBrowser();
  // The window's own size when the program starts.
  page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await unlockInPage(page, PASSPHRASE);
});

after(async () => {
  await browser?.close();
  for (const host of hosts) host.kill('SIGTERM');
  for (const dir of dataDirs) rmSync(dir, { recursive: true, force: true });
});

test('a click on a record leaves the list where it is, also when the record is new among the recently used', async () => {
  await page.getByRole('button', { name: 'All items' }).click();
  await list().evaluate((node) => { node.scrollTop = 0; });
  for (const n of [3, 5, 2]) {
    const row = page.getByRole('option').nth(n);
    const before = await box(row);
    await act(page, () => row.click(), { cmd: 'record_get' });
    const afterClick = await box(row);
    assert.equal(afterClick.y, before.y, `row ${n} moved from ${before.y} to ${afterClick.y} under the pointer`);
  }
});

test('Down in the list keeps the selected row in view, all the way down, in the smallest window', async () => {
  await page.setViewportSize({ width: 940, height: 620 });
  await list().focus();
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press('ArrowDown');
    const row = await box(selectedRow());
    const area = await box(list());
    assert.ok(row.y >= area.y && row.y + row.height <= area.y + area.height + 0.5,
      `after ${i + 1} presses the selected row lies at ${row.y}..${row.y + row.height}, the list shows ${area.y}..${area.y + area.height}`);
  }
  await page.setViewportSize({ width: 1180, height: 780 });
});

test('the search box keeps its width whatever the sync and device badges say', async () => {
  const search = page.locator('#global-search');
  const before = await box(search);
  await page.locator('.header-badges .badge').first().evaluate((badge) => { badge.textContent = 'Sync on · 123 queued'; });
  const after = await box(search);
  assert.equal(after.width, before.width);
});

test('a screen opens at its top, not at the scroll position of the screen before', async () => {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  await main().evaluate((node) => { node.scrollTop = node.scrollHeight; });
  assert.ok((await main().evaluate((node) => node.scrollTop)) > 100, 'the settings scroll');
  await page.getByRole('button', { name: 'Sync & devices' }).click();
  await page.getByRole('heading', { name: 'Devices' }).waitFor();
  await settled(page);
  assert.equal(await main().evaluate((node) => node.scrollTop), 0);
  await main().evaluate((node) => { node.scrollTop = node.scrollHeight; });
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Locking' }).waitFor();
  await settled(page);
  assert.equal(await main().evaluate((node) => node.scrollTop), 0);
});

test('the history dialog keeps its size and place when contents are shown and a value revealed', async () => {
  const created = await invoke('record_create', {
    draft: {
      recordType: 'identity', title: 'Passport', folderId: null, favourite: false, tagIds: [],
      fields: [
        { id: null, fieldType: 'multiline', label: 'Address', value: 'Flat 4, 221B Baker Street, Marylebone, London NW1 6XE, United Kingdom', isSensitive: false, sortOrder: 0 },
        { id: null, fieldType: 'concealed', label: 'Document number', value: 'X1234567', isSensitive: true, sortOrder: 1 },
      ],
    },
  });
  assert.ok(created.ok, JSON.stringify(created));
  const id = created.ok.summary.id;
  const edited = await invoke('record_update', {
    recordId: id,
    draft: {
      recordType: 'identity', title: 'Passport (renewed)', folderId: null, favourite: false, tagIds: [],
      fields: created.ok.fields.map((f) => ({ ...f, value: f.isSensitive ? 'Y7654321' : f.value })),
    },
  });
  assert.ok(edited.ok, JSON.stringify(edited));
  await page.getByRole('button', { name: 'All items' }).click();
  await page.getByLabel('Search items').fill('Passport');
  await page.getByRole('option', { name: /Passport/ }).click();
  await page.getByRole('button', { name: 'History', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Version history' });
  await dialog.getByRole('button', { name: 'Show contents' }).first().waitFor();
  const closed = await box(dialog);
  await act(page, () => dialog.getByRole('button', { name: 'Show contents' }).first().click(), { cmd: 'revision_get' });
  await dialog.getByRole('button', { name: 'Reveal' }).waitFor();
  const shown = await box(dialog);
  await act(page, () => dialog.getByRole('button', { name: 'Reveal' }).click(), { cmd: 'revision_reveal' });
  await dialog.getByText('Hides again in 30 seconds.').waitFor();
  const revealed = await box(dialog);
  assert.deepEqual([shown, revealed], [closed, closed]);
  await shot('history');
  await page.keyboard.press('Escape');
  await page.getByLabel('Search items').fill('');
});

test('pictures: the sidebar with many folders and the tag suggestions of the editor', async () => {
  for (let i = 1; i <= 14; i += 1) {
    const made = await invoke('folder_create', { name: `Folder with a long name ${i}`, parentId: null });
    assert.ok(made.ok, JSON.stringify(made));
  }
  for (const name of ['travel ✈️', 'tax', 'team 🧑‍💻']) {
    const made = await invoke('tag_create', { name });
    assert.ok(made.ok, JSON.stringify(made));
  }
  // Read again by the page, as after a start.
  await page.reload();
  await page.getByRole('button', { name: /^Folder with a long name 14/ }).waitFor();
  await page.locator('.sidebar').evaluate((node) => { node.scrollTop = node.scrollHeight / 3; });
  await page.getByRole('option').first().click();
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  await page.getByLabel('Tags').fill('t');
  await until(() => page.getByRole('option', { name: 'travel ✈️' }).count(), (n) => n > 0, 'the tag suggestions');
  await shot('sidebar-and-tags');
});

test('the first-run card keeps its size when the strength meter appears', async () => {
  base = await startHost(false);
  await page.goto(`${base}/`);
  await page.getByRole('button', { name: 'Create a vault' }).click();
  await page.getByRole('button', { name: 'Continue' }).click();
  const card = page.locator('.gate-card');
  await page.getByLabel('Passphrase', { exact: true }).waitFor();
  const empty = await box(card);
  await page.getByLabel('Passphrase', { exact: true }).fill('tr0ub4dor&3 horse');
  await page.locator('.strength-text').getByText(/Very weak|Weak|Fair|Strong|Very strong/).first().waitFor();
  const typed = await box(card);
  assert.deepEqual(typed, empty);
});
