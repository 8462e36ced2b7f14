// Browser test of the record list over a vault of 10,000 logins (made by the seed tool next to the
// test host): the list builds only a screenful of rows wherever it is scrolled, and search finds
// record 9,999. No timing is checked here; bench/search.bench.mjs measures it.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/records-10k.e2e.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { WAIT, hostFetch, launchBrowser, launchHost, seedVault, unlockInPage } from './harness.mjs';

const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const RECORDS = 10_000;
const ROW_HEIGHT = 60;

let host;
let base;
let dataDir;
let browser;
let page;

async function list(query) {
  const filter = { query, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' };
  const r = await hostFetch(`${base}/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd: 'records_list', args: { filter } }) });
  return (await r.json()).ok;
}

// The rows the list has built, and the most it may build for its height.
const built = () =>
  page.evaluate(() => {
    const box = document.querySelector('[role=listbox][aria-label=Records]');
    return {
      rows: [...box.querySelectorAll('[role=option]')].map((row) => row.id),
      limit: Math.ceil(box.clientHeight / 60) + 16,
      height: box.firstElementChild.style.height,
    };
  });

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-10k-'));
  seedVault(hostPath, dataDir, PASSPHRASE, RECORDS);
  const launched = launchHost(hostPath, dataDir);
  host = launched.process;
  base = await launched.base;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await unlockInPage(page, PASSPHRASE);
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('the list of 10,000 records builds only the rows in view, at the top and at the end', async () => {
  const all = await list(null);
  assert.equal(all.length, RECORDS);
  const top = await built();
  assert.equal(top.height, `${RECORDS * ROW_HEIGHT}px`);
  assert.ok(top.rows.length > 0 && top.rows.length <= top.limit, JSON.stringify({ rows: top.rows.length, limit: top.limit }));
  assert.deepEqual(top.rows, all.slice(0, top.rows.length).map((r) => `record-${r.id}`));

  await page.getByRole('listbox', { name: 'Records' }).evaluate((box) => { box.scrollTop = box.scrollHeight; });
  const last = all[all.length - 1];
  await page.locator(`[id="record-${last.id}"]`).waitFor();
  const end = await built();
  assert.ok(end.rows.length <= end.limit, JSON.stringify({ rows: end.rows.length, limit: end.limit }));
  assert.equal(end.rows.at(-1), `record-${last.id}`);
});

test('search finds record 9,999 among 10,000', async () => {
  await page.getByLabel('Search items').fill('9999');
  const expected = (await list('9999'))[0];
  assert.match(expected.title, / 9999$/);
  const first = page.getByRole('option').first();
  await page.waitForFunction((id) => document.querySelector('[role=option]')?.id === `record-${id}`, expected.id);
  assert.ok((await first.textContent()).includes(expected.title));
  await first.click();
  await page.locator('.records-detail-pane').getByRole('heading', { name: expected.title, exact: true }).waitFor();
});
